// Internal header: included by the library's own sources only, nothing in it is exported.
// The continuous receivers' code-period stages: the code loop of every chain (its pull-in,
// gain and take-over), the de-rotation of one code period by a carrier loop's oscillator with
// its outlier blanking, the hand-off check, the gathering of a stream into whole code periods
// with an incomplete period carried between calls, and the raw despreading into partials.
#pragma once

#include "sync/costas.h"
#include "sync/dll_core.h"
#include "sync/mix_kern.h"
#include "common/clib_common.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Code loop bandwidths (normalised to the code period). A chip clock x ppm off nominal is a
// code-rate step of x * 1e-6 * L chips per period for an L-chip code, unknown at the hand-off:
// the loop pulls in at kn_rx_code_pull(L) for kn_rx_code_pull_periods(L) periods (about four of
// that loop's time constants), then narrows as 1 / n with the periods n it has closed, down to
// kn_rx_code_bn. The wide stage charges the integrator with the rate; the narrowing makes the
// integrator an average of that rate over the periods so far, so that the narrow loop starts
// on a rate it can hold. Narrowed at once (or at the first pass of the lock test) the narrow
// loop inherited the wide one's rate error (4095 chips, 9 dB, -9.8 ppm: 1-2 ppm, a lag of most
// of a chip) and slipped; near 0 dB the lock test seldom passes and a loop kept wide loses the
// jitter the narrow one saves. The step grows with L, and so does the pull bandwidth past
// kn_rx_code_pull_chips. (docs/receivers.md, "Code loop pull-in";
// test_long_codes_hold_a_clock_far_off, test_symbols_hold_with_the_chip_clock_off)
constexpr double kn_rx_code_bn = 0.002, kn_rx_code_pull_bn = 0.008, kn_rx_code_pull_chips = 1023.0,
                 kn_rx_code_pull_span = 3.0;
inline double kn_rx_code_pull(uint64_t sf) { return kn_rx_code_pull_bn * std::max(1.0, (double)sf / kn_rx_code_pull_chips); }
inline uint64_t kn_rx_code_pull_periods(uint64_t sf) { return (uint64_t)std::ceil(kn_rx_code_pull_span / kn_rx_code_pull(sf)); }
// Code periods the loop has closed since it started: its lock test looks once per segment
// (once per period with one segment), and the count goes with the loop's blob.
inline uint64_t kn_rx_code_periods(const dll *d) { return d->looks_total / std::max<uint64_t>(1, d->segments); }
// The segmented loop moves the code by (kp e + integrator) / spc chips per period for a
// discriminator e of about the code error in chips, so its gain falls as 1 / spc. Its filter
// gains are scaled by spc / kn_rx_code_spc so that the loop answers as it does at two samples
// per chip, where its bandwidths were measured, whatever spc (8 samples per chip, 2047 chips,
// -6.7 ppm: a loop of an eighth of the gain, underdamped and slow, never pulled a 0.7-chip
// hand-off error in). (docs/receivers.md, "Code loop gain at any samples per chip";
// test_long_codes_hold_a_clock_far_off)
constexpr double kn_rx_code_spc = 2.0;
// The loop's gain over its design at bandwidth bn (1 where it was designed): spc / kn_rx_code_spc
// when segmented, times the weight w that follows the period SNR (kn_rx_code_follow).
inline void kn_rx_code_configure(dll *d, double bn, double w = 1.0)
{
    dll_configure(d, bn, kn_loop_damping);
    const double g = (d->segments < 2 ? 1.0 : (double)d->spc / kn_rx_code_spc) * w;
    d->lf.kp *= g;
    d->lf.ki *= g;
}
// The weight a loop's gains carry (as kn_rx_code_configure set it): read back from its gains
// against their design, so that it goes with the loop's blob and holds over its re-designs.
inline double kn_rx_code_weight(const dll *d)
{
    loop_filter f{};
    loop_filter_init(&f, d->lf.bn, d->lf.zeta, d->lf.scale);
    const double g = d->segments < 2 ? 1.0 : (double)d->spc / kn_rx_code_spc, w = d->lf.kp / (f.kp * g);
    return f.kp > 0.0 && std::isfinite(w) && w > 0.0 ? w : 1.0;
}
// The discriminator divides by a one-period power that holds the noise too, so its slope is about
// s / (1 + s) of the code error at a period SNR s (0.51 at 0.2 dB), and near 0 dB the pull-in
// stage closed a hand-off error too slowly to take the clock's rate and lost the code. The gains
// are weighted by (1 + s) / s, at most kn_rx_code_snr_most (0 dB): below it the hit's estimate
// runs dB off and a loop weighted further jittered off long symbols' code.
// (docs/receivers.md, "Code loop gain at a low period SNR";
// test_a_low_period_snr_holds_the_code_with_the_clock_off)
constexpr double kn_rx_code_snr_most = 2.0;
inline double kn_rx_code_snr_weight(double psnr_db)
{
    const double s = std::pow(10.0, 0.1 * psnr_db);
    return s > 0.0 ? std::min(kn_rx_code_snr_most, 1.0 + 1.0 / s) : kn_rx_code_snr_most;
}
// Weights d's gains for a period SNR of psnr_db (dB) at its current bandwidth.
inline void kn_rx_code_follow(dll *d, double psnr_db)
{
    kn_rx_code_configure(d, dll_get_bn(d), kn_rx_code_snr_weight(psnr_db));
}
inline void kn_rx_code_gear(dll *d)
{
    const uint64_t n = kn_rx_code_periods(d), n0 = kn_rx_code_pull_periods(d->code_len);
    const double pull = kn_rx_code_pull(d->code_len);
    const double bn = n < n0 ? pull : std::max(kn_rx_code_bn, pull * (double)n0 / (double)n);
    if (dll_get_bn(d) != bn) kn_rx_code_configure(d, bn, kn_rx_code_weight(d));
}
// A fresh loop d that takes over from `from`, which has followed the code at the relative rate
// rho (0 = nominal): d's integrator holds rho (a relative rate in one-segment mode, that rate
// times the period in samples when segmented), its bandwidth goes on from where from's stood,
// and its lock test from from's noise average (a look's noise power goes as one over the
// samples of a segment).
inline void kn_rx_code_take_over(dll *d, const dll *from, double rho)
{
    d->lf.integ = d->segments >= 2 ? rho / d->inv_period : rho;
    kn_rx_code_configure(d, dll_get_bn(d), kn_rx_code_weight(from));
    if (d->looks_total == 0 && from->looks_total > 0) {
        d->looks_total = kn_rx_code_periods(from) * std::max<uint64_t>(1, d->segments);
        d->noise_est = from->noise_est * from->seg_samples / d->seg_samples;
    }
    kn_rx_code_gear(d);
}

