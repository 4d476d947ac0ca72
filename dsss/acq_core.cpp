// Acquisition engine: sizing, grid (buffers, transforms, ring), search and decisions,
// hand-off and state blob.
#include "dsss/acq_core.h"
#include "ber/det.h"
#include "spectral/kn_simd.h"

#include <algorithm>
#include <climits>
#include <immintrin.h>
#include <cmath>
#include <cstdlib>

namespace {

// ---- buffers ---------------------------------------------------------------------------
// Byte sizes checked against the library's cap. Zeroed buffers come from calloc, which
// leaves large ones to the kernel's lazily zeroed pages instead of touching them here.
// 64-byte aligned, so that the transforms run at full vector width on every buffer.
template <class T> T *alloc_n(uint64_t count, bool zero)
{
    uint64_t bytes;
    if (count == 0 || !kn_mul_ok(count, sizeof(T), &bytes) || bytes > KN_MAX_BYTES) return nullptr;
    void *p = aligned_alloc(64, (bytes + 63) & ~(uint64_t)63);
    if (p && zero) std::memset(p, 0, bytes);
    return (T *)p;
}

// ---- sizing helpers ----------------------------------------------------------------------
double sinc(double x)
{
    if (x == 0.0) return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

// Mean of sinc over [0, x] by Simpson's rule with 64 intervals.
double sinc_mean(double x)
{
    if (x <= 0.0) return 1.0;
    const double h = x / 64.0;
    double s = 1.0;
    for (int i = 1; i < 64; ++i) s += (i & 1 ? 4.0 : 2.0) * sinc(i * h);
    s += sinc(64.0 * h);
    return (h / 3.0) * s / x;
}

// Amplitude a0 at straddle point (i, j, k) of the 8 x 8 x 4 prior grid: slow-time
// scalloping (none when scallop_step is 0, a coherent depth of 1), Doppler rotation and
// code-phase straddle.
double straddled(double a0, int i, int j, int k, double scallop_step, double v, uint64_t spc)
{
    const double S = scallop_step > 0.0 ? sinc((i + 0.5) * scallop_step) : 1.0;
    const double D = sinc((j + 0.5) * v / 8.0);
    return a0 * S * D * (1.0 - (k + 0.5) * 0.125 / (double)spc);
}

// Detection probability averaged over a uniform prior on the slow-time (scalloping),
// Doppler-rotation and code-phase straddles (8 x 8 x 4 points). scallop_step is 0 when
// the coherent depth is 1 (no scalloping factor).
double prior_mean_pd(int n, uint64_t looks, double a0, double T, double scallop_step, double v, uint64_t spc)
{
    double sum = 0.0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 4; ++k) {
                const double a = straddled(a0, i, j, k, scallop_step, v, spc);
                sum += looks > 1 ? det_pd_noncoherent(n, (int)looks, a, T) : det_pd(n, a, T);
            }
    return sum / 256.0;
}

// Mean amplitude of a cell holding a fixed component of e noise variances (per component)
// over that of noise alone: L_1/2(-e/2) of the Rice mean, with the scaled Bessel functions
// (exp(-e/4) I0(e/4), exp(-e/4) I1(e/4)); its asymptote beyond e = 400.
double rice_mean_ratio(double e)
{
    if (!(e > 0.0)) return 1.0;
    if (e > 400.0) return std::sqrt(2.0 * e / M_PI) * (1.0 + 0.5 / e);
    const double x = 0.25 * e, w = std::exp(-x);
    return w * ((1.0 + 0.5 * e) * std::cyl_bessel_i(0.0, x) + 0.5 * e * std::cyl_bessel_i(1.0, x));
}

// What one search frame holds of a burst, for burst_mean_pd: the preamble's share of its
// coherent sum at the true lag; the share of that sum that is data (aligned chips of random
// sign: noise of Ec per chip to that cell); and, over the lags c (in periods, on [0, 1)), the
// share s(c) of each lag's window that holds chips of the burst out of line with the replica
// (a partial period, or data): s0 + slope c below c0, `after` from c0 on. Such chips add
// noise of about kOutOfLine Ec per chip to the cell, as its mean amplitude sees it; a whole
// period of the code at a wrong lag is its cyclic sidelobe, small.
struct frame_mix {
    double share, cell, c0, s0, slope, after;
};

// Noise, in Ec per chip, that chips out of line with the replica add to a reference cell, as
// the reference's mean amplitude sees it: fitted to one-period preambles of 15-63 chips at
// spc 2-8 and Ec of 0-11 dB before random data (0.23-0.41, mostly 0.25-0.3; see
// docs/receivers.md), the upper side taken so that the prediction does not overstate.
constexpr double kOutOfLine = 0.3;

// Mean reference amplitude of a frame over that of noise alone: per lag, noise raised by
// b s(c) (b = kOutOfLine Ec) around the fixed leakage of e noise variances (see
// burst_mean_pd), averaged over the lags (16 midpoints below c0).
double lag_reference(double b, double e, const frame_mix &m)
{
    const auto cell = [&](double s) {
        const double v = 1.0 + b * s;
        return std::sqrt(v) * rice_mean_ratio(e / v);
    };
    double below = 0.0;
    if (m.c0 > 0.0) {
        for (int q = 0; q < 16; ++q) below += cell(m.s0 + m.slope * (q + 0.5) / 16.0 * m.c0);
        below *= m.c0 / 16.0;
    }
    return below + (1.0 - m.c0) * cell(m.after);
}

// Frame k (periods kJ .. kJ + J) of a grid cut from the stream, the preamble over periods
// [u, u + R) (its code correlated circularly within each period, so that every lag sees the
// same share out of line).
frame_mix cut_frame(double k, double J, double u, double R)
{
    const double lo = k * J, hi = lo + J, end = u + R;
    const double share = std::max(0.0, std::min(hi, end) - std::max(lo, u)), data = std::max(0.0, hi - std::max(lo, end));
    // Periods that hold part of the preamble: the one it starts in and the one it ends in.
    double edges = 0.0;
    const double fu = u - std::floor(u);
    if (fu > 0.0) {
        const double s0 = std::floor(u), s1 = std::floor(end);
        if (s0 >= lo && s0 < hi) edges += 1.0 - fu;
        if (s1 >= lo && s1 < hi) edges += fu;
    }
    return {share / J, data / J, 0.0, 0.0, 0.0, (data + edges) / J};
}

// The first and the last of the held frames of a preamble that starts c0 into the first one's
// lags: before c0 the first frame's windows hold the preamble's start out of line, 1 - (c0 - c)
// of them; past c0, windows inside the preamble hold a whole period at a wrong lag, and the
// last frame's run into the data.
frame_mix held_first(double c0, bool also_last) { return {1.0, 0.0, c0, 1.0 - c0, 1.0, also_last ? 1.0 : 0.0}; }
frame_mix held_last(double c0) { return {1.0, 0.0, c0, 0.0, 0.0, 1.0}; }

// Detection probability of one burst whose preamble of `reps` periods starts anywhere on
// the search's frame grid (frames of `depth` periods back to back), one look per frame.
// Each frame that overlaps the preamble holds only its share of it, the amplitude scaling
// with that share, and the burst is found when any of them hits. The straddles are the
// burst's own, common to all its frames, so the frames are combined at each point of the
// prior grid before averaging; the preamble's offset within a frame is averaged over 8
// points. With `held` (one-period frames that hold a period back, held_period), every
// preamble period is tested whole at its own lag, in a frame of its own: `reps` chances at
// full share. The burst's chips out of line with the replica (see frame_mix) raise the
// reference of the frames at the preamble's ends, and its data the noise of the frame that
// holds its end: at a high chip SNR they, not the noise, bound a short preamble's statistic
// (15 chips x 1 before an 8-chip data code, 10 dB: 0.37 predicted without them, 0.23 found).
//
// rho: the burst's 8 Doppler-rotation points (doppler_points); W: the windows searched.
//
// The gate divides by the mean reference amplitude, and the burst puts energy there too:
// the peak's own columns are left out of it (burst_reference), but every other window,
// and the peak's window off its peak when the Doppler rotates within a period, holds about
// the energy of one chip-shaped peak (the code's spectrum is flat: the correlation with a
// frequency-shifted replica spreads it over all lags). Per reference cell that is
// e = 2 kappa a^2 (W - sinc^2 rho) / W noise variances, with kappa = the sum of the chip
// triangle's squares over the lags (1 + (spc - 1)(2 spc - 1) / (3 spc)), and the mean
// amplitude of such a cell is the noise's times rice_mean_ratio(e), which raises the
// threshold by that factor. (127 chips, spc 3, seven windows, a per-sample SNR of -12.8 dB:
// the reference rises by 5 %, the detection probability of a frame falls from 0.82 to 0.75.)
// Where chips out of line add noise to a cell as well, the two add in power (lag_reference).
double burst_mean_pd(uint64_t depth, uint64_t reps, int n, double a0, double T, double scallop_step,
                     const double *rho, uint64_t spc, uint64_t W, bool held, bool half)
{
    // Rows of the surface, and the Doppler step between neighbouring ones (cycles per period).
    const double rows = half ? 2.0 * (double)W + 1.0 : (double)W, step = half ? 0.5 : 1.0;
    const double J = (double)depth, R = (double)reps, s = (double)spc;
    const double kappa = 1.0 + (s - 1.0) * (2.0 * s - 1.0) / (3.0 * s);
    const double Ec = a0 * a0 * s, b = kOutOfLine * Ec;
    // Per offset point: the first frame and, when there is one, the last (frames between
    // them hold whole periods only).
    struct offset {
        frame_mix first, last;
        double middle;
        bool has_last;
    } offs[8];
    for (int o = 0; o < 8; ++o) {
        offset &f = offs[o];
        if (held) {
            // The preamble starts c0 of a period into the lags of its first frame.
            const double c0 = (o + 0.5) / 8.0;
            f = {held_first(c0, R <= 1.0), held_last(c0), R - 2.0, R > 1.0};
        } else {
            // u periods of the first frame lie before the preamble.
            const double u = (o + 0.5) / 8.0 * J, last = std::ceil((R + u) / J) - 1.0;
            f = {cut_frame(0.0, J, u, R), cut_frame(last, J, u, R), last - 1.0, last >= 1.0};
        }
    }
    double sum = 0.0;
    for (int j = 0; j < 8; ++j) {
        const double D = sinc(rho[j]);
        const double energy = 2.0 * kappa * a0 * a0 * (rows - D * D) / rows;
        // Detection of one frame holding a share of the preamble. With windows, the
        // neighbouring window on the far side of the Doppler sees the burst too, rotated by
        // 1 - rho cycles within a period, in noise of its own (a whole cycle per period
        // apart, the two are orthogonal): near half a cycle it is as good a chance. (With
        // half rows the neighbour is half a cycle away, its noise taken as its own too.)
        const double other = W >= 2 ? sinc(step - rho[j]) / D : 0.0;
        // Amplitude and threshold factors of a frame: its share, over the data's noise in
        // the cell; its reference, over the same.
        struct factors {
            double amp, thr;
        };
        const auto factors_of = [&](const frame_mix &m) {
            const double g = 1.0 / std::sqrt(1.0 + Ec * m.cell);
            return factors{m.share * g, lag_reference(b, energy * m.share * m.share, m) * g};
        };
        const factors full_f = factors_of({1.0, 0.0, 0.0, 0.0, 0.0, 0.0});
        factors first_f[8], last_f[8];
        for (int o = 0; o < 8; ++o) {
            first_f[o] = factors_of(offs[o].first);
            last_f[o] = offs[o].has_last ? factors_of(offs[o].last) : factors{0.0, 1.0};
        }
        auto frame_pd = [&](double a, const factors &f) {
            if (!(f.amp > 0.0)) return 0.0;
            const double Ts = T * f.thr;
            const double p = det_pd(n, a * f.amp, Ts);
            return other > 0.0 ? 1.0 - (1.0 - p) * (1.0 - det_pd(n, a * other * f.amp, Ts)) : p;
        };
        for (int i = 0; i < 8; ++i)
            for (int k = 0; k < 4; ++k) {
                const double S = scallop_step > 0.0 ? sinc((i + 0.5) * scallop_step) : 1.0;
                const double a = a0 * S * D * (1.0 - (k + 0.5) * 0.125 / (double)spc);
                const double full = frame_pd(a, full_f);
                double found = 0.0;
                for (int o = 0; o < 8; ++o) {
                    double miss = 1.0 - frame_pd(a, first_f[o]);
                    if (offs[o].has_last) {
                        miss *= std::pow(1.0 - full, offs[o].middle);
                        miss *= 1.0 - frame_pd(a, last_f[o]);
                    }
                    found += 1.0 - miss;
                }
                sum += found / 8.0;
            }
    }
    return sum / 256.0;
}

// The 8 Doppler-rotation points of a burst search (cycles per code period): the midpoint
// quantiles, (j + 0.5) / 8, of the distance from a Doppler uniform over the uncertainty to
// the nearest frequency the search wipes within a period. One window wipes none: the
// distance is the Doppler itself, uniform up to v. Tiled windows wipe whole cycles per
// period: with the uncertainty u cycles per period, the distance to the nearest integer
// crowds towards 1/2 where u ends just past one (31 chips at +-20 kHz: u = 0.62, a third
// of the bursts lie within 0.1 of 1/2, where a uniform prior puts a fifth).
void doppler_points(bool tiled, double u, double v, double rho[8])
{
    for (int j = 0; j < 8; ++j) rho[j] = (j + 0.5) * v / 8.0;
    if (!tiled || !(u > 0.5)) return;
    // Share of [0, u] within x of an integer.
    auto cdf = [u](double x) {
        double len = 0.0;
        for (double m = 0.0; m - x < u; m += 1.0) len += std::min(m + x, u) - std::max(m - x, 0.0);
        return len / u;
    };
    for (int j = 0; j < 8; ++j) {
        const double q = (j + 0.5) / 8.0;
        double lo = 0.0, hi = 0.5;
        for (int it = 0; it < 60; ++it) {
            const double mid = 0.5 * (lo + hi);
            (cdf(mid) < q ? lo : hi) = mid;
        }
        rho[j] = 0.5 * (lo + hi);
    }
}

// Points of the prior grid along the slow-time axis.
constexpr int kScallopPoints = 8;

// Looks of the continuous form: the least number (up to ACQ_N_NONCOH_SAFETY_CEILING) whose
// prior-mean detection probability over one code period of n samples reaches pd, with the
// Doppler straddle up to v of a window and the per-cell false-alarm probability pfa_c.
uint64_t continuous_looks(int n, double a0, double v, double pfa_c, uint64_t spc, double pd, double step = 0.0)
{
    const int cap = (int)ACQ_N_NONCOH_SAFETY_CEILING;
    const double Sm = step > 0.0 ? sinc_mean(step * (double)kScallopPoints) : 1.0; // the largest straddle
    int N = det_n_noncoh(n, cap, (1.0 - 0.25 / (double)spc) * a0 * sinc_mean(v) * Sm, pd, pfa_c);
    if (N < 1 || N >= cap) return ACQ_N_NONCOH_SAFETY_CEILING;
    // The look count is sized on the mean amplitude; the target applies to the mean
    // detection probability, so step up until that is met.
    for (; N < cap; ++N) {
        const double T = N == 1 ? det_threshold(pfa_c) : det_threshold_noncoherent(N, pfa_c);
        if (prior_mean_pd(n, (uint64_t)N, a0, T, step, v, spc) >= pd) return (uint64_t)N;
    }
    return ACQ_N_NONCOH_SAFETY_CEILING;
}

// A Rayleigh amplitude of scale sigma has mean sigma sqrt(pi/2): the one-look gate on the
// peak over the mean reference is the amplitude threshold times sqrt(2/pi), and the C/N0
// back-out undoes it with sqrt(pi/2).
constexpr float kSqrt2OverPi = 0.7978846f;
constexpr float kSqrtPiOver2 = 1.2533141f;

// Largest Doppler straddle, in windows, of a tiled search with half rows.
constexpr double kHalfRowOffset = 0.25;


// Step of the prior grid's slow-time points: with zero padding p the searched rows lie
// 1/p bin apart, so a signal is at most 1/(2p) bin from the nearest; the points are the
// midpoints of kScallopPoints equal steps over that range, (i + 0.5) * step. (0 for a
// depth of 1: no slow-time transform, no scalloping.)
double slow_time_step(uint64_t J, uint64_t zero_pad)
{
    return J >= 2 ? 0.5 / (double)zero_pad / (double)kScallopPoints : 0.0;
}

// Rows of the tiled surface: the W windows, then, with half rows, the W + 1 Doppler values
// half a window from them (-F - 1/2 .. F + 1/2 windows for W = 2F + 1).
uint64_t tiled_rows(uint64_t W, bool half) { return half && W > 1 ? 2 * W + 1 : W; }

// Slow-time zero padding of a coherent depth.
uint64_t zero_pad_of(uint64_t J) { return J >= 2 ? 2 : 1; }

// Padded Doppler rows a burst grid tests, which the gate's false-alarm probability is split
// over: every row of every window (the half-bin rows of a zero-padded depth included: they
// are searched, and noise peaks there as well), or, for one window narrowed to rows_J
// integer rows nearest DC, the padded rows between its outermost two.
uint64_t gate_rows(uint64_t J, uint64_t W, uint64_t rows_J, bool half)
{
    const uint64_t p = zero_pad_of(J);
    if (W >= 2) return half ? tiled_rows(W, true) : W * J * p;
    return rows_J >= J ? J * p : p * (rows_J - 1) + 1;
}

// Independent noise amplitudes the mean reference of a burst surface averages, per chip of
// the code and per integer Doppler row: the spc samples of a chip give correlations that
// move together, and so do a padded row and its neighbours.
constexpr double kRefDofPerChip = 1.0;

double ref_dof(uint64_t sf, uint64_t J, uint64_t W, bool half)
{
    return kRefDofPerChip * (double)sf * (double)J * (double)(half ? tiled_rows(W, true) : W);
}

// The burst's 8 Doppler-rotation points for a burst grid: doppler_points, or with half rows
// (a tiled depth of 1) the distance to the nearest half cycle, half that to the nearest whole
// one at twice the rate.
void burst_points(bool tiled, bool half, double u, double v, double rho[8])
{
    if (!half) return doppler_points(tiled, u, v, rho);
    doppler_points(true, 2.0 * u, 2.0 * v, rho);
    for (int j = 0; j < 8; ++j) rho[j] *= 0.5;
}

// Per-cell amplitude threshold (in noise standard deviations) of a gate on the peak over
// the mean reference amplitude when that reference is itself the mean of `dof` independent
// noise amplitudes. With rho the reference over its expectation (variance
// s^2 = (4/pi - 1)/dof), rho^2 is taken as gamma distributed with mean 1 and variance
// 4 s^2 (shape k = 1/(4 s^2)); a noise cell then passes eta rho with probability
// E[exp(-eta^2 rho^2 / 2)] = (1 + 2 eta^2 s^2)^(-k), which is set to pfa_cell:
// eta^2 = 2 k expm1(-ln(pfa_cell) / k). It tends to the plain Rayleigh threshold for a long
// reference, and keeps the polynomial tail a short one has. A short surface's reference
// wanders, and the plain threshold passes noise 1.5-1.8 times too often there.
double spread_eta(double pfa_cell, double dof)
{
    const double k = dof / (4.0 * (4.0 / M_PI - 1.0));
    return std::sqrt(2.0 * k * std::expm1(-std::log(pfa_cell) / k));
}

// burst_mean_pd with the gate's reference spread as well: the threshold T scaled by the
// reference over its expectation, rho ~ N(1, s^2) as in spread_eta, averaged by the
// three-point Gauss-Hermite rule (rho = 1, 1 +- sqrt(3) s; weights 2/3, 1/6, 1/6). The
// detection probability falls faster with a higher threshold than it rises with a lower
// one, so the plain figure over-predicts on short surfaces.
double burst_spread_pd(uint64_t J, uint64_t reps, int n, double a0, double T, double step, const double *rho,
                       uint64_t spc, uint64_t W, double dof, bool held, bool half)
{
    const double d = std::sqrt(3.0 * (4.0 / M_PI - 1.0) / dof);
    const double mid = burst_mean_pd(J, reps, n, a0, T, step, rho, spc, W, held, half);
    const double lo = burst_mean_pd(J, reps, n, a0, T * std::max(0.0, 1.0 - d), step, rho, spc, W, held, half);
    const double hi = burst_mean_pd(J, reps, n, a0, T * (1.0 + d), step, rho, spc, W, held, half);
    return (2.0 / 3.0) * mid + (lo + hi) / 6.0;
}

// Per-cell share of the frame false-alarm probability, 1 - (1 - pfa)^(1/cells), in a form
// that keeps its precision for tiny pfa (the plain form rounds to 0 below about 1e-14).
double cell_pfa(double pfa, double cells) { return -std::expm1(std::log1p(-pfa) / cells); }

// Fraction of the native span that the search must cover (1 when it covers it all).
double span_fraction(const acq *e)
{
    const double unc = e->doppler_uncertainty, span = e->doppler_span_hz;
    return (unc > 0.0 && unc < span) ? unc / span : 1.0;
}

double signal_amplitude(const acq *e)
{
    return e->cn0_dbhz > 0.0 ? std::sqrt(std::pow(10.0, e->cn0_dbhz / 10.0) / e->fs) : 0.0;
}

// Doppler rows a coherent depth J searches for the requested uncertainty.
uint64_t rows_for_depth(uint64_t J, double unc, double span)
{
    if (unc <= 0.0 || unc >= span) return J;
    const double r = 2.0 * std::ceil(0.5 * (double)J * unc / span) + 1.0;
    return r < (double)J ? (uint64_t)r : J;
}

// ---- grid --------------------------------------------------------------------------------
struct grid {
    pocketfft_batch slow_batch = nullptr, win_fwd_batch = nullptr, win_inv_batch = nullptr;
    kn_ring *ring = nullptr;
    kn_cf32 *replica = nullptr, *surface_in = nullptr;
    float *magnitudes = nullptr, *median_scratch = nullptr, *power = nullptr;
    kn_cf32 *replica_spec = nullptr, *period_spec = nullptr;

