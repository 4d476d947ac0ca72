// Code delay-locked loop: tracks code phase and code rate of a carrier-wiped direct-sequence
// signal with prompt, early and late correlators, a far-offset noise arm for the code-lock
// test, and an optional segmented mode that emits one normalised partial correlation per
// segment of the code period.
//
// The record layout is an interface: the despreader runs the per-sample step and the
// one-segment code update below directly on an embedded loop's fields, and the state blob
// is the record image. Field offsets are frozen by the checks after the struct.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <emmintrin.h>

#include "common/clib_common.h"
#include "sync/lo.h"
#include "sync/lockdet.h"
#include "sync/loop_filter.h"

struct kn_tlm;

struct dll {
    loop_filter lf;          // designed with scale 1
    uint32_t phase;          // code phase accumulator, 2^32 = one period
    uint32_t phase_inc;      // advance per sample
    double nominal_inc;      // 1 / (spc * code_len)
    uint32_t inc_carry;      // increment fraction carried into the phase, 2^-32 of a step
    const uint8_t *code;     // chips in the low bit: 0 is +1, 1 is -1
    uint64_t code_len;
    uint64_t spc;            // samples per chip
    double inv_spc;
    double inv_period;       // 1 / (spc * code_len)
    double inv_period_sq;
    double inv_period_len;   // inv_period / code_len
    double spacing;          // early/late offset from the prompt, chips
    double code_phase;       // chips
    double code_rate;        // relative to nominal
    double rate_aid;         // relative rate added at every update
    double code_phase0;      // start position, chips
    double bn;
    double zeta;
    kn_cf32 early;
    kn_cf32 prompt;
    kn_cf32 late;
    double last_error;
    uint64_t segments;       // 1 = one value per period
    double seg_chips;
    double seg_samples;
    uint64_t seg_index;
    kn_cf32 *seg_prompt;     // current period's partials (segmented mode only)
    kn_cf32 *seg_early;
    kn_cf32 *seg_late;
    kn_cf32 *prefix;         // scratch
    kn_cf32 *prev_suffix;    // suffix sums of the previous period's prompt partials
    kn_cf32 *prev_early;
    kn_cf32 *prev_late;
    uint32_t have_prev;
    kn_cf32 noise;           // noise-arm correlation
    double noise_offset;     // chips from the prompt
    double noise_excl;       // spacing + 2
    uint32_t rng;            // xorshift32 state of the noise-arm draw
    double noise_est;        // average noise-arm power
    double alpha;
    double power_sum;        // prompt power over the looks of the current decision
    uint64_t looks;
    uint64_t n_looks;
    double lock_stat;
    uint64_t looks_total;
    lockdet lock;
    uint32_t owns_code;
    kn_tlm *tlm;
    int32_t tlm_ids[4];      // e, rate, lock, locked
};

// Record offsets = blob offsets - 16.
static_assert(offsetof(dll, phase) == 48 && offsetof(dll, nominal_inc) == 56 && offsetof(dll, inc_carry) == 64 &&
              offsetof(dll, code) == 72 && offsetof(dll, code_len) == 80 && offsetof(dll, spacing) == 128 &&
              offsetof(dll, code_phase) == 136 && offsetof(dll, zeta) == 176 && offsetof(dll, early) == 184 &&
              offsetof(dll, prompt) == 192 && offsetof(dll, late) == 200 && offsetof(dll, last_error) == 208 &&
              offsetof(dll, segments) == 216 && offsetof(dll, seg_index) == 240 &&
              offsetof(dll, seg_prompt) == 248 && offsetof(dll, prev_late) == 296 &&
              offsetof(dll, have_prev) == 304 && offsetof(dll, noise) == 308 &&
              offsetof(dll, noise_offset) == 320 && offsetof(dll, rng) == 336 && offsetof(dll, noise_est) == 344 &&
              offsetof(dll, looks) == 368 && offsetof(dll, lock_stat) == 384 &&
              offsetof(dll, looks_total) == 392 && offsetof(dll, lock) == 400 && offsetof(dll, owns_code) == 432 &&
              offsetof(dll, tlm) == 440 && offsetof(dll, tlm_ids) == 448 && sizeof(dll) == 464,
              "delay-locked loop record layout is shared with the despreader and the state blob");