// Blanks (sets to 0) a finite sample of the period whose power exceeds kn_rx_outlier
// times the mean power of the period's other samples, up to four of them: noise reaches
// 64 times its mean once in 6e27 samples, while one impulse of a front end (a sample of 1e4
// on a unit link) carried the amplitude scale and the loops off and the symbols slipped.
// Non-finite samples stay as they are (every stage already skips a non-finite period).
// Pinned by test_receiver_bad_samples.py::test_one_spike_costs_no_slip.
constexpr double kn_rx_outlier = 64.0;
inline void kn_rx_blank_outliers(kn_cf32 *y, uint64_t P)
{
    auto power = [](kn_cf32 v) { return (double)v.real() * v.real() + (double)v.imag() * v.imag(); };
    for (int pass = 0; pass < 4 && P >= 2; ++pass) {
        uint64_t at = P;
        double top = 0.0;
        for (uint64_t i = 0; i < P; ++i) {
            const double p = power(y[i]);
            if (p > top && std::isfinite(p)) top = p, at = i;
        }
        if (at == P) return;
        double rest = 0.0;
        for (uint64_t i = 0; i < P; ++i) {
            const double p = power(y[i]);
            if (i != at && std::isfinite(p)) rest += p;
        }
        if (!(top > kn_rx_outlier * rest / (double)(P - 1)) || !(rest > 0.0)) return;
        y[at] = kn_cf32(0.0f, 0.0f);
    }
}

// De-rotates P samples of x into y with the oscillator of c (read and advanced directly,
// one phase increment per sample).
inline void kn_rx_derotate(costas *c, const kn_cf32 *x, uint64_t P, kn_cf32 *y)
{
    const uint32_t inc = c->osc.phase_inc;
    kn_mix()(lo_sin_lut, c->osc.phase, inc, reinterpret_cast<const float *>(x), P, reinterpret_cast<float *>(y), true);
    c->osc.phase += (uint32_t)P * inc;
    kn_rx_blank_outliers(y, P);
}

