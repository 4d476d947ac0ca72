// Carrier estimators on a refine's record of code-period sums: the coarse residual from the
// segment partials' lag products, the fine one from the M-th power of period, block and
// symbol sums, the symbols' offset and the carrier phase at the record's end.
#include "dsss/rx_refine.h"

#include "dsss/rx_fine_look.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Period energy of the segment partials at nu cycles per code period, from the sums of
// their lag products 1 .. nl.
double lag_energy(const std::complex<double> *lags, uint64_t nl, uint64_t S, double nu)
{
    double e = 0.0;
    for (uint64_t L = 1; L <= nl; ++L) {
        const double a = -KN_TWO_PI * nu * (double)L / (double)S;
        e += lags[L - 1].real() * std::cos(a) - lags[L - 1].imag() * std::sin(a);
    }
    return e;
}

// The residual from the M-th power of block sums of one symbol each (B times the period SNR), its
// M-fold ambiguity resolved around `est`; a peak in the middle half above BLOCK_NEAR_GATE is taken.
// (docs/receivers.md, "Block estimator"; test_blocks_tile_the_symbol_with_the_least_size_from_four)
constexpr double BLOCK_NEAR_GATE = 9.0;

// The M-th power of each period sum, its data removed (each entering at |v|^2 for four and
// eight points), taken to the coarse frequency: z_k carries only the M-fold fine residual.
// Returns the sum of |z_k|^2, the spectrum's noise-only level.
double fold_powers(const kn_cf32 *q, uint64_t K, int32_t m, double coarse, std::vector<std::complex<double>> &z)
{
    z.resize(K);
    double power = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        const std::complex<double> v(q[k].real(), q[k].imag());
        const double a = std::abs(v);
        std::complex<double> w = std::pow(v, m);
        if (m > 2 && a > 0.0) w /= std::pow(a, m - 2);
        z[k] = w * std::polar(1.0, -KN_TWO_PI * std::fmod((double)m * coarse * (double)k, 1.0));
        power += std::norm(z[k]);
    }
    return power;
}

// |sum z_k e^(-j 2 pi f k)|^2.
double spectrum_at(const std::vector<std::complex<double>> &z, double f)
{
    std::complex<double> acc(0.0, 0.0), rot(1.0, 0.0);
    const std::complex<double> step = std::polar(1.0, -KN_TWO_PI * f);
    for (const auto &v : z) {
        acc += v * rot;
        rot *= step;
    }
    return std::norm(acc);
}

// The spectrum's peak near grid point f (spacing h, value pb there), by a parabola through
// it and its neighbours.
double peak_between(const std::vector<std::complex<double>> &z, double f, double h, double pb)
{
    const double pm = spectrum_at(z, f - h), pp = spectrum_at(z, f + h), den = pm - 2.0 * pb + pp;
    return den < 0.0 ? f + 0.5 * h * (pm - pp) / den : f;
}

// The strongest frequency of the spectrum of z (cycles per sample, in [-1/2, 1/2)), on a
// grid of at least four points per bin searched through an FFT and refined between its
// neighbours: true and `f` set when that peak clears `gate` times `power`, the spectrum's
// noise-only level; false otherwise or without memory. With `share` < 1 only that share of
// the band from `from` on is searched, and the gate is lowered by the log of the share (the
// same chance of a noise peak); the peak taken, and gated, is the one where score(f, height
// over the noise level) is highest.
struct peak_height {
    double operator()(double, double h) const { return h; }
};
template <class S = peak_height>
bool clear_peak(const std::vector<std::complex<double>> &z, double power, double gate, double &f, double share = 1.0,
                double from = 0.0, S score = S{})
{
    const uint64_t K = z.size();
    uint64_t G = 1;
    while (G < 4 * K) G <<= 1;
    // Bin g of the transform of z_k (-1)^k is the spectrum at g / G - 1/2.
    std::vector<std::complex<double>> a(K);
    for (uint64_t k = 0; k < K; ++k) a[k] = (k & 1) ? -z[k] : z[k];
    uint64_t lo = 0, span = 0;
    if (share < 1.0) {
        lo = (uint64_t)std::floor((from - std::floor(from + 0.5) + 0.5) * (double)G) % G;
        span = (uint64_t)std::ceil(share * (double)G) + 1;
    }
    auto at = [&](uint64_t g, double p) { return score((double)g / (double)G - 0.5, p / power); };
    uint64_t best = 0;
    if (!kn_rx_strongest_bin(a.data(), K, G, best, lo, span, at)) return false;
    const double g = (double)best / (double)G - 0.5, pb = spectrum_at(z, g);
    if (!(score(g, pb / power) > gate + std::log(share))) return false;
    f = peak_between(z, g, 1.0 / (double)G, pb);
    return true;
}