    // Everything but the ring and the power accumulator (which the fast path swaps alone).
    void free_frame_parts()
    {
        pocketfft_destroy_batch(slow_batch);
        pocketfft_destroy_batch(win_fwd_batch);
        pocketfft_destroy_batch(win_inv_batch);
        for (void *p : {(void *)replica, (void *)surface_in, (void *)magnitudes, (void *)median_scratch,
                        (void *)replica_spec, (void *)period_spec})
            free(p);
        *this = grid{ring, power};
    }
    grid() = default;
    grid(kn_ring *r, float *p) : ring(r), power(p) {}
};

grid take_grid(acq *e)
{
    grid g;
    g.slow_batch = (pocketfft_batch)e->slow_batch;
    g.win_fwd_batch = (pocketfft_batch)e->win_fwd_batch;
    g.win_inv_batch = (pocketfft_batch)e->win_inv_batch;
    g.ring = e->ring;
    g.replica = e->replica;
    g.surface_in = e->surface_in;
    g.magnitudes = e->magnitudes;
    g.median_scratch = e->median_scratch;
    g.power = e->power;
    g.replica_spec = e->replica_spec;
    g.period_spec = e->period_spec;
    return g;
}

void install_frame_parts(acq *e, const grid &g)
{
    e->slow_batch = g.slow_batch;
    e->win_fwd_batch = g.win_fwd_batch;
    e->win_inv_batch = g.win_inv_batch;
    e->replica = g.replica;
    e->surface_in = g.surface_in;
    e->magnitudes = g.magnitudes;
    e->median_scratch = g.median_scratch;
    e->replica_spec = g.replica_spec;
    e->period_spec = g.period_spec;
}

// Window transforms. Their length M is code_bins itself, or a length M >= 2 code_bins - 1
// over which one code period repeated twice and correlated linearly with the replica gives
// the circular correlation at lags 0..code_bins-1 (a product of 2, 3, 5 and 7 up to the
// power of two), whichever makes a window cheapest by the plan layer's cost: its inverse
// transform and the products over its length. Lengths with a large prime factor run on slow
// generic butterflies (2046 = 2 * 3 * 11 * 31 costs about 7x a 2048-point transform, 3.5x
// a 4096-point one); lengths with small factors stay direct; a padded length need not be a
// power of two (1254 samples: 2560 points, a fifth cheaper than 4096).
constexpr double kWindowCellCost = 0.5; // products per cell, in the cost's units (measured 0.2 to 0.6 ns)

// With `linear`, the cheapest linear length alone (see held_period).
uint64_t window_length(uint64_t N, bool linear = false)
{
    auto cost = [](uint64_t L) { return pocketfft_size_cost(L) + kWindowCellCost * (double)L; };
    const uint64_t lo = 2 * N - 1;
    uint64_t hi = 1;
    while (hi < lo) hi <<= 1;
    uint64_t best = linear ? hi : N;
    double best_cost = cost(best);
    for (uint64_t a = 1; a <= hi; a *= 7)
        for (uint64_t b = a; b <= hi; b *= 5)
            for (uint64_t c = b; c <= hi; c *= 3)
                for (uint64_t L = c; L <= hi; L *= 2)
                    if (L >= lo && L > N && cost(L) < best_cost) {
                        best = L;
                        best_cost = cost(L);
                    }
    return best;
}

// Rows of M cells start 64 bytes apart or a multiple of that.
uint64_t row_stride(uint64_t M) { return (M + 7) & ~(uint64_t)7; }

// The previous code period (N cells), after the three rows of M of period_spec.
// The period spectra (one per code period of a frame), the product and the transforms'
// other side: doppler_bins + 2 rows of M at the start of period_spec.
uint64_t spectra_rows(uint64_t J) { return J + 2; }

kn_cf32 *previous_period(const acq *e)
{
    return e->period_spec + spectra_rows(e->doppler_bins) * row_stride(e->window_len);
}

// Largest magnitude of each window row, after the previous period.
float *row_maxima(const acq *e) { return (float *)(previous_period(e) + row_stride(e->code_bins)); }

// Cells of the window rows (rows of M each), 0 when they cannot be allocated.
uint64_t window_rows_cells(uint64_t M, uint64_t rows)
{
    uint64_t cells;
    return kn_mul_ok(row_stride(M), rows, &cells) ? cells : 0;
}

// Frames of the tiled continuous form are correlated over the period ending at each lag
// (previous period and this one) wherever the window transform is the linear one. A data
// symbol of one or two code periods changes sign inside most one-period frames, at the
// code phase itself, and cancels part of them (3 dB in power with the edge mid-frame);
// over the period that starts at the true code phase it never does. 1023 chips, spc 2, one
// symbol per period, 0 dB period SNR, random Doppler and delay, 24 links: with one-period
// frames (moved on by a quarter period after every miss) 6 links needed more than 1 s to
// their first hit, the slowest 5.1 s; with two-period frames 2 did, the slowest 3.1 s.
// Where the transform is the circular one (code_bins with small prime factors only) the
// frames stay one period, circularly correlated.
bool two_period_frames(const acq *e, uint64_t W)
{
    // (Deep frames, doppler_bins >= 2, correlate each period circularly.)
    return !e->burst_form && W > 1 && e->doppler_bins < 2 && e->window_len > e->code_bins;
}

// One-period continuous frames on the circular transform, tiled: every other round of decisions
// turns its frames by half a window (turned_decision), so that a Doppler fixed half-way between
// two windows does not lose 3.9 dB on every dwell (docs/receivers.md, "Turned dwells between
// windows"; test_acq_search.py::test_doppler_between_windows_found_on_circular_frames).
bool turns_frames(const acq *e, uint64_t J, uint64_t W)
{
    return !e->burst_form && W > 1 && J < 2 && e->window_len == e->code_bins;
}

// A turned dwell tests s + 1/2 cycles per period on window s's row; one more row (s = -F - 1)
// where the uncertainty reaches more than a quarter window past the outer windows' centres.
uint64_t turn_rows(const acq *e, uint64_t J, uint64_t W)
{
    return turns_frames(e, J, W) && e->doppler_uncertainty > ((double)W - 0.5) * e->doppler_span_hz ? 1 : 0;
}

// Rows of a tiled one-period surface: tiled_rows, and the turned dwells' extra row.
uint64_t surface_rows(const acq *e, uint64_t J, uint64_t W)
{
    return tiled_rows(W, e->half_rows && W >= 2) + turn_rows(e, J, W);
}

// Deepest frame of the continuous form, in code periods: half a symbol where a symbol spans 4
// or more periods (a frame then holds at most one sign change), else one period.
uint64_t coherent_periods_cap(const acq *e)
{
    return e->epochs_per_symbol >= 4.0 ? (uint64_t)std::floor(0.5 * e->epochs_per_symbol + 1e-9) : 1;
}

// One-period burst frames on the linear transform hold their first period back in the ring
// (a frame reads two periods, consumes one), and every lag is correlated over the period that
// starts there: a preamble period starting anywhere is then tested whole at its own lag. On
// frames cut from the stream one period long, a one-period preamble is split between two
// frames, and the second of them holds the data chips behind it too, whose correlation at a
// high SNR buries the preamble's share (15 chips x 1 before an 8-chip data code, spc 4, 20 dB:
// 0.75 of the bursts hit where 0.99 was predicted). Pinned by
// tests/dsss/test_acq_sizing.py::test_one_period_preamble_found_wherever_it_starts.
bool held_period(const acq *e, uint64_t J)
{
    return e->burst_form && J == 1 && e->window_len > e->code_bins;
}

// Samples a frame reads: hop, and the held period.
uint64_t frame_reach(const acq *e, uint64_t J, uint64_t hop) { return hop + (held_period(e, J) ? e->code_bins : 0); }


// The window transforms and, per window k testing s cycles per code period, the conjugate
// spectrum of the replica rotated by +s cycles per period, scaled by N / M (1 / M for one
// window): with it, the
// inverse transform of the product with the period spectrum is, in magnitude, the
// correlation of the period wiped by -s cycles with the replica (the two differ by a
// phase ramp along code phase, which the decision never sees: it reads magnitudes only).
// A half row (rows W .. 2W) tests s + 1/2 cycles per period; on the linear transform the
// replica's rotation has no wrap, so it holds over the whole correlated period.
// period_spec holds J + 2 rows of M (64-byte aligned): the spectra X of the frame's J code
// periods, the product Y and the transforms' other side Z (padded input of the forward one,
// output of the inverse one); then the previous code period (previous_period()) and the row
// maxima of the magnitudes (row_maxima()). `rows` replica rotations are built (one per
// window, or per window and half row). With `turn` (turns_frames) a row past the windows is the
// turned dwells' extra one, rotated by -F - 1 cycles, and one more row holds the turn
// e^{-j pi n / N} (turn_ramp).
// Both transforms run out of place on one row at a time, so each window's product,
// transform and copy stay in cache.
bool build_window_parts(grid &g, uint64_t N, uint64_t M, uint64_t W, uint64_t rows, uint64_t J,
                        uint64_t surface_rows, bool turn)
{
    const uint64_t cells = window_rows_cells(M, rows + (turn ? 1 : 0));
    uint64_t head;
    if (!kn_mul_ok(spectra_rows(J), row_stride(M), &head)) return false;
    g.replica_spec = cells ? alloc_n<kn_cf32>(cells, false) : nullptr;
    g.period_spec = alloc_n<kn_cf32>(head + row_stride(N) + (surface_rows + 1) / 2, false);
    if (!g.replica_spec || !g.period_spec) return false;
    kn_cf32 *X = g.period_spec, *Y = X + J * row_stride(M), *Z = Y + row_stride(M);
    g.win_fwd_batch = pocketfft_plan_rows_oop_cf32(M, 1, Z, X, -1);
    g.win_inv_batch = pocketfft_plan_rows_oop_cf32(M, 1, Y, Z, +1);
    if (!g.win_fwd_batch || !g.win_inv_batch) return false;
    // Tiled rows carry N times the correlation, one window's rows the correlation itself.
    const float scale = (float)((W >= 2 ? (double)N : 1.0) / (double)M);
    const int64_t F = (int64_t)(W - 1) / 2;
    for (uint64_t k = 0; k < rows; ++k) {
        // Rotation by h / 2 cycles per period (h = 2 s on a window row, odd on a half row).
        const int64_t h = k < W ? 2 * (k <= (W - 1) / 2 ? (int64_t)k : (int64_t)k - (int64_t)W)
                        : turn  ? -2 * (F + 1)
                                : 2 * ((int64_t)(k - W) - F) - 1;
        const int64_t N2 = 2 * (int64_t)N;
        const uint64_t v = (uint64_t)((h % N2 + N2) % N2);
        for (uint64_t j = 0; j < N; ++j) {
            const double a = 2.0 * M_PI * (double)((v * j) % (uint64_t)N2) / (double)N2;
            Z[j] = g.replica[j] * kn_cf32((float)std::cos(a), (float)std::sin(a));
        }
        std::fill(Z + N, Z + M, kn_cf32(0.0f, 0.0f));
        pocketfft_execute_batch(g.win_fwd_batch);
        kn_cf32 *R = g.replica_spec + k * row_stride(M);
        for (uint64_t m = 0; m < M; ++m) R[m] = std::conj(X[m]) * scale;
    }
    if (turn) {
        kn_cf32 *T = g.replica_spec + rows * row_stride(M);
        for (uint64_t n = 0; n < N; ++n) {
            const double a = -M_PI * (double)n / (double)N;
            T[n] = kn_cf32((float)std::cos(a), (float)std::sin(a));
        }
    }
    return true;
}

// Builds the buffers and transforms of a grid; false when anything failed
// (what was built stays in g for the caller to free).
bool build_frame_parts(grid &g, const acq *e, uint64_t J, uint64_t W, uint64_t p, uint64_t surface_cells,
                       const uint8_t *code)
{
    const uint64_t N = e->code_bins;
    g.replica = alloc_n<kn_cf32>(N, true);
    if (!g.replica) return false;
    if (code) {
        for (uint64_t c = 0, i = 0; c < e->sf; ++c) {
            const float v = (code[c] & 1) ? -1.0f : 1.0f;
            for (uint64_t s = 0; s < e->spc; ++s) g.replica[i++] = kn_cf32(v, 0.0f);
        }
    } else {
        std::memcpy(g.replica, e->replica, N * sizeof(kn_cf32));
    }
    g.magnitudes = alloc_n<float>(surface_cells, false);
    if (!g.magnitudes) return false;
    if (e->noise_mode == 1) {
        g.median_scratch = alloc_n<float>(surface_cells, false);
        if (!g.median_scratch) return false;
    }
    // Slow-time grid of one window: J correlation rows and J (p - 1) zero rows, transformed
    // along every code-phase column in place.
    if (J * p >= 2) {
        g.surface_in = alloc_n<kn_cf32>(J * p * N, true);
        if (!g.surface_in) return false;
        g.slow_batch = pocketfft_plan_columns_cf32(J * p, N, g.surface_in, -1);
        if (!g.slow_batch) return false;
    }
    const uint64_t rows = surface_cells / N;
    return build_window_parts(g, N, e->window_len, W, J == 1 ? rows : W, J, rows, turns_frames(e, J, W));
}

// Cells a code on a chip clock ACQ_CLOCK_PPM off nominal moves over a decision of L looks.
double drift_over_decision(uint64_t hop, uint64_t L) { return ACQ_CLOCK_PPM * 1e-6 * (double)hop * (double)L; }
double drift_over_decision(const acq *e) { return drift_over_decision(e->hop, e->n_noncoh); }

// Whether decisions of L looks of `hop` samples search along a code drift: early looks on, the
// continuous form, and a code on a clock ACQ_CLOCK_PPM off could move more than a chip over one.
bool drift_search(const acq *e, uint64_t hop, uint64_t L)
{
    return e->early_looks && !e->burst_form && L >= 2 && hop > 0 && drift_over_decision(hop, L) > (double)e->spc;
}
bool drift_search(const acq *e) { return drift_search(e, e->hop, e->n_noncoh); }
// Drift hypotheses span ACQ_CLOCK_PPM_WEAK past the looks a signal at ACQ_WIDE_CLOCK_SNR_DB per period
// needs (so far off, the clock comes with a stronger signal), below the ceiling; else ACQ_CLOCK_PPM.
// (docs/receivers.md, "Drift hypotheses of deep decisions";
// test_async_receiver.py::TestChipClockOffset::test_weak_links_far_below_the_design_are_found)
double drift_span_ppm(const acq *e, uint64_t L)
{
    const bool deep = e->wide_clock_looks > 0 && L > e->wide_clock_looks && L < ACQ_N_NONCOH_SAFETY_CEILING;
    return deep ? ACQ_CLOCK_PPM_WEAK : ACQ_CLOCK_PPM;
}
// Hypotheses on one side of no drift for decisions of L looks (steps of two chips over a decision).
uint64_t drift_steps(const acq *e, uint64_t L)
{
    const double over = drift_over_decision(e->hop, L) * drift_span_ppm(e, L) / ACQ_CLOCK_PPM;
    return std::max<uint64_t>(1, (uint64_t)std::ceil(over / (2.0 * (double)e->spc)));
}
// Decisions in one round of drift hypotheses for decisions of L looks (+-1, +-2, .. steps of two
// chips over a decision), 1 where there are none.
uint64_t drift_round(const acq *e, uint64_t L)
{
    if (!drift_search(e, e->hop, L)) return 1;
    return 2 * drift_steps(e, L);
}
// Most looks a decision of an engine sized for L may take: the ceiling where dwells deepen
// (early looks on, continuous form, L >= 2; see deepens), else L.
uint64_t deepest_looks(const acq *e, uint64_t L)
{
    return e->early_looks && !e->burst_form && L >= 2 ? std::max<uint64_t>(L, ACQ_N_NONCOH_SAFETY_CEILING) : L;
}

// All or nothing: on failure everything new is freed and the engine keeps its old grid.
int acq_regrid(acq *e, uint64_t J, uint64_t L, uint64_t W, const uint8_t *code)
{
    uint64_t f, surface_cells, bytes;
    if (J == 0 || W == 0 || !kn_mul_ok(J, W, &f) || !kn_mul_ok(f, e->code_bins, &f)) return KN_ERANGE;
    uint64_t p = J >= 2 ? 2 : 1, hop;
    if (W >= 2 && J >= 2) {
        // Windows of a deep burst search: every window holds J p slow-time rows.
        hop = J * e->code_bins;
        if (!kn_mul_ok(f, p, &surface_cells)) return KN_ERANGE;
    } else if (W >= 2) {
        hop = e->code_bins;
        if (!kn_mul_ok(surface_rows(e, J, W), e->code_bins, &surface_cells)) return KN_ERANGE;
        p = 1;
    } else {
        hop = f;
        if (!kn_mul_ok(f, p, &surface_cells)) return KN_ERANGE;
    }
    // One frame's coherent length is a 32-bit count for the detection-theory functions.
    if (hop > (uint64_t)INT32_MAX) return KN_ERANGE;
    if (!kn_mul_ok(surface_cells, sizeof(kn_cf32), &bytes) || bytes > KN_MAX_BYTES) return KN_ERANGE;

    grid old = take_grid(e);
    grid g;
    const bool fast = e->replica && J == e->doppler_bins && f == e->frame_cells && W == e->window_bins;
    bool ok = true;
    if (fast)
        g = old;
    else
        ok = build_frame_parts(g, e, J, W, p, surface_cells, code);
    kn_ring *new_ring = nullptr;
    const uint64_t reach = frame_reach(e, J, hop);
    if (ok && (!e->ring || e->ring_cap < reach)) {
        new_ring = kn_ring_create_retry(reach);
        ok = new_ring != nullptr;
    }
    float *new_power = nullptr, *new_zero = nullptr;
    if (ok && L >= 2) {
        new_power = alloc_n<float>(surface_cells, true);
        ok = new_power != nullptr;
    }
    if (ok && drift_search(e, hop, deepest_looks(e, L))) {
        new_zero = alloc_n<float>(surface_cells, true);
        ok = new_zero != nullptr;
    }
    if (!ok) {
        if (!fast) g.free_frame_parts();
        kn_ring_destroy(new_ring);
        free(new_power);
        free(new_zero);
        return KN_ERANGE;
    }
    if (!fast) {
        old.free_frame_parts();
        install_frame_parts(e, g);
    }
    free(e->power);
    e->power = new_power;
    free(e->power_zero);
    e->power_zero = new_zero;
    if (new_ring) {
        kn_ring_destroy(e->ring);
        e->ring = new_ring;
        e->ring_cap = new_ring->capacity;
    }
    e->noise_lo = 0;
    e->doppler_bins = J;
    e->hop = hop;
    e->window_bins = W;
    e->n_noncoh = L;
    e->design_looks = L;
    e->frame_cells = f;
    e->zero_pad = p;
    e->surface_cells = surface_cells;
    e->noise_hi = surface_cells - 1;
    return KN_OK;
}

// ---- thresholds ----------------------------------------------------------------------------

// Early tests of a decision of n_noncoh looks: after n_noncoh >> j looks, j = 1 .. this count.
uint64_t early_tests(const acq *e)
{
    if (!e->early_looks || e->n_noncoh < 2 || !(drift_over_decision(e) > (double)e->spc)) return 0;
    uint64_t j = 0;
    while (j < 8 && (e->n_noncoh >> (j + 1)) >= ACQ_EARLY_MIN) ++j;
    return j;
}

// Gates of a decision of n_noncoh looks (n_noncoh >= 2) and of its early tests.
void commit_look_gates(acq *e)
{
    // Under the drift search every test reads two accumulators, each at half the cell's share, so
    // that the design pfa per dwell stands. (docs/receivers.md, "Search along a code drift")
    const double pfa_test = e->pfa_cell / (drift_search(e) ? 2.0 : 1.0);
    e->eta_nc = (float)det_threshold_noncoherent((int)e->n_noncoh, pfa_test);
    const uint64_t tests = early_tests(e);
    for (uint64_t j = 1; j <= tests; ++j)
        e->eta_early[j - 1] = (float)det_threshold_noncoherent((int)(e->n_noncoh >> j), pfa_test / (double)tests);
}

void acq_commit_thresholds(acq *e, double pfa, double pd, double a0, double unc)
{
    const uint64_t J = e->doppler_bins, W = e->window_bins;
    const double span = e->doppler_span_hz;
    const bool half = e->half_rows && W >= 2;
    const bool deep_tiles = W >= 2 && J >= 2;
    e->search_rows = deep_tiles ? W * J : W >= 2 ? surface_rows(e, J, W) : rows_for_depth(J, unc, span);
    // A deep tiled search reports the window of its hit, so its resolution is one window.
    e->doppler_res_hz = e->chip_rate / ((double)e->sf * (double)(deep_tiles ? 1 : J));
    // Deep frames (J >= 2) search their zero-padded rows too, where noise peaks as well.
    // (docs/receivers.md, "Deepening dwells: frames for the admitted signal")
    const uint64_t cells_rows = e->burst_form || J >= 2 ? gate_rows(J, W, e->search_rows, half) : e->search_rows;
    e->pfa_cell = cell_pfa(pfa, (double)e->code_bins * (double)cells_rows);
    const double v = half ? kHalfRowOffset : 0.5 * span_fraction(e);
    const double Sm = J >= 2 ? sinc_mean(0.5 / (double)e->zero_pad) : 1.0;
    const double Rm = sinc_mean(v);
    e->straddle_loss = (1.0 - 0.25 / (double)e->spc) * Sm * Rm;
    if (!e->burst_form) {
        // Looks a signal at ACQ_WIDE_CLOCK_SNR_DB per period needs on these frames (drift_span_ppm).
        const double aw = std::sqrt(std::pow(10.0, ACQ_WIDE_CLOCK_SNR_DB / 10.0) / (double)e->code_bins);
        e->wide_clock_looks = continuous_looks((int)e->hop, aw, v, e->pfa_cell, e->spc, pd,
                                               J >= 2 ? slow_time_step(J, e->zero_pad) : 0.0);
    }
    e->eta = (float)(e->burst_form ? spread_eta(e->pfa_cell, ref_dof(e->sf, J, W, half)) : det_threshold(e->pfa_cell));
    if (e->n_noncoh > 1) {
        commit_look_gates(e);
        e->threshold = 0.0f;
    } else {
        e->threshold = e->eta * kSqrt2OverPi;
        e->eta_nc = 0.0f;
    }
    if (a0 > 0.0) {
        const double T = e->n_noncoh > 1 ? (double)e->eta_nc : (double)e->eta;
        const double step = slow_time_step(J, e->zero_pad);
        double rho[8];
        // A burst grid pinned to one window over an uncertainty wider than its span rotates
        // by up to unc / (2 span) cycles within a period, not half of one.
        const double vb = e->burst_form && W < 2 && unc > span ? 0.5 * unc / span : v;
        if (e->burst_form)
            burst_points(W >= 2, half, unc / (2.0 * span), vb, rho);
        else
            doppler_points(W >= 2 && !half, unc / (2.0 * span), vb, rho);
        e->pd_predicted = e->burst_form && e->n_noncoh == 1
                              ? burst_spread_pd(J, e->reps, (int)e->hop, a0, T, step, rho, e->spc, W,
                                                ref_dof(e->sf, J, W, half), held_period(e, J), half)
                              : prior_mean_pd((int)e->hop, e->n_noncoh, a0, T, step, v, e->spc);
        e->underpowered = pd > e->pd_predicted ? 1 : 0;
    } else {
        e->pd_predicted = NAN;
        e->underpowered = 0;
    }
}

// ---- creation --------------------------------------------------------------------------------
// Largest window count accepted before conversion to an integer (the grid's byte cap is
// far below it in any case).
constexpr double kMaxWindowsHalf = 1099511627776.0; // 2^40

// Window tiling: 0 when the request cannot be represented, else the window count.
uint64_t window_count(double unc, double span)
{
    if (!(unc > span)) return 1;
    const double F = std::ceil((unc - span) / (2.0 * span) - 1e-9);
    if (!(F > 0.0)) return 1;
    if (!(F <= kMaxWindowsHalf)) return 0;
    return 2 * (uint64_t)F + 1;
}

} // namespace

