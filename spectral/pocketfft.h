// FFT plan layer: complex transforms of fixed length and direction, 1-D and 2-D, on
// cf64, cf32, ci16 and ci8 input. Double precision always runs on double-precision
// plans; single precision runs on native single-precision plans when the length
// qualifies (>= 16, a multiple of 16, prime factors 2, 3, 5 only; both dimensions in 2-D)
// and otherwise widens to double precision and narrows back.
#pragma once

#include "common/clib_common.h"

#include <cmath>
#include <complex>
#include <fftw3.h>

struct pocketfft_plan_s {
    int sign;            // < 0 forward (e^-i), otherwise backward; unnormalised
    uint64_t n;          // 1-D length
    uint64_t ny, nx;     // 2-D rows and columns (row-major)
    int is_2d;
    uint64_t total;      // n, or ny * nx
    fftw_plan d_oop;     // double precision, out of place, on aligned buffers
    fftwf_plan f_oop;    // native single precision (null when the length does not qualify)
    fftw_plan d_cols;    // 2-D grids transposed for their columns: d_oop / f_oop do the
    fftwf_plan f_cols;   // rows, these the columns (null otherwise)
    fftw_complex *work, *work_out;       // total complex doubles each (widen path, staging)
    fftwf_complex *stage_in, *stage_out; // total complex floats each (single-precision staging)
    // Measured-plan upgrade, one record per precision (0 double, 1 single): executions so
    // far, the execution count at which the next step is due, the shortest timed run, the
    // measurement running on the planner's worker thread (null when none is pending), and
    // whether a measured pair is in force.
    struct upgrade_s {
        uint64_t calls, due;
        double t_run;
        struct pocketfft_upgrade_s *job;
        bool measured;
    } up[2];
};
typedef pocketfft_plan_s *pocketfft_plan;

// A plan of length n (>= 1) and direction sign (< 0 forward, exponent -i; otherwise backward,
// +i; unnormalised). Null for n = 0, a size whose buffers or tables cannot be had, or a planner
// refusal. pocketfft_plan_2d: the same for a row-major grid of ny rows and nx columns (both >=
// 1). pocketfft_destroy_plan frees everything the plan owns; null is accepted.
KN_API pocketfft_plan pocketfft_plan_1d(uint64_t n, int sign);
KN_API pocketfft_plan pocketfft_plan_2d(uint64_t ny, uint64_t nx, int sign);
KN_API void pocketfft_destroy_plan(pocketfft_plan p);

// Transforms exactly n (2-D: ny nx) samples of in into exactly as many of out; in and out may
// be the same buffer or overlap (overlapping buffers are staged). The cf64 forms run in double
// precision; the cf32 forms natively in single precision when the length qualifies, else
// widened to double and narrowed back. ci16 and ci8: n interleaved I/Q integer pairs, scaled by
// 2^-15 and 2^-7, transformed into cf32 (1-D only).
KN_API void pocketfft_execute_1d(pocketfft_plan p, const std::complex<double> *in, std::complex<double> *out);
KN_API void pocketfft_execute_1d_cf32(pocketfft_plan p, const std::complex<float> *in, std::complex<float> *out);
KN_API void pocketfft_execute_1d_ci16(pocketfft_plan p, const int16_t *in, std::complex<float> *out);
KN_API void pocketfft_execute_1d_ci8(pocketfft_plan p, const int8_t *in, std::complex<float> *out);
KN_API void pocketfft_execute_2d(pocketfft_plan p, const std::complex<double> *in, std::complex<double> *out);
KN_API void pocketfft_execute_2d_cf32(pocketfft_plan p, const std::complex<float> *in, std::complex<float> *out);

// 1 when single-precision work on this plan runs on a native single-precision plan.
KN_API int pocketfft_uses_float_backend(pocketfft_plan p);
// 1 when the memory that one planner call can take is there right now; else 0 with errno
// ENOMEM. Every planner call of the layer is preceded by it (the planner aborts the
// process when it runs out): lengths of the transform's one or two dimensions, the samples
// of the whole planned batch, and the bytes of one complex sample.
KN_API int kn_fft_planner_headroom(uint64_t len_a, uint64_t len_b, uint64_t total, uint64_t elem_bytes);
// Makes both planners safe to call from several threads; idempotent. Module start-up
// calls it; plan creation calls it too for callers that reach the library directly.
KN_API void kn_fft_global_init(void);
// Measured plans put in force so far by this module's engines (each replaces an estimated
// plan between two executions, once its measurement on the worker thread has finished).
KN_API uint64_t kn_fft_measured_swaps(void);

// Every FFTW planner call of the library (making or destroying a plan) runs while one of these
// is held: the planner is not thread-safe, and measured plans are made on a worker thread.
// Destroying a plan goes through kn_fft_retire, which does not wait for a measurement in
// progress: the plan is then destroyed by the guard's holder as it lets go.
struct kn_fft_planner_guard {
    kn_fft_planner_guard();
    ~kn_fft_planner_guard();
    kn_fft_planner_guard(const kn_fft_planner_guard &) = delete;
    kn_fft_planner_guard &operator=(const kn_fft_planner_guard &) = delete;
};
void kn_fft_retire(fftw_plan plan);
void kn_fft_retire(fftwf_plan plan);