// The code loop of every receiver chain (refine and live): started at the pull-in bandwidth
// (kn_rx_code_gear narrows it on a schedule), early-late spacing half a chip.
inline dll *kn_rx_code_loop(const uint8_t *code, uint64_t sf, uint64_t spc, uint64_t segments, double chip_phase)
{
    dll *d = dll_create(code, sf, spc, segments, chip_phase, kn_rx_code_pull(sf), kn_loop_damping, 0.5);
    if (d) kn_rx_code_configure(d, kn_rx_code_pull(sf));
    return d;
}

// Hand-off check. The search's looks smear a code that a chip clock off nominal moves, so a hit
// can stand chips away from where the code is by the time the chain starts, out of the
// half-chip loop's grip. Over a chain's first kn_rx_hand_max periods, in checks of K periods,
// the prompt's power is summed at half-chip offsets around the hit's own position on the
// nominal time axis (not the loop's, which wanders while it holds no code). At the end of each
// check the code's position is read from the peak, its drift from the first clear check's
// peak to this one (at the first, from the step between the check's two halves), and a loop
// that stands half a chip or more from where the code now is restarts there, its integrator on
// that drift and its bandwidth schedule going on. Until a check clears, the next one sums on;
// a check that did so and finds the loop on the code with a rate its place belies sets that
// rate. The span covers the drift a chip clock kn_rx_clock_ppm off gives over the search's
// dwell and the checks; K grows as the period SNR falls, so that the peak clears the noise of
// every offset. (docs/receivers.md, "Hand-off check"; test_stale_hit_is_moved_onto_the_code,
// test_long_codes_hold_a_clock_far_off,
// test_the_hand_off_check_puts_the_loop_on_the_code_s_rate)
constexpr double kn_rx_clock_ppm = 10.0;
// How far (chips) a loop that holds the code may stand from it, and a peak from where it is.
constexpr double kn_rx_hand_place = 0.25;
// Checks of this many periods or more stand for a hit's period SNR below about 2.5 dB, where the
// wide pull-in leaves its integrator noisy and the clock is held within +-3 ppm: there a loop's
// place against the peak reads its rate. Above it a clock up to 10 ppm off moves the code more
// than that reading can tell from the loop's lag (4095 chips, +10 ppm, 6 dB: it read -1.9 ppm).
constexpr uint64_t kn_rx_hand_weak = 32;
constexpr uint64_t kn_rx_hand_min = 16, kn_rx_hand_max = 128, kn_rx_hand_most = 129;
// The check's record: offsets N, periods per check K, the reference position (chips), the first
// clear check's position and index (+1; 0 for none), the noise sum, then both halves' sums.
enum : uint64_t { kn_rx_hand_n, kn_rx_hand_k, kn_rx_hand_ref, kn_rx_hand_x1, kn_rx_hand_j1, kn_rx_hand_noise,
                  kn_rx_hand_sums };