// Windows are one native span wide on a grid of fs / code_bins, so the sample rate tells at
// most code_bins of them apart (the largest odd count, the tiling being symmetric).
KN_API double acq_max_doppler_uncertainty(double chip_rate, uint64_t sf, uint64_t spc)
{
    uint64_t code_bins;
    if (!(chip_rate > 0.0) || sf == 0 || spc == 0 || !kn_mul_ok(sf, spc, &code_bins)) return 0.0;
    const uint64_t odd = code_bins % 2 ? code_bins : code_bins - 1;
    return 0.5 * chip_rate / (double)sf * (double)odd;
}

namespace {

// Largest surface a deep burst search may take (cells of all its windows and padded rows).
constexpr uint64_t kMaxBurstSurfaceCells = (uint64_t)1 << 24;

// Coherent depth of the burst form: of the depths whose frames can be built, the one with
// the highest per-burst detection probability at the engine's C/N0 and gate (the least
// within 0.005 of it, which costs nothing in detection and keeps frames short); the
// deepest is not always best, as a frame of every period always straddles the preamble's
// start. Depths 1..32 are tried, then powers of two, then reps itself. A tiled depth of 1
// is tried with half rows as well (taken when better by more than 0.005): whole windows
// leave a burst up to half a cycle per period off the nearest, 3.9 dB lost there, and the
// held period's linear transform tests the half rows at the cost of one more inverse
// transform a row.
struct burst_choice {
    uint64_t J;
    bool half;
};

burst_choice burst_depth(const acq *e, uint64_t W, double a0, double v)
{
    const uint64_t N = e->code_bins, reps = e->reps;
    const double span = e->doppler_span_hz, unc = e->doppler_uncertainty;
    auto buildable = [&](uint64_t J) {
        uint64_t n, cells;
        return kn_mul_ok(J, N, &n) && n <= (uint64_t)INT32_MAX && kn_mul_ok(n, W * zero_pad_of(J), &cells) &&
               (J == 1 || cells <= kMaxBurstSurfaceCells);
    };
    auto mean_pd = [&](uint64_t J, bool half) {
        const uint64_t rows = W >= 2 ? W * J : rows_for_depth(J, unc, span);
        const double pc = cell_pfa(e->pfa, (double)gate_rows(J, W, rows, half) * (double)N);
        const double T = spread_eta(pc, ref_dof(e->sf, J, W, half));
        double rho[8];
        burst_points(W >= 2, half, unc / (2.0 * span), v, rho);
        // A depth of 1 is built on the linear transform, holding a period back.
        return burst_spread_pd(J, reps, (int)(J * N), a0, T, slow_time_step(J, zero_pad_of(J)), rho, e->spc, W,
                               ref_dof(e->sf, J, W, half), J == 1, half);
    };
    uint64_t cand[128], nc = 0;
    for (uint64_t J = 1; J <= reps && J <= 32; ++J) cand[nc++] = J;
    for (uint64_t J = 64; J < reps && J <= ((uint64_t)1 << 40); J *= 2) cand[nc++] = J;
    if (reps > 32) cand[nc++] = reps;
    double pd[128], best = -1.0;
    for (uint64_t i = 0; i < nc; ++i) {
        pd[i] = buildable(cand[i]) ? mean_pd(cand[i], false) : -1.0;
        best = std::max(best, pd[i]);
    }
    const double halves = W >= 2 ? mean_pd(1, true) : -1.0;
    if (halves > best + 0.005) return {1, true};
    for (uint64_t i = 0; i < nc; ++i)
        if (pd[i] >= best - 0.005) return {cand[i], false};
    return {1, false};
}

// Coherent depth of the continuous form where a symbol spans 4 or more code periods and one-
// period frames leave the search short of pd at the look ceiling: the depth J (2 .. half a
// symbol) whose looks reach pd over the fewest periods, else the one with the highest pd.
// A frame of J periods gains J in coherent SNR, which at a period SNR of -3 to -6 dB no
// number of one-period looks under the ceiling makes up (docs/receivers.md, "Deep frames
// over long symbols"; test_long_symbols_search_deep_frames).
struct deep_choice {
    uint64_t J, L;
};
// Looks of frames of J >= 2 periods at the amplitude a0, with the cell share and the slow-time
// step they are sized with.
struct deep_sizing {
    uint64_t L;
    double pfa_c, step;
};
deep_sizing deep_frame_looks(const acq *e, uint64_t W, uint64_t J, double a0)
{
    const uint64_t N = e->code_bins;
    const double span = e->doppler_span_hz, unc = e->doppler_uncertainty, v = 0.5 * span_fraction(e);
    const double rows = (double)gate_rows(J, W, W >= 2 ? W * J : rows_for_depth(J, unc, span), false);
    const double pfa_c = cell_pfa(e->pfa, (double)N * rows), step = slow_time_step(J, zero_pad_of(J));
    // At least two looks: a deep frame's surface is read from the power accumulator.
    return {std::max<uint64_t>(2, continuous_looks((int)(J * N), a0, v, pfa_c, e->spc, e->pd, step)), pfa_c, step};
}

deep_choice continuous_depth(const acq *e, uint64_t W, double a0, uint64_t L1, double v1)
{
    const uint64_t cap = ACQ_N_NONCOH_SAFETY_CEILING, Jmax = coherent_periods_cap(e), N = e->code_bins;
    if (Jmax < 2 || L1 < cap || !(a0 > 0.0)) return {1, L1};
    const double v = 0.5 * span_fraction(e);
    const double pfa1 = cell_pfa(e->pfa, (double)N * (double)surface_rows(e, 1, W));
    double best_pd = prior_mean_pd((int)N, cap, a0, det_threshold_noncoherent((int)cap, pfa1), 0.0, v1, e->spc);
    if (best_pd >= e->pd) return {1, L1};
    deep_choice best{1, L1};
    uint64_t best_cost = UINT64_MAX;
    for (uint64_t J = 2; J <= Jmax && J * N <= (uint64_t)INT32_MAX; ++J) {
        const deep_sizing z = deep_frame_looks(e, W, J, a0);
        const uint64_t L = z.L;
        if (L < cap) {
            if (J * L < best_cost) {
                best_cost = J * L;
                best = {J, L};
            }
            continue;
        }
        if (best_cost != UINT64_MAX) continue;
        const double p = prior_mean_pd((int)(J * N), cap, a0, det_threshold_noncoherent((int)cap, z.pfa_c), z.step,
                                       v, e->spc);
        if (p > best_pd) {
            best_pd = p;
            best = {J, cap};
        }
    }
    return best;
}

acq *acq_acq_create_impl(bool continuous, const uint8_t *code, uint64_t sf, uint64_t reps, uint64_t spc,
                         int32_t mode, double chip_rate, double symbol_rate, double cn0, double unc, double pfa,
                         double pd)
{
    if (!code || sf == 0 || reps == 0 || spc == 0 || !(chip_rate > 0.0)) return nullptr;
    if (!std::isfinite(cn0) || (continuous ? !(cn0 > 0.0) : !(cn0 >= 0.0))) return nullptr;
    if (!(pfa > 0.0 && pfa < 1.0) || !(pd > 0.0 && pd < 1.0)) return nullptr;
    if (!std::isfinite(unc) || unc < 0.0 || unc > acq_max_doppler_uncertainty(chip_rate, sf, spc)) return nullptr;
    uint64_t code_bins, cells;
    if (!kn_mul_ok(sf, spc, &code_bins) || code_bins > (uint64_t)INT32_MAX) return nullptr;

    acq *e = (acq *)calloc(1, sizeof(acq));
    if (!e) return nullptr;
    e->sf = sf;
    e->spc = spc;
    e->reps = reps;
    e->code_bins = code_bins;
    e->window_len = window_length(code_bins);
    e->noise_mode = mode;
    e->chip_rate = chip_rate;
    e->fs = chip_rate * (double)spc;
    e->cn0_dbhz = cn0;
    e->doppler_span_hz = 0.5 * chip_rate / (double)sf;
    e->pd = pd;
    e->pfa = pfa;
    e->doppler_uncertainty = unc;
    e->symbol_rate = symbol_rate > 0.0 ? symbol_rate : 0.0;
    e->burst_form = continuous ? 0 : 1;
    e->epochs_per_symbol = e->symbol_rate == 0.0 ? 0.0 : chip_rate / ((double)sf * e->symbol_rate);

    const double span = e->doppler_span_hz, a0 = signal_amplitude(e), v = 0.5 * span_fraction(e);
    const uint64_t W = window_count(unc, span);
    if (W == 0 || !kn_mul_ok(code_bins, W, &cells)) {
        free(e);
        return nullptr;
    }
    uint64_t J = 1, L = 1;
    if (continuous) {
        const int n = (int)code_bins;
        const double pfa_c = cell_pfa(pfa, (double)code_bins * (double)surface_rows(e, 1, W));
        L = continuous_looks(n, a0, v, pfa_c, spc, pd);
        // Whole windows alone leave a signal up to half a window off the nearest one, a loss
        // of 3.9 dB there (sinc(1/2)). On two-period frames the rows half-way between the
        // windows can be tested too, at the cost of one more inverse transform per row:
        // taken when they need fewer looks, or, both at the ceiling, give the higher
        // detection probability. 1023 chips, spc 2, one symbol per period, random Doppler
        // within 5 windows and random delay, 24 links each: at a period SNR of 0 dB whole
        // windows need 256 looks for a predicted pd of 0.74, half rows 222 for 0.90, and
        // the slowest link's first hit came after 3.1 s of signal with two-period frames
        // alone (2 links over 1 s) against 0.87 s with half rows too (none over 1 s); at
        // 3 dB the looks fall from 124 to 71.
        if (two_period_frames(e, W)) {
            const double pfa_h = cell_pfa(pfa, (double)code_bins * (double)tiled_rows(W, true));
            const uint64_t Lh = continuous_looks(n, a0, kHalfRowOffset, pfa_h, spc, pd);
            bool take = Lh < L;
            if (Lh == L && L == ACQ_N_NONCOH_SAFETY_CEILING) {
                const int cap = (int)ACQ_N_NONCOH_SAFETY_CEILING;
                take = prior_mean_pd(n, L, a0, det_threshold_noncoherent(cap, pfa_h), 0.0, kHalfRowOffset, spc) >
                       prior_mean_pd(n, L, a0, det_threshold_noncoherent(cap, pfa_c), 0.0, v, spc);
            }
            if (take) {
                e->half_rows = 1;
                L = Lh;
            }
        }
        const deep_choice d = continuous_depth(e, W, a0, L, v);
        if (d.J >= 2) {
            J = d.J;
            L = d.L;
            e->half_rows = 0;
        }
    } else if (cn0 == 0.0) {
        J = W > 1 ? 1 : reps; // unknown power: every period, or one period per window
    } else {
        const burst_choice b = burst_depth(e, W, a0, v);
        J = b.J;
        e->half_rows = b.half ? 1 : 0;
    }
    if (!continuous && J == 1) e->window_len = window_length(code_bins, true);
    if (acq_regrid(e, J, L, W, code) != KN_OK) {
        acq_destroy(e);
        return nullptr;
    }
    acq_commit_thresholds(e, pfa, pd, a0, unc);
    return e;
}

// ---- search --------------------------------------------------------------------------------
inline float mag2(kn_cf32 z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Single-precision sum by pairwise blocks (the order keeps the rounding error small).
float sum_f32(const float *v, uint64_t n)
{
    if (n <= 64) {
        float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        uint64_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (int l = 0; l < 8; ++l) lanes[l] += v[i + l];
        float s = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        for (; i < n; ++i) s += v[i];
        return s;
    }
    const uint64_t h = (n / 2 + 7) & ~(uint64_t)7;
    return sum_f32(v, h) + sum_f32(v + h, n - h);
}

// Noise reference over cells lo..hi: 0 mean, 1 median (upper middle), 2 min, 3 max.
float det_noise_estimate(const float *v, uint64_t lo, uint64_t hi, int32_t mode, float *scratch)
{
    const uint64_t count = hi - lo + 1;
    const float *c = v + lo;
    switch (mode) {
    case 0: return sum_f32(c, count) / (float)count;
    case 1: {
        // The element an ascending sort puts at count/2.
        std::memcpy(scratch, c, count * sizeof(float));
        std::nth_element(scratch, scratch + count / 2, scratch + count,
                         [](float a, float b) { return a < b; });
        return scratch[count / 2];
    }
    case 2: return *std::min_element(c, c + count);
    case 3: return *std::max_element(c, c + count);
    default: return 0.0f;
    }
}

// |z| for n cells: the scalar arithmetic (two products, a sum, a square root, each
// rounded to single precision), four cells at a time.
void magnitudes_sse(const kn_cf32 *z, float *m, uint64_t n)
{
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_loadu_ps((const float *)(z + i)), b = _mm_loadu_ps((const float *)(z + i + 2));
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(m + i, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
    }
    for (; i < n; ++i) m[i] = std::sqrt(mag2(z[i]));
}

// magnitudes_sse, returning the largest magnitude (NaNs never win; -inf when every cell is
// NaN). The maximum does not depend on the order it is taken in, so per-lane maxima do.
float magnitudes_max_sse(const kn_cf32 *z, float *m, uint64_t n)
{
    __m128 hi = _mm_set1_ps(-INFINITY);
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_loadu_ps((const float *)(z + i)), b = _mm_loadu_ps((const float *)(z + i + 2));
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 v = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
        _mm_storeu_ps(m + i, v);
        hi = _mm_max_ps(v, hi); // keeps hi when v is unordered
    }
    float lanes[4];
    _mm_storeu_ps(lanes, hi);
    float best = -INFINITY;
    for (float l : lanes)
        if (l > best) best = l;
    for (; i < n; ++i) {
        m[i] = std::sqrt(mag2(z[i]));
        if (m[i] > best) best = m[i];
    }
    return best;
}

// The search's two per-cell kernels at the widest width the CPU has: the window products
// (kn_cmul_f32's operations: re = ar br + (-(ai bi)), im = ai br + ar bi) and the
// magnitudes. Every lane does the same operations in the same order as the narrow forms,
// so the results are bit-identical whatever the width.
// One block of each kernel at 512 bits: eight products out = a b from cell i, sixteen
// magnitudes from cell i (returned, also stored).
__attribute__((target("avx512f,avx512dq"))) inline void cmul8_avx512(kn_cf32 *out, const kn_cf32 *a,
                                                                   const kn_cf32 *b, uint64_t i)
{
    const __m512 flip = _mm512_castsi512_ps(_mm512_set1_epi64((long long)0x80000000u)); // -re lanes
    const __m512 x = _mm512_loadu_ps((const float *)(a + i)), y = _mm512_loadu_ps((const float *)(b + i));
    const __m512 xs = _mm512_permute_ps(x, _MM_SHUFFLE(2, 3, 0, 1));
    const __m512 t = _mm512_xor_ps(_mm512_mul_ps(xs, _mm512_movehdup_ps(y)), flip);
    _mm512_storeu_ps((float *)(out + i), _mm512_add_ps(_mm512_mul_ps(x, _mm512_moveldup_ps(y)), t));
}

__attribute__((target("avx512f"))) inline __m512 mag16_avx512(const kn_cf32 *z, float *m, uint64_t i)
{
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    const __m512 a = _mm512_loadu_ps((const float *)(z + i)), b = _mm512_loadu_ps((const float *)(z + i + 8));
    const __m512 re = _mm512_permutex2var_ps(a, even, b), im = _mm512_permutex2var_ps(a, odd, b);
    const __m512 v = _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(re, re), _mm512_mul_ps(im, im)));
    _mm512_storeu_ps(m + i, v);
    return v;
}

