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

KN_API fft *fft_create(uint64_t n, int sign, int nthreads);
KN_API void fft_destroy(fft *e);
KN_API void fft_reset(fft *e);
KN_API uint64_t fft_execute_cf64(fft *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap);
KN_API uint64_t fft_execute_cf32(fft *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap);
KN_API uint64_t fft_execute_inplace_cf64(fft *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap);
KN_API uint64_t fft_execute_inplace_cf32(fft *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap);
KN_API uint64_t fft_execute_ci16(fft *e, const int16_t *in, uint64_t in_len, kn_cf32 *out);
KN_API uint64_t fft_execute_ci8(fft *e, const int8_t *in, uint64_t in_len, kn_cf32 *out);
KN_API uint64_t fft_execute_cf64_max_out(const fft *e);
KN_API uint64_t fft_execute_cf32_max_out(const fft *e);
KN_API uint64_t fft_execute_inplace_cf64_max_out(const fft *e);
KN_API uint64_t fft_execute_inplace_cf32_max_out(const fft *e);

KN_API fft2d *fft2d_create(uint64_t ny, uint64_t nx, int sign, int nthreads);
KN_API void fft2d_destroy(fft2d *e);
KN_API void fft2d_reset(fft2d *e);
KN_API uint64_t fft2d_execute_cf64(fft2d *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap);
KN_API uint64_t fft2d_execute_cf32(fft2d *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap);
KN_API uint64_t fft2d_execute_inplace_cf64(fft2d *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap);
KN_API uint64_t fft2d_execute_inplace_cf32(fft2d *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap);
KN_API uint64_t fft2d_execute_cf64_max_out(const fft2d *e);
KN_API uint64_t fft2d_execute_cf32_max_out(const fft2d *e);
KN_API uint64_t fft2d_execute_inplace_cf64_max_out(const fft2d *e);
KN_API uint64_t fft2d_execute_inplace_cf32_max_out(const fft2d *e);