constexpr uint64_t kn_rx_hand_store = kn_rx_hand_sums + 2 * kn_rx_hand_most;
inline double kn_rx_hand_offset(uint64_t N, uint64_t i) { return 0.5 * ((double)i - (double)(N / 2)); }
// Noise margin, in standard deviations of an offset's noise sum, that the peak must clear.
inline double kn_rx_hand_margin(uint64_t N) { return 3.0 + std::sqrt(2.0 * std::log((double)N)); }
// Sets up the check at the hit, around the loop's start position `ref`: `psnr_db` the period SNR it
// expects, `dwell` the code periods the search combined (the code may have moved over all of them).
// The offsets stand on the half chips nearest ref, where each half-chip bin lies within the chip its
// offset gives it; off them the bins straddled chip edges and the peak read up to a quarter chip low.
// (docs/receivers.md, "Hand-off check: offsets on half chips";
// test_async_receiver.py::TestHandOff::test_the_check_reads_the_code_at_any_hit_phase)
template <class T> inline void kn_rx_hand_begin(T *h, uint64_t sf, double ref, double psnr_db, double dwell)
{
    const double s = std::pow(10.0, 0.1 * psnr_db);
    const double m = kn_rx_hand_margin(kn_rx_hand_most) / (0.6 * s);
    const double k = std::isfinite(m) ? std::ceil(m * m) : (double)kn_rx_hand_max;
    const uint64_t K = (uint64_t)std::clamp(k, (double)kn_rx_hand_min, (double)kn_rx_hand_max);
    const double drift = kn_rx_clock_ppm * 1e-6 * (double)sf * (std::max(dwell, 0.0) + (double)kn_rx_hand_max);
    const double half = std::min(1.0 + std::ceil(2.0 * drift) * 0.5, 0.5 * (double)(kn_rx_hand_most / 2));
    const uint64_t N = std::min<uint64_t>(2 * (uint64_t)std::llround(2.0 * half) + 1, kn_rx_hand_most);
    std::fill_n(h, kn_rx_hand_store, (T)0);
    h[kn_rx_hand_n] = (T)N;
    h[kn_rx_hand_k] = (T)K;
    double grid = 0.5 * std::round(2.0 * ref);
    grid -= (double)sf * std::floor(grid / (double)sf);
    h[kn_rx_hand_ref] = (T)grid;
}
// Whether a check's record (as a blob gives it, unaligned) has a layout the check can read.
template <class T> inline bool kn_rx_hand_valid(const T *h)
{
    T v[kn_rx_hand_sums];
    std::memcpy(v, h, sizeof v);
    const T n = v[kn_rx_hand_n], k = v[kn_rx_hand_k];
    if (n == (T)0 && k == (T)0) return true;
    return n >= (T)1 && n <= (T)kn_rx_hand_most && n == std::floor(n) && k >= (T)kn_rx_hand_min &&
           k <= (T)kn_rx_hand_max && k == std::floor(k) && std::isfinite(v[kn_rx_hand_ref]) &&
           std::isfinite(v[kn_rx_hand_x1]) && v[kn_rx_hand_j1] >= (T)0 && v[kn_rx_hand_j1] <= (T)kn_rx_hand_max;
}
// Periods one check of an L-chip code sums: K (from the period SNR), but no more than a clock
// kn_rx_clock_ppm off takes to move the code half a chip, one step of the offsets' grid, past
// which its peak smears over them
// (4095 chips, -10 ppm: one check of 128 periods spread it over 5 chips, its halves read -13.8
// ppm and the loop, started there, walked off; clock draws 0 and 8, test_long_codes_hold_a_clock_far_off).
inline uint64_t kn_rx_hand_len(uint64_t K, uint64_t L)
{
    const double most = kn_rx_clock_ppm * 1e-6 * (double)std::max<uint64_t>(L, 1);
    const double cap = std::max((double)kn_rx_hand_min, std::ceil(0.5 / most));
    return cap < (double)K ? (uint64_t)cap : K;
}
// The periods a check set up in h covers (whole checks within kn_rx_hand_max), 0 for none.
template <class T> inline uint64_t kn_rx_hand_periods(const T *h, uint64_t L)
{
    if (!kn_rx_hand_valid(h) || h[kn_rx_hand_n] == (T)0) return 0;
    const uint64_t K = kn_rx_hand_len((uint64_t)h[kn_rx_hand_k], L);
    return kn_rx_hand_max / K * K;
}
// Adds period q (1 .. kn_rx_hand_periods) of the checks: y, P de-rotated samples from the
// period start, whose nominal code position is the reference.
template <class T> inline void kn_rx_hand_look(const dll *d, const kn_cf32 *y, uint64_t P, uint64_t q, T *h)
{
    const uint64_t L = d->code_len, spc = d->spc;
    if (q == 0 || q > kn_rx_hand_periods(h, L)) return;
    const uint64_t N = (uint64_t)h[kn_rx_hand_n], K = kn_rx_hand_len((uint64_t)h[kn_rx_hand_k], L);
    if (P != L * spc) return;
    const uint64_t at = (q - 1) % K;
    // Until a check clears, the next one goes on summing where it left off.
    if (at == 0 && (q == 1 || h[kn_rx_hand_j1] > (T)0)) std::fill(h + kn_rx_hand_noise, h + kn_rx_hand_store, (T)0);
    // Half-chip bins of the period, then each offset's correlation with the code's chips.
    std::complex<double> *bin = (std::complex<double> *)std::calloc(2 * L, sizeof(std::complex<double>));
    if (!bin) return;
    double noise = 0.0;
    for (uint64_t j = 0; j < P; ++j) {
        const std::complex<double> v(y[j].real(), y[j].imag());
        bin[(2 * j + 1) / spc] += v;
        noise += std::norm(v);
    }
    const double lenf = (double)L, ref = (double)h[kn_rx_hand_ref];
    T *half = h + kn_rx_hand_sums + (2 * at >= K ? kn_rx_hand_most : 0);
    for (uint64_t i = 0; i < N; ++i) {
        double start = ref + kn_rx_hand_offset(N, i) + 0.25;
        start -= lenf * std::floor(start / lenf);
        std::complex<double> acc(0.0, 0.0);
        for (uint64_t b = 0; b < 2 * L; ++b) {
            double pos = start + 0.5 * (double)b;
            if (pos >= lenf) pos -= lenf;
            const uint64_t c = std::min<uint64_t>((uint64_t)pos, L - 1);
            acc += (d->code[c] & 1) ? -bin[b] : bin[b];
        }
        half[i] += (T)(std::norm(acc) / (double)P);
    }
    h[kn_rx_hand_noise] += (T)(noise / (double)P);
    std::free(bin);
}
// The offset of the largest of N sums.
template <class T> inline uint64_t kn_rx_hand_top(const T *v, uint64_t N)
{
    uint64_t b = 0;
    for (uint64_t i = 1; i < N; ++i)
        if (v[i] > v[b]) b = i;
    return b;
}
// The peak of N sums over a noise level mu of n periods: its offset in chips, interpolated
// between its neighbours; NaN when it does not clear the noise.
template <class T> inline double kn_rx_hand_peak(const T *v, uint64_t N, double mu, double n)
{
    const uint64_t b = kn_rx_hand_top(v, N);
    if (!(mu > 0.0) || !((double)v[b] - mu > kn_rx_hand_margin(N) * mu / std::sqrt(n))) return NAN;
    double x = kn_rx_hand_offset(N, b);
    if (b > 0 && b + 1 < N) {
        const double l = (double)v[b - 1], c = (double)v[b], r = (double)v[b + 1], den = l - 2.0 * c + r;
        if (den < 0.0) x += 0.5 * std::clamp(0.5 * (l - r) / den, -0.5, 0.5);
    }
    return x;
}
// The hit's C/N0 estimate reads high by its selection (2.8 dB over a true 0 dB), and the code
// loop it weighted, under-gained, let a 0.3-chip hand-off error grow past half a chip under a
// clock 3 ppm off. The first check's sums (clear or not) read the period SNR at their peak, over
// their noise level mu, the peak's amplitude rebuilt from its half-chip neighbours; the loop's
// weight rises to what that asks where it asks more, never falls. A peak on the span's edge is
// noise (the code lies outside) and reads nothing.
// (docs/receivers.md, "Code loop gain from the hand-off check";
// test_dsss_receiver.py::test_the_first_check_weights_the_code_loop)
template <class T> inline void kn_rx_hand_weigh(dll *d, const T *v, uint64_t N, double mu)
{
    const uint64_t b = kn_rx_hand_top(v, N);
    if (b == 0 || b + 1 >= N || !(mu > 0.0)) return;
    auto amp = [&](uint64_t i) { return std::sqrt(std::max(0.0, (double)v[i] - mu)); };
    const double a = std::max(amp(b), amp(b - 1) + amp(b + 1));
    if (!(a > 0.0)) return;
    const double psnr = 10.0 * std::log10(a * a / mu);
    const double w = kn_rx_code_weight(d), want = kn_rx_code_snr_weight(psnr);
    if (want > w) kn_rx_code_configure(d, dll_get_bn(d), want);
}
// At the end of a check (period q): where the code stands now, and the loop restarted there,
// with the drift found, when it stands half a chip or more away.
template <class T> inline void kn_rx_hand_settle(dll *d, uint64_t q, T *h)
{
    const uint64_t Q = kn_rx_hand_periods(h, d->code_len);
    if (Q == 0 || q == 0 || q > Q) return;
    // The SNR's check length (K0) and the one summed (K).
    const uint64_t N = (uint64_t)h[kn_rx_hand_n], K0 = (uint64_t)h[kn_rx_hand_k], K = kn_rx_hand_len(K0, d->code_len);
    if (q % K != 0) return;
    const T *a = h + kn_rx_hand_sums, *b = a + kn_rx_hand_most;
    const uint64_t j = q / K - 1, j1 = (uint64_t)h[kn_rx_hand_j1];
    // Periods in the sums: every one so far until a check has cleared, then this check's.
    const uint64_t n = j1 > 0 ? K : q, reps = n / K;
    const uint64_t Ka = (K + 1) / 2, Kb = K - Ka;
    const double mu = (double)h[kn_rx_hand_noise] / (double)n;
    T both[kn_rx_hand_most];
    for (uint64_t i = 0; i < N; ++i) both[i] = a[i] + b[i];
    if (j == 0) kn_rx_hand_weigh(d, both, N, mu * (double)n);
    const double x = kn_rx_hand_peak(both, N, mu * (double)n, (double)n);
    if (std::isnan(x)) return;
    const double L = (double)d->code_len, most = kn_rx_clock_ppm * 1e-6 * L;
    // Chips per period: from the first clear check (its centre j1 checks back), else from
    // this check's halves, whose centres lie K / 2 periods apart.
    double drift;
    if (j1 > 0) {
        // Centres: this check's K / 2 before q, the first clear one's half its periods in.
        drift = (x - (double)h[kn_rx_hand_x1]) / ((double)K * ((double)j + 0.5 - 0.5 * (double)j1));
    } else {
        h[kn_rx_hand_x1] = (T)x;
        h[kn_rx_hand_j1] = (T)(j + 1);
        // A check that summed on holds its halves K / 2 periods apart as before, over noise that
        // needed more periods: no drift is read from them.
        drift = reps > 1 ? NAN
                         : (kn_rx_hand_peak(b, N, mu * (double)Kb, (double)Kb) - kn_rx_hand_peak(a, N, mu * (double)Ka, (double)Ka)) /
                               (0.5 * (double)K);
    }
    const bool known = std::fabs(drift) <= 1.5 * most;
    if (!known) drift = 0.0;
    double at = (double)h[kn_rx_hand_ref] + x + drift * 0.5 * (double)n;
    at -= L * std::floor(at / L);
    double gap = std::fmod(at - d->code_phase, L);
    if (gap > 0.5 * L) gap -= L;
    if (gap < -0.5 * L) gap += L;
    if (std::fabs(gap) < 0.5) {
        // A check that had to go on summing (a low period SNR) and whose halves tell no drift
        // finds the loop on the code: its integrator holds what its pull-in left (the step it
        // closed, not the code's rate); the rate is read from the loop's place against the peak.
        if (j1 == 0 && n > K && K0 >= kn_rx_hand_weak && !known) {
            const double v = -gap / (0.5 * (double)n), spread = kn_rx_hand_place / (0.5 * (double)n);
            const double held = (d->segments >= 2 ? d->lf.integ * d->inv_period : d->lf.integ) * L;
            if (std::fabs(v) <= 1.5 * most && std::fabs(v - held) > 2.0 * spread)
                d->lf.integ = d->segments >= 2 ? v / L / d->inv_period : v / L;
        }
        return;
    }
    const uint64_t looks = d->looks_total;
    d->code_phase0 = at;
    dll_reset(d);
    d->looks_total = looks;
    const double rho = drift / L;
    d->lf.integ = d->segments >= 2 ? rho / d->inv_period : rho;
    kn_rx_code_gear(d);
}
// Code periods the search combined in a decision (its looks times the periods of a frame hop).
inline double kn_rx_search_dwell(uint64_t looks, uint64_t hop, uint64_t P)
{
    return P ? (double)looks * (double)hop / (double)P : 0.0;
}
// The period SNR of the hit's C/N0 estimate, held within the design -3 .. +6 dB.
inline double kn_rx_hand_psnr(uint64_t sf, double chip_rate, double cn0_est, double design)
{
    return std::clamp(cn0_est, design - 3.0, design + 6.0) - 10.0 * std::log10(chip_rate / (double)sf);
}
// The hand-off check h set up at the hit, while the search's looks are those of the decision that
// hit: a search restored from a blob taken after it stands at the next decision's looks, and a
// twin restored before the refine's first period took a span of its own
// (test_receiver_twins.py::test_a_twin_restored_right_after_the_hit_checks_the_same_span).
template <class T>
inline void kn_rx_hand_open(T *h, uint64_t sf, double ref, double chip_rate, double cn0_est, double design,
                            uint64_t looks, uint64_t hop, uint64_t P)
{
    kn_rx_hand_begin(h, sf, ref, kn_rx_hand_psnr(sf, chip_rate, cn0_est, design), kn_rx_search_dwell(looks, hop, P));
}
// The refine's start, as both receivers make it at its first period: the period SNR of the hit
// weights the code loop d's gain (kn_rx_code_follow). The hand-off check h (none when null) was
// set up at the hit; one a blob left unset (taken before the check went with it) is set up
// here, its span from the search's dwell of `looks` frames of `hop` samples (P samples a period).
template <class T>
inline void kn_rx_hand_start(dll *d, T *h, uint64_t sf, double ref, double chip_rate, double cn0_est, double design,
                             uint64_t looks, uint64_t hop, uint64_t P)
{
    const double psnr = kn_rx_hand_psnr(sf, chip_rate, cn0_est, design);
    kn_rx_code_follow(d, psnr);
    if (h && h[kn_rx_hand_n] == (T)0) kn_rx_hand_begin(h, sf, ref, psnr, kn_rx_search_dwell(looks, hop, P));
}


