// Symbol synchroniser: a 32-bit strobe accumulator steps once per input sample; half a
// turn strobes a mid-symbol sample and a wrap the symbol sample, both interpolated from
// an embedded Farrow delay line. A power-normalised Gardner error drives a second-order
// loop that scales the strobe increment. The record is read by the rate synchroniser and
// its state blob is an image of it, so the offsets below are part of the interface.
#pragma once

#include "kn_tlm/kn_tlm_core.h"
#include "resample/farrow.h"
#include "sync/lockdet.h"
#include "sync/loop_filter.h"

enum : int32_t { SYMSYNC_TED_GARDNER = 0, SYMSYNC_TED_SIGN = 1 };

struct symsync {
    uint32_t phase;         // strobe accumulator: a full turn is one symbol
    uint32_t phase_inc;     // current increment per input sample
    uint8_t reserved0[16];  // zero
    farrow interp;          // four-sample delay line, oldest first, and the order
    uint8_t reserved1[4];
    loop_filter lf;         // scale 1
    uint64_t sps;           // nominal input samples per symbol (at least 1)
    uint32_t nominal_inc;   // trunc(2^32 / sps) mod 2^32
    int32_t ted;            // SYMSYNC_TED_SIGN: sign Gardner; any other value: Gardner
    uint32_t primed;        // a previous symbol sample exists
    kn_cf32 prev_sym;
    kn_cf32 mid;            // last mid-symbol sample
    uint8_t reserved2[4];
    double bn;
    double zeta;
    double timing_error;    // last normalised detector output
    double rate;            // averaged estimate of input samples per symbol
    double power;           // exponential average of the symbol power
    double lock_sum;
    uint64_t looks;
    uint64_t n_looks;
    double lock_stat;
    lockdet lock;
    kn_tlm *tlm;            // borrowed; null when detached
    int32_t tlm_ids[5];     // e, freq, rate, lock, locked
    uint8_t reserved3[4];
};

// Each field sits at its blob offset less the 16-byte header.
static_assert(offsetof(symsync, phase) == 0 && offsetof(symsync, phase_inc) == 4 &&
              offsetof(symsync, reserved0) == 8 && offsetof(symsync, interp) == 24 &&
              offsetof(symsync, interp) + offsetof(farrow, order) == 56 && offsetof(symsync, lf) == 64 &&
              offsetof(symsync, sps) == 112 && offsetof(symsync, nominal_inc) == 120 &&
              offsetof(symsync, ted) == 124 && offsetof(symsync, primed) == 128 &&
              offsetof(symsync, prev_sym) == 132 && offsetof(symsync, mid) == 140 &&
              offsetof(symsync, bn) == 152 && offsetof(symsync, zeta) == 160 &&
              offsetof(symsync, timing_error) == 168 && offsetof(symsync, rate) == 176 &&
              offsetof(symsync, power) == 184 && offsetof(symsync, lock_sum) == 192 &&
              offsetof(symsync, looks) == 200 && offsetof(symsync, n_looks) == 208 &&
              offsetof(symsync, lock_stat) == 216 && offsetof(symsync, lock) == 224 &&
              offsetof(symsync, tlm) == 256 && offsetof(symsync, tlm_ids) == 264 && sizeof(symsync) == 288,
              "symbol synchroniser record layout");