// ---- shared steps -----------------------------------------------------------------------

// The per-sample steps below work on any record with the loop's per-sample fields (the
// loop itself, or a copy of its hot fields kept in registers by dll_steps). Code lengths
// and positions stay far below 2^63, so they convert through signed integers (one
// instruction each, the same values).

template <class S> inline double dll_len(const S &d) { return (double)(int64_t)d.code_len; }

// Exact extended-precision remainder with the sign of a, as fmodl, without a call (a call
// in the per-sample loop would push the running sums out of registers).
inline long double dll_fmodl(long double a, long double b)
{
    long double r;
    __asm__("1: fprem\n\tfnstsw %%ax\n\ttestb $4, %%ah\n\tjnz 1b" : "=t"(r) : "0"(a), "u"(b) : "ax", "cc");
    return r;
}

// Replica at code position X (chips): the chip held flat at the quarter and three-quarter
// points of every chip with half-chip linear ramps across chip boundaries, wrapping at the
// period end. A non-finite position reads as 0.
template <class S> inline float dll_replica(const S &d, double X)
{
    const double two_len = 2.0 * dll_len(d);
    double y = 2.0 * X - 0.5;
    if (!(y > -two_len && y < two_len)) {
        // The remainder only matters far outside one period; near it it returns y as is.
        y = std::isfinite(y) ? (double)dll_fmodl((long double)y, (long double)two_len) : -0.5;
    }
    if (y < 0) {
        y += two_len;
        if (y >= two_len) y = 0.0;  // a tiny negative y rounds up to the period end
    }
    const int64_t i = (int64_t)y;
    const double f = y - (double)i;
    const uint8_t *c = d.code;
    int64_t j = (i + 1) >> 1;
    if (j == (int64_t)d.code_len) j = 0;
    static constexpr double sign[2] = {1.0, -1.0};
    const double a = sign[c[i >> 1] & 1];
    const double b = sign[c[j] & 1];
    return (float)(a + f * (b - a));  // = (1 - f) a + f b, see dll_replica2
}

// Two replica values at once (x86-64 packed doubles; the arithmetic is the scalar one,
// lane by lane, so the values are identical). Positions outside (-2L, 2L) after doubling,
// or not finite, take the scalar path.
template <class S> inline __m128 dll_replica2(const S &d, double X0, double X1)
{
    const double two_len = 2.0 * dll_len(d);
    const __m128d tl = _mm_set1_pd(two_len);
    const __m128d X = _mm_set_pd(X1, X0);
    __m128d y = _mm_sub_pd(_mm_add_pd(X, X), _mm_set1_pd(0.5));
    const __m128d in = _mm_and_pd(_mm_cmpgt_pd(y, _mm_sub_pd(_mm_setzero_pd(), tl)), _mm_cmplt_pd(y, tl));
    if (__builtin_expect(_mm_movemask_pd(in) != 3, 0)) return _mm_setr_ps(dll_replica(d, X0), dll_replica(d, X1), 0, 0);
    y = _mm_add_pd(y, _mm_and_pd(_mm_cmplt_pd(y, _mm_setzero_pd()), tl));
    y = _mm_andnot_pd(_mm_cmpge_pd(y, tl), y);
    const int64_t i0 = _mm_cvttsd_si64(y), i1 = _mm_cvttsd_si64(_mm_unpackhi_pd(y, y));
    const __m128d f = _mm_sub_pd(y, _mm_set_pd((double)i1, (double)i0));
    static constexpr double sign[2] = {1.0, -1.0};
    const uint8_t *c = d.code;
    const int64_t len = (int64_t)d.code_len;
    int64_t j0 = (i0 + 1) >> 1, j1 = (i1 + 1) >> 1;
    if (j0 == len) j0 = 0;
    if (j1 == len) j1 = 0;
    const __m128d a = _mm_set_pd(sign[c[i1 >> 1] & 1], sign[c[i0 >> 1] & 1]);
    const __m128d b = _mm_set_pd(sign[c[j1] & 1], sign[c[j0] & 1]);
    // a + f (b - a) equals (1 - f) a + f b exactly here: a ramp (a != b) needs i >= 1,
    // so f is a multiple of 2^-52 and both forms are the exact value a (1 - 2f); on a flat
    // part both round to a in single precision.
    const __m128d r = _mm_add_pd(a, _mm_mul_pd(f, _mm_sub_pd(b, a)));
    return _mm_cvtpd_ps(r);
}

