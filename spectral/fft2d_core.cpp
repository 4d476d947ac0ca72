// 2-D FFT engine over a flat row-major grid of ny rows of nx samples.
#include "spectral/fft_engine.h"

using namespace kn_fft_detail;

KN_API fft2d *fft2d_create(uint64_t ny, uint64_t nx, int sign, int nthreads)
{
    (void)nthreads;
    // calloc leaves both plans and the scratch null, so fft2d_destroy can take the engine at any
    // point of a failed construction.
    fft2d *e = (fft2d *)calloc(1, sizeof(fft2d));
    if (!e) return nullptr;
    e->ny = ny;
    e->nx = nx;
    e->sign = sign;
    e->plan64 = pocketfft_plan_2d(ny, nx, sign);
    // The single-precision plan is only requested once the double one exists, so a failure of
    // either leaves plan32 null and the partial engine is freed.
    e->plan32 = e->plan64 ? pocketfft_plan_2d(ny, nx, sign) : nullptr;
    if (!e->plan32) {
        fft2d_destroy(e);
        return nullptr;
    }
    return e;
}

KN_API void fft2d_destroy(fft2d *e)
{
    if (!e) return;
    pocketfft_destroy_plan(e->plan64);
    pocketfft_destroy_plan(e->plan32);
    free(e->scratch);
    free(e);
}

// Nothing to clear: the plans are fixed at creation and the scratch keeps no data between calls.
KN_API void fft2d_reset(fft2d *) {}

// Sample count of the flat grid, which every execute form takes as its N; 64 by 64 gives 4096.
static inline uint64_t cells(const fft2d *e) { return e->ny * e->nx; }

KN_API uint64_t fft2d_execute_cf64(fft2d *e, const kn_cf64 *in, uint64_t, kn_cf64 *out, uint64_t cap)
{
    return out_of_place(e, cells(e), in, out, cap);
}
KN_API uint64_t fft2d_execute_cf32(fft2d *e, const kn_cf32 *in, uint64_t, kn_cf32 *out, uint64_t cap)
{
    return out_of_place(e, cells(e), in, out, cap);
}
KN_API uint64_t fft2d_execute_inplace_cf64(fft2d *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap)
{
    return in_place(e, cells(e), in, in_len, out, cap);
}
KN_API uint64_t fft2d_execute_inplace_cf32(fft2d *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap)
{
    return in_place(e, cells(e), in, in_len, out, cap);
}

KN_API uint64_t fft2d_execute_cf64_max_out(const fft2d *e) { return cells(e); }
KN_API uint64_t fft2d_execute_cf32_max_out(const fft2d *e) { return cells(e); }
KN_API uint64_t fft2d_execute_inplace_cf64_max_out(const fft2d *e) { return cells(e); }
KN_API uint64_t fft2d_execute_inplace_cf32_max_out(const fft2d *e) { return cells(e); }