__attribute__((target("avx512f,avx512dq"))) void cmul_avx512(kn_cf32 *out, const kn_cf32 *a, const kn_cf32 *b,
                                                             uint64_t n)
{
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) cmul8_avx512(out, a, b, i);
    kn_cmul_f32(out + i, a + i, b + i, n - i);
}

__attribute__((target("avx512f"))) void magnitudes_avx512(const kn_cf32 *z, float *m, uint64_t n)
{
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) mag16_avx512(z, m, i);
    magnitudes_sse(z + i, m + i, n - i);
}

__attribute__((target("avx512f"))) float magnitudes_max_avx512(const kn_cf32 *z, float *m, uint64_t n)
{
    __m512 hi = _mm512_set1_ps(-INFINITY);
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) hi = _mm512_max_ps(mag16_avx512(z, m, i), hi); // keeps hi when unordered
    const float tail = magnitudes_max_sse(z + i, m + i, n - i), body = _mm512_reduce_max_ps(hi);
    return tail > body ? tail : body;
}

// floor((q + 1) P / Q) for q = 0, 1, ... in turn, without a division per step.
struct interleave {
    uint64_t whole, part, Q, upto = 0, frac = 0;
    interleave(uint64_t P, uint64_t Qn) : whole(Qn ? P / Qn : 0), part(Qn ? P % Qn : 0), Q(Qn) {}
    uint64_t next()
    {
        upto += whole;
        frac += part;
        if (frac >= Q) {
            frac -= Q;
            ++upto;
        }
        return upto;
    }
};

