// Batched transforms (FFTW's advanced interface): the columns or the rows of a row-major
// grid transformed in place by one plan (no gather, transform and scatter per column, no
// staging or widening per row).
//
// Row transforms whose length has a prime factor above 13 (for which the planner falls
// back to slow generic butterflies, e.g. 2046 = 2 * 3 * 11 * 31) run as chirp-z
// convolutions over a power-of-two length M >= 2n - 1 when that is cheaper: with
// c[m] = exp(sign * i pi m^2 / n), X[k] = c[k] * sum_j (x[j] c[j]) conj(c[k - j]).
#include "spectral/pocketfft.h"
#include "spectral/kn_simd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using cf = std::complex<float>;

struct pocketfft_batch_s {
    fftwf_plan plan;    // the direct plan, or the chirp path's forward M-point plan (work -> spec)
    fftwf_plan inverse; // chirp path: inverse M-point plan (spec -> work)
    cf *buf;            // rows transformed in place
    cf *work, *spec;    // chirp path: howmany rows of M each (out-of-place plans run faster)
    cf *chirp;          // c[0..n)
    cf *kernel;         // FFT_M of the wrapped conj(c), divided by M
    uint64_t n, m, howmany;
    // Direct path: the arrays it runs on and their shape. A plan that starts estimated is
    // replaced by a measured one, planned on a worker thread once its runs have cost about
    // what measuring costs (as the plans of pocketfft.cpp are), and then run on the arrays
    // through the new-array interface; the arrays must be aligned like the worker's.
    cf *in, *out;
    kn_fft_batch_shape shape;
    kn_fft_pace pace;
    kn_fft_batch_job *job;
    bool new_array;
};

