// Detection of the CPU's vector extensions, once, and the variant in force.
#include "common/kn_isa.h"

#include <atomic>

namespace {
// Cached result of detect(), -1 until the first detection; relaxed ordering suffices because every
// thread that races here stores the same value.
std::atomic<int32_t> detected{-1};
// -1 when nothing is forced; otherwise the variant set by kn_simd_force, which overrides both
// detection and measurement.
std::atomic<int32_t> forced{-1};

int32_t detect()
{
    int32_t v = detected.load(std::memory_order_relaxed);
    if (v >= 0) return v;
    // Initialises the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    v = KN_ISA_GENERIC;
    if (__builtin_cpu_supports("avx2")) v = KN_ISA_AVX2;
    // AVX-512 is chosen only on top of AVX2, and only when all four subsets are present.
    if (v == KN_ISA_AVX2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
        v = KN_ISA_AVX512;
    detected.store(v, std::memory_order_relaxed);
    return v;
}
} // namespace

int32_t kn_isa(void)
{
    const int32_t f = forced.load(std::memory_order_relaxed);
    return f >= 0 ? f : detect();
}

int32_t kn_isa_measured(std::atomic<int32_t> &choice, double (*probe)(int32_t variant))
{
    const int32_t f = forced.load(std::memory_order_relaxed);
    if (f >= 0) return f;
    int32_t c = choice.load(std::memory_order_relaxed);
    if (c >= 0) return c;
    const int32_t top = detect();
    double best[KN_ISA_AVX512 + 1];
    // Huge start so the first timing of each variant replaces it.
    for (double &b : best) b = 1e300;
    constexpr int ROUNDS = 5;
    for (int round = 0; round < ROUNDS; ++round)
        for (int32_t v = 0; v <= top; ++v) {
            const double t = probe(v);
            if (t < best[v]) best[v] = t;
        }
    // Ties go to the wider variant.
    c = top;
    // E.g. best = {2.0, 1.5, 1.5} with top 2 keeps c = 2, since only a strictly smaller time moves
    // c down.
    for (int32_t v = top; v-- > 0;)
        if (best[v] < best[c]) c = v;
    // Two first uses may both probe; the later store wins.
    choice.store(c, std::memory_order_relaxed);
    return c;
}

KN_API int32_t kn_simd_force(int32_t variant)
{
    if (variant == -1) {
        forced.store(-1, std::memory_order_relaxed);
        return detect();
    }
    // On an AVX2-only CPU detect() is 1, so variant 2 is rejected with nothing changed.
    if (variant < KN_ISA_GENERIC || variant > detect()) return KN_EREJECT;
    forced.store(variant, std::memory_order_relaxed);
    return variant;
}

KN_API int32_t kn_simd_variant(void) { return kn_isa(); }

KN_API int32_t kn_simd_detected(void) { return detect(); }