// magnitudes_max of z[0..n) and the products out = a b over len cells in one loop, the
// blocks of the two interleaved in proportion, so that the square roots of the one overlap
// the loads and shuffles of the other. Each value is computed as by the two kernels alone.
__attribute__((target("avx512f,avx512dq"))) float magnitudes_max_cmul_avx512(const kn_cf32 *z, float *m, uint64_t n,
                                                                             kn_cf32 *out, const kn_cf32 *a,
                                                                             const kn_cf32 *b, uint64_t len)
{
    const uint64_t Q = n / 16, P = len / 8;
    __m512 hi = _mm512_set1_ps(-INFINITY);
    uint64_t p = 0;
    interleave spread(P, Q);
    for (uint64_t q = 0; q < Q; ++q) {
        for (const uint64_t upto = spread.next(); p < upto; ++p) cmul8_avx512(out, a, b, 8 * p);
        hi = _mm512_max_ps(mag16_avx512(z, m, 16 * q), hi);
    }
    for (; p < P; ++p) cmul8_avx512(out, a, b, 8 * p);
    kn_cmul_f32(out + 8 * P, a + 8 * P, b + 8 * P, len - 8 * P);
    const float tail = magnitudes_max_sse(z + 16 * Q, m + 16 * Q, n - 16 * Q), body = _mm512_reduce_max_ps(hi);
    return tail > body ? tail : body;
}

// Eight magnitudes from cell i at 256 bits (returned, also stored): the two halves of each
// register pair are regrouped so that the shuffles give eight real and eight imaginary parts
// in cell order.
__attribute__((target("avx"))) inline __m256 mag8_avx(const kn_cf32 *z, float *m, uint64_t i)
{
    const __m256 a = _mm256_loadu_ps((const float *)(z + i)), b = _mm256_loadu_ps((const float *)(z + i + 4));
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
    const __m256 re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 v = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)));
    _mm256_storeu_ps(m + i, v);
    return v;
}

__attribute__((target("avx"))) inline void cmul4_avx(kn_cf32 *out, const kn_cf32 *a, const kn_cf32 *b, uint64_t i)
{
    const __m256 flip = _mm256_castsi256_ps(_mm256_set1_epi64x((long long)0x80000000u)); // -re lanes
    const __m256 x = _mm256_loadu_ps((const float *)(a + i)), y = _mm256_loadu_ps((const float *)(b + i));
    const __m256 xs = _mm256_permute_ps(x, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 t = _mm256_xor_ps(_mm256_mul_ps(xs, _mm256_movehdup_ps(y)), flip);
    _mm256_storeu_ps((float *)(out + i), _mm256_add_ps(_mm256_mul_ps(x, _mm256_moveldup_ps(y)), t));
}

__attribute__((target("avx"))) void cmul_avx(kn_cf32 *out, const kn_cf32 *a, const kn_cf32 *b, uint64_t n)
{
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) cmul4_avx(out, a, b, i);
    kn_cmul_f32(out + i, a + i, b + i, n - i);
}

__attribute__((target("avx"))) void magnitudes_avx(const kn_cf32 *z, float *m, uint64_t n)
{
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) mag8_avx(z, m, i);
    magnitudes_sse(z + i, m + i, n - i);
}

__attribute__((target("avx"))) inline float reduce_max_avx(__m256 hi)
{
    float lanes[8];
    _mm256_storeu_ps(lanes, hi);
    float best = -INFINITY;
    for (float l : lanes)
        if (l > best) best = l;
    return best;
}

__attribute__((target("avx"))) float magnitudes_max_avx(const kn_cf32 *z, float *m, uint64_t n)
{
    __m256 hi = _mm256_set1_ps(-INFINITY);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) hi = _mm256_max_ps(mag8_avx(z, m, i), hi); // keeps hi when unordered
    const float tail = magnitudes_max_sse(z + i, m + i, n - i), body = reduce_max_avx(hi);
    return tail > body ? tail : body;
}

// magnitudes_max_cmul_avx512 at 256 bits.
__attribute__((target("avx"))) float magnitudes_max_cmul_avx(const kn_cf32 *z, float *m, uint64_t n, kn_cf32 *out,
                                                             const kn_cf32 *a, const kn_cf32 *b, uint64_t len)
{
    const uint64_t Q = n / 8, P = len / 4;
    __m256 hi = _mm256_set1_ps(-INFINITY);
    uint64_t p = 0;
    interleave spread(P, Q);
    for (uint64_t q = 0; q < Q; ++q) {
        for (const uint64_t upto = spread.next(); p < upto; ++p) cmul4_avx(out, a, b, 4 * p);
        hi = _mm256_max_ps(mag8_avx(z, m, 8 * q), hi);
    }
    for (; p < P; ++p) cmul4_avx(out, a, b, 4 * p);
    kn_cmul_f32(out + 4 * P, a + 4 * P, b + 4 * P, len - 4 * P);
    const float tail = magnitudes_max_sse(z + 8 * Q, m + 8 * Q, n - 8 * Q), body = reduce_max_avx(hi);
    return tail > body ? tail : body;
}

template <float (*Mags)(const kn_cf32 *, float *, uint64_t),
          void (*Cmul)(kn_cf32 *, const kn_cf32 *, const kn_cf32 *, uint64_t)>
float magnitudes_max_then_cmul(const kn_cf32 *z, float *m, uint64_t n, kn_cf32 *out, const kn_cf32 *a,
                               const kn_cf32 *b, uint64_t len)
{
    const float hi = Mags(z, m, n);
    Cmul(out, a, b, len);
    return hi;
}

struct cell_kernels {
    void (*cmul)(kn_cf32 *, const kn_cf32 *, const kn_cf32 *, uint64_t);
    void (*magnitudes)(const kn_cf32 *, float *, uint64_t);
    float (*magnitudes_max)(const kn_cf32 *, float *, uint64_t);
    float (*magnitudes_max_cmul)(const kn_cf32 *, float *, uint64_t, kn_cf32 *, const kn_cf32 *, const kn_cf32 *,
                                 uint64_t);
};

const cell_kernels &kernels()
{
    static const cell_kernels k = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
            return cell_kernels{cmul_avx512, magnitudes_avx512, magnitudes_max_avx512, magnitudes_max_cmul_avx512};
        if (__builtin_cpu_supports("avx"))
            return cell_kernels{cmul_avx, magnitudes_avx, magnitudes_max_avx, magnitudes_max_cmul_avx};
        return cell_kernels{kn_cmul_f32, magnitudes_sse, magnitudes_max_sse,
                            magnitudes_max_then_cmul<magnitudes_max_sse, kn_cmul_f32>};
    }();
    return k;
}

// Rows of the surface per reported Doppler bin: a window's slow-time rows in a deep tiled
// search, the zero padding in one window, one row per window otherwise.
uint64_t rows_per_bin(const acq *e)
{
    if (e->window_bins >= 2) return e->doppler_bins >= 2 ? e->doppler_bins * e->zero_pad : 1;
    return e->zero_pad;
}