// The M-th powers of the whole-symbol sums of the period sums q (symbols of pps periods
// from period o on, the residual `res` cycles per period taken out), each at its own
// magnitude: (w / |w|)^M |w|. Returns the sum of |w|^2, their spectrum's noise-only level.
double symbol_powers(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, uint64_t o, double res,
                     std::vector<std::complex<double>> &z)
{
    z.clear();
    double power = 0.0;
    for (uint64_t s0 = o; s0 + pps <= K; s0 += pps) {
        std::complex<double> w(0.0, 0.0);
        for (uint64_t i = 0; i < pps; ++i)
            w += std::complex<double>(q[s0 + i].real(), q[s0 + i].imag()) *
                 std::polar(1.0, -KN_TWO_PI * std::fmod(res * (double)(s0 + i), 1.0));
        const double a = std::abs(w);
        z.push_back(a > 0.0 ? std::pow(w / a, m) * a : std::complex<double>(0.0, 0.0));
        power += a * a;
    }
    return power;
}

} // namespace

// Coarse residual, cycles per code period: the frequency at which the period energy of the
// segment partials, summed over the periods, peaks. The data (constant over a period)
// cancels in the lag products, so the estimate is unambiguous over the segment rate.
KN_API double kn_rx_sums_coarse(const std::complex<double> *lags, uint64_t S)
{
    const uint64_t nl = kn_rx_lag_count(S);
    if (nl == 0) return 0.0;
    auto energy = [&](double nu) { return lag_energy(lags, nl, S, nu); };
    const uint64_t G = std::max<uint64_t>(128, 32 * S);
    const double step = (double)S / (double)G;
    uint64_t best = 0;
    double eb = -INFINITY;
    for (uint64_t g = 0; g < G; ++g) {
        const double e = energy(-0.5 * (double)S + step * (double)g);
        if (e > eb) {
            eb = e;
            best = g;
        }
    }
    const double nu = -0.5 * (double)S + step * (double)best;
    const double em = energy(nu - step), ep = energy(nu + step), den = em - 2.0 * eb + ep;
    return den < 0.0 ? nu + 0.5 * step * (em - ep) / den : nu;
}

// The M-th power's estimate is known modulo 1/M cycles per period: of the values it
// stands for within a period's frequency of it, the one with the most period energy (lags
// of the whole refine).
KN_API double kn_rx_sums_pick(const std::complex<double> *lags, uint64_t S, int32_t m, double fine)
{
    const uint64_t nl = kn_rx_lag_count(S);
    if (nl == 0) return fine;
    double best = fine, eb = -INFINITY;
    for (int32_t j = -m; j <= m; ++j) {
        const double nu = fine + (double)j / (double)m;
        const double e = lag_energy(lags, nl, S, nu);
        if (e > eb) {
            eb = e;
            best = nu;
        }
    }
    return best;
}

