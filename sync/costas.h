// BPSK Costas carrier loop. The record layout is shared: the DSSS receivers and the
// despreader de-rotate with `osc` and run the period-end update on the fields through
// costas_period_update, so the offsets below are part of the interface.
#pragma once

#include "kn_tlm/kn_tlm_core.h"
#include "sync/lo.h"
#include "sync/lockdet.h"
#include "sync/loop_filter.h"

struct costas {
    lo osc;               // carrier oscillator; norm_freq is the loop's frequency estimate
    loop_filter lf;       // scale 1; integ is the frequency in radians per period
    uint64_t period;      // samples per update (at least 1)
    double start_freq;    // cycles per sample; reset returns here
    double bn;
    double zeta;
    double bn_fll;
    double fll_gain;      // 4 * bn_fll; the aid runs only when positive
    kn_cf32 prompt_acc;   // de-rotated sum of the current period
    uint64_t acc_count;
    kn_cf32 prev_prompt;
    uint32_t have_prev;
    double lock_metric;   // EMA of the normalised in-phase magnitude
    lockdet lock;
    double last_error;
    kn_tlm *tlm;          // borrowed; null when detached
    int32_t tlm_ids[4];   // lock, e, freq, locked
};

// Each field's place is its blob offset less the 16-byte header.
static_assert(offsetof(costas, osc) == 0 && offsetof(costas, lf) == 16 && offsetof(costas, period) == 64 &&
              offsetof(costas, start_freq) == 72 && offsetof(costas, bn) == 80 && offsetof(costas, zeta) == 88 &&
              offsetof(costas, bn_fll) == 96 && offsetof(costas, fll_gain) == 104 &&
              offsetof(costas, prompt_acc) == 112 && offsetof(costas, acc_count) == 120 &&
              offsetof(costas, prev_prompt) == 128 && offsetof(costas, have_prev) == 136 &&
              offsetof(costas, lock_metric) == 144 && offsetof(costas, lock) == 152 &&
              offsetof(costas, last_error) == 184 && offsetof(costas, tlm) == 192 &&
              offsetof(costas, tlm_ids) == 200 && sizeof(costas) == 216,
              "costas record layout");

constexpr double KN_TWO_PI = 6.283185307179586476925286766559;

// Steps 1-9 of the period-end update on the period's sum P: discriminator, frequency
// aid, loop filter and oscillator retune, phase step, lock metric and lock rule. The
// prompt output, accumulator clearing and telemetry are left to the caller.
inline void costas_period_update(costas *c, kn_cf32 P)
{
    const float pr = P.real(), pi = P.imag();
    const float m = sqrtf(pr * pr + pi * pi) + 1e-12f;                    // 1
    // A period sum that is not finite (a NaN or infinite sample, or an overflow) carries
    // no phase: the loop keeps its state and the oscillator runs on at its frequency.
    if (!std::isfinite(m)) return;
    const float e = (pr >= 0.0f ? pi : -pi) / m;                           // 2
    c->last_error = e;
    double t = c->lf.integ;                                                // 3
    if (c->fll_gain > 0 && c->have_prev) {
        const float qr = c->prev_prompt.real(), qi = c->prev_prompt.imag();
        const float cross = qr * pi - qi * pr;
        const float qmag = sqrtf(qr * qr + qi * qi);
        const double sg = ((pr < 0.0f) != (qr < 0.0f)) ? -1.0 : 1.0;
        t += c->fll_gain * sg * (double)cross / (((double)qmag + 1e-12) * (double)m);
    }
    c->prev_prompt = P;                                                    // 4
    c->have_prev = 1;
    c->lf.integ = c->lf.ki * (double)e + t;                                // 5
    kn_acc_tune(&c->osc, c->lf.integ / (double)c->period / KN_TWO_PI);     // 6
    c->osc.phase += kn_freq_to_inc(c->lf.kp * (double)e / KN_TWO_PI);      // 7
    c->lock_metric += 0.1 * ((double)(fabsf(pr) / m) - c->lock_metric);    // 8
    lockdet_update(&c->lock, c->lock_metric);                              // 9
}

// The loop's probes: values of the last update, each thinned by its probe's counter.
inline void costas_emit(costas *c)
{
    kn_tlm *t = c->tlm;
    if (!t) return;
    kn_tlm_emit(t, (uint32_t)c->tlm_ids[0], c->lock_metric);
    kn_tlm_emit(t, (uint32_t)c->tlm_ids[1], c->last_error);
    kn_tlm_emit(t, (uint32_t)c->tlm_ids[2], c->osc.norm_freq);
    kn_tlm_emit(t, (uint32_t)c->tlm_ids[3], c->lock.locked ? 1.0 : 0.0);
}