// ---- deepening stages ---------------------------------------------------------------------
// With early looks on (the receivers), the looks per decision are no fixed count: they start at a
// quarter of the design's where the code's drift is searched (a round of hypotheses costs the
// square of the looks, and a signal above the design is found at the nearest hypothesis before the
// design's round comes round), else at the design's, and double after every round of decisions
// without a hit, up to the ceiling: the design is the first guess, not a cap.
// (docs/receivers.md, "Deepening dwells"; test_async_receiver.py::test_links_below_the_design_are_found)
bool deepens(const acq *e) { return e->early_looks && !e->burst_form && e->design_looks >= 2; }

// Stage of the design's count, and the looks of stage s.
uint64_t design_stage(const acq *e)
{
    return drift_search(e, e->hop, e->design_looks) ? 2 : 0;
}
uint64_t stage_looks(const acq *e, uint64_t s)
{
    const uint64_t s0 = design_stage(e), D = e->design_looks;
    const uint64_t L = s >= s0 ? (s - s0 >= 8 ? ACQ_N_NONCOH_SAFETY_CEILING : D << (s - s0))
                               : (D + (1u << (s0 - s)) - 1) >> (s0 - s);
    return std::clamp<uint64_t>(L, 2, ACQ_N_NONCOH_SAFETY_CEILING);
}

// Decisions of L looks in a round: every drift hypothesis once (drift_round), and on turned frames
// both turns.
uint64_t stage_round(const acq *e, uint64_t L)
{
    uint64_t R = drift_round(e, L);
    if (turns_frames(e, e->doppler_bins, e->window_bins)) R = std::max<uint64_t>(R, 2);
    return R;
}

// Stage of the decision that starts at first_sample, and its index in that stage: stage s takes
// stage_round decisions of stage_looks looks; the last (the ceiling's) goes on for good.
struct stage_at {
    uint64_t stage, index;
};
stage_at find_stage(const acq *e, uint64_t first_sample)
{
    uint64_t at = 0;
    for (uint64_t s = 0;; ++s) {
        const uint64_t L = stage_looks(e, s), span = L * e->hop;
        if (L >= ACQ_N_NONCOH_SAFETY_CEILING || s >= 16) return {s, (first_sample - at) / span};
        const uint64_t len = stage_round(e, L) * span;
        if (first_sample < at + len) return {s, (first_sample - at) / span};
        at += len;
    }
}

// Index of the decision that starts at first_sample among those of its looks: from the stream
// count, so that a restored engine goes on alike.
uint64_t decision_index(const acq *e, uint64_t first_sample)
{
    if (deepens(e)) return find_stage(e, first_sample).index;
    return first_sample / (e->hop * e->n_noncoh);
}

// Sets the looks of the decision that starts at first_sample (and its gates where they change).
void enter_stage(acq *e, uint64_t first_sample)
{
    if (!deepens(e)) return;
    const uint64_t L = stage_looks(e, find_stage(e, first_sample).stage);
    if (L == e->n_noncoh) return;
    e->n_noncoh = L;
    commit_look_gates(e);
}

// Reduces one surface row of N cells to what the decision reads: its magnitudes and their
// largest (one look), or the powers added to the accumulator.
// Code drift of the decision a look belongs to (early looks on, continuous form): a chip clock
// up to ACQ_CLOCK_PPM off nominal moves the code by up to that share of a frame per look, so a
// decision over which it could move more than a chip adds its looks along no drift (power_zero)
// and along one drift hypothesis (power), a different one each decision (+-1, +-2, .. steps of
// two chips over the decision), the cells of look j moved back by round(drift j). The decision
// index comes from the stream count at its first look, so a restored blob goes on alike.
// (docs/receivers.md, "Search along a code drift"; test_long_codes_hold_a_clock_far_off,
// test_near_nominal_clocks_hit_at_the_first_decision)
double drift_per_look(const acq *e, uint64_t first_sample)
{
    if (!drift_search(e)) return 0.0;
    const double n = (double)e->n_noncoh, spc = (double)e->spc;
    const uint64_t M = drift_steps(e, e->n_noncoh);
    const uint64_t p = decision_index(e, first_sample) % (2 * M);
    const double k = (double)(p / 2 + 1) * 2.0 * spc / n;
    return p % 2 == 0 ? k : -k;
}
// Cells look `look` of the decision started at first_sample is moved back by.
uint64_t drift_shift(const acq *e, uint64_t first_sample, uint64_t look)
{
    const int64_t N = (int64_t)e->code_bins;
    const int64_t s = (int64_t)std::llround(drift_per_look(e, first_sample) * (double)look) % N;
    return (uint64_t)(s < 0 ? s + N : s);
}

// Decisions in one round of drift hypotheses (drift_per_look), 1 where there are none.
uint64_t drift_round(const acq *e) { return drift_round(e, e->n_noncoh); }

// Whether the decision started at first_sample turns its frames by half a window (turns_frames):
// every other decision, the pattern flipped each round of drift hypotheses (a round is even), so
// that the drift-free sum and each hypothesis are searched both ways. The decision index comes
// from the stream count at its first look, as the hypothesis does.
bool turned_decision(const acq *e, uint64_t first_sample)
{
    if (!turns_frames(e, e->doppler_bins, e->window_bins)) return false;
    const uint64_t d = decision_index(e, first_sample), R = drift_round(e);
    return (R == 1 ? d : d + d / R) % 2 == 1;
}

// The turn e^{-j pi n / N} over a frame's samples, after the replica rows.
const kn_cf32 *turn_ramp(const acq *e)
{
    return e->replica_spec + (e->surface_cells / e->code_bins) * row_stride(e->window_len);
}

inline void reduce_row(acq *e, const cell_kernels &kn, const kn_cf32 *z, uint64_t row, uint64_t shift = 0)
{
    const uint64_t N = e->code_bins;
    if (e->n_noncoh > 1) {
        float *acc = e->power + row * N;
        if (shift == 0) {
            for (uint64_t i = 0; i < N; ++i) acc[i] += mag2(z[i]);
        } else {
            for (uint64_t i = shift; i < N; ++i) acc[i - shift] += mag2(z[i]);
            for (uint64_t i = 0; i < shift; ++i) acc[i + N - shift] += mag2(z[i]);
        }
        if (e->power_zero) {
            float *zero = e->power_zero + row * N;
            for (uint64_t i = 0; i < N; ++i) zero[i] += mag2(z[i]);
        }
    } else {
        row_maxima(e)[row] = kn.magnitudes_max(z, e->magnitudes + row * N, N);
    }
}

// Surface of one frame at the ring's tail. Every code period of the frame is transformed
// once; for every window, each period's spectrum times the window's conjugate replica
// spectrum is transformed back into that period's correlation with the replica along code
// phase (in magnitude; see build_window_parts). With one period per frame that row is the
// window's surface row; with J periods the J rows, zero-padded to J p, are transformed along
// every code-phase column into the window's slow-time Doppler rows. (Correlating first and
// transforming across the periods after gives the same cells as the other order, in
// J + J W transforms of the period instead of 2 J p W.)
void form_surface(acq *e, const kn_cf32 *frame)
{
    const uint64_t N = e->code_bins, J = e->doppler_bins, M = e->window_len, stride = row_stride(M);
    kn_cf32 *X = e->period_spec, *Y = X + J * stride, *Z = Y + stride;
    if (e->looks == 0) enter_stage(e, e->samples_consumed);
    const bool two = two_period_frames(e, e->window_bins);
    const bool turned = turned_decision(e, e->samples_consumed - e->looks * e->hop);
    kn_cf32 *prev = previous_period(e);
    // The forward transform writes X; the later periods' spectra are moved up out of its way.
    for (uint64_t q = J; q-- > 0;) {
        const kn_cf32 *per = frame + q * N;
        // On the linear transform with two-period frames: the previous period, then this one,
        // so that lag c correlates the period that starts c samples into the previous one
        // (this one twice until a previous period is held). Otherwise the period (twice on
        // the linear transform), circularly.
        if (held_period(e, J)) {
            // Lags below N read the first 2 N - 1 samples (M is at least that).
            const uint64_t m = std::min(2 * N, M);
            std::memcpy(Z, per, m * sizeof(kn_cf32));
            std::fill(Z + m, Z + M, kn_cf32(0.0f, 0.0f));
            pocketfft_execute_batch((pocketfft_batch)e->win_fwd_batch);
            continue;
        }
        if (turned)
            kn_cmul_f32(Z, per, turn_ramp(e), N);
        else
            std::memcpy(Z, two && e->prev_valid ? prev : per, N * sizeof(kn_cf32));
        if (M > N) {
            std::memcpy(Z + N, per, N * sizeof(kn_cf32));
            std::fill(Z + 2 * N, Z + M, kn_cf32(0.0f, 0.0f));
        }
        if (two) {
            std::memcpy(prev, per, N * sizeof(kn_cf32));
            e->prev_valid = 1;
        }
        pocketfft_execute_batch((pocketfft_batch)e->win_fwd_batch);
        if (q) std::memcpy(X + q * stride, X, M * sizeof(kn_cf32));
    }
    const cell_kernels &kn = kernels();
    const kn_cf32 *R = e->replica_spec;
    if (J == 1) {
        // Lags 0..N-1 are the first N cells of each inverse transform; the magnitudes of a row
        // are taken in the same loop as the next window's products.
        const uint64_t rows = e->surface_cells / N;
        float *row_max = row_maxima(e);
        const uint64_t shift = e->n_noncoh > 1 ? drift_shift(e, e->samples_consumed - e->looks * e->hop, e->looks) : 0;
        kn.cmul(Y, R, X, M);
        for (uint64_t k = 0; k < rows; ++k) {
            pocketfft_execute_batch((pocketfft_batch)e->win_inv_batch); // unnormalised, Y -> Z
            const bool next = k + 1 < rows;
            if (e->n_noncoh > 1) {
                reduce_row(e, kn, Z, k, shift);
                if (next) kn.cmul(Y, R + (k + 1) * stride, X, M);
            } else if (next) {
                row_max[k] = kn.magnitudes_max_cmul(Z, e->magnitudes + k * N, N, Y, R + (k + 1) * stride, X, M);
            } else {
                row_max[k] = kn.magnitudes_max(Z, e->magnitudes + k * N, N);
            }
        }
        return;
    }
    const uint64_t Jp = J * e->zero_pad;
    kn_cf32 *G = e->surface_in;
    // Deep continuous frames add their looks along the decision's drift hypothesis too.
    const uint64_t shift = e->n_noncoh > 1 ? drift_shift(e, e->samples_consumed - e->looks * e->hop, e->looks) : 0;
    for (uint64_t k = 0; k < e->window_bins; ++k) {
        for (uint64_t q = 0; q < J; ++q) {
            kn.cmul(Y, R + k * stride, X + q * stride, M);
            pocketfft_execute_batch((pocketfft_batch)e->win_inv_batch);
            std::memcpy(G + q * N, Z, N * sizeof(kn_cf32));
        }
        std::memset((void *)(G + J * N), 0, (Jp - J) * N * sizeof(kn_cf32));
        pocketfft_execute_batch((pocketfft_batch)e->slow_batch);
        for (uint64_t r = 0; r < Jp; ++r) reduce_row(e, kn, G + r * N, k * Jp + r, shift);
    }
}

// First index of the largest value of v[0..n) (NaNs never win), or n when there is none.
// Four independent maxima (the maximum does not depend on the order it is taken in), then
// a four-wide search for the first cell equal to it.
uint64_t first_max(const float *v, uint64_t n)
{
    __m128 m0 = _mm_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) { // _mm_max_ps(x, m) keeps m when x is unordered
        m0 = _mm_max_ps(_mm_loadu_ps(v + i), m0);
        m1 = _mm_max_ps(_mm_loadu_ps(v + i + 4), m1);
        m2 = _mm_max_ps(_mm_loadu_ps(v + i + 8), m2);
        m3 = _mm_max_ps(_mm_loadu_ps(v + i + 12), m3);
    }
    for (; i + 4 <= n; i += 4) m0 = _mm_max_ps(_mm_loadu_ps(v + i), m0);
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
    float best = -INFINITY;
    for (float l : lanes)
        if (l > best) best = l;
    for (; i < n; ++i)
        if (v[i] > best) best = v[i];
    const __m128 b = _mm_set1_ps(best);
    for (i = 0; i + 4 <= n; i += 4)
        if (const int hit = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(v + i), b))) return i + __builtin_ctz(hit);
    for (; i < n; ++i)
        if (v[i] == best) return i;
    return n;
}

struct peak_loc {
    uint64_t peak_idx, loc_idx;
};

// Whether a continuous deep frame's middle slow-time row (-1/2 cycles per period from its window),
// at cell idx, stands for +1/2 instead: the neighbouring window on that side holds more about the
// same row and code phase. The tone stands on the same rows in both neighbours, so the row and its
// two neighbours at the code phase and one cell either side are compared: at a hit just over its
// gate one cell each was a tie (docs/receivers.md, "Deep frames: the middle row's side";
// test_long_symbols_search_deep_frames).
bool middle_row_up(const acq *e, const float *vals, uint64_t idx)
{
    const uint64_t Jp = e->doppler_bins * e->zero_pad, N = e->code_bins, W = e->window_bins;
    if (W < 2 || Jp < 2) return false;
    const uint64_t row = idx / N, r = row % Jp, c = idx % N;
    const int64_t k = kn_fftfreq_index(row / Jp, W), F = (int64_t)(W - 1) / 2;
    auto around = [&](int64_t s) {
        const uint64_t base = (uint64_t)(s >= 0 ? s : s + (int64_t)W) * Jp;
        float sum = 0.0f;
        for (uint64_t dr = 0; dr < 3; ++dr)
            for (uint64_t dc = 0; dc < 3; ++dc) sum += vals[(base + (r + Jp + dr - 1) % Jp) * N + (c + N + dc - 1) % N];
        return sum;
    };
    return k + 1 <= F && (k - 1 < -F || around(k + 1) > around(k - 1));
}

