// FFT plan layer over FFTW (double and single precision).
//
// Each precision has one out-of-place plan, made once on the plan's own 64-byte aligned
// buffers and executed on caller buffers through FFTW's new-array interface only when
// those buffers have the planning arrays' alignment class and are distinct; everything
// else is staged through the plan's buffers. Nothing is allocated after construction, except
// by the measured-plan upgrade, which plans on buffers of its own on a worker thread.
#include "spectral/pocketfft.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>
#include <type_traits>

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;

std::once_flag g_once;

// The planner lock, and the plans retired while it was held elsewhere (a lock-free stack,
// emptied by the holder as it lets go).
std::mutex g_planner;
struct retired_s {
    void *plan;
    bool single;
    retired_s *next;
};
std::atomic<retired_s *> g_retired{nullptr};
std::atomic<uint64_t> g_swaps{0};

void destroy_now(void *plan, bool single)
{
    if (single)
        fftwf_destroy_plan((fftwf_plan)plan);
    else
        fftw_destroy_plan((fftw_plan)plan);
}

// With the planner lock held.
void destroy_retired()
{
    for (retired_s *r = g_retired.exchange(nullptr, std::memory_order_acquire); r;) {
        retired_s *next = r->next;
        destroy_now(r->plan, r->single);
        free(r);
        r = next;
    }
}

void unlock_planner()
{
    destroy_retired();
    g_planner.unlock();
    // A plan retired between the last look and the unlock is destroyed now, unless the
    // lock has been taken again meanwhile (its holder then sees it).
    while (g_retired.load(std::memory_order_acquire) && g_planner.try_lock()) {
        destroy_retired();
        g_planner.unlock();
    }
}

void retire(void *plan, bool single)
{
    if (!plan) return;
    if (g_planner.try_lock()) {
        destroy_now(plan, single);
        unlock_planner();
        return;
    }
    auto *r = (retired_s *)malloc(sizeof(retired_s));
    if (!r) { // no room to defer it: wait for the planner
        kn_fft_planner_guard g;
        destroy_now(plan, single);
        return;
    }
    r->plan = plan;
    r->single = single;
    r->next = g_retired.load(std::memory_order_relaxed);
    while (!g_retired.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed)) {
    }
    // The holder may have let go before the push: look again.
    if (g_planner.try_lock()) unlock_planner();
}

// Plans start as estimates, which take microseconds to make. A plan whose transforms have
// run, in total, about as long as measuring its shape would take is replaced by a measured
// one (FFTW_MEASURE: 10-60 % faster, up to 2.5x at 2^18 and above). The planner keeps what
// it measured for the rest of the process, so every later plan of that shape starts out
// measured, at the cost of a wisdom look-up.
constexpr unsigned kEstimate = FFTW_ESTIMATE;
constexpr unsigned kMeasured = FFTW_MEASURE;
constexpr unsigned kMeasuredIfKnown = FFTW_MEASURE | FFTW_WISDOM_ONLY;
constexpr uint64_t kProbeAt = 8; // executions before the first of two timed ones
constexpr uint64_t kNever = UINT64_MAX;

// Seconds of transforms after which a plan is measured: measuring costs about a microsecond
// per n log2 n at mid sizes and 150-200 runs of the estimated plan at the largest, never
// below 0.2 s. Short-lived and lightly used engines (the common case) never measure.
double measure_after(uint64_t total, double t_run)
{
    const double nlog = (double)total * std::log2((double)std::max<uint64_t>(total, 2));
    return std::max(0.2, std::min(1e-6 * nlog, 200.0 * t_run));
}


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
// arrays (which are 64-byte aligned), as the plan's precision reckons it.
inline bool aligned_for(fftw_plan, const void *p) { return fftw_alignment_of((double *)const_cast<void *>(p)) == 0; }
inline bool aligned_for(fftwf_plan, const void *p) { return fftwf_alignment_of((float *)const_cast<void *>(p)) == 0; }