// Where a symbol spans pps >= 2 code periods, most pairs of period sums L periods apart lie
// in one symbol and carry no data step: their mean product turns by L times the residual.
// Lags 1 up to pps / 2 (the lever arm against the share of pairs that straddle a symbol
// boundary) are unwrapped one on the next. The coarse value for one period per symbol.
// Lags 1 .. min(8, pps / 2) unwrapped one on the next; `pairs` sums the lag-L products.
template <class Pairs> static double lag_unwrap(uint64_t K, uint64_t pps, double coarse, Pairs pairs)
{
    const uint64_t top = std::min<uint64_t>(8, pps / 2);
    double est = 0.0;
    for (uint64_t L = 1; L <= top && L < K; ++L) {
        std::complex<double> acc = pairs(L);
        acc *= std::polar(1.0, -KN_TWO_PI * std::fmod(coarse * (double)L, 1.0));
        if (acc == std::complex<double>(0.0, 0.0)) break;
        const double turns = std::arg(acc) / KN_TWO_PI;  // L * residual, modulo 1
        est = (turns + std::nearbyint(est * (double)L - turns)) / (double)L;
    }
    return coarse + est;
}

static std::complex<double> lag_product(const kn_cf32 *q, uint64_t k, uint64_t L)
{
    return std::complex<double>(q[k].real(), q[k].imag()) * std::complex<double>(q[k - L].real(), -q[k - L].imag());
}

KN_API double kn_rx_sums_symbol_residual(const kn_cf32 *q, uint64_t K, uint64_t pps, double coarse)
{
    return lag_unwrap(K, pps, coarse, [&](uint64_t L) {
        std::complex<double> acc(0.0, 0.0);
        for (uint64_t k = L; k < K; ++k) acc += lag_product(q, k, L);
        return acc;
    });
}

// The pairs that straddle a boundary carry the data step, the same one for all of that
// boundary's pairs, so their sum grows with L and turns the estimate (8 points, 19 periods
// per symbol: 0.0034 cycles per period off, past the block stage's 1/(8 * 19) ambiguity, on
// noiseless sums). With the symbols' offset known, only pairs within one symbol are taken.
KN_API double kn_rx_sums_symbol_residual_at(const kn_cf32 *q, uint64_t K, uint64_t pps, uint64_t o, double coarse)
{
    return lag_unwrap(K, pps, coarse, [&](uint64_t L) {
        std::complex<double> acc(0.0, 0.0);
        for (uint64_t s0 = o; s0 + pps <= K; s0 += pps)
            for (uint64_t k = s0 + L; k < s0 + pps; ++k) acc += lag_product(q, k, L);
        return acc;
    });
}

KN_API uint64_t kn_rx_block_periods(uint64_t pps)
{
    if (pps <= BLOCK_PERIODS) return pps;
    uint64_t B = BLOCK_PERIODS;
    while (pps % B != 0) ++B;
    return B;
}

KN_API double kn_rx_sums_block_residual(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, double est)
{
    const uint64_t B = kn_rx_block_periods(pps), per = pps / B;
    std::vector<std::complex<double>> z(K);
    for (uint64_t k = 0; k < K; ++k)
        z[k] = std::complex<double>(q[k].real(), q[k].imag()) *
               std::polar(1.0, -KN_TWO_PI * std::fmod(est * (double)k, 1.0));
    // Blocks at symbol offset o: periods o + j pps + b B .. + B - 1 for b < per.
    auto blocks = [&](uint64_t o, std::vector<std::complex<double>> &out) {
        out.clear();
        for (uint64_t s0 = o; s0 + pps <= K; s0 += pps)
            for (uint64_t b = 0; b < per; ++b) {
                std::complex<double> acc(0.0, 0.0);
                for (uint64_t i = 0; i < B; ++i) acc += z[s0 + b * B + i];
                out.push_back(acc);
            }
    };
    std::vector<std::complex<double>> w;
    uint64_t best_o = 0;
    double eb = -1.0;
    for (uint64_t o = 0; o < pps; ++o) {
        blocks(o, w);
        double e = 0.0;
        for (const auto &v : w) e += std::norm(v);
        if (e > eb) {
            eb = e;
            best_o = o;
        }
    }
    blocks(best_o, w);
    // Block j starts t_j periods into the refine.
    const uint64_t J = w.size();
    if (J < 2) return est;
    std::vector<std::complex<double>> p(J);
    std::vector<double> t(J);
    double power = 0.0;
    uint64_t j = 0;
    for (uint64_t s0 = best_o; s0 + pps <= K; s0 += pps)
        for (uint64_t b = 0; b < per; ++b, ++j) {
            const double a = std::abs(w[j]);
            p[j] = std::pow(w[j], m) / (a > 0.0 ? std::pow(a, m - 1) : 1.0);
            t[j] = (double)(s0 + b * B);
            power += std::norm(p[j]);
        }
    // Spectrum over the ambiguity interval in cycles per period of the M-th power.
    const double span = 1.0 / (double)B;
    auto spectrum = [&](double f) {
        std::complex<double> acc(0.0, 0.0);
        for (uint64_t i = 0; i < J; ++i) acc += p[i] * std::polar(1.0, -KN_TWO_PI * std::fmod(f * t[i], 1.0));
        return std::norm(acc);
    };
    const uint64_t G = 8 * J;
    const double h = span / (double)G;
    double fb = 0.0, pb = -1.0, fn = 0.0, pn = -1.0;
    for (uint64_t g = 0; g < G; ++g) {
        const double f = -0.5 * span + h * (double)g;
        const double v = spectrum(f);
        if (v > pb) {
            pb = v;
            fb = f;
        }
        if (std::fabs(f) < 0.25 * span && v > pn) {
            pn = v;
            fn = f;
        }
    }
    if (!(pb > REFINE_FINE_GATE * power)) {
        if (!(pn > BLOCK_NEAR_GATE * power)) return est;
        fb = fn;
        pb = pn;
    }
    const double pm = spectrum(fb - h), pp = spectrum(fb + h), den = pm - 2.0 * pb + pp;
    if (den < 0.0) fb += 0.5 * h * (pm - pp) / den;
    return est + fb / (double)m;
}

