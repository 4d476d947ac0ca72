// Engines switching to measured plans while other threads make and destroy plans: every
// transform matches the first one its engine computed, each engine's measured plan comes
// (the swap count grows), and destroying engines whose measurement is still running frees
// everything. Usage: fft_switch; prints "ok <swaps> <plans destroyed while measuring>" or a
// failure.
#include "spectral/pocketfft.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

template <class T> double max_err(const std::vector<std::complex<T>> &a, const std::vector<std::complex<T>> &b)
{
    double e = 0, m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        e = std::fmax(e, std::abs(std::complex<double>(a[i]) - std::complex<double>(b[i])));
        m = std::fmax(m, std::abs(std::complex<double>(b[i])));
    }
    return e / m;
}

// Runs one plan until its measured pair has been in force for 50 calls.
template <class T> bool run_until_swapped(uint64_t n, std::atomic<int> *bad)
{
    pocketfft_plan p = pocketfft_plan_1d(n, -1);
    if (!p) return false;
    std::vector<std::complex<T>> x(n), y(n), first(n);
    for (uint64_t i = 0; i < n; ++i) x[i] = std::complex<T>((T)std::sin(0.1 * i), (T)std::cos(0.37 * i));
    auto exec = [&](std::complex<T> *out) {
        if constexpr (sizeof(T) == 8)
            pocketfft_execute_1d(p, x.data(), out);
        else
            pocketfft_execute_1d_cf32(p, x.data(), out);
    };
    exec(first.data());
    const double tol = sizeof(T) == 8 ? 1e-12 : 1e-5;
    const auto &up = p->up[sizeof(T) == 4 && pocketfft_uses_float_backend(p) ? 1 : 0];
    if (up.measured) return false; // the shape must be new to the planner
    int after = 0;
    for (uint64_t i = 0; i < 5000000 && after < 50; ++i) {
        exec(y.data());
        if (up.measured) ++after;
        if ((i % 101 == 0 || after == 1) && max_err(y, first) > tol) bad->fetch_add(1);
    }
    pocketfft_destroy_plan(p);
    return after == 50;
}

} // namespace

int main()
{
    kn_fft_global_init();
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    bool ok32 = false, ok64 = false;
    std::thread a([&] { ok32 = run_until_swapped<float>(4800, &bad); });
    std::thread b([&] { ok64 = run_until_swapped<double>(6000, &bad); });
    // Plans made and destroyed meanwhile: most after a few runs, some as soon as their
    // measurement has started on the worker.
    int abandoned = 0;
    std::thread c([&] {
        for (uint64_t k = 0; !stop.load(); ++k) {
            const bool busy = k % 5 == 0 && abandoned < 8;
            pocketfft_plan p = pocketfft_plan_1d(busy ? 1000 + 24 * k : 64 + 8 * (k % 50), k & 1 ? 1 : -1);
            if (!p) {
                bad.fetch_add(1);
                break;
            }
            std::vector<std::complex<double>> v(p->n, 1.0);
            for (uint64_t r = 0; r < (busy ? 10000000u : 3u) && !p->up[0].job; ++r)
                pocketfft_execute_1d(p, v.data(), v.data());
            abandoned += p->up[0].job != nullptr;
            pocketfft_destroy_plan(p);
        }
    });
    a.join();
    b.join();
    stop.store(true);
    c.join();
    if (bad.load() || !ok32 || !ok64 || abandoned == 0) {
        std::printf("fail bad=%d ok32=%d ok64=%d abandoned=%d\n", bad.load(), ok32, ok64, abandoned);
        return 1;
    }
    std::printf("ok %llu %d\n", (unsigned long long)kn_fft_measured_swaps(), abandoned);
    return 0;
}
