// Streaming correlation detector over row-major grids of ny x nx samples (a 2-D
// correlator without padding; row mode when the reference has a single non-zero row).
#pragma once

#include "spectral/corr2d_core.h"
#include "spectral/detector_core.h"

struct det_result2d_t {
    uint64_t row, col;
    float peak_mag, noise_est, test_stat;
};

struct detector2d {
    corr2d *corr;        // ny x nx, no padding
    kn_ring *ring;
    kn_cf32 *corr_out;   // the last dump's correlation, ny*nx (zero until the first dump)
    float *mag;
    float *med;
    uint64_t ny, nx, n, ring_cap;
    uint64_t noise_lo, noise_hi;
    int32_t noise_mode;
    float threshold;
    det_result2d_t last;
    uint32_t last_valid;
};

// The 2-D detector of row-major ny x nx frames against ref (ny nx cf32): dwell >= 1, noise bins
// (of the ny nx cells), noise_mode, threshold and nthreads as detector_create; a record's lag
// is the peak's row and column. Null for a zero dimension, dwell 0, a ring that cannot be
// mapped, or exhausted memory. detector2d_destroy frees it (null accepted); detector2d_reset
// empties the ring, resets the correlator and forgets the last result.
KN_API detector2d *detector2d_create(const kn_cf32 *ref, uint64_t ny, uint64_t nx, uint64_t dwell,
                                     uint64_t noise_lo, uint64_t noise_hi, int noise_mode, float threshold,
                                     int nthreads);
KN_API void detector2d_destroy(detector2d *d);
KN_API void detector2d_reset(detector2d *d);
// Resets, then 0, or -1 (old reference kept) as corr2d_set_ref.
KN_API int detector2d_set_ref(detector2d *d, const kn_cf32 *ref);
// Stores a new threshold (0: a record on every dump).
KN_API void detector2d_set_threshold(detector2d *d, float threshold);
// As detector_push: records written (0 ... max); once max are written the call returns at once,
// whole frames waiting in the ring and input not yet copied into it not taken.
KN_API uint64_t detector2d_push(detector2d *d, const kn_cf32 *x, uint64_t len, det_result2d_t *results,
                                uint64_t max);
// "DET2" state blob: the nested "CR2D" blob, the samples pending in the ring (zero-padded to
// its capacity) and the last result. set_state returns 0, or -4 (KN_EREJECT) for a wrong
// header, a refused nested blob or more pending samples than the ring holds, all checked before
// anything changes.
KN_API uint64_t detector2d_state_bytes(const detector2d *d);
KN_API void detector2d_get_state(const detector2d *d, uint8_t *out);
KN_API int detector2d_set_state(detector2d *d, const uint8_t *blob);