// Out-of-place plans read their input while they write their output: the output may
// take the caller's buffer only when the two byte ranges do not overlap at all.
inline bool disjoint(const void *a, const void *b, uint64_t bytes)
{
    const uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x + bytes <= y || y + bytes <= x;
}

} // namespace

kn_fft_planner_guard::kn_fft_planner_guard() { g_planner.lock(); }
kn_fft_planner_guard::~kn_fft_planner_guard() { unlock_planner(); }
void kn_fft_retire(fftw_plan plan) { retire((void *)plan, false); }
void kn_fft_retire(fftwf_plan plan) { retire((void *)plan, true); }

// A private writable mapping is charged like the planner's own heap growth (address space
// and commit) and, unlike a trial malloc, leaves the allocator's tuning alone. Under an
// address-space limit, though, memory freed earlier stays mapped in the heap and counts
// against the limit while the allocator (and so the planner) can still use it: when no fresh
// mapping can be had, a trial allocation of the same size asks the heap itself (it is then
// served from free heap blocks, not mapped, so freeing it changes no threshold), and last the
// free tops of the heap are handed back before a second mapping is tried.
static int heap_headroom(size_t bytes)
{
    auto mapped = [bytes] {
        void *probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe == MAP_FAILED) return false;
        munmap(probe, bytes);
        return true;
    };
    if (mapped()) return 1;
    if (void *trial = malloc(bytes)) {
        free(trial);
        return 1;
    }
    malloc_trim(0);
    if (mapped()) return 1;
    errno = ENOMEM;
    return 0;
}

// FFTW aborts the process when one of its own allocations fails, so each planner call is
// preceded by a reservation of the address space and memory that planning can take, made
// and released at once. Measured for estimated plans (1-D lengths 64 to 2^20, primes to
// 65521, 2-D grids to 1024 x 1024, batches of rows and strided columns to 2^19 samples):
// beyond the plan's buffers the planner takes at most about 1.05 MB, of which up to 0.25 MB
// is its one-time set-up and the allocator's heap growth; a large prime factor costs up to
// about 5 transforms of its length. The reservation, 1 MiB plus twice the transform plus
// eight times the product of the factors above 64 (in elements of the precision), was at
// least 2.5 times the need in every case measured.
KN_API int kn_fft_planner_headroom(uint64_t len_a, uint64_t len_b, uint64_t total, uint64_t elem_bytes)
{
    constexpr uint64_t kFixed = (uint64_t)1 << 20;
    uint64_t big = 1; // product of the factors above 64: bounds the largest prime factor
    for (uint64_t L : {len_a, len_b}) {
        for (uint64_t f = 2; f <= 64 && L > 1; ++f)
            while (L % f == 0) L /= f;
        if (L > big) big = L;
    }
    uint64_t cells, bytes;
    if (!kn_mul_ok(big, 8, &cells) || !kn_add_ok(cells, 2 * total, &cells) || !kn_mul_ok(cells, elem_bytes, &bytes) ||
        !kn_add_ok(bytes, kFixed, &bytes) || bytes > KN_MAX_BYTES) {
        errno = ENOMEM;
        return 0;
    }
    return heap_headroom((size_t)bytes);
}


namespace {

// The two FFTW precisions behind one set of names.
template <class P> struct api;
#define KN_FFTW_API(pfx)                                                                   \
    template <> struct api<pfx##_plan> {                                                   \
        using C = pfx##_complex;                                                           \
        using dim = pfx##_iodim64;                                                         \
        static constexpr auto plan = pfx##_plan_guru64_dft;                                \
        static constexpr auto exec = pfx##_execute_dft;                                    \
        static constexpr auto destroy = pfx##_destroy_plan;                                \
    };
KN_FFTW_API(fftw)
KN_FFTW_API(fftwf)
#undef KN_FFTW_API