// Adds the products of one sample, packed as (noise, prompt) and (early, late) with the
// real and imaginary parts of each arm side by side, to the loop's four sums.
inline void dll_accumulate(dll &d, __m128 np, __m128 el)
{
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, np);
    _mm_store_ps(b, el);
    d.noise += kn_cf32(a[0], a[1]);
    d.prompt += kn_cf32(a[2], a[3]);
    d.early += kn_cf32(b[0], b[1]);
    d.late += kn_cf32(b[2], b[3]);
}

// The four replica values of the sample that starts at phase p, packed as (noise, prompt)
// and (early, late). Pure: a caller may evaluate the next sample's values ahead.
template <class S> inline void dll_replicas(const S &d, uint32_t p, __m128 &rnp, __m128 &rel)
{
    const double len = dll_len(d);
    const uint32_t mid = p + (d.phase_inc >> 1);
    const double N = (double)mid * len * kn_inv_turn;  // code position at the middle of the sample
    double O = d.noise_offset + N;
    if (O >= len) O -= len;
    double E = N + d.spacing;
    if (E >= len) E -= len;
    double L = N - d.spacing;
    if (L < 0) L += len;
    rnp = dll_replica2(d, O, N);
    rel = dll_replica2(d, E, L);
}

// Accumulates x against the replica values of the current sample (products and sums in
// single precision), then advances the phase. Returns true when the phase accumulator
// wrapped: the period is complete.
template <class S> inline bool dll_advance(S &d, kn_cf32 x, __m128 rnp, __m128 rel)
{
    const __m128 xx = _mm_castpd_ps(_mm_load1_pd(reinterpret_cast<const double *>(&x)));
    dll_accumulate(d, _mm_mul_ps(xx, _mm_unpacklo_ps(rnp, rnp)), _mm_mul_ps(xx, _mm_unpacklo_ps(rel, rel)));
    const uint32_t old = d.phase;
    d.phase = old + d.phase_inc;
    d.code_phase = (double)d.phase * dll_len(d) * kn_inv_turn;
    return d.phase < old;
}

// Per-sample correlation and phase advance (noise arm, prompt, early, late, phase,
// code_phase). Returns true when the phase accumulator wrapped: the period is complete.
template <class S> inline bool dll_sample(S &d, kn_cf32 x)
{
    __m128 rnp, rel;
    dll_replicas(d, d.phase, rnp, rel);
    return dll_advance(d, x, rnp, rel);
}

inline bool dll_sample(dll *d, kn_cf32 x) { return dll_sample(*d, x); }

// The fields the per-sample step reads and writes, for a caller that runs many samples
// between period ends: load it from the loop, run dll_sample on it (its sums stay in
// registers as long as the sample loop makes no call), store it back before any period-end
// step runs on the loop.
struct dll_hot {
    uint32_t phase, phase_inc;
    const uint8_t *code;
    uint64_t code_len;
    double spacing, noise_offset, code_phase;
    __m128 np, el;  // (noise, prompt) and (early, late) sums

    explicit dll_hot(const dll *d)
        : phase(d->phase), phase_inc(d->phase_inc), code(d->code), code_len(d->code_len), spacing(d->spacing),
          noise_offset(d->noise_offset), code_phase(d->code_phase),
          np(_mm_setr_ps(d->noise.real(), d->noise.imag(), d->prompt.real(), d->prompt.imag())),
          el(_mm_setr_ps(d->early.real(), d->early.imag(), d->late.real(), d->late.imag()))
    {
    }
    void store(dll *d) const
    {
        d->phase = phase;
        d->code_phase = code_phase;
        alignas(16) float a[4], b[4];
        _mm_store_ps(a, np);
        _mm_store_ps(b, el);
        d->noise = kn_cf32(a[0], a[1]);
        d->prompt = kn_cf32(a[2], a[3]);
        d->early = kn_cf32(b[0], b[1]);
        d->late = kn_cf32(b[2], b[3]);
    }
};