// Code periods per data symbol (sf chips at chip_rate, symbol_rate symbols/s), unrounded.
inline double kn_rx_periods_per_symbol(double chip_rate, uint64_t sf, double symbol_rate)
{
    return chip_rate / ((double)sf * symbol_rate);
}

// The sum of k partials, in single precision as the receivers' carrier updates take it.
inline kn_cf32 kn_rx_sum(const kn_cf32 *p, uint64_t k)
{
    float sr = 0.0f, si = 0.0f;
    for (uint64_t i = 0; i < k; ++i) {
        sr += p[i].real();
        si += p[i].imag();
    }
    return kn_cf32(sr, si);
}

// Hands every whole period of (pending buffer, then x) to period(const kn_cf32 *), the
// buffered partial period first; a remainder shorter than P is kept in `pend`.
template <class F>
inline void kn_rx_periods(kn_cf32 *pend, uint64_t *pending, uint64_t P, const kn_cf32 *x, uint64_t n, F &&period)
{
    uint64_t off = 0;
    if (*pending > 0) {
        const uint64_t k = std::min(n, P - *pending);
        std::memcpy(pend + *pending, x, k * sizeof(kn_cf32));
        *pending += k;
        off = k;
        if (*pending < P) return;
        *pending = 0;
        period((const kn_cf32 *)pend);
    }
    for (; n - off >= P; off += P) period(x + off);
    std::memcpy(pend, x + off, (n - off) * sizeof(kn_cf32));
    *pending = n - off;
}