// Pacing of the measured-plan upgrade, shared by plans and batches: executions so far, the
// execution count at which the next step is due, the shortest timed run.
struct kn_fft_pace {
    uint64_t calls, due;
    double t_run;
};
// The first due count of a plan that starts measured (never) or estimated.
uint64_t kn_fft_pace_start(bool measured);
// Counts an execution and runs run(arg); true once, when the measurement is due (the caller
// then starts it).
bool kn_fft_paced_run(kn_fft_pace &pace, uint64_t total, void (*run)(void *), void *arg);

// Measured plans for batches: a batch of `howmany` single-precision transforms of length n,
// element stride `stride`, transform t starting at t * dist, in place or out of place.
struct kn_fft_batch_shape {
    uint64_t n, howmany, stride, dist;
    int sign;
    bool in_place;
};
struct kn_fft_batch_job;
// A measured plan of the shape on in and out, when the planner has measured the shape before
// (their contents are kept); else null.
fftwf_plan kn_fft_batch_plan_known(const kn_fft_batch_shape &s, std::complex<float> *in, std::complex<float> *out);
// Starts measuring the shape on a worker thread, on buffers of its own (64-byte aligned);
// null when the job or the thread cannot be had. kn_fft_batch_take: false while it runs;
// then true with the measured plan (null when the planner refused), which the caller owns
// and runs through the new-array interface; the job is gone. kn_fft_batch_abandon lets go
// of a job that is not wanted any more (the plan, when it comes, is destroyed).
kn_fft_batch_job *kn_fft_batch_measure(const kn_fft_batch_shape &s);
bool kn_fft_batch_take(kn_fft_batch_job *j, fftwf_plan *plan);
void kn_fft_batch_abandon(kn_fft_batch_job *j);

// Batched in-place single-precision transforms over the columns of a row-major grid of
// n rows and `howmany` columns: one plan for all columns, bound to the buffer it was made
// on (64-byte aligned, n * howmany samples); execute runs it on that buffer. Null when the
// planner refuses.
typedef struct pocketfft_batch_s *pocketfft_batch;
// sign as for pocketfft_plan_1d. Null for n or howmany 0, a null buf, a grid beyond the
// library's largest buffer, or a planner refusal.
KN_API pocketfft_batch pocketfft_plan_columns_cf32(uint64_t n, uint64_t howmany, std::complex<float> *buf, int sign);
// The same over the rows: howmany contiguous transforms of length n (lengths of at least 64
// with a prime factor above 13 run as chirp-z over power-of-two transforms). execute runs a
// batch on its buffer; destroy frees it (null accepted).
KN_API pocketfft_batch pocketfft_plan_rows_cf32(uint64_t n, uint64_t howmany, std::complex<float> *buf, int sign);
// The same from `in` to `out` (distinct buffers of n * howmany samples, `in` left as it
// is), always direct: out-of-place transforms run 10-40 % faster than in-place ones.
KN_API pocketfft_batch pocketfft_plan_rows_oop_cf32(uint64_t n, uint64_t howmany, const std::complex<float> *in,
                                                    std::complex<float> *out, int sign);
KN_API void pocketfft_execute_batch(pocketfft_batch b);
KN_API void pocketfft_destroy_batch(pocketfft_batch b);

// Estimated time of one single-precision complex transform of length n on the layer's
// plans, in nanoseconds on the x86-64 server cores it was fitted on: n times a cost per
// point for each prime factor p, 0.28 for a 2, 0.88 for a 3, 1.4 for a 5, 1.65 for a 7,
// 3.0 for an 11, 2.5 for a 13, and 2.6 + 2.4 log2(p) for a larger prime, which the planner
// runs on generic or Rader butterflies. Fitted to 270 lengths from 46 to 16384 (powers of
// two, products of primes up to 13, and lengths with large prime factors), the estimate
// is within 0.6 to 1.3 times the measured time for lengths without a large factor and 0.4
// to 1.8 times with one: enough to tell a length with a large prime factor from a power
// of two two to four times longer, which is the choice it serves.
inline double pocketfft_factor_cost(uint64_t p)
{
    switch (p) {
    case 2: return 0.28;
    case 3: return 0.88;
    case 5: return 1.4;
    case 7: return 1.65;
    case 11: return 3.0;
    case 13: return 2.5;
    default: return 2.6 + 2.4 * std::log2((double)p);
    }
}

inline double pocketfft_size_cost(uint64_t n)
{
    double per_point = 0.0;
    const uint64_t len = n;
    for (uint64_t f = 2; f * f <= n; ++f)
        while (n % f == 0) {
            per_point += pocketfft_factor_cost(f);
            n /= f;
        }
    if (n > 1) per_point += pocketfft_factor_cost(n);
    return (double)len * per_point;
}

// Largest prime factor of n (1 for n <= 1): lengths whose largest factor is above 13 run on
// the planner's slow generic butterflies.
inline uint64_t pocketfft_largest_prime_factor(uint64_t n)
{
    uint64_t p = 1;
    for (uint64_t f = 2; f * f <= n; ++f)
        while (n % f == 0) {
            p = f;
            n /= f;
        }
    return n > 1 ? n : p;
}
