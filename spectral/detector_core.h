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

KN_API detector *detector_create(const kn_cf32 *ref, uint64_t n, uint64_t dwell, uint64_t noise_lo,
                                 uint64_t noise_hi, int noise_mode, float threshold, int nthreads);
KN_API void detector_destroy(detector *d);
KN_API void detector_reset(detector *d);
KN_API void detector_set_ref(detector *d, const kn_cf32 *ref);
KN_API void detector_set_threshold(detector *d, float threshold);
// Records written (0 ... max). Once max records are written the call returns at once:
// whole frames wait in the ring and input not yet copied into it is not taken.
KN_API uint64_t detector_push(detector *d, const kn_cf32 *x, uint64_t len, det_result_t *results, uint64_t max);
KN_API uint64_t detector_state_bytes(const detector *d);
KN_API void detector_get_state(const detector *d, uint8_t *out);
KN_API int detector_set_state(detector *d, const uint8_t *blob);
