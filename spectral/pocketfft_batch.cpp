// Batched transforms (FFTW's advanced interface): the columns or the rows of a row-major
// grid transformed in place by one plan (no gather, transform and scatter per column, no
// staging or widening per row).
#include "spectral/pocketfft.h"

#include <cstdlib>

struct pocketfft_batch_s {
    fftwf_plan plan;
};

namespace {

// howmany transforms of length n, element stride `stride`, transform t starting at t * dist.
pocketfft_batch plan_many(uint64_t n, uint64_t howmany, uint64_t stride, uint64_t dist, std::complex<float> *buf,
                          int sign)
{
    kn_fft_global_init();
    uint64_t total;
    if (!buf || n == 0 || howmany == 0 || !kn_mul_ok(n, howmany, &total) || total > KN_MAX_BYTES / 8 ||
        total > (uint64_t)PTRDIFF_MAX)
        return nullptr;
    fftwf_iodim64 dim = {(ptrdiff_t)n, (ptrdiff_t)stride, (ptrdiff_t)stride};
    fftwf_iodim64 loop = {(ptrdiff_t)howmany, (ptrdiff_t)dist, (ptrdiff_t)dist};
    auto *b = (pocketfft_batch_s *)calloc(1, sizeof(pocketfft_batch_s));
    if (!b) return nullptr;
    // Estimated plans never touch the arrays, so the caller's contents survive planning.
    b->plan = fftwf_plan_guru64_dft(1, &dim, 1, &loop, (fftwf_complex *)buf, (fftwf_complex *)buf,
                                    sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    if (!b->plan) {
        free(b);
        return nullptr;
    }
    return b;
}

} // namespace

KN_API pocketfft_batch pocketfft_plan_columns_cf32(uint64_t n, uint64_t howmany, std::complex<float> *buf, int sign)
{
    return plan_many(n, howmany, howmany, 1, buf, sign);
}

KN_API pocketfft_batch pocketfft_plan_rows_cf32(uint64_t n, uint64_t howmany, std::complex<float> *buf, int sign)
{
    return plan_many(n, howmany, 1, n, buf, sign);
}

KN_API void pocketfft_execute_batch(pocketfft_batch b) { fftwf_execute(b->plan); }

KN_API void pocketfft_destroy_batch(pocketfft_batch b)
{
    if (!b) return;
    fftwf_destroy_plan(b->plan);
    free(b);
}
