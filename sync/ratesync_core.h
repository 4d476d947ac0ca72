// Symbol-timing recovery by steering the last resampler stage of a matched rate
// converter. `ratesync_loop` watches the converter's output at m_out samples per symbol,
// measures a Gardner-type timing error at every strobe, filters it with a second-order
// loop and hands back the control value for the next input sample. `ratesync` couples
// one matched converter with one loop; the M-PSK receiver embeds the loop in its own
// loop set and runs the per-output step below itself.
#pragma once

#include <cmath>

#include "kn_tlm/kn_tlm_core.h"
#include "resample/RateConverter.h"
#include "resample/resamp.h"
#include "sync/lockdet.h"
#include "sync/loop_filter.h"

struct ratesync_loop {
    loop_filter lf;        // scale 1
    double sps;            // nominal input samples per symbol
    uint64_t m_out;        // converter outputs per symbol: the strobe period
    double stage_rate;     // rate of the steered stage, 0 when none is bound
    uint64_t stage_taps;   // taps of the steered stage
    resamp *stage;         // borrowed; null when none is bound
    double bn;             // loop bandwidth, normalised to the symbol rate
    double zeta;
    int32_t ted;           // 0 Gardner, 1 sign Gardner
    double ted_gain;       // inverse S-curve slope of the bound pulse, 1 until known
    double ctrl;           // deviation applied to the steered stage with every input
    double timing_error;   // last detector output, after ted_gain
    double rate;           // timing rate estimate, input samples per symbol
    uint32_t primed;       // a previous strobe sample exists
    uint64_t warmup;       // converter outputs still skipped before strobing
    uint64_t out_count;    // outputs since the warm-up; a strobe on every multiple of m_out
    kn_cf32 hist[5];       // last converter outputs, newest first
    uint64_t hist_fill;    // valid entries of hist
    kn_cf32 prev_sym;      // previous strobe sample
    double lock_sum;
    uint64_t looks;        // strobes in the current lock decision
    uint64_t n_looks;      // strobes per lock decision
    double lock_stat;
    lockdet lock;
    kn_tlm *tlm;           // borrowed; null when detached
    int32_t tlm_ids[6];    // e, ctrl, rate, lock, locked, mu
};
static_assert(offsetof(ratesync_loop, sps) == 48 && offsetof(ratesync_loop, stage) == 80 &&
              offsetof(ratesync_loop, ted) == 104 && offsetof(ratesync_loop, ctrl) == 120 &&
              offsetof(ratesync_loop, hist) == 168 && offsetof(ratesync_loop, prev_sym) == 216 &&
              offsetof(ratesync_loop, lock) == 256 && offsetof(ratesync_loop, tlm) == 288 &&
              sizeof(ratesync_loop) == 320, "timing loop record is embedded in shared records");

struct ratesync {
    RateConverter *conv;   // owned matched converter
    ratesync_loop loop;
    uint32_t pulse;
    double beta;
    uint64_t span;
    uint64_t num_phases;
};

constexpr uint64_t RSLP_BLOB = 216;
// Largest relative deviation of the steered stage's rate the timing loop commands. Far
// beyond any clock offset it tracks and beyond what noise asks of a loop of bandwidth up
// to 0.01 at 0 dB Es/N0; an error that would go further (the strobes of a spike passing
// the matched filter, a non-finite sample) is refused, so the stage rate never nears
// zero, where the resampler would wait for a million inputs per output.
constexpr double RATESYNC_MAX_DEVIATION = 0.2;

// The loop's probes for the last strobe, each thinned by its own counter.
inline void ratesync_loop_emit(ratesync_loop *l)
{
    kn_tlm *t = l->tlm;
    if (!t) return;
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[0], l->timing_error);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[1], l->ctrl);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[2], l->rate);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[3], l->lock_stat);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[4], l->lock.locked ? 1.0 : 0.0);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[5], l->stage ? resamp_get_ctrl_acc(l->stage) : 0.0);
}

