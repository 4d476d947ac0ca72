// 2-D FFT cross-correlator over row-major grids of ny x nx samples, with a row mode for
// references whose only non-zero row is row 0 (ny 1-D transforms, no column pass).
#pragma once

#include "spectral/corr_core.h"

struct corr2d {
    fft2d *fwd2, *inv2;    // full mode: (ny, nx) forward, (ny_out, nx_out) backward
    kn_cf32 *rconj;        // full mode: conj of the 2-D reference spectrum, ny*nx
    kn_cf32 *spec, *acc;   // frame spectrum and accumulator, ny*nx each
    kn_cf32 *pad;          // padded grid: ny_out*nx_out (full mode), ny*nx_out (row mode)
    kn_cf32 *rowpad;       // full mode with padding: ny*nx_out
    kn_cf32 *col, *colpad; // full mode with padding: ny and ny_out
    int row_mode;
    fft *fwd1, *inv1;      // row mode: nx forward, nx_out backward
    kn_cf32 *rconj0;       // row mode: conj of the spectrum of reference row 0, nx
    uint64_t ny, nx, n, ny_out, nx_out, n_out, dwell, count;
    kn_cf32 *scratch;      // n_out, allocated when a dump does not fit the caller's capacity
};

// A 2-D correlator of row-major ny x nx frames against ref (ny nx cf32, copied as its
// spectrum), dumping every dwell (>= 1) frames through an inverse transform of ny_out x nx_out
// (0: ny, nx; at least ny, nx, zero-padded). Row mode when ny_out = ny and ref is zero outside
// row 0: ny 1-D transforms, no column pass. nthreads is passed to the engines, which do not use
// it. Null for a zero dimension, dwell 0, ny_out < ny, nx_out < nx, sizes that overflow, or
// exhausted memory. corr2d_destroy frees it (null accepted); corr2d_reset zeroes the
// accumulator and the count.
KN_API corr2d *corr2d_create(const kn_cf32 *ref, uint64_t ny, uint64_t nx, uint64_t dwell, int nthreads,
                             uint64_t ny_out, uint64_t nx_out);
KN_API void corr2d_destroy(corr2d *c);
KN_API void corr2d_reset(corr2d *c);
// 0, or -1 in row mode when ref has a non-zero sample outside row 0 (nothing changed).
KN_API int corr2d_set_ref(corr2d *c, const kn_cf32 *ref);
// Adds one frame (exactly ny nx samples; len is not consulted); at the dwell-th writes
// min(n_out, cap) cells of the 2-D circular cross-correlation (n_out = ny_out nx_out, or ny
// nx_out in row mode; scaled by 1 / (ny nx), 1 / nx in row mode), clears accumulator and count
// and returns that count, otherwise 0. A dump that needs the scratch and cannot have it writes
// nothing and returns 0, clearing as any dump.
KN_API uint64_t corr2d_execute(corr2d *c, const kn_cf32 *frame, uint64_t len, kn_cf32 *out, uint64_t cap);
// n_out, the most a dump writes.
KN_API uint64_t corr2d_execute_max_out(const corr2d *c);
// "CR2D" state blob (24 + 8 ny nx bytes): the frame count and the accumulator. set_state
// returns 0, or -4 (KN_EREJECT) for a wrong header or a count not below dwell, with nothing
// changed.
KN_API uint64_t corr2d_state_bytes(const corr2d *c);
KN_API void corr2d_get_state(const corr2d *c, uint8_t *out);
KN_API int corr2d_set_state(corr2d *c, const uint8_t *blob);

// Validation of a "CR2D" blob without restoring it: 0 or -4.
int corr2d_check_state(const corr2d *c, const uint8_t *blob);
