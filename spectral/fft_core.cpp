// 1-D FFT engine.
#include "spectral/fft_engine.h"

using namespace kn_fft_detail;

KN_API fft *fft_create(uint64_t n, int sign, int nthreads)
{
    (void)nthreads; // transforms run in the calling thread
    // Zero-filled so that fft_destroy can release a half-built engine: both plans and the scratch
    // start null.
    fft *e = (fft *)calloc(1, sizeof(fft));
    if (!e) return nullptr;
    e->n = n;
    e->sign = sign;
    e->plan64 = pocketfft_plan_1d(n, sign);
    // The second plan is requested only after the first succeeds; either failure leaves plan32
    // null and routes the engine to fft_destroy.
    e->plan32 = e->plan64 ? pocketfft_plan_1d(n, sign) : nullptr;
    if (!e->plan32) {
        fft_destroy(e);
        return nullptr;
    }
    return e;
}

KN_API void fft_destroy(fft *e)
{
    if (!e) return;
    pocketfft_destroy_plan(e->plan64);
    pocketfft_destroy_plan(e->plan32);
    // The scratch exists only if some call had cap below n; otherwise it is still the null that
    // calloc left.
    free(e->scratch);
    free(e);
}

KN_API void fft_reset(fft *) {}

KN_API uint64_t fft_execute_cf64(fft *e, const kn_cf64 *in, uint64_t, kn_cf64 *out, uint64_t cap)
{
    return out_of_place(e, e->n, in, out, cap);
}
KN_API uint64_t fft_execute_cf32(fft *e, const kn_cf32 *in, uint64_t, kn_cf32 *out, uint64_t cap)
{
    return out_of_place(e, e->n, in, out, cap);
}
KN_API uint64_t fft_execute_inplace_cf64(fft *e, const kn_cf64 *in, uint64_t in_len, kn_cf64 *out, uint64_t cap)
{
    return in_place(e, e->n, in, in_len, out, cap);
}
KN_API uint64_t fft_execute_inplace_cf32(fft *e, const kn_cf32 *in, uint64_t in_len, kn_cf32 *out, uint64_t cap)
{
    return in_place(e, e->n, in, in_len, out, cap);
}
// in_len is ignored, out must already hold n samples, and the return is always n.
KN_API uint64_t fft_execute_ci16(fft *e, const int16_t *in, uint64_t, kn_cf32 *out)
{
    pocketfft_execute_1d_ci16(e->plan32, in, out);
    return e->n;
}
KN_API uint64_t fft_execute_ci8(fft *e, const int8_t *in, uint64_t, kn_cf32 *out)
{
    pocketfft_execute_1d_ci8(e->plan32, in, out);
    return e->n;
}

// Every form reports n, so a caller sizing out by these bounds takes the direct path and never
// touches the scratch.
KN_API uint64_t fft_execute_cf64_max_out(const fft *e) { return e->n; }
KN_API uint64_t fft_execute_cf32_max_out(const fft *e) { return e->n; }
KN_API uint64_t fft_execute_inplace_cf64_max_out(const fft *e) { return e->n; }
KN_API uint64_t fft_execute_inplace_cf32_max_out(const fft *e) { return e->n; }
