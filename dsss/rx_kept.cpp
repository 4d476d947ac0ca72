// The asynchronous receiver's fine frequency stage on the samples its refine kept: symbol sums
// over running sums of the de-rotated samples, the residual at the symbols' energy peak, the
// tone of the sums' M-th power, and the stage's coherence at a symbol SNR.
#include "dsss/rx_kept.h"

#include "dsss/rx_fine_look.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using cd = std::complex<double>;

// The fine stage's coherence |E z|^2 / E|z|^2 at a symbol SNR esn0, E z by quadrature.
// (docs/receivers.md, "Fine stage coherence"; test_coherence_matches_a_draw)
KN_API double kn_rx_fine_coherence(double esn0, int32_t M)
{
    const double g = std::min(esn0, 100.0), A = std::sqrt(g);
    constexpr int kPhi = 256;
    const double dr = 0.02, dp = 2.0 * M_PI / kPhi, top = A + 7.0;
    double ez = 0.0;
    for (double rr = 0.5 * dr; rr < top; rr += dr) {
        double acc = 0.0;
        for (int k = 0; k < kPhi; ++k) {
            const double ph = (k + 0.5) * dp - M_PI;
            acc += std::cos(M * ph) * std::exp(-(rr * rr - 2.0 * A * rr * std::cos(ph) + g));
        }
        ez += rr * rr * rr * acc;
    }
    ez *= dr * dp / M_PI;
    const double ez2 = g * g + 4.0 * g + 2.0;
    return ez > 0 ? ez * ez / ez2 : 0.0;
}

// The fine stage's latest N kept samples de-rotated by f (Hz against the frozen carrier) as
// running sums: S[0] = 0, S[k + 1] = S[k] + sample k.
void kn_rx_kept_sums(const kn_rx_kept *r, double f, uint64_t N, cd *S)
{
    const uint64_t C = r->cap, cnt = r->count;
    const uint64_t start = (cnt - N) % C;
    const double w = -2.0 * M_PI * f / r->rate;
    S[0] = 0.0;
    for (uint64_t k = 0; k < N; ++k) {
        const kn_cf32 v = r->ring[(start + k) % C];
        S[k + 1] = S[k] + cd(v.real(), v.imag()) * std::polar(1.0, w * (double)k);
    }
}

// The energy of nsym consecutive symbol sums of Ns samples over the running sums S at the
// sample offset with the most of it (written at phi), or at *phi itself when fixed.
double kn_rx_symbol_energy(const cd *S, uint64_t Ns, uint64_t nsym, uint64_t *phi, bool fixed)
{
    double most = -1.0;
    for (uint64_t o = fixed ? *phi : 0; o < (fixed ? *phi + 1 : Ns); ++o) {
        double e = 0.0;
        for (uint64_t i = 0; i < nsym; ++i) e += std::norm(S[o + (i + 1) * Ns] - S[o + i * Ns]);
        if (e > most) {
            most = e;
            *phi = o;
        }
    }
    return most;
}

// The residual at the peak of the symbols' own energy (neither data nor order moves it): a grid of
// an eighth of the symbol rate at every sample offset, then a golden-section search.
// (docs/receivers.md, "Energy residual"; test_energy_residual_reads_the_offset_at_any_ring_position)
KN_API double kn_rx_kept_energy_residual(const kn_rx_kept *r, double reach)
{
    const uint64_t C = r->cap, N = std::min(C, r->count);
    const uint64_t Ns = r->Ns;
    if (Ns == 0 || N / Ns < kFineLeast) return NAN;
    const uint64_t nsym = N / Ns - 1;
    cd *S = (cd *)kn_calloc(N + 1, sizeof(cd));
    if (!S) return NAN;
    const double Rs = r->symbol_rate, step = Rs / 8.0;
    const int half = (int)std::ceil(reach / step);
    double best = -1.0, fb = 0.0;
    uint64_t phi = 0;
    for (int i = -half; i <= half; ++i) {
        uint64_t o = 0;
        kn_rx_kept_sums(r, i * step, N, S);
        const double e = kn_rx_symbol_energy(S, Ns, nsym, &o, false);
        if (e > best) {
            best = e;
            fb = i * step;
            phi = o;
        }
    }
    // Golden-section search over the grid step either side at the offset found.
    auto energy = [&](double f) {
        kn_rx_kept_sums(r, f, N, S);
        return kn_rx_symbol_energy(S, Ns, nsym, &phi, true);
    };
    const double g = 0.5 * (std::sqrt(5.0) - 1.0);
    double a = fb - step, b = fb + step, c = b - g * (b - a), d = a + g * (b - a);
    double ec = energy(c), ed = energy(d);
    while (b - a > 1e-3 * Rs) {
        if (ec > ed) {
            b = d;
            d = c;
            ed = ec;
            c = b - g * (b - a);
            ec = energy(c);
        } else {
            a = c;
            c = d;
            ec = ed;
            d = a + g * (b - a);
            ed = energy(d);
        }
    }
    std::free(S);
    return 0.5 * (a + b);
}