// One converter output y through the loop: history, warm-up, strobe counting, priming,
// detector, loop filter, rate read-back and timing lock. Returns true when y is a symbol
// strobe past the priming one (the caller emits y); prev_sym is then already y.
inline bool ratesync_loop_output(ratesync_loop *l, kn_cf32 y)
{
    const uint64_t half = l->m_out / 2;
    const uint64_t h = l->hist_fill < half ? l->hist_fill : half;
    for (uint64_t k = h; k > 0; --k) l->hist[k] = l->hist[k - 1];
    l->hist[0] = y;
    if (l->hist_fill <= half) ++l->hist_fill;
    if (l->warmup > 0) {
        --l->warmup;
        return false;
    }
    const uint64_t c = l->out_count++;
    if (c % l->m_out != 0) return false;
    if (l->hist_fill <= half) return false;
    if (!l->primed) {
        l->primed = 1;
        l->prev_sym = y;
        return false;
    }
    const kn_cf32 m = l->hist[half];
    const kn_cf32 p = l->prev_sym;
    double e;
    if (l->ted == 1) {
        auto sgn = [](float v) { return v >= 0.0f ? 1.0 : -1.0; };
        e = l->ted_gain * ((sgn(y.real()) - sgn(p.real())) * (double)m.real() +
                           (sgn(y.imag()) - sgn(p.imag())) * (double)m.imag());
    } else {
        const float b = (y.real() - p.real()) * m.real() + (y.imag() - p.imag()) * m.imag();
        e = l->ted_gain * (double)b;
    }
    // The loop output is the steered stage's relative rate deviation. An error that would
    // take it beyond the bound (a spike, a non-finite sample) is not fed to the loop: the
    // strobe counts as one without error, so the stage runs at the integrator's rate and
    // strobes keep coming.
    if (!(std::fabs(l->lf.kp * e + l->lf.integ + l->lf.ki * e) <= RATESYNC_MAX_DEVIATION)) e = 0.0;
    l->lf.integ += l->lf.ki * e;
    l->ctrl = (l->lf.kp * e + l->lf.integ) * l->stage_rate;
    l->timing_error = e;
    double r = l->sps / (1.0 + l->lf.integ);
    if (std::isnan(r)) r = 0.5 * l->sps;
    l->rate = r < 0.5 * l->sps ? 0.5 * l->sps : (r > 1.5 * l->sps ? 1.5 * l->sps : r);
    const double py = y.real() * y.real() + y.imag() * y.imag();
    const double pm = m.real() * m.real() + m.imag() * m.imag();
    lockdet_look(&l->lock, 2.0 * (py - pm) / (py + pm + 1e-12), &l->lock_sum, &l->looks, l->n_looks, &l->lock_stat);
    l->prev_sym = y;
    return true;
}

// Initialises a timing loop on memory the caller owns: m_out converter output samples per
// symbol (0 becomes 1, above 8 capped at 8), ted the detector (1 sign Gardner, other Gardner),
// sps nominal input samples per symbol, bn and zeta the loop's noise bandwidth (normalised to
// the symbol rate) and damping. No stage bound, detector gain 1, lock test of 133 looks at
// threshold 0.311 with runs 1 up and 8 down, telemetry detached; then reset.
KN_API void ratesync_loop_init(ratesync_loop *l, uint64_t m_out, int32_t ted, double sps, double bn, double zeta);
// Start state: integrator, control, detector, history and lock averages zeroed, rate sps,
// unlocked, warm-up of the stage's taps + 1 outputs; parameters, binding and telemetry kept.
KN_API void ratesync_loop_reset(ratesync_loop *l);
// Sets the steered stage's tap count (warm-up taps + 1 outputs) and nominal rate (outputs per
// input) without binding a stage. ratesync_loop_bind_cascade takes them from conv's last stage
// when it is a resampler (else 0 and 0) and binds that stage; for a converter with a matched
// pulse the detector gain becomes 1 / symsync_ted_slope of its pulse when that slope is
// positive.
KN_API void ratesync_loop_set_cascade(ratesync_loop *l, uint64_t taps, double rate);
KN_API void ratesync_loop_bind_cascade(ratesync_loop *l, RateConverter *conv);
// Stores bn and zeta and redesigns the loop filter, keeping its integrator, when bn >= 0 and
// zeta > 0; otherwise nothing changes.
KN_API void ratesync_loop_configure(ratesync_loop *l, double bn, double zeta);
// Lock test set directly: the mean of n_looks (0 becomes 1) lock metrics goes through the lock
// rule with up_thresh, down_thresh and run lengths n_up, n_down (0 becomes 1); the lock
// averages are cleared and the detector unlocked.
KN_API void ratesync_loop_configure_lock_raw(ratesync_loop *l, double up_thresh, double down_thresh,
                                             uint64_t n_looks, uint32_t n_up, uint32_t n_down);