// Peak over all eligible cells; location over the eligible cells of even rows (in the continuous
// form at the peak's code phase where the peak is on an odd row). Window rows of
// magnitudes come with their maxima: the first row holding the largest is the peak's, and
// only that row is searched for the cell.
peak_loc find_peak_cell(const acq *e, const float *vals)
{
    if (e->window_bins > 1 && e->n_noncoh == 1) {
        const uint64_t N = e->code_bins;
        const float *row_max = row_maxima(e);
        float best = -INFINITY;
        uint64_t br = UINT64_MAX;
        for (uint64_t r = 0, rows = e->surface_cells / N; r < rows; ++r)
            if (row_max[r] > best) {
                best = row_max[r];
                br = r;
            }
        const uint64_t bi = br == UINT64_MAX ? 0 : br * N + first_max(vals + br * N, N);
        return {bi, bi};
    }
    const uint64_t N = e->code_bins, p = e->zero_pad, J = e->doppler_bins;
    const uint64_t rows = e->surface_cells / N;
    const bool all = e->search_rows >= J;
    const uint64_t limit = p * ((e->search_rows - 1) / 2), Jp = J * p;
    float best = -INFINITY, best_even = -INFINITY;
    uint64_t bi = UINT64_MAX, bei = UINT64_MAX, first = UINT64_MAX;
    for (uint64_t r = 0; r < rows; ++r) {
        if (!all && std::min(r, Jp - r) > limit) continue;
        const float *row = vals + r * N;
        if (first == UINT64_MAX) first = r * N;
        const uint64_t ri = first_max(row, N);
        if (ri == N) continue;
        const float rb = row[ri];
        if (rb > best) {
            best = rb;
            bi = r * N + ri;
        }
        if ((p == 1 || r % 2 == 0) && rb > best_even) {
            best_even = rb;
            bei = r * N + ri;
        }
    }
    if (bi == UINT64_MAX) bi = first == UINT64_MAX ? 0 : first;
    // In the continuous form a peak on an odd row is located at its own code phase on an even
    // neighbour (a window's middle row on the side its Doppler is read on): the even rows' maximum
    // elsewhere can be noise (docs/receivers.md, "Deep frames: the hand-off at the peak";
    // test_dsss_receiver.py::test_deep_frame_hit_stands_at_its_peak_s_code_phase).
    if (!e->burst_form && p == 2 && bi != UINT64_MAX && (bi / N) % 2 == 1) {
        const uint64_t r = bi / N, c = bi % N, base = r - r % Jp;
        const uint64_t lo = base + (r % Jp + Jp - 1) % Jp, hi = base + (r % Jp + 1) % Jp;
        auto eligible = [&](uint64_t q) { return q < rows && (all || std::min(q, Jp - q) <= limit); };
        bool take_hi = eligible(hi) && (!eligible(lo) || vals[hi * N + c] > vals[lo * N + c]);
        if (e->window_bins >= 2 && 2 * (r % Jp) == Jp) take_hi = !middle_row_up(e, vals, bi);
        if (eligible(take_hi ? hi : lo)) bei = (take_hi ? hi : lo) * N + c;
    }
    return {bi, bei == UINT64_MAX ? bi : bei};
}

// A peak on a half row is located at its code phase on the neighbouring window whose cell
// there is larger (the first on ties; the outer half rows have one neighbour), so that the
// hand-off names a window and the code phase that passed the gate.
peak_loc find_peak(const acq *e, const float *vals)
{
    peak_loc pl = find_peak_cell(e, vals);
    const uint64_t N = e->code_bins, W = e->window_bins, r = pl.peak_idx / N, c = pl.peak_idx % N;
    if (W < 2 || !e->half_rows || r < W) return pl;
    const int64_t F = (int64_t)(W - 1) / 2, lo = (int64_t)(r - W) - F - 1; // window below the row
    auto cell = [&](int64_t s) { return (uint64_t)(s >= 0 ? s : s + (int64_t)W) * N + c; };
    if (lo < -F)
        pl.loc_idx = cell(lo + 1);
    else if (lo + 1 > F)
        pl.loc_idx = cell(lo);
    else
        pl.loc_idx = vals[cell(lo + 1)] > vals[cell(lo)] ? cell(lo + 1) : cell(lo);
    return pl;
}

// Window a hit of a search that turns its frames names (turns_frames), and the Doppler of its row
// from that window, in cycles per period. A turned dwell's row s tests s + 1/2: the hit names
// whichever of windows s and s + 1 lies on the side of the larger neighbouring row at its code
// phase (the one in the uncertainty at the outer rows); the extra row (s = -F - 1) names window
// -F. The hand-off then seeds the row's own Doppler.
double name_turned_window(const acq *e, const float *vals, bool turned, uint64_t &loc)
{
    const uint64_t N = e->code_bins, W = e->window_bins, c = loc % N;
    const int64_t F = (int64_t)(W - 1) / 2, r = (int64_t)(loc / N);
    const bool extra = e->surface_cells / N > W;
    const int64_t s = r < (int64_t)W ? kn_fftfreq_index((uint64_t)r, W) : -F - 1;
    // Surface row of the row testing window t's rotation (-1 where there is none).
    auto row = [&](int64_t t) -> int64_t {
        if (t > F || t < -F - 1 || (t == -F - 1 && !extra)) return -1;
        return t < -F ? (int64_t)W : t >= 0 ? t : t + (int64_t)W;
    };
    int64_t t = s < -F ? -F : s;
    if (turned) {
        const int64_t lo = row(s - 1), hi = row(s + 1);
        const bool up = s + 1 <= F && (s < -F || lo < 0 || vals[hi * N + c] > vals[lo * N + c]);
        t = up ? s + 1 : s;
    }
    loc = (uint64_t)row(t) * N + c;
    return (double)s + (turned ? 0.5 : 0.0) - (double)t;
}

float cn0_estimate(float x, double fs) { return (float)(20.0 * std::log10((double)x) + 10.0 * std::log10(fs)); }

// Mean reference of a burst surface over every row but without the code-phase columns
// within spc samples of the peak's: the burst's own correlation lies there (its chip
// triangle, and its leakage into the other slow-time rows and windows), and on a short
// surface a strong preamble would otherwise raise its own reference (by about 10 % over
// 124 cells at spc 4) and fail the gate it passes on a long one. The whole surface when
// those columns would be more than half of it.
float burst_reference(const acq *e, const float *v, uint64_t col)
{
    const uint64_t N = e->code_bins, S = e->surface_cells, rows = S / N, w = e->spc, cut_cols = 2 * w + 1;
    if (2 * cut_cols > N) return det_noise_estimate(v, 0, S - 1, 0, nullptr);
    float cut = 0.0f;
    for (uint64_t r = 0; r < rows; ++r) {
        const float *row = v + r * N;
        for (uint64_t d = 0; d < cut_cols; ++d) cut += row[(col + N - w + d) % N];
    }
    return (sum_f32(v, S) - cut) / (float)(S - rows * cut_cols);
}

// Doppler of a continuous deep frame's peak row within its window, in cycles per code period
// (0 on one-period frames). The slow-time row reads the Doppler modulo one window, so its
// middle row (-1/2) is half-way to both neighbours: it goes to the side whose window holds more
// at the same row and code phase (test_long_symbols_search_deep_frames).
double slow_cycles(const acq *e, const float *vals, uint64_t idx)
{
    const uint64_t Jp = e->doppler_bins * e->zero_pad, N = e->code_bins, W = e->window_bins;
    if (e->burst_form || Jp < 2) return 0.0;
    const uint64_t row = idx / N, r = row % Jp;
    double f = (double)kn_fftfreq_index(r, Jp) / (double)Jp;
    if (W >= 2 && 2 * r == Jp && middle_row_up(e, vals, idx)) f = 0.5;
    return f;
}

// One accumulator (or one look's magnitudes) read by a test: its peak and its reference.
struct sum_test {
    const float *vals;
    peak_loc pl;
    float ref;
};
sum_test read_sum(const acq *e, const float *vals)
{
    const peak_loc pl = find_peak(e, vals);
    const bool has_ref = e->noise_hi >= e->noise_lo;
    float ref = 0.0f;
    if (has_ref && e->burst_form && e->noise_mode == 0)
        ref = burst_reference(e, vals, pl.peak_idx % e->code_bins);
    else if (has_ref)
        ref = det_noise_estimate(vals, e->noise_lo, e->noise_hi, e->noise_mode, e->median_scratch);
    return {vals, pl, ref};
}
// Non-coherent statistic of a test over `used` looks.
float sum_stat(const sum_test &t, uint64_t used)
{
    const float P = t.vals[t.pl.peak_idx], Pn = t.ref;
    return Pn > 0.0f ? std::sqrt(P * (float)(2 * used) / Pn) : 0.0f;
}

// Decision after one frame; true with *out filled on a hit.
bool decide(acq *e, acq_result_t *out)
{
    const uint64_t S = e->surface_cells;
    const bool noncoh = e->n_noncoh > 1;
    float peak, noise, stat, cn0;
    // The rows were reduced to magnitudes (or added to the accumulator) as they were formed.
    const float *vals = e->magnitudes;
    // Looks combined in this test, and its gate (the last test's, or an early one's).
    uint64_t used = e->n_noncoh;
    float gate = e->eta_nc;
    if (noncoh) {
        used = ++e->looks;
        if (used < e->n_noncoh) {
            uint64_t j = 1;
            const uint64_t tests = early_tests(e);
            while (j <= tests && (e->n_noncoh >> j) != used) ++j;
            if (j > tests) return false;
            gate = e->eta_early[j - 1];
        }
        vals = e->power;
    }
    sum_test t = read_sum(e, vals);
    // Under the drift search the accumulator along no drift is tested too; the one with the
    // larger statistic decides (the rotating one on a tie).
    bool along_zero = false;
    if (noncoh && e->power_zero) {
        const sum_test z = read_sum(e, e->power_zero);
        if (sum_stat(z, used) > sum_stat(t, used)) {
            t = z;
            along_zero = true;
        }
    }
    peak_loc pl = t.pl;
    vals = t.vals;
    const float ref = t.ref;
    e->last_slow_cycles = slow_cycles(e, vals, pl.loc_idx);
    if (turns_frames(e, e->doppler_bins, e->window_bins))
        e->last_slow_cycles =
            name_turned_window(e, vals, turned_decision(e, e->samples_consumed - used * e->hop), pl.loc_idx);
    bool hit;
    if (!noncoh) {
        peak = vals[pl.peak_idx];
        noise = ref;
        stat = noise > 0.0f ? peak / noise : 0.0f;
        hit = stat > e->threshold;
        cn0 = hit ? cn0_estimate(stat * kSqrtPiOver2 / std::sqrt((float)(2 * e->hop)), e->fs) : 0.0f;
    } else {
        const float P = vals[pl.peak_idx], Pn = ref;
        const float st = sum_stat(t, used);
        // An early test that does not pass leaves the decision running and its record as it was.
        if (used < e->n_noncoh && !(st > gate)) return false;
        peak = std::sqrt(P);
        noise = std::sqrt(Pn);
        stat = st;
        hit = stat > gate;
        cn0 = hit ? cn0_estimate(stat / std::sqrt((float)(2 * used * e->hop)), e->fs) : 0.0f;
        // An early test passes on looks that happened to run high: its estimate is lowered by 1.5 dB a
        // halving of the looks, what that selection added on average (held at the design, it sized
        // the asynchronous refine for the weakest signal the design admits). A short first decision
        // of a deepening search is such a test too: the looks count from the design's where fewer.
        // (docs/receivers.md, "Early hits' C/N0"; test_async_receiver.py::TestEarlyHit)
        const uint64_t full = std::max(e->n_noncoh, e->design_looks);
        if (used < full) cn0 -= (float)(5.0 * std::log10((double)full / (double)used));
        std::memset(e->power, 0, S * sizeof(float));
        if (e->power_zero) std::memset(e->power_zero, 0, S * sizeof(float));
        e->looks = 0;
    }
    const uint64_t N = e->code_bins;
    e->last_bin = (pl.loc_idx / N) / rows_per_bin(e);

    // The lag at the last look, moved on along the drift of the accumulator that decided.
    const uint64_t back =
        noncoh && !along_zero ? drift_shift(e, e->samples_consumed - used * e->hop, used - 1) : 0;
    e->last_code_phase = (pl.loc_idx % N + back) % N;
    e->last_peak = peak;
    e->last_noise = noise;
    e->last_stat = stat;
    if (!hit) return false;
    out->doppler_bin = e->last_bin;
    out->code_phase = e->last_code_phase;
    out->peak_mag = peak;
    out->noise_est = noise;
    out->test_stat = stat;
    out->cn0_dbhz = cn0;
    return true;
}

constexpr char kTag[4] = {'A', 'C', 'Q', 'R'};
// Version 2 carries the samples still to pass over before the next frame, after the rest;
// version 3 then, for two-period frames, whether a previous period is held, and that period;
// version 4 last, under the drift search, the accumulator along no drift (version 3 still read).
constexpr uint16_t kVersion = 4, kVersionOneSum = 3;

} // namespace

// ---- exported ---------------------------------------------------------------------------------
KN_API acq *acq_create_continuous(const uint8_t *code, uint64_t sf, uint64_t spc, int32_t noise_mode,
                                  double chip_rate, double symbol_rate, double cn0_dbhz,
                                  double doppler_uncertainty, double pfa, double pd)
{
    return acq_acq_create_impl(true, code, sf, 1, spc, noise_mode, chip_rate, symbol_rate, cn0_dbhz,
                               doppler_uncertainty, pfa, pd);
}

KN_API acq *acq_create_burst(const uint8_t *code, uint64_t sf, uint64_t reps, uint64_t spc, int32_t noise_mode,
                             double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd)
{
    return acq_acq_create_impl(false, code, sf, reps, spc, noise_mode, chip_rate, 0.0, cn0_dbhz,
                               doppler_uncertainty, pfa, pd);
}