// Four and eight points: the shift (Hz, whole branches of symbol_rate / M) that takes `fine` to the
// branch nearest the estimate from the symbols' half products (their sum `halves` over n symbols,
// de-rotated by f0: data-free, unambiguous within a symbol rate either side); 0 where that
// estimate's phase spread, read off the products' own scatter, passes a quarter of half a branch.
// (docs/receivers.md, "Four and eight points: the branch from the symbol halves";
// test_rx_estimators.py::test_kept_tone_takes_its_branch_from_the_symbol_halves)
namespace {
double halves_branch(cd halves, double halves_pow, uint64_t n, double f0, double fine, double symbol_rate, int32_t M)
{
    const double c = std::norm(halves);
    if (n < 2 || !(c > 0.0) || !std::isfinite(c) || !std::isfinite(halves_pow)) return 0.0;
    const double spread = std::sqrt(std::max(0.0, halves_pow - c / (double)n) / (2.0 * c));
    if (!(spread < M_PI / (2.0 * M) / 4.0)) return 0.0;
    const double fh = f0 + std::arg(halves) * symbol_rate / M_PI, spacing = symbol_rate / (double)M;
    return spacing * std::round((fh - fine) / spacing);
}
} // namespace

// The fine frequency stage. The spectral estimate f0 (Hz against the frozen carrier)
// scatters with the data's own spectrum at four and eight points and with noise near
// threshold; once it has picked the branch, the modulation's M-th power of symbol sums
// is a tone free of the data whose frequency is measured far more closely. The kept
// samples are de-rotated by f0 and summed over whole symbols at every sample offset; the
// offset whose sums hold the most energy (the symbol alignment) is kept; the tone's
// frequency is the peak of the periodogram of the sums' M-th powers (unambiguous within
// half a symbol rate over M), found on a zero-padded transform and refined between its
// bins. Magnitudes are squared, not raised to M, which keeps noise peaks from dominating
// the sums near threshold. f0 is returned when too few symbols are kept, when the peak is
// not clear of the noise, or when memory runs out.
// `near` > 0 (Hz): the tone is searched only within `near` of f0 (the M-th power's
// periodogram bins within M * near of zero), and `gate` applies to that reach.
KN_API double kn_rx_kept_fine_residual(const kn_rx_kept *r, double f0, double gate, int32_t *clear, double near)
{
    if (clear) *clear = 0;
    const uint64_t C = r->cap, cnt = r->count, N = std::min(C, cnt);
    const uint64_t Ns = r->Ns;
    if (Ns == 0 || N / Ns < kFineLeast) return f0;
    const uint64_t nsym = N / Ns - 1;
    uint64_t L = 1;
    while (L < 4 * nsym) L <<= 1;
    cd *S = (cd *)kn_calloc(N + 1 + L, sizeof(cd));
    if (!S) return f0;
    kn_rx_kept_sums(r, f0, N, S);
    cd *z = S + N + 1;
    uint64_t phi = 0;
    kn_rx_symbol_energy(S, Ns, nsym, &phi, false);
    const int M = r->m;
    double e = 0.0, sz = 0.0;
    for (uint64_t i = 0; i < nsym; ++i) {
        const cd v = S[phi + (i + 1) * Ns] - S[phi + i * Ns];
        const double a = std::norm(v);
        z[i] = a > 0 ? std::polar(a, (double)M * std::arg(v)) : 0.0;
        e += a * a;
        sz += a;
    }
    uint64_t k = 0;
    const uint64_t reach = near > 0.0 ? (uint64_t)std::ceil((double)M * near / r->symbol_rate * (double)L) : UINT64_MAX;
    // Bins within `reach` of zero on either side (all of them without a near estimate).
    const bool window = reach < L / 2;
    if (!kn_rx_strongest_bin(z, nsym, L, k, window ? L - reach : 0, window ? 2 * reach + 1 : 0)) {
        std::free(S);
        return f0;
    }
    // The halves of each symbol at that alignment: the second's sum times the first's conjugate is
    // free of the data and turns by the residual over half a symbol.
    const uint64_t n1 = Ns / 2;
    cd halves = 0.0;
    double halves_pow = 0.0;
    for (uint64_t i = 0; n1 && M != 2 && i < nsym; ++i) {
        const uint64_t a = phi + i * Ns;
        const cd p = (S[a + Ns] - S[a + n1]) * std::conj(S[a + n1] - S[a]);
        halves += p;
        halves_pow += std::norm(p);
    }
    auto power = [&](double nu) {
        cd acc = 0.0;
        const cd step = std::polar(1.0, -2.0 * M_PI * nu);
        cd rot = 1.0;
        for (uint64_t i = 0; i < nsym; ++i) {
            acc += z[i] * rot;
            rot *= step;
        }
        return std::norm(acc);
    };
    // Between the neighbouring bins on a grid of an eighth of a bin, then a parabola.
    constexpr int kSpan = 8;
    const double h = 1.0 / (8.0 * (double)L), centre = (double)k / (double)L;
    double f[2 * kSpan + 1];
    int top = 0;
    for (int i = -kSpan; i <= kSpan; ++i) {
        f[i + kSpan] = power(centre + i * h);
        if (f[i + kSpan] > f[top]) top = i + kSpan;
    }
    std::free(S);
    double nu = centre + (top - kSpan) * h;
    if (top > 0 && top < 2 * kSpan) {
        const double b = f[top - 1] - 2.0 * f[top] + f[top + 1];
        if (b < 0) nu += 0.5 * (f[top - 1] - f[top + 1]) / b * h;
    }
    nu -= std::floor(nu + 0.5);
    // A strong tone reaches the symbols' effective count (sum |z|)^2 / sum |z|^2, below nsym where
    // their sizes spread (a code loop still closing in over the first ones); the gate is half that.
    // (docs/receivers.md, "Fine stage gate on short records"; test_kept_tone_on_a_short_record_with_the_code_closing_in)
    const double count = e > 0.0 ? std::min((double)nsym, sz * sz / e) : (double)nsym;
    const double g = gate >= 0.0 ? gate : std::min(kFineClear, 0.5 * count);
    if (!(f[top] > g * e)) return f0;
    if (clear) *clear = 1;
    const double fine = f0 + nu * r->symbol_rate / (double)M;
    if (M != 2) return fine + halves_branch(halves, halves_pow, nsym, f0, fine, r->rate / (double)Ns, M);
    // Two points: the squared sums fold at half the symbol rate; the symbols' own energy tells the
    // folds apart.
    // (docs/receivers.md, "Two points: the fold check"; test_two_points_at_0db)
    cd *T = (cd *)kn_calloc(N + 1, sizeof(cd));
    if (!T) return fine;
    auto energy = [&](double fr) {
        kn_rx_kept_sums(r, fr, N, T);
        return kn_rx_symbol_energy(T, Ns, nsym, &phi, true);
    };
    const double half = 0.5 * r->symbol_rate;
    double best = fine, eb = energy(fine);
    for (const double fr : {fine - half, fine + half}) {
        const double en = energy(fr);
        if (en > eb) {
            eb = en;
            best = fr;
        }
    }
    std::free(T);
    return best;
}