// Attaches the probes "<prefix>.e", ".ctrl", ".rate", ".lock", ".locked" and ".mu" (the steered
// stage's control accumulator; null prefix: "sync", names cut to 31 characters) of context tlm
// at decimation decim, emitted once per strobe; a null tlm detaches. 0, or -4 (KN_EREJECT) when
// a registration fails or two names resolve to one id, the previous attachment then staying in
// force. ratesync_loop_tlm_flush emits the six values now.
KN_API int32_t ratesync_loop_set_telemetry(ratesync_loop *l, kn_tlm *tlm, const char *prefix, int32_t decim);
KN_API void ratesync_loop_tlm_flush(ratesync_loop *l);
// "RSLP" state blob (216 bytes, version 2): control, detector, history, lock counters and the
// nested "LPFL" loop filter; parameters, binding, lock design and telemetry are not in it.
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed, or for a
// wrong nested filter header after the other fields were set.
KN_API uint64_t ratesync_loop_state_bytes(const ratesync_loop *l);
KN_API void ratesync_loop_get_state(const ratesync_loop *l, uint8_t *out);
KN_API int32_t ratesync_loop_set_state(ratesync_loop *l, const uint8_t *blob);

// A rate synchroniser: a matched rate converter (pulse 0 rectangle or 1 root raised cosine of
// roll-off beta in [0, 1], span symbols != 0, num_phases a power of two > 1) at rate m_out /
// sps feeding a timing loop; m_out even in 2 .. 8, sps >= m_out input samples per symbol, ted 0
// or 1, bn >= 0 and zeta > 0 finite. Null for any other parameter, exhausted memory or a
// converter that cannot be built. ratesync_destroy frees both (null accepted); ratesync_reset
// resets the converter and the loop.
KN_API ratesync *ratesync_create(uint32_t pulse, uint64_t span, uint64_t m_out, uint64_t num_phases, int32_t ted,
                                 double sps, double beta, double bn, double zeta);
KN_API void ratesync_destroy(ratesync *r);
KN_API void ratesync_reset(ratesync *r);
// Consumes all n samples of x through the steered converter and writes at most cap symbol
// samples into out (at most one per input sample); returns the number written.
KN_API uint64_t ratesync_steps(ratesync *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
// 0: the output bound is not fixed; size out by the input length.
KN_API uint64_t ratesync_steps_max_out(void);
// Forwarded to the loop: configure (ignored unless bn >= 0 and zeta > 0), set_bn (damping
// kept), get_bn, configure_lock_raw and set_telemetry (0 or -4, KN_EREJECT).
KN_API void ratesync_configure(ratesync *r, double bn, double zeta);
KN_API void ratesync_set_bn(ratesync *r, double bn);
KN_API double ratesync_get_bn(const ratesync *r);
KN_API void ratesync_configure_lock_raw(ratesync *r, double up_thresh, double down_thresh, uint64_t n_looks,
                                        uint32_t n_up, uint32_t n_down);
KN_API int32_t ratesync_set_telemetry(ratesync *r, kn_tlm *tlm, const char *prefix, int32_t decim);
// Read-backs: the last timing error, the averaged input samples per symbol, the last control
// value (relative rate deviation of the steered stage), the lock statistic, the locked flag and
// the converter's clipped flag (0 or 1).
KN_API double ratesync_get_timing_error(const ratesync *r);
KN_API double ratesync_get_rate(const ratesync *r);
KN_API double ratesync_get_ctrl(const ratesync *r);
KN_API double ratesync_get_lock_stat(const ratesync *r);
KN_API int32_t ratesync_get_locked(const ratesync *r);
KN_API int32_t ratesync_get_clipped(const ratesync *r);
// "RATS" state blob (16 + the converter's blob + 216 bytes, version 2): the converter's blob,
// then the loop's "RSLP" blob. set_state returns 0, or -4 (KN_EREJECT) for a wrong header with
// nothing changed; a refused nested blob returns its code, the converter being already restored
// when the loop's blob is refused.
KN_API uint64_t ratesync_state_bytes(const ratesync *r);
KN_API void ratesync_get_state(const ratesync *r, uint8_t *out);
KN_API int32_t ratesync_set_state(ratesync *r, const uint8_t *blob);