// Runs the per-sample step on h over x until a sample wraps the phase (wrapped set) or
// ends at or past boundary (code position, chips); returns the samples consumed. Uses the
// vector kernel in force.
uint64_t dll_run_samples(dll_hot &h, const kn_cf32 *x, uint64_t n, double boundary, bool &wrapped);

inline void dll_accumulate(dll_hot &h, __m128 np, __m128 el)
{
    h.np = _mm_add_ps(h.np, np);
    h.el = _mm_add_ps(h.el, el);
}
inline float dll_replica(const dll *d, double X) { return dll_replica(*d, X); }

inline float dll_mag(kn_cf32 v) { return sqrtf(v.real() * v.real() + v.imag() * v.imag()); }

inline double dll_clamp_error(double e) { return e > 1.0 ? 1.0 : e < -1.0 ? -1.0 : e; }

// Sets the per-sample advance for a rate f (periods per sample). The 32-bit increment
// drops a fraction of a step every sample, a rate bias that grows with the period; what it
// will drop over the coming period is added to the phase now, its own fraction carried to
// the next update, so the position keeps the exact rate on average. Called at a period
// end, where the phase has just wrapped and the addition (under one step per sample of the
// period) cannot wrap it again. Pinned by test_dll.py::TestIncrementCarry.
inline void dll_set_rate(dll *d, double f)
{
    const uint32_t inc = kn_freq_to_inc(f);
    d->phase_inc = inc;
    if (inc == 0) return;
    const double v = (f - std::floor(f)) * kn_turn;
    const double drop = v - (double)inc;
    if (!(drop > 0.0 && drop < 1.0)) return;
    const double add = drop * (kn_turn / v) + (double)d->inc_carry * kn_inv_turn;
    const double whole = std::floor(add);
    d->phase += (uint32_t)whole;
    d->inc_carry = (uint32_t)((add - whole) * kn_turn);
    d->code_phase = (double)d->phase * dll_len(*d) * kn_inv_turn;
}

// One-segment code update at a period end: discriminator from the early and late
// envelopes, integrator and code rate, next increment. The integrator is a relative rate;
// the proportional term changes the rate of the next period only. Both paths correct in
// chips per period: the proportional one by kp * e chips, the integral one by ki * e
// chips more every period, so the integrator (a relative rate) takes ki * e / code_len.
// Taking ki * e whole would make the integral path code_len times stronger than the loop
// is designed for, which walks a long code off (a 1023-chip code by chips within a few
// hundred periods at 10 dB period SNR).
inline void dll_update_code(dll *d)
{
    const double me = dll_mag(d->early), ml = dll_mag(d->late), mp = dll_mag(d->prompt);
    double e = dll_clamp_error(0.5 * (me * me - ml * ml) / (mp * mp + 1e-12));
    if (std::isnan(e)) e = 0.0;  // a non-finite period is not fed to the loop
    d->last_error = e;
    d->lf.integ += d->lf.ki * e / dll_len(*d);
    d->code_rate = 1.0 + d->lf.integ;
    dll_set_rate(d, (1.0 + d->rate_aid + d->lf.integ) * d->inv_period + d->lf.kp * d->inv_period_len * e);
}

// ---- exported operations ------------------------------------------------------------------

// A code loop over code (code_len chips, the low bit of each byte, 1 meaning -1; copied) at spc
// samples per chip, correlating each period in segments partial sums (1: one segment), starting
// at chip_phase (chips) with noise bandwidth bn (normalised to the code-period rate), damping
// zeta and early-late spacing spacing (chips); its lock test is designed for pfa 0.001 over 20
// looks. Null for a null code, code_len 0, segments 0, a non-finite spacing, more segments than
// samples in one code period, or exhausted memory. spc 0 becomes 1.
KN_API dll *dll_create(const uint8_t *code, uint64_t code_len, uint64_t spc, uint64_t segments, double chip_phase,
                       double bn, double zeta, double spacing);
// One segment over a borrowed code, in memory the caller owns; code_len and spc 0 become 1.
KN_API void dll_init(dll *d, const uint8_t *code, uint64_t code_len, uint64_t spc, double chip_phase, double bn,
                     double zeta, double spacing);