KN_API int acq_configure_search_raw(acq *e, uint64_t doppler_bins, uint64_t n_noncoh)
{
    if (doppler_bins == 0 || doppler_bins > e->reps || n_noncoh < 1 || n_noncoh > ACQ_N_NONCOH_SAFETY_CEILING)
        return KN_ERANGE;
    if (acq_regrid(e, doppler_bins, n_noncoh, 1, nullptr) != KN_OK) return KN_ERANGE;
    acq_commit_thresholds(e, e->pfa, e->pd, signal_amplitude(e), e->doppler_uncertainty);
    acq_reset(e);
    return KN_OK;
}

KN_API void acq_destroy(acq *e)
{
    if (!e) return;
    grid g = take_grid(e);
    g.free_frame_parts();
    kn_ring_destroy(g.ring);
    free(g.power);
    free(e->power_zero);
    free(e);
}

KN_API void acq_reset(acq *e)
{
    kn_ring_reset(e->ring);
    if (e->power) std::memset(e->power, 0, e->surface_cells * sizeof(float));
    if (e->power_zero) std::memset(e->power_zero, 0, e->surface_cells * sizeof(float));
    e->looks = 0;
    e->samples_consumed = 0;
    e->skip_pending = 0;
    e->prev_valid = 0;
    e->last_bin = e->last_code_phase = 0;
    e->last_peak = e->last_noise = e->last_stat = 0.0f;
    enter_stage(e, 0);
}

namespace {

// A data symbol that spans one or two code periods changes sign inside most frames, at a
// fixed place in them: a symbol edge half-way through a one-period frame cancels the
// correlation of every frame whose two halves carry different symbols (half of them), a
// loss of 3 dB in power that lasts as long as the signal does. At a period SNR of 0 dB
// (1023 chips, one symbol per period, 256 looks) twelve streams needed one to 46 dwells
// to detect, the slow ones those with the edge near mid-frame. After every decision
// without a hit the frames therefore move on by a quarter period, so that successive
// dwells see the edge at four places, one of them within an eighth of a period of the
// frame's start (at most 1.1 dB lost there): the same streams then needed one to 28
// dwells, 51 in all against more than 120. Two-period frames see no edge at the true code
// phase wherever they sit, and do not move.
bool rotates_frames(const acq *e)
{
    return !e->burst_form && e->epochs_per_symbol > 0.0 && e->epochs_per_symbol < 2.5 && e->code_bins >= 4 &&
           !two_period_frames(e, e->window_bins);
}

} // namespace

KN_API uint64_t acq_push(acq *e, const kn_cf32 *x, uint64_t n, acq_result_t *results, uint64_t max_results)
{
    uint64_t written = 0, off = 0;
    while (off < n && written < max_results) {
        const uint64_t room = e->ring_cap - kn_ring_readable(e->ring);
        const uint64_t k = std::min(n - off, room);
        if (k) {
            kn_ring_write(e->ring, x + off, k);
            off += k;
        }
        for (;;) {
            if (e->skip_pending) {
                const uint64_t d = std::min<uint64_t>(e->skip_pending, kn_ring_readable(e->ring));
                kn_ring_consume(e->ring, d);
                e->samples_consumed += d;
                e->skip_pending -= d;
                if (e->skip_pending) break;
            }
            if (kn_ring_readable(e->ring) < frame_reach(e, e->doppler_bins, e->hop)) break;
            form_surface(e, (const kn_cf32 *)kn_ring_peek(e->ring));
            kn_ring_consume(e->ring, e->hop);
            e->samples_consumed += e->hop;
            if (decide(e, &results[written])) {
                results[written].sample_index = e->samples_consumed;
                if (++written == max_results) return written;
            } else if (e->looks == 0 && rotates_frames(e)) {
                e->skip_pending = e->code_bins / 4;
            }
        }
        if (k == 0) break;
    }
    return written;
}

// Frames for the weakest signal a deepening search's design admits, ACQ_DESIGN_ABOVE_TRUTH_DB
// below it: the deepening adds looks up to the ceiling, never periods to a frame, so where
// one-period frames at the ceiling fall short of that signal the depth is the one it needs,
// its looks sized at the design. Only where the code's drift is searched at the ceiling: there a
// short dwell waits a whole round for its hypothesis. (docs/receivers.md, "Deepening dwells:
// frames for the admitted signal"; test_async_receiver.py::test_links_below_the_design_are_found)
deep_choice admitted_depth(const acq *e)
{
    const uint64_t W = e->window_bins, N = e->code_bins;
    const double a0 = signal_amplitude(e), aw = a0 * std::pow(10.0, -ACQ_DESIGN_ABOVE_TRUTH_DB / 20.0);
    const double v = 0.5 * span_fraction(e), v1 = e->half_rows && W >= 2 ? kHalfRowOffset : v;
    const double pfa1 = cell_pfa(e->pfa, (double)N * (double)surface_rows(e, 1, W));
    const uint64_t L1 = continuous_looks((int)N, aw, v1, pfa1, e->spc, e->pd);
    const deep_choice d = continuous_depth(e, W, aw, L1, v);
    if (d.J < 2) return {1, e->design_looks};
    return {d.J, deep_frame_looks(e, W, d.J, a0).L};
}

int acq_enable_early_looks(acq *e)
{
    e->early_looks = 1;
    if (!e->burst_form && e->doppler_bins == 1 && e->design_looks >= 2 &&
        drift_search(e, e->hop, deepest_looks(e, e->design_looks))) {
        const deep_choice d = admitted_depth(e);
        if (d.J >= 2) {
            const uint8_t half = e->half_rows;
            e->half_rows = 0;
            if (acq_regrid(e, d.J, d.L, e->window_bins, nullptr) != KN_OK) {
                e->half_rows = half;
                e->early_looks = 0;
                return KN_ERANGE;
            }
        }
    }
    if (drift_search(e, e->hop, deepest_looks(e, e->n_noncoh)) && !e->power_zero) {
        e->power_zero = alloc_n<float>(e->surface_cells, true);
        if (!e->power_zero) {
            e->early_looks = 0;
            return KN_ERANGE;
        }
    }
    // pd_predicted and the design's gates at the design's looks, then the stage's.
    e->n_noncoh = e->design_looks;
    acq_commit_thresholds(e, e->pfa, e->pd, signal_amplitude(e), e->doppler_uncertainty);
    enter_stage(e, e->samples_consumed - e->looks * e->hop);
    return KN_OK;
}

KN_API void acq_build_handoff(const acq *e, const acq_result_t *r, uint64_t sf, uint64_t spc, acq_handoff_t *out)
{
    out->sample_index = r->sample_index;
    const double x = (double)sf - (double)r->code_phase / (double)spc;
    double ph = std::fmod(x, (double)sf);
    if (ph < 0.0) ph += (double)sf;
    out->chip_phase = ph;
    // Frames of several periods (continuous form) name the window and the slow-time row in it.
    const double window_hz = e->chip_rate / (double)e->sf;
    out->doppler_hz = e->burst_form || e->doppler_bins < 2
                          ? ((double)kn_fftfreq_index(r->doppler_bin, e->window_bins) + e->last_slow_cycles) *
                                e->doppler_res_hz
                          : ((e->window_bins >= 2 ? (double)kn_fftfreq_index(r->doppler_bin, e->window_bins) : 0.0) +
                             e->last_slow_cycles) * window_hz;
    out->doppler_res_hz = e->doppler_res_hz;
    out->cn0_dbhz = r->cn0_dbhz;
    out->peak_mag = r->peak_mag;
    out->noise_est = r->noise_est;
    out->test_stat = r->test_stat;
}

namespace {
// Blob offset of the pending frame skip, after the samples (a sample area of `cap`) and the
// accumulator.
uint64_t skip_offset(const acq *e, uint64_t cap)
{
    return 48 + 8 * cap + (e->n_noncoh > 1 ? 4 * e->surface_cells : 0);
}
uint64_t skip_offset(const acq *e) { return skip_offset(e, e->ring_cap); }

uint64_t blob_bytes(const acq *e, uint64_t cap, uint16_t version = kVersion)
{
    const uint64_t zero = version != kVersionOneSum && e->power_zero ? 4 * e->surface_cells : 0;
    return skip_offset(e, cap) + 8 + (two_period_frames(e, e->window_bins) ? 8 + 8 * e->code_bins : 0) + zero;
}

// Sample area of a blob that a search holding a period back also reads: that of its own ring,
// or, from before frames held a period, of the ring a frame of `hop` alone took (the smallest
// power of two of at least max(hop, 512) samples), when that is smaller. Such a blob holds
// fewer than hop samples; the next frame waits for the period it holds back. 0 when the
// length fits neither.
uint64_t blob_ring_cap(const acq *e, uint64_t len, uint16_t version)
{
    if (len == blob_bytes(e, e->ring_cap, version)) return e->ring_cap;
    if (!held_period(e, e->doppler_bins)) return 0;
    uint64_t g = 512;
    while (g < e->hop) g <<= 1;
    return g < e->ring_cap && len == blob_bytes(e, g, version) ? g : 0;
}
// The version a blob names when it is the one before, else this one.
uint16_t blob_version(const uint8_t *blob, uint64_t len)
{
    return blob && len >= 6 && kn_load<uint16_t>(blob + 4) == kVersionOneSum ? kVersionOneSum : kVersion;
}
} // namespace

KN_API uint64_t acq_state_bytes(const acq *e) { return blob_bytes(e, e->ring_cap); }
uint64_t acq_state_bytes_one_sum(const acq *e) { return blob_bytes(e, e->ring_cap, kVersionOneSum); }

bool acq_blob_fits(const acq *e, const uint8_t *blob, uint64_t len)
{
    return blob_ring_cap(e, len, blob_version(blob, len)) != 0;
}

KN_API void acq_get_state(const acq *e, uint8_t *blob)
{
    const uint64_t total = acq_state_bytes(e);
    const uint64_t pending = kn_ring_readable(e->ring);
    kn_wr w{kn_blob_write_header(blob, kTag, kVersion, total)};
    w.put<uint32_t>(e->n_noncoh > 1 ? 1 : 0)
        .put<uint32_t>((uint32_t)e->design_looks)
        .put<uint64_t>(e->frame_cells)
        .put<uint64_t>(e->samples_consumed)
        .put<uint32_t>((uint32_t)e->looks)
        .put<uint32_t>((uint32_t)pending);
    w.bytes(kn_ring_peek(e->ring), pending * 8);
    std::memset(w.p, 0, (e->ring_cap - pending) * 8);
    w.p += (e->ring_cap - pending) * 8;
    if (e->n_noncoh > 1) w.bytes(e->power, e->surface_cells * sizeof(float));
    w.put<uint64_t>(e->skip_pending);
    if (two_period_frames(e, e->window_bins)) {
        w.put<uint64_t>(e->prev_valid);
        w.bytes(previous_period(e), e->code_bins * sizeof(kn_cf32));
    }
    if (e->power_zero) w.bytes(e->power_zero, e->surface_cells * sizeof(float));
}

KN_API int acq_set_state(acq *e, const uint8_t *blob)
{
    const uint64_t len = blob ? kn_load<uint32_t>(blob + 8) : 0;
    const uint16_t version = blob_version(blob, len);
    const uint64_t cap = blob ? blob_ring_cap(e, len, version) : 0;
    if (cap == 0 || kn_blob_check_header(blob, kTag, version, blob_bytes(e, cap, version)) != KN_OK)
        return KN_EREJECT;
    kn_rd rd{blob + KN_BLOB_HDR};
    const uint32_t flag = rd.get<uint32_t>(), nn = rd.get<uint32_t>();
    const uint64_t fc = rd.get<uint64_t>(), consumed = rd.get<uint64_t>();
    const uint32_t looks = rd.get<uint32_t>(), pending = rd.get<uint32_t>();
    if (fc != e->frame_cells || nn != (uint32_t)e->design_looks || pending > cap) return KN_EREJECT;
    const uint64_t skip = kn_load<uint64_t>(blob + skip_offset(e, cap));
    if (skip > e->code_bins / 4) return KN_EREJECT;
    const bool two = two_period_frames(e, e->window_bins);
    const uint64_t held = two ? kn_load<uint64_t>(blob + skip_offset(e, cap) + 8) : 0;
    if (held > 1) return KN_EREJECT;
    if (deepens(e) && (uint64_t)looks * e->hop > consumed) return KN_EREJECT;
    kn_ring_reset(e->ring);
    e->samples_consumed = consumed;
    e->looks = looks;
    enter_stage(e, consumed - (uint64_t)looks * e->hop);
    e->skip_pending = skip;
    e->prev_valid = held;
    if (two) std::memcpy(previous_period(e), blob + skip_offset(e, cap) + 16, e->code_bins * sizeof(kn_cf32));
    kn_ring_write(e->ring, blob + 48, pending);
    if (e->power) {
        if (flag)
            std::memcpy(e->power, blob + 48 + 8 * cap, e->surface_cells * sizeof(float));
        else
            std::memset(e->power, 0, e->surface_cells * sizeof(float));
    }
    // A blob from before the second accumulator holds one: under noise it reads as one along no
    // drift over as many looks, so the decision under way tests it at its own gate.
    // (test_async_receiver.py::test_drift_search_blobs_restore_into_a_twin)
    if (e->power_zero) {
        const uint64_t at = version == kVersionOneSum ? 48 + 8 * cap : blob_bytes(e, cap, kVersionOneSum);
        std::memcpy(e->power_zero, blob + at, e->surface_cells * sizeof(float));
    }
    // A blob from before the stages may hold more looks than its decision's stage takes: that
    // decision starts again.
    if (deepens(e) && e->looks >= e->n_noncoh) {
        std::memset(e->power, 0, e->surface_cells * sizeof(float));
        if (e->power_zero) std::memset(e->power_zero, 0, e->surface_cells * sizeof(float));
        e->looks = 0;
        enter_stage(e, consumed);
    }
    return KN_OK;
}

KN_API uint64_t acq_run(acq *e, const uint8_t *blob_in, uint8_t *blob_out, const kn_cf32 *x, uint64_t n,
                        acq_result_t *results, uint64_t max_results)
{
    if (!blob_in)
        acq_reset(e);
    else if (acq_set_state(e, blob_in) != KN_OK)
        return 0;
    const uint64_t k = acq_push(e, x, n, results, max_results);
    if (blob_out) acq_get_state(e, blob_out);
    return k;
}