// What one FFTW plan computes: the whole 1-D or 2-D transform, or, for grids whose
// columns go through transposes, the row pass or the pass over the transposed columns.
enum Pass { WHOLE, ROWS, COLS };

// Guru64 plans: any length representable in the interface.
template <class P>
P plan_of(const pocketfft_plan_s *p, Pass pass, typename api<P>::C *in, typename api<P>::C *out, unsigned flags)
{
    using A = api<P>;
    if (!kn_fft_planner_headroom(p->is_2d ? p->ny : p->n, p->is_2d ? p->nx : 1, p->total, sizeof(typename A::C)))
        return nullptr;
    const ptrdiff_t ny = (ptrdiff_t)p->ny, nx = (ptrdiff_t)p->nx;
    typename A::dim dims[2], loop{};
    int rank = 1, howmany = 0;
    if (!p->is_2d) {
        dims[0] = {(ptrdiff_t)p->n, 1, 1};
    } else if (pass == WHOLE) {
        dims[0] = {ny, nx, nx};
        dims[1] = {nx, 1, 1};
        rank = 2;
    } else {
        const ptrdiff_t len = pass == ROWS ? nx : ny, count = pass == ROWS ? ny : nx;
        dims[0] = {len, 1, 1};
        loop = {count, len, len};
        howmany = 1;
    }
    return A::plan(rank, dims, howmany, &loop, in, out, p->sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, flags);
}

// Tall grids go through transposes for their columns: with at least 256 rows (and rows of
// at least 32 samples, no longer than the columns), the strided column pass of a one-shot
// 2-D plan is slower than two tiled transposes around contiguous column transforms
// (measured 1.3x to 3x); smaller or wider grids stay faster as one plan.
bool tiled_columns(uint64_t ny, uint64_t nx) { return ny >= 256 && nx >= 32 && nx <= ny; }

// Both plans of one precision: the whole transform, or the row and column passes. On
// failure neither is kept.
template <class P>
bool make_pair(const pocketfft_plan_s *p, P *first, P *cols, typename api<P>::C *in, typename api<P>::C *out,
               unsigned flags)
{
    const bool two = p->is_2d && tiled_columns(p->ny, p->nx);
    *first = plan_of<P>(p, two ? ROWS : WHOLE, in, out, flags);
    *cols = *first && two ? plan_of<P>(p, COLS, in, out, flags) : nullptr;
    if (*first && (*cols || !two)) return true;
    if (*first) api<P>::destroy(*first);
    *first = nullptr;
    return false;
}

// A new plan pair: measured when the planner already knows the shape, else estimated.
// Returns the upgrade record's first due count (never, for a measured pair), 0 on failure.
template <class P>
uint64_t first_pair(const pocketfft_plan_s *p, P *first, P *cols, typename api<P>::C *in, typename api<P>::C *out)
{
    kn_fft_planner_guard g;
    if (make_pair(p, first, cols, in, out, kMeasuredIfKnown)) return kNever;
    return make_pair(p, first, cols, in, out, kEstimate) ? kProbeAt : 0;
}

} // namespace

// A measured pair planned on the worker thread, on buffers of its own shaped like the plan's
// (measuring overwrites them), so that executes go on meanwhile on the estimated pair. The
// engine and the worker each hold a reference; the last to let go frees it, with its pair
// when the engine never took it (the engine was destroyed first). The engine hands the
// estimated pair it replaced back to the worker, which destroys it: destroying a plan waits
// for the planner, which another module's measurement may hold for seconds.
struct pocketfft_upgrade_s {
    std::atomic<int> refs{2};
    std::atomic<bool> ready{false};
    pocketfft_plan_s shape{}; // the sizes and sign of the plan; no buffers
    bool single;
    void *first = nullptr, *cols = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;                  // the engine swapped the pair in, or was destroyed
    void *old_first = nullptr, *old_cols = nullptr; // the pair it replaced (under m)
};