// Frees the owned code, the segment arrays and the loop; null is accepted. dll_reset returns to
// the start state (integrator 0, code position chip_phase, rate 1, unlocked), keeping the rate
// aid, bandwidths, lock design and telemetry.
KN_API void dll_destroy(dll *d);
KN_API void dll_reset(dll *d);
// Stores bn and zeta (noise bandwidth normalised to the code-period rate, damping) and
// redesigns the loop filter, keeping its integrator; set_bn keeps zeta; get_bn returns bn.
KN_API void dll_configure(dll *d, double bn, double zeta);
KN_API void dll_set_bn(dll *d, double bn);
KN_API double dll_get_bn(const dll *d);
// Sets the code-rate aid (relative rate, e.g. Doppler / carrier frequency), acting from the
// next update on.
KN_API void dll_set_rate_aid(dll *d, double aid);
// Designs the lock test for a false-alarm probability pfa in (0, 1) over n_looks looks (0
// becomes 1) at the reference SNR ref_snr_db (dB; <= 0 selects 10 log10(max(64 n_looks, 2048) -
// 1)): the non-coherent threshold, the smoothing from det_ema_alpha and the verify count from
// det_verify_count, with runs of 2 to unlock. 0, or -4 (KN_EREJECT) for another pfa, the old
// design kept.
KN_API int dll_configure_lock(dll *d, double pfa, uint64_t n_looks, double ref_snr_db);
// Lock test set directly: thresholds on the smoothed statistic, n_looks (0 becomes 1),
// smoothing alpha, runs n_up and n_down (0 becomes 1); the lock averages are cleared and the
// detector unlocked.
KN_API void dll_configure_lock_raw(dll *d, double up_thresh, double down_thresh, uint64_t n_looks, double alpha,
                                   uint32_t n_up, uint32_t n_down);
// One value per completed period (segments values in segmented mode), at most cap.
KN_API uint64_t dll_steps(dll *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
// 0: the output bound is not fixed; size out by the periods (times segments) the block can
// complete.
KN_API uint64_t dll_steps_max_out(void);
// One lock look from the loop's prompt and noise sums scaled by 1/norm; clears the noise sum.
KN_API void dll_lock_look(dll *d, double norm);
// A new noise-arm offset.
KN_API void dll_lock_epoch(dll *d);
// Segments per period of n samples that keep the loss from code-phase drift within loss_db
// (dB): n / i for the divisor i of n closest to ceil(n (1 - 10^(-loss_db / 10))) (the first on
// ties); 1 for n = 0.
KN_API uint64_t dll_lookback_segments(uint64_t n, double loss_db);
// Read-backs: the code position (chips), the code rate (chips per nominal chip), the last
// discriminator output, the segments per period, the locked flag (0 or 1), the lock statistic
// and the noise estimate.
KN_API double dll_get_code_phase(const dll *d);
KN_API double dll_get_code_rate(const dll *d);
KN_API double dll_get_last_error(const dll *d);
KN_API uint64_t dll_get_segments(const dll *d);
KN_API int dll_get_locked(const dll *d);
KN_API double dll_get_lock_stat(const dll *d);
KN_API double dll_get_noise_est(const dll *d);
// Probes "<prefix>.e", ".rate", ".lock", ".locked" (default prefix "code"); a null context
// detaches. -4 keeps the previous attachment when a registration fails.
KN_API int dll_set_telemetry(dll *d, kn_tlm *tlm, const char *prefix, int32_t decim);
// Emits last_error, code_rate, lock_stat and the locked flag; run at every period end.
KN_API void dll_tlm_flush(dll *d);
// "DLL " state blob (version 7): 480 bytes for one segment, else 480 + 48 segments; an image of
// the loop, parameters and lock design included, with pointers and the telemetry attachment
// zeroed (a restore keeps the loop's code and attachment), then the segment arrays.
KN_API uint64_t dll_state_bytes(const dll *d);
KN_API void dll_get_state(const dll *d, uint8_t *out);
// -4 without change for a foreign header, another segment count, code length, samples
// per chip or segment size, an open segment beyond the period, or non-finite spacing,
// noise offset or period constants.
KN_API int dll_set_state(dll *d, const uint8_t *blob);