// Initialises a loop on memory the caller owns, unlocked with empty accumulators and no
// telemetry. period: samples per coherent sum (0 becomes 1); bn, zeta: noise bandwidth
// (normalised to the period rate) and damping of the loop filter; norm_freq: start frequency,
// cycles per sample, any double; bn_fll: frequency-aid bandwidth, 0 for none (gain 4 bn_fll).
// The lock detector is set to up 0.85, down 0.78, n_up 8, n_down 32, and the integrator so that
// the first period runs at norm_freq. Nothing is validated.
KN_API void costas_init(costas *c, uint64_t period, double bn, double zeta, double norm_freq, double bn_fll);
// A loop initialised as costas_init; null only when memory is exhausted. costas_destroy frees
// it (null accepted).
KN_API costas *costas_create(uint64_t period, double bn, double zeta, double norm_freq, double bn_fll);
KN_API void costas_destroy(costas *c);
// Returns to the start state at the start frequency: phase 0, accumulators, previous sum, lock
// metric and last error cleared, unlocked; bandwidths, thresholds and telemetry are kept.
// costas_set_norm_freq sets a new start frequency f (cycles per sample) and resets as
// costas_reset.
KN_API void costas_reset(costas *c);
KN_API void costas_set_norm_freq(costas *c, double f);
// Stores bn and zeta and redesigns the loop filter; the integrator is kept. costas_set_bn does
// so with the stored zeta; costas_get_bn returns bn. costas_set_bn_fll sets the frequency-aid
// bandwidth (gain 4 bn_fll, 0 turns the aid off); costas_get_bn_fll returns it.
KN_API void costas_configure(costas *c, double bn, double zeta);
KN_API void costas_set_bn(costas *c, double bn);
KN_API double costas_get_bn(const costas *c);
KN_API void costas_set_bn_fll(costas *c, double bn_fll);
KN_API double costas_get_bn_fll(const costas *c);
// Re-tunes the lock detector (thresholds on the lock metric, in [0, 1]; run lengths in periods,
// 0 becomes 1); the locked flag is kept.
KN_API void costas_configure_lock(costas *c, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down);
// Read-backs: the oscillator's frequency (integral path only, cycles per sample); the frequency
// including the last proportional correction; the lock metric (smoothed |P.re| / |P|); the
// locked flag (0 or 1); the last discriminator output (in
// [-1, 1]).
KN_API double costas_get_norm_freq(const costas *c);
KN_API double costas_get_nco_freq(const costas *c);
KN_API double costas_get_lock_metric(const costas *c);
KN_API int32_t costas_get_locked(const costas *c);
KN_API double costas_get_last_error(const costas *c);
// Consumes all n samples of x, writing at most cap prompts (the period's sum over period, one
// per period end) into out, and returns the number written; prompts beyond cap are dropped but
// the loop still updates. A partial period is kept for the next call.
KN_API uint64_t costas_steps(costas *c, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
// 0: the output bound is not fixed; size out as the period ends a block can complete, (samples
// accumulated + n) / period.
KN_API uint64_t costas_steps_max_out(void);
// Attaches the probes "<prefix>.lock", ".e", ".freq" and ".locked" (null prefix: "car", names
// cut to 31 characters) of context tlm at decimation decim, emitted once per period end; a null
// tlm detaches. 0, or -4 (KN_EREJECT) when a registration fails or two names resolve to one id,
// the previous attachment then staying in force.
KN_API int32_t costas_set_telemetry(costas *c, kn_tlm *tlm, const char *prefix, int32_t decim);
// Emits the four probe values of the last update (lock metric, error, frequency, locked as 0.0
// or 1.0), each thinned by its probe's decimation; nothing without telemetry.
KN_API void costas_tlm_flush(costas *c);
// "CSTS" state blob (232 bytes, version 3): the whole loop, parameters, gains and thresholds
// included, with the telemetry attachment blanked (a restore keeps the attachment). set_state
// returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t costas_state_bytes(const costas *c);
KN_API void costas_get_state(const costas *c, uint8_t *out);
KN_API int32_t costas_set_state(costas *c, const uint8_t *blob);