// The number of whole periods that feeding n more samples completes.
inline uint64_t kn_rx_periods_in(uint64_t pending, uint64_t P, uint64_t n)
{
    return n / P + (pending + n % P >= P ? 1 : 0);
}

// Samples until the code loop's phase accumulator wraps (the sample that completes its
// period included); UINT64_MAX when it never advances.
inline uint64_t kn_rx_samples_to_wrap(const dll *d)
{
    if (d->phase_inc == 0) return UINT64_MAX;
    const uint64_t left = (uint64_t(1) << 32) - (uint64_t)d->phase;
    return (left + d->phase_inc - 1) / d->phase_inc;
}

// Despreads n samples into per-period partials as mean correlations per sample, without
// the segmented loop's per-period normalisation by the window amplitude (a noisy divisor
// at low period SNR). The block is cut at the loop's period ends so that each period's
// raw segment sums are read before the next period overwrites them. Returns the partials
// written to out (at most cap).
inline uint64_t kn_rx_despread_raw(dll *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    if (d->segments < 2) {
        const uint64_t k = dll_steps(d, x, n, out, cap);
        kn_rx_code_gear(d);
        return k;
    }
    const uint64_t S = d->segments;
    const float s = 1.0f / (float)d->seg_samples;
    uint64_t off = 0, written = 0;
    while (off < n) {
        const uint64_t len = std::min(n - off, kn_rx_samples_to_wrap(d));
        const uint64_t k = dll_steps(d, x + off, len, out + written, cap - written);
        for (uint64_t i = 0; i < k && i < S; ++i)
            out[written + i] = kn_cf32(d->seg_prompt[i].real() * s, d->seg_prompt[i].imag() * s);
        written += k;
        off += len;
    }
    kn_rx_code_gear(d);
    return written;
}
