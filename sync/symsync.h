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

KN_API void symsync_init(symsync *ss, uint64_t sps, int32_t order, int32_t ted, double bn, double zeta);
KN_API symsync *symsync_create(uint64_t sps, int32_t order, int32_t ted, double bn, double zeta);
KN_API void symsync_destroy(symsync *ss);
KN_API void symsync_reset(symsync *ss);
KN_API void symsync_configure(symsync *ss, double bn, double zeta);
KN_API void symsync_set_bn(symsync *ss, double bn);
KN_API double symsync_get_bn(const symsync *ss);
KN_API void symsync_configure_lock_raw(symsync *ss, double up_thresh, double down_thresh, uint64_t n_looks,
                                       uint32_t n_up, uint32_t n_down);
KN_API int32_t symsync_configure_lock(symsync *ss, double beta, double snr_db, double pfa, double pd);
KN_API uint64_t symsync_steps(symsync *ss, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
KN_API uint64_t symsync_steps_max_out(void);
KN_API double symsync_get_timing_error(const symsync *ss);
KN_API double symsync_get_rate(const symsync *ss);
KN_API double symsync_get_lock_stat(const symsync *ss);
KN_API int32_t symsync_get_locked(const symsync *ss);
KN_API int32_t symsync_set_telemetry(symsync *ss, kn_tlm *tlm, const char *prefix, int32_t decim);
KN_API void symsync_tlm_flush(symsync *ss);
KN_API uint64_t symsync_state_bytes(const symsync *ss);
KN_API void symsync_get_state(const symsync *ss, uint8_t *out);
KN_API int32_t symsync_set_state(symsync *ss, const uint8_t *blob);

// Detector S-curve at a timing offset tau (symbols) for pulse 0 (rectangle: triangular
// autocorrelation) or 1 (root raised cosine of roll-off beta: raised-cosine
// autocorrelation), and its slope at zero, which timing loops use to normalise their gain.
// Any other pulse code has no curve: both return NaN.
KN_API double symsync_s_curve(int32_t ted, int32_t pulse, uint64_t span, double beta, double tau);
KN_API double symsync_ted_slope(int32_t ted, int32_t pulse, uint64_t span, double beta);