// Fine residual around the coarse one: the peak of the spectrum of the M-th power of the
// period sums (data removed), searched over the M-fold ambiguity interval (`folded` set).
// When the peak does not stand clear of the noise (the M-th power's loss is large for four
// and eight points at low period SNR), the estimate over the symbols' span.
KN_API double kn_rx_sums_fine_residual(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, double coarse,
                                       int32_t *folded)
{
    *folded = 0;
    std::vector<std::complex<double>> z;
    const double power = fold_powers(q, K, m, coarse, z);
    const uint64_t G = 4 * K;  // grid over [-1/2, 1/2) cycles per period of the M-th power
    uint64_t best = 0;
    double pb = -1.0;
    for (uint64_t g = 0; g < G; ++g) {
        const double p = spectrum_at(z, -0.5 + (double)g / (double)G);
        if (p > pb) {
            pb = p;
            best = g;
        }
    }
    if (!(pb > REFINE_FINE_GATE * power)) return kn_rx_sums_symbol_residual(q, K, pps, coarse);
    *folded = 1;
    return coarse + peak_between(z, -0.5 + (double)best / (double)G, 1.0 / (double)G, pb) / (double)m;
}

// The fine residual of kn_rx_sums_fine_residual for four and eight points at one period per
// symbol over a long record, searched within `half` cycles per period of the residual
// `centre` (the whole ambiguity interval when that covers it): true and `fine` set when the
// peak clears `gate` times the noise level; false, nothing set, otherwise or without memory.
KN_API int32_t kn_rx_sums_long_residual(const kn_cf32 *q, uint64_t K, int32_t m, double coarse, double centre,
                                        double spread, double half, double gate, double *fine)
{
    std::vector<std::complex<double>> z;
    const double power = fold_powers(q, K, m, coarse, z);
    const double share = std::min(1.0, 2.0 * (double)m * half), c = (double)m * (centre - coarse);
    // Within the window, the peak taken is the one that is likeliest given the lags too: its
    // height over the noise level less half its squared distance from `centre` in units of
    // the lags' spread `spread` (both are log-likelihoods of a weak tone).
    auto score = [&](double f, double h) {
        const double d = (f - c - std::floor(f - c + 0.5)) / (double)m;
        return h - 0.5 * (d / spread) * (d / spread);
    };
    // A noise peak's score clears gate + x over a share sqrt(2 pi) m spread of the band, not the
    // window's: the gate is lowered to that share (the same chance of a noise peak).
    // (docs/receivers.md, "Long fine stage: the gate over the lags' spread";
    // test_dsss_receiver.py::test_eight_points_one_period_clear_within_a_short_stream)
    const double tested = spread > 0.0 ? std::min(share, std::sqrt(KN_TWO_PI) * (double)m * spread) : share;
    double f;
    if (!clear_peak(z, power, gate + std::log(tested / share), f, share, (double)m * (centre - coarse - half), score))
        return 0;
    *fine = coarse + f / (double)m;
    return 1;
}

