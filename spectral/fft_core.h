// FFT engines of fixed size and direction, 1-D (`fft`) and 2-D (`fft2d`), with the
// output-capacity convention and a lazily allocated scratch.
#pragma once

#include "spectral/pocketfft.h"

struct fft {
    pocketfft_plan plan64; // every double-precision operation
    pocketfft_plan plan32; // every single-precision, ci16 and ci8 operation
    uint64_t n;
    int sign;
    void *scratch;         // n * 16 bytes, allocated on first need
};

struct fft2d {
    pocketfft_plan plan64;
    pocketfft_plan plan32;
    uint64_t ny, nx;
    int sign;
    void *scratch;         // ny * nx * 16 bytes, allocated on first need
};

typedef std::complex<float> kn_cf32;
typedef std::complex<double> kn_cf64;

// A 1-D engine of length n (>= 1) and direction sign (< 0 forward, exponent -i; otherwise
// backward, +i; unnormalised), with a double- and a single-precision plan. nthreads is accepted
// and not used: transforms run in the calling thread. Null for n = 0, a size whose plans cannot
// be made, or exhausted memory. fft_destroy frees both plans and the scratch (null accepted);
// fft_reset does nothing.
KN_API fft *fft_create(uint64_t n, int sign, int nthreads);
KN_API void fft_destroy(fft *e);
KN_API void fft_reset(fft *e);
// Out-of-place transform of exactly n samples of in (in_len is not consulted), written straight
// into out when cap >= n, else through the scratch (allocated on first need) with the first cap
// samples copied to out. Returns n or cap; 0 when the scratch cannot be had (nothing written).
// in and out may overlap.
KN_API uint64_t fft_execute_cf64(fft *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap);
KN_API uint64_t fft_execute_cf32(fft *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap);
// Copies min(in_len, n) samples of in to out (or to the scratch when cap < n) and transforms
// that buffer in place over n samples, the rest taken as the buffer holds it; in is never
// modified. Returns n or cap, 0 when the scratch cannot be had.
KN_API uint64_t fft_execute_inplace_cf64(fft *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap);
KN_API uint64_t fft_execute_inplace_cf32(fft *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap);
// Transforms n interleaved int16 (int8) I/Q pairs, scaled by 2^-15 (2^-7), into n cf32 samples
// of out, which must hold n; in_len is not consulted. Returns n.
KN_API uint64_t fft_execute_ci16(fft *e, const int16_t *in, uint64_t in_len, kn_cf32 *out);
KN_API uint64_t fft_execute_ci8(fft *e, const int8_t *in, uint64_t in_len, kn_cf32 *out);
// n, the output bound of every form.
KN_API uint64_t fft_execute_cf64_max_out(const fft *e);
KN_API uint64_t fft_execute_cf32_max_out(const fft *e);
KN_API uint64_t fft_execute_inplace_cf64_max_out(const fft *e);
KN_API uint64_t fft_execute_inplace_cf32_max_out(const fft *e);

// A 2-D engine over a row-major grid of ny rows and nx columns (both >= 1), sign and nthreads
// as fft_create. Null for an empty grid, a size whose plans cannot be made, or exhausted
// memory. fft2d_destroy frees it (null accepted); fft2d_reset does nothing.
KN_API fft2d *fft2d_create(uint64_t ny, uint64_t nx, int sign, int nthreads);
KN_API void fft2d_destroy(fft2d *e);
KN_API void fft2d_reset(fft2d *e);
// The 1-D forms over ny nx samples: out-of-place (in_len not consulted) and in-place
// (min(in_len, ny nx) samples copied, the rest taken as the buffer holds it), straight into out
// when cap >= ny nx, else through the scratch with the first cap samples copied. Returns ny nx
// or cap; 0 when the scratch cannot be had.
KN_API uint64_t fft2d_execute_cf64(fft2d *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap);
KN_API uint64_t fft2d_execute_cf32(fft2d *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap);
KN_API uint64_t fft2d_execute_inplace_cf64(fft2d *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap);
KN_API uint64_t fft2d_execute_inplace_cf32(fft2d *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap);
// ny nx, the output bound of every form.
KN_API uint64_t fft2d_execute_cf64_max_out(const fft2d *e);
KN_API uint64_t fft2d_execute_cf32_max_out(const fft2d *e);
KN_API uint64_t fft2d_execute_inplace_cf64_max_out(const fft2d *e);
KN_API uint64_t fft2d_execute_inplace_cf32_max_out(const fft2d *e);