namespace {

void release(pocketfft_batch_s *b)
{
    if (!b) return;
    if (b->job) kn_fft_batch_abandon(b->job);
    if (b->plan) kn_fft_retire(b->plan);
    if (b->inverse) kn_fft_retire(b->inverse);
    fftwf_free(b->work);
    fftwf_free(b->spec);
    free(b->chirp);
    fftwf_free(b->kernel);
    free(b);
}

bool valid(uint64_t n, uint64_t howmany, const cf *buf, uint64_t *total)
{
    return buf && n != 0 && howmany != 0 && kn_mul_ok(n, howmany, total) && *total <= KN_MAX_BYTES / 8 &&
           *total <= (uint64_t)PTRDIFF_MAX;
}

// howmany transforms of length n, element stride `stride`, transform t starting at t * dist.
fftwf_plan guru(uint64_t n, uint64_t howmany, uint64_t stride, uint64_t dist, cf *in, cf *out, int sign)
{
    if (!kn_fft_planner_headroom(n, 1, n * howmany, sizeof(cf))) return nullptr;
    fftwf_iodim64 dim = {(ptrdiff_t)n, (ptrdiff_t)stride, (ptrdiff_t)stride};
    fftwf_iodim64 loop = {(ptrdiff_t)howmany, (ptrdiff_t)dist, (ptrdiff_t)dist};
    // Estimated plans never touch the arrays, so the caller's contents survive planning.
    kn_fft_planner_guard g;
    return fftwf_plan_guru64_dft(1, &dim, 1, &loop, (fftwf_complex *)in, (fftwf_complex *)out,
                                 sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
}

pocketfft_batch plan_direct(uint64_t n, uint64_t howmany, uint64_t stride, uint64_t dist, cf *buf, int sign,
                            cf *out = nullptr)
{
    kn_fft_global_init();
    uint64_t total;
    if (!valid(n, howmany, buf, &total) || (out && !valid(n, howmany, out, &total))) return nullptr;
    auto *b = (pocketfft_batch_s *)calloc(1, sizeof(pocketfft_batch_s));
    if (!b) return nullptr;
    b->in = buf;
    b->out = out ? out : buf;
    b->shape = {n, howmany, stride, dist, sign, !out};
    // Measured at once when the planner knows the shape, else estimated for now.
    if (kn_fft_planner_headroom(n, 1, n * howmany, sizeof(cf))) b->plan = kn_fft_batch_plan_known(b->shape, b->in, b->out);
    b->pace.due = kn_fft_pace_start(b->plan != nullptr);
    if (!b->plan) b->plan = guru(n, howmany, stride, dist, buf, b->out, sign);
    if (!b->plan) {
        release(b);
        return nullptr;
    }
    return b;
}

// The worker's arrays are 64-byte aligned: its plan runs on the batch's arrays when they are
// aligned alike for the planner (and, out of place, do not overlap, as at planning).
bool runs_measured_plan(const pocketfft_batch_s *b)
{
    return fftwf_alignment_of((float *)b->in) == 0 && fftwf_alignment_of((float *)b->out) == 0;
}

void run_direct(pocketfft_batch_s *b)
{
    if (b->job) {
        fftwf_plan measured;
        if (kn_fft_batch_take(b->job, &measured)) {
            b->job = nullptr;
            if (measured) {
                kn_fft_retire(b->plan);
                b->plan = measured;
                b->new_array = true;
            }
        }
    }
    auto run = [](void *p) {
        auto *bb = (pocketfft_batch_s *)p;
        if (bb->new_array)
            fftwf_execute_dft(bb->plan, (fftwf_complex *)bb->in, (fftwf_complex *)bb->out);
        else
            fftwf_execute(bb->plan);
    };
    const uint64_t total = b->shape.n * b->shape.howmany;
    if (kn_fft_paced_run(b->pace, total, run, b) && runs_measured_plan(b)) b->job = kn_fft_batch_measure(b->shape);
}

pocketfft_batch plan_chirp(uint64_t n, uint64_t howmany, cf *buf, int sign)
{
    uint64_t m = 1;
    while (m < 2 * n - 1) m <<= 1;
    uint64_t work_len;
    if (!kn_mul_ok(m, howmany, &work_len) || work_len > KN_MAX_BYTES / 8) return nullptr;
    auto *b = (pocketfft_batch_s *)calloc(1, sizeof(pocketfft_batch_s));
    if (!b) return nullptr;
    b->buf = buf;
    b->n = n;
    b->m = m;
    b->howmany = howmany;
    b->work = (cf *)fftwf_malloc(work_len * sizeof(cf));
    b->spec = (cf *)fftwf_malloc(work_len * sizeof(cf));
    b->chirp = (cf *)malloc(n * sizeof(cf));
    b->kernel = (cf *)fftwf_malloc(m * sizeof(cf));
    if (b->work && b->spec && b->chirp && b->kernel) {
        b->plan = guru(m, howmany, 1, m, b->work, b->spec, -1);
        b->inverse = guru(m, howmany, 1, m, b->spec, b->work, +1);
    }
    fftwf_plan kp = b->kernel ? guru(m, 1, 1, m, b->kernel, b->kernel, -1) : nullptr;
    if (!b->plan || !b->inverse || !kp) {
        if (kp) kn_fft_retire(kp);
        release(b);
        return nullptr;
    }
    // Angles from m^2 mod 2n keep the argument small, so the chirp is accurate for any n.
    const double s = sign < 0 ? -1.0 : 1.0;
    for (uint64_t j = 0; j < n; ++j) {
        const double a = s * M_PI * (double)((j * j) % (2 * n)) / (double)n;
        b->chirp[j] = cf((float)std::cos(a), (float)std::sin(a));
    }
    for (uint64_t j = 0; j < m; ++j) b->kernel[j] = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
        b->kernel[j] = std::conj(b->chirp[j]);
        if (j) b->kernel[m - j] = std::conj(b->chirp[j]);
    }
    fftwf_execute(kp);
    kn_fft_retire(kp);
    const float inv_m = 1.0f / (float)m;
    for (uint64_t j = 0; j < m; ++j) b->kernel[j] *= inv_m;
    return b;
}

void run_chirp(pocketfft_batch_s *b)
{
    const uint64_t n = b->n, m = b->m;
    for (uint64_t r = 0; r < b->howmany; ++r) {
        cf *w = b->work + r * m;
        kn_cmul_f32(w, b->buf + r * n, b->chirp, n);
        std::fill(w + n, w + m, cf(0.0f, 0.0f));
    }
    fftwf_execute(b->plan);
    for (uint64_t r = 0; r < b->howmany; ++r) kn_cmul_f32(b->spec + r * m, b->spec + r * m, b->kernel, m);
    fftwf_execute(b->inverse);
    for (uint64_t r = 0; r < b->howmany; ++r) kn_cmul_f32(b->buf + r * n, b->work + r * m, b->chirp, n);
}

} // namespace

KN_API pocketfft_batch pocketfft_plan_columns_cf32(uint64_t n, uint64_t howmany, cf *buf, int sign)
{
    return plan_direct(n, howmany, howmany, 1, buf, sign);
}

KN_API pocketfft_batch pocketfft_plan_rows_cf32(uint64_t n, uint64_t howmany, cf *buf, int sign)
{
    uint64_t total;
    if (!valid(n, howmany, buf, &total)) return nullptr;
    // Two power-of-two transforms of M <= 4n beat the planner's generic butterflies for a
    // prime factor above 13.
    if (n >= 64 && pocketfft_largest_prime_factor(n) > 13) {
        kn_fft_global_init();
        if (pocketfft_batch b = plan_chirp(n, howmany, buf, sign)) return b;
    }
    return plan_direct(n, howmany, 1, n, buf, sign);
}

KN_API pocketfft_batch pocketfft_plan_rows_oop_cf32(uint64_t n, uint64_t howmany, const cf *in, cf *out, int sign)
{
    if (in == out) return nullptr;
    return plan_direct(n, howmany, 1, n, const_cast<cf *>(in), sign, out);
}

KN_API void pocketfft_execute_batch(pocketfft_batch b)
{
    if (b->work)
        run_chirp(b);
    else
        run_direct(b);
}

KN_API void pocketfft_destroy_batch(pocketfft_batch b) { release(b); }
