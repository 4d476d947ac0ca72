// Streaming correlation detector over frames of n samples: input of any chunking is
// staged in a ring, every whole frame runs through a correlator, and each dump's peak
// is tested against a noise estimate over a range of correlation bins.
#pragma once

#include "spectral/corr_core.h"

// One detection: peak bin, its magnitude, the noise estimate and their ratio.
struct det_result_t {
    uint64_t lag;
    float peak_mag, noise_est, test_stat;
};

struct detector {
    corr_state_t *corr;  // frame n, n_out = n
    kn_ring *ring;       // cf32 samples
    kn_cf32 *corr_out;   // the last dump's correlation, n (zero until the first dump)
    float *mag;          // magnitudes, n
    float *med;          // median scratch, noise_hi - noise_lo + 1
    uint64_t n, ring_cap;
    uint64_t noise_lo, noise_hi; // inclusive noise range
    int32_t noise_mode;  // 0 mean, 1 median, 2 min, 3 max; anything else: noise 0
    float threshold;     // a record when test_stat > threshold, or always when exactly 0
    det_result_t last;
    uint32_t last_valid; // 1 once a dump has happened since creation or reset
};

// A detector of n-sample frames against ref (n cf32), dumping every dwell frames (0: never).
// noise_lo, noise_hi: inclusive range of correlation bins for the noise estimate, each clamped
// to n - 1 and ordered. noise_mode: 0 mean, 1 median (upper middle), 2 min, 3 max, any other
// value a noise of 0. threshold: a record when test_stat > threshold, on every dump when
// exactly 0. nthreads is passed to the engines, which do not use it. Null for n = 0, a ring
// that cannot be mapped, or exhausted memory. detector_destroy frees everything (null
// accepted); detector_reset empties the ring, resets the correlator and forgets the last
// result; detector_set_ref resets, then replaces the reference; detector_set_threshold stores a
// new threshold.
KN_API detector *detector_create(const kn_cf32 *ref, uint64_t n, uint64_t dwell, uint64_t noise_lo,
                                 uint64_t noise_hi, int noise_mode, float threshold, int nthreads);
KN_API void detector_destroy(detector *d);
KN_API void detector_reset(detector *d);
KN_API void detector_set_ref(detector *d, const kn_cf32 *ref);
KN_API void detector_set_threshold(detector *d, float threshold);
// Records written (0 ... max). Once max records are written the call returns at once:
// whole frames wait in the ring and input not yet copied into it is not taken.
KN_API uint64_t detector_push(detector *d, const kn_cf32 *x, uint64_t len, det_result_t *results, uint64_t max);
// "DET1" state blob: the nested "CORR" blob, the samples pending in the ring (zero-padded to
// its capacity) and the last result. set_state returns 0, or -4 (KN_EREJECT) for a wrong
// header, a refused nested blob or more pending samples than the ring holds, all checked before
// anything changes.
KN_API uint64_t detector_state_bytes(const detector *d);
KN_API void detector_get_state(const detector *d, uint8_t *out);
KN_API int detector_set_state(detector *d, const uint8_t *blob);