// Eight points over pps periods: the eighth power of whole-symbol sums taken to `est`, whose
// ambiguity of 1/(8 pps) cycles per period it resolves around it.
// (docs/receivers.md, "Eight points: symbol sums over the long record";
// test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db)
KN_API int32_t kn_rx_sums_long_symbol_residual(const kn_cf32 *q, uint64_t K, uint64_t pps, uint64_t o, double est,
                                               double gate, double *fine)
{
    std::vector<std::complex<double>> z;
    const double power = symbol_powers(q, K, 8, pps, o, est, z);
    double f;
    if (z.size() < 2 || !clear_peak(z, power, gate, f)) return 0;
    *fine = est + f / (8.0 * (double)pps);
    return 1;
}

// Carrier phase, in turns modulo 1/M, at the start of the period after K period sums,
// for a residual `nu` (cycles per period; the sums were turned within each period by
// `coarse`, which leaves them (nu - coarse) / 2 turns behind the period's start).
KN_API double kn_rx_sums_phase(const kn_cf32 *q, uint64_t K, int32_t m, double nu, double coarse)
{
    std::complex<double> acc(0.0, 0.0);
    for (uint64_t k = 0; k < K; ++k) {
        const std::complex<double> v(q[k].real(), q[k].imag());
        const double a = std::abs(v);
        if (!(a > 0.0)) continue;
        acc += std::pow(v, m) / std::pow(a, m - 2) *
               std::polar(1.0, -KN_TWO_PI * std::fmod((double)m * nu * (double)k, 1.0));
    }
    return std::arg(acc) / ((double)m * KN_TWO_PI) - 0.5 * (nu - coarse) + std::fmod(nu * (double)K, 1.0);
}

// Symbol offset within the refine's period sums q (K of them, turning by res cycles per
// period): the start, 0 .. pps - 1, at which whole-symbol sums hold the most energy (a sum
// that straddles a data step loses part of it).
KN_API uint64_t kn_rx_sums_symbol_offset(const kn_cf32 *q, uint64_t K, uint64_t pps, double res)
{
    std::vector<std::complex<double>> z(K);
    for (uint64_t k = 0; k < K; ++k)
        z[k] = std::complex<double>(q[k].real(), q[k].imag()) *
               std::polar(1.0, -KN_TWO_PI * std::fmod(res * (double)k, 1.0));
    uint64_t best = 0;
    double eb = -1.0;
    for (uint64_t o = 0; o < pps; ++o) {
        double e = 0.0;
        for (uint64_t s0 = o; s0 + pps <= K; s0 += pps) {
            std::complex<double> acc(0.0, 0.0);
            for (uint64_t i = 0; i < pps; ++i) acc += z[s0 + i];
            e += std::norm(acc);
        }
        if (e > eb) {
            eb = e;
            best = o;
        }
    }
    return best;
}

// Carrier phase (turns, modulo 1/M) at the start of the period after K sums, from the M-th power
// of whole-symbol sums from period o on; loop 1 restarts there.
// (docs/receivers.md, "Restart phase of loop 1"; test_eight_point_loop1_starts_at_the_phase_the_refine_found)
KN_API double kn_rx_sums_symbol_phase(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, uint64_t o, double res,
                           double coarse)
{
    std::vector<std::complex<double>> z;
    symbol_powers(q, K, m, pps, o, res, z);
    std::complex<double> acc(0.0, 0.0);
    for (const auto &v : z) acc += v;
    return std::arg(acc) / ((double)m * KN_TWO_PI) - 0.5 * (res - coarse) + std::fmod(res * (double)K, 1.0);
}