namespace {

// The engine's last word to the worker: the pair it replaced, if any (the worker destroys it).
void release(pocketfft_upgrade_s *j, void *old_first, void *old_cols)
{
    {
        std::lock_guard<std::mutex> lk(j->m);
        j->old_first = old_first;
        j->old_cols = old_cols;
        j->released = true;
    }
    j->cv.notify_one();
}

void drop(pocketfft_upgrade_s *j)
{
    if (j->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    retire(j->first, j->single);
    retire(j->cols, j->single);
    delete j;
}

template <class P> void measure(pocketfft_upgrade_s *j)
{
    using C = typename api<P>::C;
    // A low priority: on a busy machine the measurement takes what the engines' own threads
    // leave idle rather than a half share of their core (not the lowest: a constructor may be
    // waiting for the planner meanwhile).
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 10);
    C *in = alloc_aligned<C>(j->shape.total), *out = alloc_aligned<C>(j->shape.total);
    if (in && out) {
        // Mapped in before planning, so that page faults do not weigh on the timings.
        std::memset((void *)in, 0, j->shape.total * sizeof(C));
        std::memset((void *)out, 0, j->shape.total * sizeof(C));
        P f, c;
        kn_fft_planner_guard g;
        if (make_pair(&j->shape, &f, &c, in, out, kMeasured)) {
            j->first = (void *)f;
            j->cols = (void *)c;
        }
    }
    free(in);
    free(out);
    const bool made = j->first != nullptr;
    j->ready.store(true, std::memory_order_release);
    if (made) { // waits for the engine to swap the pair in, or to go
        void *old_first, *old_cols;
        {
            std::unique_lock<std::mutex> lk(j->m);
            j->cv.wait(lk, [j] { return j->released; });
            old_first = j->old_first;
            old_cols = j->old_cols;
        }
        retire(old_first, j->single);
        retire(old_cols, j->single);
    }
    drop(j);
}

// Starts the measurement of precision prec's pair on a thread of its own; nothing happens
// (the estimated pair stays) when the job or the thread cannot be had.
void start_upgrade(pocketfft_plan p, int prec)
{
    auto *j = new (std::nothrow) pocketfft_upgrade_s;
    if (!j) return;
    j->shape.sign = p->sign;
    j->shape.n = p->n;
    j->shape.ny = p->ny;
    j->shape.nx = p->nx;
    j->shape.is_2d = p->is_2d;
    j->shape.total = p->total;
    j->single = prec == 1;
    try {
        std::thread(j->single ? measure<fftwf_plan> : measure<fftw_plan>, j).detach();
    } catch (...) {
        delete j;
        return;
    }
    p->up[prec].job = j;
}

template <class P> bool swap_in(pocketfft_upgrade_s *j, P *first, P *cols)
{
    if (!j->first) return false; // the planner refused: the estimated pair stays
    void *old_first = (void *)*first, *old_cols = (void *)*cols;
    *first = (P)j->first;
    *cols = (P)j->cols;
    j->first = j->cols = nullptr;
    release(j, old_first, old_cols);
    g_swaps.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Puts a finished measurement in force between two executions (the engine's own thread).
void adopt(pocketfft_plan p, int prec)
{
    pocketfft_upgrade_s *j = p->up[prec].job;
    if (!j->ready.load(std::memory_order_acquire)) return;
    p->up[prec].measured = prec == 0 ? swap_in(j, &p->d_oop, &p->d_cols) : swap_in(j, &p->f_oop, &p->f_cols);
    p->up[prec].job = nullptr;
    drop(j);
}

} // namespace

// Counts an execution and runs it: two timed runs after kProbeAt, then, once the runs so far
// have cost about what measuring costs, true (once): the caller starts the measurement.
bool kn_fft_paced_run(kn_fft_pace &u, uint64_t total, void (*run)(void *), void *arg)
{
    if (++u.calls < u.due) {
        run(arg);
        return false;
    }
    if (u.calls <= kProbeAt + 1) {
        const auto t0 = std::chrono::steady_clock::now();
        run(arg);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        u.t_run = u.calls == kProbeAt ? t : std::min(u.t_run, t);
        const double more = std::ceil(measure_after(total, u.t_run) / std::max(u.t_run, 1e-9));
        u.due = u.calls == kProbeAt ? kProbeAt + 1 : u.calls + (uint64_t)std::min(more, 1e15);
        return false;
    }
    u.due = kNever;
    run(arg);
    return true;
}

uint64_t kn_fft_pace_start(bool measured) { return measured ? kNever : kProbeAt; }

namespace {

// Counts an execution on precision `prec` and runs it; starts the measurement on the worker
// when it is due; its pair is put in force at the first execution after it finished.
template <class Run> void counted(pocketfft_plan p, int prec, Run &&run)
{
    auto &u = p->up[prec];
    if (u.job) adopt(p, prec);
    kn_fft_pace pace{u.calls, u.due, u.t_run};
    const bool start = kn_fft_paced_run(pace, p->total, [](void *r) { (*(std::remove_reference_t<Run> *)r)(); }, (void *)&run);
    u.calls = pace.calls;
    u.due = pace.due;
    u.t_run = pace.t_run;
    if (start) start_upgrade(p, prec);
}

// Native single-precision plans; any failure leaves the plan on the widen path.
void try_float_backend(pocketfft_plan_s *p)
{
    const bool ok = p->is_2d ? (qualifies(p->nx) && qualifies(p->ny)) : qualifies(p->n);
    if (!ok) return;
    p->stage_in = alloc_aligned<fftwf_complex>(p->total);
    p->stage_out = alloc_aligned<fftwf_complex>(p->total);
    if (p->stage_in && p->stage_out) p->up[1].due = first_pair(p, &p->f_oop, &p->f_cols, p->stage_in, p->stage_out);
    p->up[1].measured = p->up[1].due == kNever;
    if (p->f_oop) return;
    free(p->stage_in);
    free(p->stage_out);
    p->stage_in = p->stage_out = nullptr;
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
    if (p->work && p->work_out) p->up[0].due = first_pair(p, &p->d_oop, &p->d_cols, p->work, p->work_out);
    p->up[0].measured = p->up[0].due == kNever;
    if (!p->d_oop) {
        pocketfft_destroy_plan(p);
        return nullptr;
    }
    try_float_backend(p);
    return p;
}

// b (cols x rows) = transpose of a (rows x cols), in 16 x 16 tiles, converting elements.
template <class A, class B> void transpose(const A *a, B *b, uint64_t rows, uint64_t cols)
{
    constexpr uint64_t T = 16;
    for (uint64_t i0 = 0; i0 < rows; i0 += T) {
        const uint64_t i1 = std::min(rows, i0 + T);
        for (uint64_t j0 = 0; j0 < cols; j0 += T) {
            const uint64_t j1 = std::min(cols, j0 + T);
            for (uint64_t i = i0; i < i1; ++i)
                for (uint64_t j = j0; j < j1; ++j) b[j * rows + i] = B(a[i * cols + j]);
        }
    }
}

// Every transform runs out of place (FFTW's in-place plans are markedly slower): from in,
// or from the staging input when in is not aligned like the planning arrays, into out, or
// into the staging output when out is not aligned or overlaps the source. Grids planned
// in two passes go rows -> stage_out, transpose -> stage_in, columns -> stage_out,
// transpose -> out (any alignment). T is the caller's sample type, S its FFTW twin of the
// plan's precision; O the output type (narrower than T on the widen path).
template <class P, class T, class O>
void run_oop(pocketfft_plan p, P plan, P cols, const T *in, O *out, T *stage_in, T *stage_out)
{
    using S = typename api<P>::C;
    const T *src = in;
    if (!aligned_for(plan, in)) {
        std::memcpy((void *)stage_in, in, p->total * sizeof(T));
        src = stage_in;
    }
    constexpr bool same = std::is_same_v<T, O>;
    if (cols) {
        api<P>::exec(plan, (S *)const_cast<T *>(src), (S *)stage_out);
        transpose(stage_out, stage_in, p->ny, p->nx);
        api<P>::exec(cols, (S *)stage_in, (S *)stage_out);
        transpose(stage_out, out, p->nx, p->ny);
        return;
    }
    T *dst = stage_out;
    if constexpr (same)
        if (aligned_for(plan, out) && disjoint(out, src, p->total * sizeof(T))) dst = out;
    api<P>::exec(plan, (S *)const_cast<T *>(src), (S *)dst);
    if ((void *)dst == (void *)out) return;
    if constexpr (same)
        std::memcpy((void *)out, dst, p->total * sizeof(T));
    else
        for (uint64_t i = 0; i < p->total; ++i) out[i] = O(dst[i]);
}

void run_d(pocketfft_plan p, const cd *in, cd *out)
{
    counted(p, 0, [&] { run_oop(p, p->d_oop, p->d_cols, in, out, (cd *)p->work, (cd *)p->work_out); });
}

// Single precision on the widen path: the input is already widened into work.
void run_widened(pocketfft_plan p, cf *out)
{
    run_oop(p, p->d_oop, p->d_cols, (const cd *)p->work, out, (cd *)p->work, (cd *)p->work_out);
}

void run_f(pocketfft_plan p, const cf *in, cf *out)
{
    if (p->f_oop) {
        counted(p, 1, [&] { run_oop(p, p->f_oop, p->f_cols, in, out, (cf *)p->stage_in, (cf *)p->stage_out); });
        return;
    }
    counted(p, 0, [&] {
        const float *s = (const float *)in;
        double *w = (double *)p->work;
        for (uint64_t i = 0; i < 2 * p->total; ++i) w[i] = s[i];
        run_widened(p, out);
    });
}

// Integer input, scaled on the way into the transform's input buffer.
template <class I> void run_int(pocketfft_plan p, const I *in, cf *out, double scale)
{
    const uint64_t m = 2 * p->total;
    if (p->f_oop) {
        counted(p, 1, [&] {
            const float fs = (float)scale;
            float *s = (float *)p->stage_in;
            for (uint64_t i = 0; i < m; ++i) s[i] = (float)in[i] * fs;
            run_oop(p, p->f_oop, p->f_cols, (const cf *)p->stage_in, out, (cf *)p->stage_in, (cf *)p->stage_out);
        });
        return;
    }
    counted(p, 0, [&] {
        double *w = (double *)p->work;
        for (uint64_t i = 0; i < m; ++i) w[i] = (double)in[i] * scale;
        run_widened(p, out);
    });
}

} // namespace

// ---- measured batches (pocketfft_batch.cpp) --------------------------------------------------
struct kn_fft_batch_job {
    std::atomic<int> refs{2};
    std::atomic<bool> ready{false};
    kn_fft_batch_shape shape;
    fftwf_plan plan = nullptr;
};

namespace {

void drop_batch_job(kn_fft_batch_job *j)
{
    if (j->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    retire((void *)j->plan, true);
    delete j;
}

// Elements from the first to one past the last that a batch of this shape touches.
uint64_t batch_span(const kn_fft_batch_shape &s) { return (s.howmany - 1) * s.dist + (s.n - 1) * s.stride + 1; }

void measure_batch(kn_fft_batch_job *j)
{
    const kn_fft_batch_shape &s = j->shape;
    const uint64_t span = batch_span(s);
    cf *in = alloc_aligned<cf>(span), *out = s.in_place ? in : alloc_aligned<cf>(span);
    if (in && out && kn_fft_planner_headroom(s.n, 1, s.n * s.howmany, sizeof(cf))) {
        std::memset((void *)in, 0, span * sizeof(cf));
        if (out != in) std::memset((void *)out, 0, span * sizeof(cf));
        fftwf_iodim64 dim = {(ptrdiff_t)s.n, (ptrdiff_t)s.stride, (ptrdiff_t)s.stride};
        fftwf_iodim64 loop = {(ptrdiff_t)s.howmany, (ptrdiff_t)s.dist, (ptrdiff_t)s.dist};
        kn_fft_planner_guard g;
        j->plan = fftwf_plan_guru64_dft(1, &dim, 1, &loop, (fftwf_complex *)in, (fftwf_complex *)out,
                                        s.sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, kMeasured);
    }
    if (out != in) free(out);
    free(in);
    j->ready.store(true, std::memory_order_release);
    drop_batch_job(j);
}

} // namespace

fftwf_plan kn_fft_batch_plan_known(const kn_fft_batch_shape &s, std::complex<float> *in, std::complex<float> *out)
{
    fftwf_iodim64 dim = {(ptrdiff_t)s.n, (ptrdiff_t)s.stride, (ptrdiff_t)s.stride};
    fftwf_iodim64 loop = {(ptrdiff_t)s.howmany, (ptrdiff_t)s.dist, (ptrdiff_t)s.dist};
    // Planning from wisdom measures nothing, so the arrays' contents survive it.
    kn_fft_planner_guard g;
    return fftwf_plan_guru64_dft(1, &dim, 1, &loop, (fftwf_complex *)in, (fftwf_complex *)out,
                                 s.sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, kMeasuredIfKnown);
}

kn_fft_batch_job *kn_fft_batch_measure(const kn_fft_batch_shape &s)
{
    auto *j = new (std::nothrow) kn_fft_batch_job;
    if (!j) return nullptr;
    j->shape = s;
    try {
        std::thread(measure_batch, j).detach();
    } catch (...) {
        delete j;
        return nullptr;
    }
    return j;
}

bool kn_fft_batch_take(kn_fft_batch_job *j, fftwf_plan *plan)
{
    if (!j->ready.load(std::memory_order_acquire)) return false;
    *plan = j->plan;
    j->plan = nullptr;
    if (*plan) g_swaps.fetch_add(1, std::memory_order_relaxed);
    drop_batch_job(j);
    return true;
}

void kn_fft_batch_abandon(kn_fft_batch_job *j) { drop_batch_job(j); }

KN_API void kn_fft_global_init(void)
{
    std::call_once(g_once, [] {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
        // A child forked while the worker measures would inherit a planner stopped half-way:
        // fork waits for the planner to be free instead.
        pthread_atfork([] { g_planner.lock(); }, [] { g_planner.unlock(); }, [] { g_planner.unlock(); });
    });
}

KN_API uint64_t kn_fft_measured_swaps(void) { return g_swaps.load(std::memory_order_relaxed); }

KN_API pocketfft_plan pocketfft_plan_1d(uint64_t n, int sign) { return make_plan(n, 0, 0, 0, sign); }

KN_API pocketfft_plan pocketfft_plan_2d(uint64_t ny, uint64_t nx, int sign)
{
    if (ny == 0 || nx == 0) return nullptr;
    return make_plan(0, ny, nx, 1, sign);
}

KN_API void pocketfft_destroy_plan(pocketfft_plan p)
{
    if (!p) return;
    for (auto &u : p->up)
        if (u.job) {
            release(u.job, nullptr, nullptr);
            drop(u.job);
        }
    if (p->d_oop) kn_fft_retire(p->d_oop);
    if (p->d_cols) kn_fft_retire(p->d_cols);
    if (p->f_oop) kn_fft_retire(p->f_oop);
    if (p->f_cols) kn_fft_retire(p->f_cols);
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

