// FFT plan layer over FFTW (double and single precision).
//
// Each precision has one out-of-place plan, made once on the plan's own 64-byte aligned
// buffers and executed on caller buffers through FFTW's new-array interface only when
// those buffers have the planning arrays' alignment class and are distinct; everything
// else is staged through the plan's buffers. Nothing is allocated after construction.
#include "spectral/pocketfft.h"

#include <cstdlib>
#include <mutex>

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;

std::once_flag g_once;

// Planning costs a few milliseconds per length at most and is remembered by the planner
// for later plans of the same shape.
constexpr unsigned kFlags = FFTW_ESTIMATE;

bool qualifies(uint64_t L)
{
    if (L < 16 || L % 16) return false;
    for (uint64_t f : {2u, 3u, 5u})
        while (L % f == 0) L /= f;
    return L == 1;
}

template <class T> T *alloc_aligned(uint64_t count)
{
    uint64_t bytes;
    if (!kn_mul_ok(count, sizeof(T), &bytes) || bytes > KN_MAX_BYTES) return nullptr;
    bytes = (bytes + 63) & ~(uint64_t)63;
    return (T *)aligned_alloc(64, bytes ? bytes : 64);
}

// FFTW's own rule for new-array execution: the same alignment class as the planning
// arrays (which are 64-byte aligned).
inline bool aligned16(const void *p) { return fftw_alignment_of((double *)const_cast<void *>(p)) == 0; }

// FFTW aborts the process when one of its own allocations fails, so each planner call is
// preceded by a check that the memory the plan takes can be had right now: its tables come
// to about twice the transform for lengths made of small factors, plus several times any
// large prime factor (those are transformed through padded convolutions).
bool planner_headroom(const pocketfft_plan_s *p, uint64_t elem_bytes)
{
    uint64_t big = 1; // product of the factors above 64: bounds the largest prime factor
    for (uint64_t L : {p->is_2d ? p->ny : p->n, p->is_2d ? p->nx : 1}) {
        for (uint64_t f = 2; f <= 64; ++f)
            while (L % f == 0) L /= f;
        if (L > big) big = L;
    }
    uint64_t cells, bytes;
    if (!kn_mul_ok(big, 8, &cells) || !kn_add_ok(cells, 2 * p->total, &cells) ||
        !kn_mul_ok(cells, elem_bytes, &bytes) || bytes > KN_MAX_BYTES)
        return false;
    void *volatile probe = malloc(bytes);
    if (!probe) return false;
    free(probe);
    return true;
}

// Guru64 plans: any length representable in the interface, one transform.
fftw_plan plan_d(const pocketfft_plan_s *p, fftw_complex *in, fftw_complex *out)
{
    if (!planner_headroom(p, sizeof(fftw_complex))) return nullptr;
    fftw_iodim64 dims[2];
    int rank;
    if (p->is_2d) {
        dims[0] = {(ptrdiff_t)p->ny, (ptrdiff_t)p->nx, (ptrdiff_t)p->nx};
        dims[1] = {(ptrdiff_t)p->nx, 1, 1};
        rank = 2;
    } else {
        dims[0] = {(ptrdiff_t)p->n, 1, 1};
        rank = 1;
    }
    return fftw_plan_guru64_dft(rank, dims, 0, nullptr, in, out, p->sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                kFlags);
}
fftwf_plan plan_f(const pocketfft_plan_s *p, fftwf_complex *in, fftwf_complex *out)
{
    if (!planner_headroom(p, sizeof(fftwf_complex))) return nullptr;
    fftwf_iodim64 dims[2];
    int rank;
    if (p->is_2d) {
        dims[0] = {(ptrdiff_t)p->ny, (ptrdiff_t)p->nx, (ptrdiff_t)p->nx};
        dims[1] = {(ptrdiff_t)p->nx, 1, 1};
        rank = 2;
    } else {
        dims[0] = {(ptrdiff_t)p->n, 1, 1};
        rank = 1;
    }
    return fftwf_plan_guru64_dft(rank, dims, 0, nullptr, in, out, p->sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                 kFlags);
}

// Native single-precision plans; any failure leaves the plan on the widen path.
void try_float_backend(pocketfft_plan_s *p)
{
    const bool ok = p->is_2d ? (qualifies(p->nx) && qualifies(p->ny)) : qualifies(p->n);
    if (!ok) return;
    p->stage_in = alloc_aligned<fftwf_complex>(p->total);
    p->stage_out = alloc_aligned<fftwf_complex>(p->total);
    if (p->stage_in && p->stage_out) p->f_oop = plan_f(p, p->stage_in, p->stage_out);
    if (!p->f_oop) {
        free(p->stage_in);
        free(p->stage_out);
        p->stage_in = p->stage_out = nullptr;
    }
}

