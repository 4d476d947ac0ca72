// Burst demodulator.
#include "dsss/burst_demod_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsss/kn_chip.h"
#include "sync/mpsk_core.h"

namespace {

// Chips per segment and samples per segment of the preamble partials.
inline void segment_sizes(const burst_demod *d, uint64_t *S, uint64_t *G)
{
    *S = d->est_segments <= d->acq_len ? d->acq_len / d->est_segments : 1;
    *G = *S * d->spc;
}

// Preamble length in samples; false when it does not fit 64 bits.
inline bool preamble_samples(const burst_demod *d, uint64_t *P)
{
    uint64_t t;
    return kn_mul_ok(d->acq_len, d->reps, &t) && kn_mul_ok(t, d->spc, P);
}

void clear_readbacks(burst_demod *d)
{
    d->frame_offset = 0;
    d->n_symbols = 0;
    d->est_freq_hz = 0.0;
    d->est_rate_hz = 0.0;
    d->est_snr_db = 0.0;
}

// exp(-j 2 pi (f t + r t^2 / 2)) for t = t0, t0 + 1, ...: set exactly (phase reduced in
// double) every kAnchor samples and advanced by two products in between (the phase step
// and its change), so that each sample costs two complex products instead of a sine and
// a cosine, with the rounding of the exact form kept to well below single precision.
class chirp_rotor {
public:
    // origin: a time added to every t (a grid that does not start on a whole sample).
    chirp_rotor(double f, double r, uint64_t t0, double origin = 0.0) : f_(f), r_(r), o_(origin), t_(t0) { anchor(); }
    kn_cf32 next()
    {
        if (left_ == 0) anchor();
        const kn_cf32 out{(float)w_.real(), (float)w_.imag()};
        w_ = mul(w_, d_);
        d_ = mul(d_, c_);
        ++t_;
        --left_;
        return out;
    }

private:
    static constexpr uint64_t kAnchor = 256;
    static kn_cf64 unit_neg(double turns)
    {
        const double th = -2.0 * M_PI * (turns - std::round(turns));
        return kn_cf64{std::cos(th), std::sin(th)};
    }
    static kn_cf64 mul(kn_cf64 a, kn_cf64 b)
    {
        return kn_cf64{a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
    }
    void anchor()
    {
        const double t = o_ + (double)t_;
        // Whole turns taken out of each term before they are summed, so that the phase
        // keeps its fraction for any t.
        const double ft = f_ * t - std::round(f_ * t);
        const double rt = 0.5 * r_ * t * t;
        w_ = unit_neg(ft + (rt - std::round(rt)));
        d_ = unit_neg(f_ + r_ * t + 0.5 * r_);
        c_ = unit_neg(r_);
        left_ = kAnchor;
    }
    double f_, r_, o_;
    uint64_t t_;
    uint64_t left_ = 0;
    kn_cf64 w_, d_, c_;
};

// A sample as the estimators and the despreader take it: one that is not finite, or that
// stands far above the burst's level (a spike), counts as 0, so that it costs the symbols it
// falls in rather than the estimates of the whole burst.
inline kn_cf32 sound(float clip2, kn_cf32 v)
{
    const float p = v.real() * v.real() + v.imag() * v.imag();
    return p <= clip2 ? v : kn_cf32{0.0f, 0.0f};
}
inline kn_cf32 sound(const burst_demod *d, kn_cf32 v) { return sound(d->clip2, v); }

// Sets the spike bound for the samples [from, n): 64 x (8 x in amplitude) the median power of
// 64-sample blocks, which no stretch of signal or Gaussian noise reaches and which a few bad
// samples cannot move. False when the block list cannot be allocated (then nothing is cut).
void set_clip(burst_demod *d, const kn_cf32 *x, uint64_t from, uint64_t n)
{
    d->clip2 = INFINITY;
    constexpr uint64_t B = 64;
    const uint64_t nb = (n - from) / B;
    if (nb < 3) return;
    double *pw = (double *)kn_calloc(nb, sizeof(double));
    if (!pw) return;
    for (uint64_t b = 0; b < nb; ++b) {
        double acc = 0.0;
        for (uint64_t i = 0; i < B; ++i) {
            const kn_cf32 v = x[from + b * B + i];
            acc += (double)v.real() * v.real() + (double)v.imag() * v.imag();
        }
        pw[b] = std::isfinite(acc) ? acc / (double)B : INFINITY;
    }
    std::nth_element(pw, pw + nb / 2, pw + nb);
    const double med = pw[nb / 2];
    free(pw);
    if (med > 0.0 && std::isfinite(med)) d->clip2 = (float)std::fmin(64.0 * med, 3.0e38);
}

// One preamble pass: despread every preamble sample at (f, r) into the partials, keeping
// each chip's signed sum in the chip buffer (when there is one) for the passes after it.
// Partial i holds the preamble's chips i S ... i S + S - 1, counted across the periods, so
// that every partial has the same weight and lies i G samples from the preamble's start,
// which the estimator takes for granted; chips after the last whole partial are left out.
void preamble_partials(burst_demod *d, const kn_cf32 *x, uint64_t P, double f, double r)
{
    uint64_t S, G;
    segment_sizes(d, &S, &G);
    std::memset((void *)d->partials, 0, d->n_partials * sizeof(kn_cf32));
    const kn_cf32 *xs = x + d->start;
    chirp_rotor rot(f, r, 0);
    uint64_t i = 0, ci = 0;
    for (uint64_t period = 0; i < P; ++period) {
        for (uint64_t c = 0; c < d->acq_len; ++c, ++ci) {
            kn_cf32 sum{0.0f, 0.0f};
            for (uint64_t k = 0; k < d->spc; ++k, ++i) sum += kn_cmul(sound(d, xs[i]), rot.next());
            if (d->acq_code[c] & 1u) sum = -sum;
            const uint64_t s = ci / S;
            if (s < d->n_partials) d->partials[s] += sum;
            if (d->chip_sums) d->chip_sums[ci] = sum;
        }
    }
}

// A later pass at (f, r) = the chip sums' (f0, r0) + (df, dr), when the correction turns
// by less than 0.02 cycle across any chip: each chip's sum turned by the correction at the
// chip's centre (which the sum's own phase refers to), so that the pass costs one phasor
// per chip instead of one per sample. False (nothing done) when the correction is larger.
bool partials_from_chips(burst_demod *d, uint64_t P, double df, double dr)
{
    if (!d->chip_sums) return false;
    const double spc = (double)d->spc;
    if (!(std::fmax(std::fabs(df), std::fabs(df + dr * (double)P)) * spc < 0.02)) return false;
    uint64_t S, G;
    segment_sizes(d, &S, &G);
    std::memset((void *)d->partials, 0, d->n_partials * sizeof(kn_cf32));
    const uint64_t chips = d->n_partials * S;
    for (uint64_t ci = 0; ci < chips; ++ci) {
        const double t = (double)ci * spc + 0.5 * (spc - 1.0);
        d->partials[ci / S] += kn_cmul(d->chip_sums[ci], kn_unit_neg(2.0 * M_PI * (df * t + 0.5 * dr * t * t)));
    }
    return true;
}

} // namespace

// The share g of the code's chip edges that change sign (0 for a one-chip code).
static double edge_share(const burst_demod *d)
{
    const uint64_t L = d->code_len;
    if (L < 2) return 0.0;
    double rho = 0.0;
    for (uint64_t k = 0; k + 1 < L; ++k) rho += ((d->data_code[k] ^ d->data_code[k + 1]) & 1u) ? -1.0 : 1.0;
    return 1.0 - rho / (double)L;
}

// Fractional start of the data chips against the window's sample grid, samples in
// [-0.75, 0.75], from the data section despread with the chip grid moved by -1, 0 and +1
// sample (edge[0..2], symbol magnitudes summed over the whole section, whose energy is far
// above the preamble's). These lie on the triangle of the chips' correlation,
// C(delta) = A (1 - |delta - tau| g / spc), with g = 1 - (mean product of neighbouring chips
// of the code) the share of chip edges that change sign; its two sides give
// tau = spc (C+ - C-) / (2 A g), A = C0 / (1 - |tau| g / spc). 0 for a code with too few
// sign changes, or without signal.
static double chip_offset(const burst_demod *d, const double *edge)
{
    const uint64_t spc = d->spc;
    const double g = edge_share(d);
    if (g < 0.25 || !(edge[1] > 0.0) || !std::isfinite(edge[0] + edge[1] + edge[2])) return 0.0;
    double tau = 0.0;
    for (int it = 0; it < 3; ++it) {
        const double A = edge[1] / std::fmax(1.0 - std::fabs(tau) * g / (double)spc, 0.25);
        tau = std::clamp((double)spc * (edge[2] - edge[0]) / (2.0 * A * g), -0.75, 0.75);
    }
    return tau;
}

// Despreads the data section (from D0) at frequency f and rate r, time counted from the
// preamble's start; at most K symbols. The chip clock runs on whole samples: without code
// Doppler (h = 1) a symbol is exactly L spc samples, so the last symbol of a window of
// whole symbols is never rounded away; with code Doppler the position is taken from the
// sample count (not summed step by step) and a symbol ends within 1e-9 chip of its bound.
// A last symbol that the window cuts short (code Doppler stretching the burst) still counts
// when at least half of it is there, scaled by the samples it holds.
// True when the caller asks the demodulation to stop.
static bool halted(const burst_demod *d) { return d->poll && d->poll(d->poll_ctx) != 0; }
constexpr uint64_t kPollSyms = 4096;  // symbols despread between two asks

// A stopped demodulation leaves what one that found no frame leaves.
static uint64_t stopped(burst_demod *d, kn_cf32 *sym = nullptr, kn_cf32 *sq = nullptr)
{
    free(sym);
    free(sq);
    clear_readbacks(d);
    d->n_llrs = 0;
    d->n_syms = 0;
    return 0;
}

// Mean power of m symbols (in double).
static double mean_power(const kn_cf32 *s, uint64_t m)
{
    double p = 0.0;
    for (uint64_t k = 0; k < m; ++k) p += (double)s[k].real() * s[k].real() + (double)s[k].imag() * s[k].imag();
    return m ? p / (double)m : 0.0;
}

// Chip sums of the data section as the despreading off the sample grid leaves them: each
// chip's signed sum (its shares of the shared samples included), the whole symbols they make
// and the samples of a cut-short symbol after them.
// With edges, also each chip's first sample blended with its neighbours as the chips' offset
// shares them out, B = (1 - frac) y[s - 1] + y[s] + frac y[s + 1]: the chip's sum with its grid
// one sample late less the sum one sample early is B of the next chip's start less its own.
struct kept_chips {
    kn_cf32 *sums;
    uint64_t whole, tail;
    kn_cf32 *edges = nullptr;
    uint64_t n_edges = 0;
    kn_cf32 *starts = nullptr;  // with edges: each chip's shared first sample y[s]
    uint64_t n_chips = 0;
};

static uint64_t despread_data(const burst_demod *d, const kn_cf32 *x, uint64_t n, uint64_t D0, uint64_t P,
                              kn_cf32 *out, double f, double r, uint64_t K, double *edge = nullptr,
                              kept_chips *keep = nullptr)
{
    const double h = d->carrier_hz > 0.0 ? 1.0 + d->chip_rate * f * (double)d->spc / d->carrier_hz : 1.0;
    const uint64_t L = d->code_len, spc = d->spc, Ls = L * spc;
    const float norm = (float)Ls;
    // The loops below keep the bound and the chip being summed in registers (a store into the
    // kept chip sums could otherwise alias them): each sample costs a few products, not a
    // round trip through memory.
    const float clip = d->clip2;
    const uint8_t *code = d->data_code;
    chirp_rotor rot(f, r, P);
    kn_cf32 acc{0.0f, 0.0f};
    uint64_t m = 0, in_sym = 0;
    if (h == 1.0 && d->tau != 0.0) {
        // Chips that start tau samples after the window's whole-sample grid: the sample on
        // which a chip begins is shared, frac = tau mod 1 of it going to the chip before and
        // the rest to the chip it starts; a symbol is complete once the first sample of the
        // next is shared out.
        const uint64_t base = d->tau > 0.0 ? D0 : D0 - 1;
        const float frac = (float)(d->tau > 0.0 ? d->tau : 1.0 + d->tau);
        chirp_rotor rf(f, r, base - d->start);
        uint64_t chip = 0, in_chip = 0;  // the sample's chip within its symbol, and its place in it
        kn_cf32 *cs = keep ? keep->sums : nullptr;
        kn_cf32 *bs = keep ? keep->edges : nullptr, *ys = keep ? keep->starts : nullptr;
        uint64_t gi = 0;                 // the chip's index in the section
        kn_cf32 ca{0.0f, 0.0f};          // its sum so far
        if (cs) cs[0] = ca;
        uint64_t nb = 0;                 // chip starts blended so far
        kn_cf32 yp{0.0f, 0.0f}, bp{0.0f, 0.0f};  // the sample before, and the start's blend so far
        bool open = false;
        for (uint64_t j = 0; base + j < n && m < K; ++j, ++in_chip) {
            if (in_chip == spc) {
                in_chip = 0;
                if (++chip == L) chip = 0;
            }
            const kn_cf32 y = kn_cmul(sound(clip, x[base + j]), rf.next());
            if (bs) {
                if (open) bs[nb++] = bp + frac * y;
                open = in_chip == 0;
                if (open) {
                    bp = (1.0f - frac) * yp + y;
                    ys[gi + (j > 0 ? 1 : 0)] = y;
                }
                yp = y;
            }
            const float sg = (code[chip] & 1u) ? -1.0f : 1.0f;
            if (in_chip != 0) {
                const kn_cf32 v = sg * y;
                acc += v;
                ca += v;
                ++in_sym;
                continue;
            }
            if (j > 0) {
                const kn_cf32 v = ((code[chip > 0 ? chip - 1 : L - 1] & 1u) ? -frac : frac) * y;
                acc += v;
                ca += v;
                if (cs) {
                    cs[gi] = ca;
                    cs[++gi] = kn_cf32{0.0f, 0.0f};
                }
                ca = kn_cf32{0.0f, 0.0f};
            }
            if (chip == 0 && j > 0) {
                out[m++] = kn_cf32{acc.real() / norm, acc.imag() / norm};
                acc = kn_cf32{0.0f, 0.0f};
                in_sym = 0;
                if (m % kPollSyms == 0 && halted(d)) return m;
                if (m == K) break;
            }
            const kn_cf32 v = (sg * (1.0f - frac)) * y;
            acc += v;
            ca += v;
            ++in_sym;
        }
        if (cs) cs[gi] = ca;
        if (bs) {
            keep->n_edges = nb;
            keep->n_chips = gi + 1;
        }
    } else if (h == 1.0 && edge) {
        // The same symbols, and the same despreading with the chip grid one sample early and
        // one late (magnitudes summed into edge) over the symbols whose samples all lie in x.
        uint64_t chip = 0, in_chip = 0;
        kn_cf32 ae{0.0f, 0.0f}, al{0.0f, 0.0f};
        edge[0] = edge[1] = edge[2] = 0.0;
        // The sample before, at and after j, each taken once.
        kn_cf32 xp = sound(clip, x[D0 - 1]), xc = sound(clip, x[D0]), xn{0.0f, 0.0f};
        for (uint64_t j = 0; D0 + j < n && m < K; ++j, xp = xc, xc = xn) {
            const kn_cf32 w = rot.next();
            const float sg = (code[chip] & 1u) ? -1.0f : 1.0f;
            acc += sg * kn_cmul(xc, w);
            const bool inside = D0 + j + 1 < n;
            if (inside) {
                xn = sound(clip, x[D0 + j + 1]);
                ae += sg * kn_cmul(xp, w);
                al += sg * kn_cmul(xn, w);
            }
            ++in_sym;
            if (++in_chip == spc) {
                in_chip = 0;
                if (++chip == L) {
                    chip = 0;
                    if (inside) {
                        edge[0] += std::abs(std::complex<double>(ae.real(), ae.imag()));
                        edge[1] += std::abs(std::complex<double>(acc.real(), acc.imag()));
                        edge[2] += std::abs(std::complex<double>(al.real(), al.imag()));
                    }
                    out[m++] = kn_cf32{acc.real() / norm, acc.imag() / norm};
                    acc = ae = al = kn_cf32{0.0f, 0.0f};
                    in_sym = 0;
                    if (m % kPollSyms == 0 && halted(d)) return m;
                }
            }
        }
    } else if (h == 1.0) {
        uint64_t chip = 0, in_chip = 0;
        for (uint64_t j = 0; D0 + j < n && m < K; ++j) {
            kn_cf32 y = kn_cmul(sound(clip, x[D0 + j]), rot.next());
            if (code[chip] & 1u) y = -y;
            acc += y;
            ++in_sym;
            if (++in_chip == spc) {
                in_chip = 0;
                if (++chip == L) {
                    chip = 0;
                    out[m++] = kn_cf32{acc.real() / norm, acc.imag() / norm};
                    acc = kn_cf32{0.0f, 0.0f};
                    in_sym = 0;
                    if (m % kPollSyms == 0 && halted(d)) return m;
                }
            }
        }
    } else {
        const double step = h / (double)spc, Ld = (double)L;
        for (uint64_t j = 0; D0 + j < n && m < K; ++j) {
            const double q = (double)j * step - (double)m * Ld;
            kn_cf32 y = kn_cmul(sound(clip, x[D0 + j]), rot.next());
            if (code[kn_chip_index(q, L)] & 1u) y = -y;
            acc += y;
            ++in_sym;
            if ((double)(j + 1) * step - (double)m * Ld >= Ld - 1e-9) {
                out[m++] = kn_cf32{acc.real() / norm, acc.imag() / norm};
                acc = kn_cf32{0.0f, 0.0f};
                in_sym = 0;
                if (m % kPollSyms == 0 && halted(d)) return m;
            }
        }
    }
    if (keep) {
        keep->whole = m;
        keep->tail = in_sym;
    }
    if (m < K && 2 * in_sym >= Ls) {
        const float g = (float)std::min(in_sym, Ls);
        out[m++] = kn_cf32{acc.real() / g, acc.imag() / g};
    }
    return m;
}

// The whole data section despread at (f, r) off the sample grid, its chip sums kept in
// data_chips for the despreadings after it. False when the chip buffer cannot be had.
static bool keep_data_chips(burst_demod *d, const kn_cf32 *x, uint64_t n, uint64_t D0, uint64_t P, uint64_t *m,
                            kn_cf32 *out, double f, double r, uint64_t K)
{
    d->dc_syms = d->dc_tail = d->dc_edges = d->dc_chips = 0;
    const uint64_t need = (n - D0) / d->spc + 3;  // chips the section touches, and one
    if (need > d->data_chips_cap) {
        kn_cf32 *c = (kn_cf32 *)kn_calloc(need, sizeof(kn_cf32));
        kn_cf32 *e = c ? (kn_cf32 *)kn_calloc(need, sizeof(kn_cf32)) : nullptr;
        kn_cf32 *y = e ? (kn_cf32 *)kn_calloc(need, sizeof(kn_cf32)) : nullptr;
        if (!y) {
            free(c);
            free(e);
            return false;
        }
        free(d->data_chips);
        free(d->data_edges);
        free(d->data_starts);
        d->data_chips = c;
        d->data_edges = e;
        d->data_starts = y;
        d->data_chips_cap = need;
    }
    kept_chips keep{d->data_chips, UINT64_MAX, 0, d->data_edges, 0, d->data_starts};  // left so when the despreading is stopped
    *m = despread_data(d, x, n, D0, P, out, f, r, K, nullptr, &keep);
    if (keep.whole == UINT64_MAX) return true;
    d->dc_syms = keep.whole;
    d->dc_tail = keep.tail;
    d->dc_edges = keep.n_edges;
    d->dc_chips = keep.n_chips;
    d->dc_f = f;
    d->dc_r = r;
    return true;
}

// Turn across a chip below which a later despreading is taken from the kept chip sums, each
// turned by the correction at its centre (the loss of the chip's energy is below 1e-3).
constexpr double kChipTurn = 0.02;
// The same bound for energies that are only weighed against each other (the neighbouring
// aliases): a turn of 0.07 cycle across a chip costs 1.6 % of the energy, far inside the
// margin they are taken at, and lets codes of 8 to 24 chips use the kept chip sums too.
constexpr double kEnergyTurn = 0.07;

// Sums over the whole kept symbols of the chips' timing error at (f, r): Re(D conj C) of each
// symbol's late-less-early sum D and its sum C, and the sum of C^2 (its coherent energy).
struct timing_sums {
    double num = 0.0;
    std::complex<double> c2{0.0, 0.0};
};

// Whether the kept chip sums give the K symbols at (f, r), turning by less than max_turn
// across any chip; the symbols they give in *m.
static bool kept_serve(const burst_demod *d, uint64_t D0, double f, double r, uint64_t K, double max_turn,
                       uint64_t *m)
{
    const uint64_t Ls = d->code_len * d->spc;
    const uint64_t base = d->tau > 0.0 ? D0 : D0 - 1;
    const double t0 = (double)(base - d->start);
    const bool kept = d->dc_syms > 0 || 2 * d->dc_tail >= Ls;
    const bool cut = kept && d->dc_syms < K && 2 * d->dc_tail >= Ls;
    *m = kept ? std::min(d->dc_syms, K) + (cut ? 1 : 0) : 0;
    const double df = f - d->dc_f, dr = r - d->dc_r;
    const double t1 = t0 + (double)(*m * Ls + d->spc);
    return kept && std::fmax(std::fabs(df + dr * t0), std::fabs(df + dr * t1)) * (double)d->spc < max_turn;
}

// The symbols that kept_serve vouches for, from the kept chip sums, each chip's sum turned by
// the correction at its centre; with ts, the timing sums of the whole ones too.
static uint64_t kept_symbols(const burst_demod *d, uint64_t D0, kn_cf32 *out, double f, double r, uint64_t K,
                             timing_sums *ts = nullptr)
{
    const uint64_t L = d->code_len, spc = d->spc, Ls = L * spc;
    const uint64_t base = d->tau > 0.0 ? D0 : D0 - 1;
    const double frac = d->tau > 0.0 ? d->tau : 1.0 + d->tau;
    const double t0 = (double)(base - d->start);
    const bool cut = d->dc_syms < K && 2 * d->dc_tail >= Ls;
    const double df = f - d->dc_f, dr = r - d->dc_r;
    // Chip gi's sum refers to its weighted centre, (spc - 1) / 2 + frac samples after the
    // sample on which it starts: the correction runs on the chip grid from there.
    const double sd = (double)spc;
    chirp_rotor rot(df * sd, dr * sd * sd, 0, (t0 + 0.5 * (sd - 1.0) + frac) / sd);
    const kn_cf32 *cs = d->data_chips, *bs = d->data_edges;
    const float norm = (float)Ls;
    uint64_t k = 0;
    for (; k < std::min(d->dc_syms, K); ++k) {
        kn_cf32 acc{0.0f, 0.0f};
        if (ts && (k + 1) * L < d->dc_edges) {
            kn_cf32 dl{0.0f, 0.0f};
            for (uint64_t c = 0; c < L; ++c) {
                const kn_cf32 w = rot.next();
                const uint64_t gi = k * L + c;
                acc += kn_cmul(cs[gi], w);
                const kn_cf32 e = kn_cmul(bs[gi + 1] - bs[gi], w);
                dl += (d->data_code[c] & 1u) ? -e : e;
            }
            const std::complex<double> a(acc.real(), acc.imag());
            ts->num += std::real(std::complex<double>(dl.real(), dl.imag()) * std::conj(a));
            ts->c2 += a * a;
        } else {
            for (uint64_t c = 0; c < L; ++c) acc += kn_cmul(cs[k * L + c], rot.next());
        }
        out[k] = kn_cf32{acc.real() / norm, acc.imag() / norm};
    }
    if (cut) {
        kn_cf32 acc{0.0f, 0.0f};
        const uint64_t last = (d->dc_tail + spc - 1) / spc;  // chips the cut symbol touches
        for (uint64_t c = 0; c < last; ++c) acc += kn_cmul(cs[k * L + c], rot.next());
        const float g = (float)std::min(d->dc_tail, Ls);
        out[k++] = kn_cf32{acc.real() / g, acc.imag() / g};
    }
    return k;
}

// Power gain of the frame at its final (f, r) over the first despreading above which the chips'
// offset, read there on mostly faded symbols (their noise pulls it towards 0), is read again
// (test_burst_demod test_faded_chip_offset_read_again).
constexpr double kRetimeFade = 1.25;

// The chips' offset read again at (f, r), coherently on the kept chips (noise adds nothing to
// either sum in the mean), when the first reading's power p_first fell short of the frame's,
// p_final. True when d->tau moved; the kept chips then follow it or are dropped. scratch: K symbols.
static bool retime(burst_demod *d, uint64_t D0, double f, double r, uint64_t K, double p_first, double p_final,
                   kn_cf32 *scratch)
{
    uint64_t m = 0;
    const double g = edge_share(d);
    if (d->tau == 0.0 || g < 0.25 || !(p_final > kRetimeFade * p_first) || !kept_serve(d, D0, f, r, K, kChipTurn, &m))
        return false;
    timing_sums ts;
    kept_symbols(d, D0, scratch, f, r, K, &ts);
    const double c2 = std::abs(ts.c2);
    if (!(c2 > 0.0) || !std::isfinite(ts.num)) return false;
    // D = C(+1) - C(-1) = 2 A g u / spc and C = A (1 - |u| g / spc) on the chips' correlation
    // triangle, u the offset left: with q = sum Re(D C*) / |sum C^2|, u = q spc / (2 g (1 + |q| / 2)).
    const double q = ts.num / c2;
    const double u = q * (double)d->spc / (2.0 * g * (1.0 + 0.5 * std::fabs(q)));
    const double tau = std::clamp(d->tau + std::clamp(u, -1.0, 1.0), -0.75, 0.75);
    if (tau == d->tau) return false;
    // On the same side of the grid, a chip's sum is linear in its share of the two samples it
    // shares, so the kept sums move to the new offset in place; across it they are despread anew.
    if ((tau > 0.0) == (d->tau > 0.0) && tau != 0.0) {
        const float dfrac = (float)(tau - d->tau);
        const uint64_t L = d->code_len, nc = d->dc_chips;
        kn_cf32 *cs = d->data_chips;
        const kn_cf32 *ys = d->data_starts;
        for (uint64_t gi = 0; gi < nc; ++gi) {
            const kn_cf32 v = dfrac * ((gi + 1 < nc ? ys[gi + 1] : kn_cf32{0.0f, 0.0f}) - ys[gi]);
            cs[gi] += (d->data_code[gi % L] & 1u) ? -v : v;
        }
        d->dc_edges = 0;
    } else {
        d->dc_syms = d->dc_tail = d->dc_edges = d->dc_chips = 0;
    }
    d->tau = tau;
    return true;
}

// The data section despread at (f, r), at most K symbols, as despread_data gives it: from the
// kept chip sums when the correction on them turns by less than kChipTurn across any chip of
// the symbols asked for (one phasor per chip instead of one per sample); otherwise from the
// samples, keeping the chip sums anew when the whole section is asked for. Chips on the
// sample grid or with code Doppler are always despread from the samples.
static uint64_t despread_kept(burst_demod *d, const kn_cf32 *x, uint64_t n, uint64_t D0, uint64_t P, kn_cf32 *out,
                              double f, double r, uint64_t K, double max_turn = kChipTurn)
{
    const double h = d->carrier_hz > 0.0 ? 1.0 + d->chip_rate * f * (double)d->spc / d->carrier_hz : 1.0;
    if (h != 1.0 || d->tau == 0.0) return despread_data(d, x, n, D0, P, out, f, r, K);
    uint64_t m = 0;
    if (!kept_serve(d, D0, f, r, K, max_turn, &m)) {
        uint64_t mk = 0;
        if (K >= (n - D0) / (d->code_len * d->spc) + 1 && keep_data_chips(d, x, n, D0, P, &mk, out, f, r, K)) return mk;
        return despread_data(d, x, n, D0, P, out, f, r, K);
    }
    return kept_symbols(d, D0, out, f, r, K);
}

// Rate resolution cells of a window of the rate search left unknown after its estimate: at
// the lowest SNR the windowed estimate strays by more than one, and the next search must still
// hold the truth.
constexpr double kWindowCells = 3.0;
// Largest rate span of a squared-symbol search, cycles per symbol squared: a window holds its
// chirp to half a cycle per symbol, well inside the squares' band, and a large grid goes to the
// lag products, so the span needs no tighter cap (a cap of 0.02 never found rates beyond it
// after a blind preamble: test_burst_demod test_short_preambles_find_frequency_and_rate).
constexpr double kWindowSpan = 0.25;
// Symbols below which the rate search's first window reads the rate off at 6 dB Eb/N0 (8 of
// them after one 511-chip period): its span is then cut into at most kMaxTiles tiles, each
// searched over kTileOverlap times its share by a window as many times longer
// (test_burst_demod test_short_preambles_find_frequency_and_rate).
constexpr double kFirstWindow = 32.0;
constexpr double kTileOverlap = 1.5;
constexpr double kMaxTiles = 8.0;
// Energy ratio over the current reading at which a neighbouring alias is taken instead.
constexpr double kAliasMargin = 1.25;

// Rate hypotheses beyond which the squared symbols' rate is first found from their lag
// products: a whole grid costs hypotheses x transform, which for long frames with a wide
// rate span runs far slower than the burst lasts.
constexpr uint64_t kLagSearch = 1024;

// Frequency and rate of the m squared symbols within +-rmax (cycles per symbol and per
// symbol squared), with the spacing of the last grid searched (for a following polish) and,
// when asked, the dB level of its peak (comparable between searches of one length and span).
// Small grids: the estimator's whole grid. Large ones: the lag-d products s[k + d] s*[k]
// turn the rate r into the tone r d, whose frequency one rate-free estimate finds (d below
// 0.45 / rmax, so the tone cannot wrap, and at most m / 2); the squares de-chirped by that
// rate are then searched over +-2 resolution cells of the lag estimate, 1 / (d (m - d)), on
// the estimator's own fine grid. False when a scratch or an estimator cannot be made.
// An estimator for len samples and half-span rate from the demodulator's few kept ones (the
// bursts of one receiver have one length, so their squared-symbol searches repeat), made
// when none matches in place of the one used longest ago; null when it cannot be made.
static ppe *estimator(burst_demod *d, uint64_t len, double rate)
{
    constexpr int N = (int)(sizeof d->sq_est / sizeof d->sq_est[0]);
    for (int i = 0; i < N; ++i) {
        ppe *p = d->sq_est[i];
        if (p && p->max_len == len && p->max_rate == rate) {
            for (int j = i; j > 0; --j) d->sq_est[j] = d->sq_est[j - 1];
            d->sq_est[0] = p;
            return p;
        }
    }
    ppe *p = ppe_create_pooled(len, rate, d->fft_pool);
    if (!p) return nullptr;
    ppe_destroy(d->sq_est[N - 1]);
    for (int j = N - 1; j > 0; --j) d->sq_est[j] = d->sq_est[j - 1];
    d->sq_est[0] = p;
    return p;
}

// ppe_estimate in its steps, asking between them whether to go on: false when told to stop
// (the estimator is left to its next begin).
static bool polled_estimate(const burst_demod *d, ppe *p, const kn_cf32 *x, uint64_t n, ppe_estimate_t *out)
{
    ppe_estimate_begin(p, x, n);
    while (ppe_estimate_run(p, 1) != 0)
        if (halted(d)) return false;
    *out = ppe_estimate_end(p);
    return true;
}

static bool squares_estimate(burst_demod *d, kn_cf32 *sq, uint64_t m, double rmax, bool unwindowed, ppe_estimate_t *out,
                             double *step, double *level = nullptr)
{
    const double c = 4.0 * rmax * (double)m * (double)m;
    if (unwindowed || rmax == 0.0 || c <= (double)kLagSearch) {
        ppe *est = estimator(d, m, rmax);
        if (!est) return false;
        est->unwindowed = unwindowed;
        est->no_snr = 1;
        *step = est->rate_step;
        const bool ok = polled_estimate(d, est, sq, m, out);
        if (level) *level = est->best;
        return ok;
    }
    uint64_t lag = std::min<uint64_t>(m / 2, (uint64_t)(0.45 / rmax));
    if (lag < 1) lag = 1;
    const uint64_t nv = m - lag;
    kn_cf32 *v = (kn_cf32 *)kn_calloc(nv < 4 ? 4 : nv, sizeof(kn_cf32));
    ppe *tone = v && nv >= 4 ? estimator(d, nv, 0.0) : nullptr;
    const double span = std::fmin(rmax, 2.0 / ((double)lag * (double)nv));
    ppe *fine = tone ? estimator(d, m, span) : nullptr;
    if (!fine) {
        free(v);
        return false;
    }
    tone->unwindowed = fine->unwindowed = 0;
    tone->no_snr = fine->no_snr = 1;
    for (uint64_t k = 0; k < nv; ++k) v[k] = kn_cmul(sq[k + lag], std::conj(sq[k]));
    ppe_estimate_t t;
    if (!polled_estimate(d, tone, v, nv, &t)) {
        free(v);
        return false;
    }
    const double rc = t.freq_norm / (double)lag;
    for (uint64_t k = 0; k < m; ++k) sq[k] = kn_cmul(sq[k], kn_unit_neg(M_PI * rc * ((double)k * (double)k)));
    if (!polled_estimate(d, fine, sq, m, out)) {
        free(v);
        return false;
    }
    out->rate_norm += rc;
    *step = fine->rate_step;
    if (level) *level = fine->best;
    free(v);
    return true;
}

// The frequency and rate of one reading of the preamble, and its estimate's snr.
struct preamble_fit {
    double f, r, snr;
};

// Energy of the first ne (at most kEnergySyms) data symbols despread at (f, r): at a frequency
// half a symbol's inverse duration or more away from the burst's, the symbols lose most of
// the burst's energy (three fifths of it at half, all at a whole one), so the larger energy
// tells which of two readings holds the burst. 32 symbols tell them apart at 6 dB Eb/N0.
constexpr uint64_t kEnergySyms = 32;
static double data_energy(burst_demod *d, const kn_cf32 *x, uint64_t n, uint64_t D0, uint64_t P, double f,
                          double r, uint64_t ne, double max_turn = kChipTurn)
{
    kn_cf32 sym[kEnergySyms];
    const uint64_t m = despread_kept(d, x, n, D0, P, sym, f, r, std::min(ne, kEnergySyms), max_turn);
    double e = 0.0;
    for (uint64_t k = 0; k < m; ++k) e += (double)sym[k].real() * sym[k].real() + (double)sym[k].imag() * sym[k].imag();
    return e;
}

// Leading symbols that a rate still unknown to +-U (cycles per sample squared) cannot fade:
// a quarter turn of the carrier across a symbol at the last one, as the rate search's first
// window; between 8 and kEnergySyms.
static uint64_t unfaded_symbols(double U, double lsd)
{
    if (!(U > 0.0)) return kEnergySyms;
    return std::clamp<uint64_t>((uint64_t)std::fmin(0.25 / (U * lsd * lsd), 1e9), 8, kEnergySyms);
}

// The frequency of the leading data symbols from their own energy, when the preamble is too
// short to be sure of it. The ne leading symbols are despread chip by chip at (f0, 0) on the
// sample grid; each symbol's signed chip sums, zero-padded to nf >= 4 L points and
// transformed, give its energy at every frequency offset on a grid of a quarter of the
// symbol's inverse duration, and the sum over the symbols peaks at the burst's frequency
// whatever the data. The offset of the strongest bin within +-w (cycles per sample),
// parabolically refined, is returned in *df and the symbols' energy there (as data_energy
// gives it, less the little that the turn within each chip costs) in *energy; false without
// signal or scratch.
static bool data_spectrum_peak(burst_demod *d, const kn_cf32 *x, uint64_t n, uint64_t D0, uint64_t P, double f0,
                               uint64_t ne, double w, double *df, double *energy)
{
    const uint64_t L = d->code_len, spc = d->spc, Ls = L * spc;
    ne = std::min<uint64_t>(ne, (n - D0) / Ls);
    if (ne == 0) return false;
    uint64_t nf = 16;
    int lg = 4;
    for (; nf < 4 * L; ++lg) nf *= 2;
    if (!d->fft_pool[lg]) d->fft_pool[lg] = fft_create(nf, -1, 1);
    fft *engine = d->fft_pool[lg];
    kn_cf32 *buf = engine ? (kn_cf32 *)kn_calloc(2 * nf, sizeof(kn_cf32)) : nullptr;
    double *pw = buf ? (double *)kn_calloc(nf, sizeof(double)) : nullptr;
    if (!pw) {
        free(buf);
        return false;
    }
    kn_cf32 *in = buf, *out = buf + nf;
    chirp_rotor rot(f0, 0.0, P);
    const kn_cf32 *xs = x + D0;
    for (uint64_t k = 0; k < ne; ++k) {
        for (uint64_t c = 0; c < L; ++c) {
            kn_cf32 sum{0.0f, 0.0f};
            for (uint64_t i = 0; i < spc; ++i) sum += kn_cmul(sound(d, *xs++), rot.next());
            in[c] = (d->data_code[c] & 1u) ? -sum : sum;
        }
        fft_execute_cf32(engine, in, nf, out, nf);
        for (uint64_t b = 0; b < nf; ++b) pw[b] += (double)out[b].real() * out[b].real() + (double)out[b].imag() * out[b].imag();
    }
    // Bin b is the offset b / nf cycles per chip (taken in [-1/2, 1/2)).
    const int64_t half = (int64_t)nf / 2;
    const int64_t wb = std::min<int64_t>(half - 1, (int64_t)std::floor(w * (double)spc * (double)nf));
    int64_t best = 0;
    double top = -1.0;
    for (int64_t b = -wb; b <= wb; ++b) {
        const double v = pw[(uint64_t)(b + (int64_t)nf) % nf];
        if (v > top) {
            top = v;
            best = b;
        }
    }
    const double lm = pw[(uint64_t)(best - 1 + (int64_t)nf) % nf], lp = pw[(uint64_t)(best + 1 + (int64_t)nf) % nf];
    const double den = lm - 2.0 * top + lp;
    const double q = den < 0.0 ? std::clamp(0.5 * (lm - lp) / den, -0.5, 0.5) : 0.0;
    free(pw);
    free(buf);
    if (!(top > 0.0) || !std::isfinite(top)) return false;
    *df = ((double)best + q) / ((double)nf * (double)spc);
    *energy = (top - 0.25 * (lm - lp) * q) / ((double)Ls * (double)Ls);
    return true;
}

KN_API burst_demod *burst_demod_create(const uint8_t *data_code, uint64_t code_len, uint64_t spc, double chip_rate,
                                       double carrier_hz, double max_rate, uint64_t frame_syms,
                                       uint64_t est_segments)
{
    if (!data_code || code_len == 0 || spc == 0 || !(chip_rate > 0.0) || !(max_rate >= 0.0) ||
        !std::isfinite(max_rate) || est_segments == 0)
        return nullptr;
    uint64_t ls;
    if (!kn_mul_ok(code_len, spc, &ls)) return nullptr;
    burst_demod *d = (burst_demod *)calloc(1, sizeof(burst_demod));
    if (!d) return nullptr;
    d->data_code = (uint8_t *)kn_calloc(code_len, 1);
    if (!d->data_code) {
        free(d);
        return nullptr;
    }
    std::memcpy(d->data_code, data_code, code_len);
    d->code_len = code_len;
    d->spc = spc;
    d->chip_rate = chip_rate;
    d->carrier_hz = carrier_hz;
    d->max_rate = max_rate;
    d->frame_syms = frame_syms;
    d->est_segments = est_segments;
    return d;
}

KN_API void burst_demod_destroy(burst_demod *d)
{
    if (!d) return;
    free(d->data_code);
    free(d->acq_code);
    free(d->sync);
    ppe_destroy(d->pre_est);
    free(d->partials);
    free(d->chip_sums);
    free(d->data_chips);
    free(d->data_edges);
    free(d->data_starts);
    for (ppe *p : d->sq_est) ppe_destroy(p);
    for (fft *e : d->fft_pool) fft_destroy(e);
    free(d->llrs);
    free(d->symbols);
    free(d);
}

KN_API void burst_demod_set_preamble(burst_demod *d, const uint8_t *acq_code, uint64_t code_len, uint64_t reps)
{
    if (!d || !acq_code || code_len == 0 || reps == 0) return;
    // The old preamble goes first; whatever fails below leaves no usable preamble.
    ppe_destroy(d->pre_est);
    d->pre_est = nullptr;
    free(d->partials);
    d->partials = nullptr;
    d->n_partials = 0;
    free(d->chip_sums);
    d->chip_sums = nullptr;
    free(d->acq_code);
    d->acq_code = (uint8_t *)kn_calloc(code_len, 1);
    d->acq_len = d->acq_code ? code_len : 0;
    d->reps = d->acq_code ? reps : 0;
    if (!d->acq_code) return;
    std::memcpy(d->acq_code, acq_code, code_len);
    uint64_t S, G, chips, P;
    if (!kn_mul_ok(reps, code_len, &chips) || !preamble_samples(d, &P)) return;
    segment_sizes(d, &S, &G);
    const uint64_t np = chips / S;  // whole partials of S chips over the preamble
    d->partials = (kn_cf32 *)kn_calloc(np, sizeof(kn_cf32));
    if (!d->partials) return;
    // The chip sums only speed the later passes up: without them every pass reads the samples.
    d->chip_sums = (kn_cf32 *)kn_calloc(chips, sizeof(kn_cf32));
    // Fewer than four partials cannot be estimated: the estimator is still built (at its
    // smallest length), returns the all-zero estimate for them, and the prior stands.
    d->pre_est = ppe_create_pooled(np < 4 ? 4 : np, d->max_rate * (double)G * (double)G, d->fft_pool);
    d->n_partials = d->pre_est ? np : 0;
}

KN_API void burst_demod_set_sync(burst_demod *d, const uint8_t *sync, uint64_t len)
{
    if (!d || !sync || len == 0) return;
    int8_t *s = (int8_t *)kn_calloc(len, 1);
    if (!s) return;
    for (uint64_t k = 0; k < len; ++k) s[k] = (sync[k] & 1u) ? -1 : 1;
    free(d->sync);
    d->sync = s;
    d->sync_len = len;
}

KN_API void burst_demod_set_prior(burst_demod *d, double f0_coarse, uint64_t start)
{
    if (!d) return;
    d->f0_coarse = f0_coarse;
    d->start = start;
}

KN_API void burst_demod_reset(burst_demod *d)
{
    if (d) clear_readbacks(d);
}

KN_API uint64_t burst_demod_demod(burst_demod *d, const kn_cf32 *x, uint64_t n, uint8_t *out, uint64_t cap)
{
    if (!d) return 0;
    clear_readbacks(d);
    d->n_llrs = 0;
    d->n_syms = 0;
    if (!d->pre_est || !d->sync || d->frame_syms == 0 || !x) return 0;
    uint64_t P, D0;
    if (!preamble_samples(d, &P) || !kn_add_ok(P, d->start, &D0) || n <= D0) return 0;
    set_clip(d, x, d->start, n);
    d->tau = 0.0;
    uint64_t S, G;
    segment_sizes(d, &S, &G);
    const double fs = d->chip_rate * (double)d->spc;
    // The first pass searches the estimator's whole band around the prior, and a second
    // reading of the same partials only near the prior (the acquisition's bin either side, and
    // a resolution cell or two); the later passes refine each within a few cells of the last
    // estimate, so that they cannot jump to a noise peak elsewhere in the band.
    const double np = (double)d->n_partials;
    const double near_prior = std::fmax(1.5, (double)d->reps) / np, near_fit = 1.5 / np;  // cycles per partial
    preamble_fit fits[2] = {{d->f0_coarse, 0.0, 0.0}, {d->f0_coarse, 0.0, 0.0}};
    preamble_partials(d, x, P, d->f0_coarse, 0.0);
    double f_chips = d->f0_coarse, r_chips = 0.0;
    ppe_estimate_t first[2];
    d->pre_est->freq_span = 0.0;
    d->pre_est->unwindowed = 0;
    d->pre_est->no_snr = 1;  // only the last pass's snr is kept
    first[0] = ppe_estimate(d->pre_est, d->partials, d->n_partials);
    d->pre_est->freq_span = near_prior;
    first[1] = ppe_estimate(d->pre_est, d->partials, d->n_partials);
    if (halted(d)) return stopped(d);
    // The near reading is a rival only when it found another peak.
    const int n_fits = std::fabs(first[1].freq_norm - first[0].freq_norm) > 0.5 / np ? 2 : 1;
    for (int c = 0; c < n_fits; ++c) {
        preamble_fit &q = fits[c];
        for (int pass = 0; pass < 4; ++pass) {
            ppe_estimate_t e = first[c];
            if (pass > 0) {
                if (!partials_from_chips(d, P, q.f - f_chips, q.r - r_chips)) {
                    preamble_partials(d, x, P, q.f, q.r);
                    f_chips = q.f;
                    r_chips = q.r;
                }
                d->pre_est->freq_span = near_fit;
                d->pre_est->unwindowed = 1;
                d->pre_est->no_snr = pass < 3;
                e = ppe_estimate(d->pre_est, d->partials, d->n_partials);
            }
            q.f += e.freq_norm / (double)G;
            q.r += e.rate_norm / ((double)G * (double)G);
            // Each pass searches +-max_rate around the last estimate; kept to the span asked
            // for, so that noise cannot walk the rate out of it over the passes.
            q.r = std::clamp(q.r, -d->max_rate, d->max_rate);
            q.snr = e.snr_db;
            if (halted(d)) return stopped(d);
        }
    }
    d->pre_est->freq_span = 0.0;
    d->pre_est->no_snr = 0;
    d->pre_est->unwindowed = 0;
    // A preamble over which the whole rate span turns the phase by less than half a radian
    // (pi max_rate P^2 < 1/2) cannot see the rate: its estimate is noise anywhere in the span.
    // The rate then starts at 0, with the frequency kept at the preamble's centre, and what is
    // left unknown is max_rate, not twice that.
    const bool blind = M_PI * d->max_rate * (double)P * (double)P < 0.5;
    for (int c = 0; c < n_fits && blind; ++c) {
        fits[c].f += 0.5 * fits[c].r * (double)P;
        fits[c].r = 0.0;
    }
    int pick = 0;
    const double lsd0 = (double)(d->code_len * d->spc);
    double U0 = std::fmin(2.0 * d->max_rate, 4.0 / ((double)P * (double)P));
    if (blind) U0 = std::fmin(U0, d->max_rate);
    const uint64_t ne = unfaded_symbols(U0, lsd0);
    double e_fit[2] = {-1.0, -1.0};
    if (n_fits == 2) {
        e_fit[1] = data_energy(d, x, n, D0, P, fits[1].f, fits[1].r, ne);
        e_fit[0] = data_energy(d, x, n, D0, P, fits[0].f, fits[0].r, ne);
        pick = e_fit[1] > e_fit[0] ? 1 : 0;
        if (halted(d)) return stopped(d);
    }
    double f = fits[pick].f, r = fits[pick].r;
    // A short or weak preamble can read a noise peak anywhere in its band (or both readings can
    // miss), and the prior may lie beyond the squared symbols' pull range of a quarter of the
    // symbols' inverse duration: the peak of the leading data symbols' own energy spectrum,
    // within the near reading's span of the prior, is weighed against the reading. When the
    // two lie further apart than the pull range and the peak holds more energy, the frequency
    // is taken from it and the rate, which the reading no longer vouches for, starts at 0 with
    // all of +-max_rate unknown (test_burst_demod test_short_preambles_find_frequency_and_rate).
    bool lost = false;
    {
        double df = 0.0, ed = 0.0;
        if (data_spectrum_peak(d, x, n, D0, P, d->f0_coarse, ne, std::fmax(near_prior / (double)G, 1.0 / lsd0), &df, &ed)) {
            const double fd = d->f0_coarse + df;
            const double ep = e_fit[pick] >= 0.0 ? e_fit[pick] : data_energy(d, x, n, D0, P, f, r, ne);
            // The two disagree when the reading, carried to the leading symbols' middle, lies
            // beyond the squares' pull range of the spectrum's peak: the larger energy decides.
            const double f_mid = f + r * ((double)P + 0.5 * (double)ne * lsd0);
            if (std::fabs(fd - f_mid) > 0.25 / lsd0 && ed > ep) {
                f = fd;
                r = 0.0;
                lost = true;
            }
        }
        if (halted(d)) return stopped(d);
    }
    d->est_snr_db = fits[pick].snr;
    // The rate lies within +-max_rate as well as within U0 of the reading: the rate search
    // starts at the middle of the two spans' overlap, the frequency kept at the preamble's
    // centre, and leaves half the overlap unknown (test_burst_demod
    // test_short_preambles_find_frequency_and_rate).
    const double f_pre = f, r_pre = r;
    double U_mid = U0;
    if (!blind && !lost && U0 > 0.0) {
        const double lo = std::fmax(r - U0, -d->max_rate), hi = std::fmin(r + U0, d->max_rate);
        if (hi > lo) {
            const double c = 0.5 * (lo + hi);
            f += 0.5 * (r - c) * (double)P;
            r = c;
            U_mid = 0.5 * (hi - lo);
        }
    }
    d->est_freq_hz = f * fs;
    d->est_rate_hz = r * fs * fs;

    const uint64_t Ls = d->code_len * d->spc;
    const uint64_t K = (n - D0) / Ls + 1;
    kn_cf32 *sym = (kn_cf32 *)kn_calloc(K, sizeof(kn_cf32));
    kn_cf32 *sq = (kn_cf32 *)kn_calloc(K, sizeof(kn_cf32));
    if (!sym || !sq) {
        free(sym);
        free(sq);
        return 0;
    }
    // The first despreading also measures where the chips start between samples; the
    // despreadings after it follow the chips to that fraction of a sample.
    double edge[3] = {0.0, 0.0, 0.0};
    uint64_t m = despread_data(d, x, n, D0, P, sym, f, r, K, edge);
    if (halted(d)) return stopped(d, sym, sq);
    d->tau = chip_offset(d, edge);
    d->dc_syms = d->dc_tail = 0;
    const double p_first = mean_power(sym, m);  // the power the offset was read on
    const double lsd = (double)Ls;
    // The residual rate left by the preamble spans up to 2 * max_rate (the true and the
    // estimated rate each within +-max_rate); on the squares it counts twice. With a rate
    // search, a second pass polishes the estimate over half a step of the first grid either
    // side without a window: the Kaiser window of the wide search down-weights the ends of
    // the frame, where the rate shows, and leaves a rate error large enough to raise est_n0
    // by 10 to 20 %.
    // The rate left unknown, cycles per sample squared: at most 2 max_rate after the
    // preamble, and a long preamble has measured the rate to a few of its resolution cells,
    // 1 / P^2 (a quarter turn of phase over the preamble's ends for 4 / P^2).
    double U = std::fmin(2.0 * d->max_rate, 4.0 / ((double)P * (double)P));
    if (blind || lost) U = lost ? d->max_rate : std::fmin(U, d->max_rate);
    // A wide rate span on a long frame: a rate error of U turns the symbols' carrier by U Ls t
    // cycles per symbol at time t, and past a quarter turn per symbol the symbols fade, so
    // the squares of the whole frame would hold the chirp only near its start. The frame is
    // then taken in growing leading windows, each short enough for the rate still unknown
    // (U Ls^2 w <= 1/4 symbols' worth); each window's estimate narrows the rate to about one
    // of its resolution cells, 1 / w^2 on the squares, and the next window is longer.
    // Between windows only the next window's symbols are despread again (the whole frame when
    // the next window holds half of it or more); the whole frame once the windows are done.
    const uint64_t m_all = m;
    bool prefix = false;
    const double U_pre = U;
    if (!blind && !lost) U = std::fmin(U, U_mid);
    // Each window, and the frame search after them, searches the span the last window vouches
    // for (kWindowCells of its cells), not the quarter of U that sets the next window's length:
    // a short window often strays past that quarter (test_burst_demod
    // test_short_preambles_find_frequency_and_rate).
    double Us = U;
    // A first window shorter than kFirstWindow symbols cuts the span into tiles, each despread
    // at its middle rate with the frequency kept where it is known best: at the leading symbols'
    // middle when their spectrum gave it, else at the preamble's centre.
    const double t_known = lost ? (double)P + 0.5 * (double)ne * lsd : 0.5 * (double)P;
    int windows = 0;
    bool failed = false;
    // The squares of the cnt symbols in syms, despread at (fc, rc), searched unwindowed over
    // span: the reading in (*fo, *ro) and the level of its peak; false when a scratch or an
    // estimator cannot be made.
    auto window_reading = [&](const kn_cf32 *syms, uint64_t cnt, double fc, double rc, double span, double *fo,
                              double *ro, double *level) {
        for (uint64_t k = 0; k < cnt; ++k) sq[k] = kn_cmul(syms[k], syms[k]);
        double step;
        ppe_estimate_t e;
        if (!squares_estimate(d, sq, cnt, span, true, &e, &step, level)) return false;
        const double dr = 0.5 * e.rate_norm / (lsd * lsd);
        *fo = fc + 0.5 * e.freq_norm / lsd - dr * ((double)P + 0.5 * lsd);
        *ro = std::clamp(rc + dr, -d->max_rate, d->max_rate);
        return true;
    };
    // The tiles' runner-up, a reading outside the span the next window searches around the
    // winner's: that window, four times longer, is searched around both, and its higher peak
    // wins (test_burst_demod test_tiles_runner_up_searched_again).
    bool rival = false;
    double f_rival = f, r_rival = r;
    for (int grow = 0; grow < 16 && U > 0.0 && m_all > 7 && !failed; ++grow) {
        const double w = 0.25 / (U * lsd * lsd);
        if (!(w < (double)m_all)) break;
        uint64_t T = 1;
        if (windows == 0 && w < kFirstWindow)
            T = (uint64_t)std::clamp(std::fmin(std::ceil(kFirstWindow / w), std::ceil((double)m_all / w) - 1.0), 1.0, kMaxTiles);
        const double Ut = U / (double)T;
        const uint64_t mw = std::max<uint64_t>(8, (uint64_t)(0.25 / (Ut * lsd * lsd)));
        if (mw > m) break;
        // The whole span left unknown (a grid of about 2 w hypotheses), searched unwindowed:
        // a short window's rate lies in its ends, which a taper would all but drop. A tile
        // searches kTileOverlap times its share, so that a rate on the border of two lies in both.
        const double span = std::fmin(2.0 * (T == 1 ? Us : std::fmin(Us, kTileOverlap * Ut)) * lsd * lsd, kWindowSpan);
        double f_best = f, r_best = r, p_best = -INFINITY;
        constexpr uint64_t kTilesMax = (uint64_t)kMaxTiles;
        double f_tile[kTilesMax], r_tile[kTilesMax], p_tile[kTilesMax];
        const uint64_t nc = T > 1 ? T : (rival ? 2 : 1);
        for (uint64_t i = 0; i < T; ++i) p_tile[i] = -INFINITY;
        for (uint64_t i = 0; i < nc && !failed; ++i) {
            double fc = f, rc = r;
            if (T > 1) {
                rc = r - U + (2.0 * (double)i + 1.0) * Ut;
                fc = f + (r - rc) * t_known;
            } else if (i > 0) {
                fc = f_rival;
                rc = r_rival;
            }
            if ((T > 1 || i > 0) && despread_kept(d, x, n, D0, P, sym, fc, rc, mw) != mw) continue;
            double fi, ri, level = 0.0;
            if (!window_reading(sym, mw, fc, rc, span, &fi, &ri, &level)) {
                failed = true;
                break;
            }
            // The tile whose squares peak highest wins: its energy would not do, since a tile on the
            // squares' frequency alias keeps two fifths of it, and a small rate fades no tile.
            if (nc == 1 || level > p_best) {
                f_best = fi;
                r_best = ri;
                p_best = level;
            }
            if (T > 1) {
                f_tile[i] = fi;
                r_tile[i] = ri;
                p_tile[i] = level;
            }
            if (halted(d)) return stopped(d, sym, sq);
        }
        if (failed) break;
        f = f_best;
        r = r_best;
        U = std::fmin(0.25 * Ut, kWindowCells / ((double)mw * (double)mw * lsd * lsd));
        Us = std::fmin(Us, kWindowCells / ((double)mw * (double)mw * lsd * lsd));
        // Neighbouring tiles share the winner's reading; a rival lies beyond the next search.
        rival = false;
        double p_rival = -INFINITY;
        for (uint64_t i = 0; i < T && T > 1; ++i) {
            if (p_tile[i] > p_rival && std::fabs(r_tile[i] - r) > Us) {
                p_rival = p_tile[i];
                f_rival = f_tile[i];
                r_rival = r_tile[i];
                rival = true;
            }
        }
        const double w2 = 0.25 / (U * lsd * lsd);
        const uint64_t want = 2.0 * w2 < (double)m_all ? std::max<uint64_t>(8, (uint64_t)w2) : K;
        m = despread_kept(d, x, n, D0, P, sym, f, r, std::min(K, want));
        prefix = want < K;
        ++windows;
        if (halted(d)) return stopped(d, sym, sq);
    }
    // A search that could not be made (no scratch) may have left a tile's symbols behind.
    if (prefix || failed) m = despread_kept(d, x, n, D0, P, sym, f, r, K);
    if (halted(d)) return stopped(d, sym, sq);
    // A window too short for the SNR can read its rate far off, where the frame's later symbols
    // fade (8 symbols at 7 dB Eb/N0 after a 2-period 1023-chip preamble): where the preamble saw
    // the rate, the frame's energy tells, and the preamble's reading stands when it keeps more
    // of it (test_burst_demod: test_short_preambles_find_frequency_and_rate).
    if (windows > 0 && m > 7 && !blind && !lost) {
        const uint64_t m0 = despread_kept(d, x, n, D0, P, sq, f_pre, r_pre, K);
        if (m0 == m && mean_power(sq, m0) > mean_power(sym, m)) {
            f = f_pre;
            r = r_pre;
            U = Us = U_pre;
            std::swap(sym, sq);
        }
        if (halted(d)) return stopped(d, sym, sq);
    }
    double rmax = d->max_rate > 0.0 ? std::fmin(2.0 * Us * lsd * lsd, kWindowSpan) : 0.0;
    const int passes = d->max_rate > 0.0 ? 2 : 1;
    for (int pass = 0; pass < passes && m > 7; ++pass) {
        for (uint64_t k = 0; k < m; ++k) sq[k] = kn_cmul(sym[k], sym[k]);
        double step;
        ppe_estimate_t e;
        if (!squares_estimate(d, sq, m, rmax, pass > 0, &e, &step)) break;
        rmax = 0.5 * step;
        // The squared symbols' frequency is the one of the first data symbol, whose
        // centre lies at t0 = P + Ls/2 from the preamble's start, while f is the
        // frequency at t = 0: the rate correction found here moves f back by dr * t0.
        const double dr = 0.5 * e.rate_norm / (lsd * lsd);
        f += 0.5 * e.freq_norm / lsd - dr * ((double)P + 0.5 * lsd);
        r += dr;
        m = despread_kept(d, x, n, D0, P, sym, f, r, K);
        // The squares see the frequency only to a multiple of 1 / (2 Ls): a preamble reading a
        // cell or two off (at low SNR) leaves them on the neighbouring alias, whose symbols keep
        // two fifths of the energy. The neighbours either side are tried on the leading
        // symbols, and taken only when clearly stronger (an alias's expected ratio is 0.52 at
        // 6 dB Eb/N0).
        if (pass == 0) {
            const double alias = 0.5 / lsd;
            const uint64_t ne = std::min(m, unfaded_symbols(U, lsd));
            double e0 = 0.0;
            for (uint64_t k = 0; k < ne; ++k)
                e0 += (double)sym[k].real() * sym[k].real() + (double)sym[k].imag() * sym[k].imag();
            const double em = data_energy(d, x, n, D0, P, f - alias, r, ne, kEnergyTurn);
            const double ep = data_energy(d, x, n, D0, P, f + alias, r, ne, kEnergyTurn);
            if (std::fmax(em, ep) > kAliasMargin * e0) {
                f += em > ep ? -alias : alias;
                m = despread_kept(d, x, n, D0, P, sym, f, r, K);
            }
        }
        d->est_freq_hz = f * fs;
        d->est_rate_hz = r * fs * fs;
        if (halted(d)) return stopped(d, sym, sq);
    }
    if (halted(d)) return stopped(d, sym, sq);
    // The squared symbols know the frequency only modulo half a cycle per symbol: a preamble
    // short beside the symbol (15 chips before 168-chip symbols, say) can leave the first
    // estimate more than a quarter cycle per symbol off, and the squares then settle half a
    // cycle per symbol from the truth, where every other symbol is inverted and the frame fails
    // its CRC. The despread power tells the two apart (0.41 of the power there): the
    // frequency half a cycle per symbol either side is despread too, and the strongest kept.
    // A preamble of two symbols or more holds the frequency to under a third of that quarter
    // cycle even at 6 dB Es/N0 (its error's deviation is Ls / P sqrt(6 / (4 pi^2 P Es / (Ls
    // N0))) cycles per symbol: an alias once in 3000 frames there, far below their error rate),
    // so the two despreadings (up to half the demodulation's time) are spent only on shorter ones.
    if (m > 7 && P < 2 * Ls) {
        double best = mean_power(sym, m);
        const double f0 = f;
        for (const double side : {-0.5, 0.5}) {
            const double f2 = f0 + side / lsd;
            if (despread_kept(d, x, n, D0, P, sq, f2, r, K) != m) continue;
            const double p2 = mean_power(sq, m);
            if (p2 > best) {
                best = p2;
                f = f2;
                std::swap(sym, sq);
            }
        }
        d->est_freq_hz = f * fs;
        if (halted(d)) return stopped(d, sym, sq);
    }
    if (m > 7 && retime(d, D0, f, r, K, p_first, mean_power(sym, m), sq)) {
        m = despread_kept(d, x, n, D0, P, sym, f, r, K);
        if (halted(d)) return stopped(d, sym, sq);
    }
    free(sq);
    d->n_symbols = m;
    // The whole sync word must lie among the despread symbols as well as the frame.
    const uint64_t span = d->frame_syms > d->sync_len ? d->frame_syms : d->sync_len;
    if (m < span) {
        free(sym);
        return 0;
    }
    if (!d->llrs) d->llrs = (float *)kn_calloc(d->frame_syms, sizeof(float));
    if (!d->symbols) d->symbols = (kn_cf32 *)kn_calloc(d->frame_syms, sizeof(kn_cf32));
    if (!d->llrs || !d->symbols) {
        free(sym);
        return 0;
    }
    uint64_t a_best = 0;
    kn_cf32 c_best{0.0f, 0.0f};
    float p_best = -1.0f;
    for (uint64_t a = 0; a + span <= m; ++a) {
        kn_cf32 c{0.0f, 0.0f};
        for (uint64_t k = 0; k < d->sync_len; ++k) {
            const float s = (float)d->sync[k];
            c += kn_cf32{s * sym[a + k].real(), s * sym[a + k].imag()};
        }
        const float p = c.real() * c.real() + c.imag() * c.imag();
        if (p > p_best) {
            p_best = p;
            a_best = a;
            c_best = c;
        }
    }
    // Symbols that are not numbers (a non-finite prior or samples) correlate with nothing:
    // no frame rather than a frame of made-up bits.
    if (!(p_best >= 0.0f)) {
        free(sym);
        return 0;
    }
    d->frame_offset = a_best;
    // The carrier phase from the whole frame: half the angle of the sum of squared symbols
    // (blind to the BPSK sign), taken on the side the sync word's correlation points to. The
    // sync word alone (13 symbols, say) leaves a phase error whose square, about n0 / (2 Ls),
    // shows up in the imaginary parts as noise: est_n0 read 8 % high at 8 dB.
    const double phi_sync = std::atan2((double)c_best.imag(), (double)c_best.real());
    double s2r = 0.0, s2i = 0.0;
    for (uint64_t k = 0; k < d->frame_syms; ++k) {
        const kn_cf32 z = sym[a_best + k];
        s2r += (double)z.real() * z.real() - (double)z.imag() * z.imag();
        s2i += 2.0 * (double)z.real() * z.imag();
    }
    double phi = phi_sync;
    if (s2r != 0.0 || s2i != 0.0) {
        phi = 0.5 * std::atan2(s2i, s2r);
        if (std::cos(phi - phi_sync) < 0.0) phi += M_PI;
    }
    const kn_cf32 rot{(float)std::cos(phi), (float)-std::sin(phi)};
    double sum_abs = 0.0, sum_q = 0.0;
    for (uint64_t k = 0; k < d->frame_syms; ++k) {
        const kn_cf32 z = kn_cmul(sym[a_best + k], rot);
        d->symbols[k] = z;
        sum_abs += std::fabs((double)z.real());
        sum_q += (double)z.imag() * (double)z.imag();
    }
    free(sym);
    const double E = sum_abs / (double)d->frame_syms, Q = 2.0 * sum_q / (double)d->frame_syms;
    if (E > 0.0) {
        d->est_n0 = std::fmax(Q / (E * E), 1e-12);
        const float g = (float)(1.0 / E);
        for (uint64_t k = 0; k < d->frame_syms; ++k) d->symbols[k] *= g;
    } else {
        d->est_n0 = Q > 1e-12 ? Q : 1e-12;
    }
    mpsk_soft_demap(d->symbols, d->frame_syms, d->llrs, d->frame_syms, 2, (float)d->est_n0);
    d->n_llrs = d->frame_syms;
    d->n_syms = d->frame_syms;
    const uint64_t k_out = (out && cap < d->frame_syms) ? cap : (out ? d->frame_syms : 0);
    for (uint64_t k = 0; k < k_out; ++k) out[k] = d->symbols[k].real() < 0.0f ? 1 : 0;
    return k_out;
}

KN_API uint64_t burst_demod_demod_max_out(const burst_demod *d) { return d ? d->frame_syms : 0; }
KN_API uint64_t burst_demod_llrs_max_out(const burst_demod *d, uint64_t) { return d ? d->frame_syms : 0; }
KN_API uint64_t burst_demod_symbols_max_out(const burst_demod *d, uint64_t) { return d ? d->frame_syms : 0; }

KN_API uint64_t burst_demod_llrs(const burst_demod *d, uint64_t, float *out, uint64_t cap)
{
    if (!d || !out || !d->llrs) return 0;
    const uint64_t k = d->n_llrs < cap ? d->n_llrs : cap;
    std::memcpy(out, d->llrs, k * sizeof(float));
    return k;
}

KN_API uint64_t burst_demod_symbols(const burst_demod *d, uint64_t, kn_cf32 *out, uint64_t cap)
{
    if (!d || !out || !d->symbols) return 0;
    const uint64_t k = d->n_syms < cap ? d->n_syms : cap;
    std::memcpy((void *)out, d->symbols, k * sizeof(kn_cf32));
    return k;
}

KN_API double burst_demod_get_est_n0(const burst_demod *d) { return d ? d->est_n0 : 0.0; }
KN_API uint64_t burst_demod_get_frame_offset(const burst_demod *d) { return d ? d->frame_offset : 0; }
KN_API uint64_t burst_demod_get_n_symbols(const burst_demod *d) { return d ? d->n_symbols : 0; }
KN_API double burst_demod_get_est_freq_hz(const burst_demod *d) { return d ? d->est_freq_hz : 0.0; }
KN_API double burst_demod_get_est_rate_hz(const burst_demod *d) { return d ? d->est_rate_hz : 0.0; }
KN_API double burst_demod_get_est_snr_db(const burst_demod *d) { return d ? d->est_snr_db : 0.0; }
KN_API uint64_t burst_demod_get_frame_syms(const burst_demod *d) { return d ? d->frame_syms : 0; }