// Initialises a synchroniser on memory the caller owns, in the start state: sps nominal input
// samples per symbol (0 becomes 1; sps 1 gives a zero strobe step, so no symbol is ever
// produced), order the interpolator order (0 linear, 1 parabolic, other cubic), ted the
// detector (SYMSYNC_TED_SIGN, any other value Gardner), bn and zeta the loop's noise bandwidth
// (normalised to the symbol rate) and damping. The lock test is designed as
// symsync_configure_lock(0.35, 10, 0.001, 0.9). Nothing is validated.
KN_API void symsync_init(symsync *ss, uint64_t sps, int32_t order, int32_t ted, double bn, double zeta);
// A synchroniser initialised as symsync_init; null only when memory is exhausted.
// symsync_destroy frees it (null accepted).
KN_API symsync *symsync_create(uint64_t sps, int32_t order, int32_t ted, double bn, double zeta);
KN_API void symsync_destroy(symsync *ss);
// Start state: integrator, phase, detector and lock averages zeroed, nominal strobe step, power
// 1, rate sps, unlocked, the delay line cleared; parameters and telemetry kept.
KN_API void symsync_reset(symsync *ss);
// Stores bn and zeta and redesigns the loop filter, keeping its integrator; set_bn keeps zeta,
// get_bn returns bn.
KN_API void symsync_configure(symsync *ss, double bn, double zeta);
KN_API void symsync_set_bn(symsync *ss, double bn);
KN_API double symsync_get_bn(const symsync *ss);
// Lock test set directly: the mean of n_looks (0 becomes 1) lock metrics goes through the lock
// rule with up_thresh, down_thresh and run lengths n_up, n_down (0 becomes 1); the running sum
// is cleared and the locked flag kept.
KN_API void symsync_configure_lock_raw(symsync *ss, double up_thresh, double down_thresh, uint64_t n_looks,
                                       uint32_t n_up, uint32_t n_down);
// Designs the lock test for pulse roll-off beta, Es/N0 snr_db (dB), false-alarm and detection
// probabilities pfa and pd: the expected metric d = (0.26 + 0.6 beta)(1 - exp(-0.275 10^(snr_db
// / 10))) sets the look count by det_dwell_gauss and one threshold by det_threshold_gauss, with
// runs of 1 up and 8 down. 0, or -4 (KN_EREJECT), with the old design kept, unless 0 < pfa < pd
// < 1 and the dwell is positive.
KN_API int32_t symsync_configure_lock(symsync *ss, double beta, double snr_db, double pfa, double pd);
// Consumes all n samples of x and writes at most cap symbol samples into out (at most one per
// input sample); returns the number written. The first symbol strobe after a reset only primes
// the detector.
KN_API uint64_t symsync_steps(symsync *ss, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
// 0: the output bound is not fixed; size out by the input length.
KN_API uint64_t symsync_steps_max_out(void);
// Read-backs: the last power-normalised detector output, the averaged estimate of input samples
// per symbol, the last lock statistic and the locked flag (0 or 1).
KN_API double symsync_get_timing_error(const symsync *ss);
KN_API double symsync_get_rate(const symsync *ss);
KN_API double symsync_get_lock_stat(const symsync *ss);
KN_API int32_t symsync_get_locked(const symsync *ss);
// Attaches the probes "<prefix>.e", ".freq" (strobe step over the nominal one, less 1),
// ".rate", ".lock" and ".locked" (null prefix: "sync", names cut to 31 characters) of context
// tlm at decimation decim, emitted once per symbol output; a null tlm detaches. 0, or -4
// (KN_EREJECT) when a registration fails or two names resolve to one id, the previous
// attachment then staying in force. symsync_tlm_flush emits the five values now.
KN_API int32_t symsync_set_telemetry(symsync *ss, kn_tlm *tlm, const char *prefix, int32_t decim);
KN_API void symsync_tlm_flush(symsync *ss);
// "SYNC" state blob (304 bytes, version 5): an image of the record up to the telemetry
// attachment, parameters, loop and lock design included (a restore keeps the attachment).
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t symsync_state_bytes(const symsync *ss);
KN_API void symsync_get_state(const symsync *ss, uint8_t *out);
KN_API int32_t symsync_set_state(symsync *ss, const uint8_t *blob);

// Detector S-curve at a timing offset tau (symbols) for pulse 0 (rectangle: triangular
// autocorrelation) or 1 (root raised cosine of roll-off beta: raised-cosine
// autocorrelation), and its slope at zero, which timing loops use to normalise their gain.
// span: the pulse span in symbols, bounding the Gardner sum to the terms -span - 2 ..
// span + 2. Any other pulse code has no curve: both return NaN.
KN_API double symsync_s_curve(int32_t ted, int32_t pulse, uint64_t span, double beta, double tau);
KN_API double symsync_ted_slope(int32_t ted, int32_t pulse, uint64_t span, double beta);