pocketfft_plan make_plan(uint64_t n, uint64_t ny, uint64_t nx, int is_2d, int sign)
{
    kn_fft_global_init();
    uint64_t total = n;
    if (is_2d && !kn_mul_ok(ny, nx, &total)) return nullptr;
    if (total == 0 || total > KN_MAX_BYTES / 16 || total > (uint64_t)PTRDIFF_MAX) return nullptr;
    auto *p = (pocketfft_plan_s *)calloc(1, sizeof(pocketfft_plan_s));
    if (!p) return nullptr;
    p->sign = sign;
    p->n = n;
    p->ny = ny;
    p->nx = nx;
    p->is_2d = is_2d;
    p->total = total;
    p->work = alloc_aligned<fftw_complex>(total);
    p->work_out = alloc_aligned<fftw_complex>(total);
    if (p->work && p->work_out) p->d_oop = plan_d(p, p->work, p->work_out);
    if (!p->d_oop) {
        pocketfft_destroy_plan(p);
        return nullptr;
    }
    try_float_backend(p);
    return p;
}

// Every transform runs out of place (FFTW's in-place plans are markedly slower): from in,
// or from the staging input when in is not aligned like the planning arrays, into out, or
// into the staging output when out is not aligned or is the source itself.
template <class P, class T, class S>
void run_oop(P plan, void (*exec)(P, S *, S *), const T *in, T *out, S *stage_in, S *stage_out, uint64_t total)
{
    S *src = (S *)const_cast<T *>(in);
    if (!aligned16(in)) {
        std::memcpy(stage_in, in, total * sizeof(T));
        src = stage_in;
    }
    S *dst = aligned16(out) && (void *)out != (void *)src ? (S *)out : stage_out;
    exec(plan, src, dst);
    if ((void *)dst != (void *)out) std::memcpy(out, dst, total * sizeof(T));
}

void run_d(pocketfft_plan p, const cd *in, cd *out)
{
    run_oop(p->d_oop, fftw_execute_dft, in, out, p->work, p->work_out, p->total);
}

// Single precision on the widen path: float -> double (already in work), transform,
// double -> float.
void run_widened(pocketfft_plan p, cf *out)
{
    fftw_execute_dft(p->d_oop, p->work, p->work_out);
    const double *w = (const double *)p->work_out;
    float *o = (float *)out;
    for (uint64_t i = 0; i < 2 * p->total; ++i) o[i] = (float)w[i];
}

void run_f(pocketfft_plan p, const cf *in, cf *out)
{
    if (p->f_oop) {
        run_oop(p->f_oop, fftwf_execute_dft, in, out, p->stage_in, p->stage_out, p->total);
        return;
    }
    const float *s = (const float *)in;
    double *w = (double *)p->work;
    for (uint64_t i = 0; i < 2 * p->total; ++i) w[i] = s[i];
    run_widened(p, out);
}

// Integer input, scaled on the way into the transform's input buffer.
template <class I> void run_int(pocketfft_plan p, const I *in, cf *out, double scale)
{
    const uint64_t m = 2 * p->total;
    if (p->f_oop) {
        const float fs = (float)scale;
        float *s = (float *)p->stage_in;
        for (uint64_t i = 0; i < m; ++i) s[i] = (float)in[i] * fs;
        run_oop(p->f_oop, fftwf_execute_dft, p->stage_in, (fftwf_complex *)out, p->stage_in, p->stage_out,
                p->total);
        return;
    }
    double *w = (double *)p->work;
    for (uint64_t i = 0; i < m; ++i) w[i] = (double)in[i] * scale;
    run_widened(p, out);
}

} // namespace

KN_API void kn_fft_global_init(void)
{
    std::call_once(g_once, [] {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
    });
}

KN_API pocketfft_plan pocketfft_plan_1d(uint64_t n, int sign) { return make_plan(n, 0, 0, 0, sign); }

KN_API pocketfft_plan pocketfft_plan_2d(uint64_t ny, uint64_t nx, int sign)
{
    if (ny == 0 || nx == 0) return nullptr;
    return make_plan(0, ny, nx, 1, sign);
}

KN_API void pocketfft_destroy_plan(pocketfft_plan p)
{
    if (!p) return;
    if (p->d_oop) fftw_destroy_plan(p->d_oop);
    if (p->f_oop) fftwf_destroy_plan(p->f_oop);
    free(p->work);
    free(p->work_out);
    free(p->stage_in);
    free(p->stage_out);
    free(p);
}

KN_API void pocketfft_execute_1d(pocketfft_plan p, const cd *in, cd *out) { run_d(p, in, out); }
KN_API void pocketfft_execute_2d(pocketfft_plan p, const cd *in, cd *out) { run_d(p, in, out); }
KN_API void pocketfft_execute_1d_cf32(pocketfft_plan p, const cf *in, cf *out) { run_f(p, in, out); }
KN_API void pocketfft_execute_2d_cf32(pocketfft_plan p, const cf *in, cf *out) { run_f(p, in, out); }
KN_API void pocketfft_execute_1d_ci16(pocketfft_plan p, const int16_t *in, cf *out)
{
    run_int(p, in, out, 1.0 / 32768.0);
}
KN_API void pocketfft_execute_1d_ci8(pocketfft_plan p, const int8_t *in, cf *out) { run_int(p, in, out, 1.0 / 128.0); }

KN_API int pocketfft_uses_float_backend(pocketfft_plan p) { return p && p->f_oop ? 1 : 0; }
