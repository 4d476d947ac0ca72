// Vector traits for the kernel bodies that each ISA translation unit instantiates: W
// floats a register, plain IEEE single-precision operations, no fused multiply-add. Only
// the translation units built with the matching target flags include this header; the
// traits have internal linkage, so no instantiation is shared with a generic one.
#pragma once

#include <immintrin.h>

#define KN_VI static inline __attribute__((always_inline))

namespace {
#if defined(__AVX512F__)
struct kn_v512 {
    using F = __m512;
    static constexpr int W = 16;
    KN_VI F zero() { return _mm512_setzero_ps(); }
    KN_VI F load(const float *p) { return _mm512_loadu_ps(p); }
    KN_VI void store(float *p, F a) { _mm512_storeu_ps(p, a); }
    KN_VI F set1(float v) { return _mm512_set1_ps(v); }
    KN_VI F add(F a, F b) { return _mm512_add_ps(a, b); }
    KN_VI F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    KN_VI F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    // a - b in the even lanes, a + b in the odd ones.
    KN_VI F addsub(F a, F b) { return _mm512_mask_sub_ps(_mm512_add_ps(a, b), 0x5555, a, b); }
    // Swaps the two floats of every pair.
    KN_VI F swap(F a) { return _mm512_permute_ps(a, 0xB1); }
};
#endif

#if defined(__AVX2__)
struct kn_v256 {
    using F = __m256;
    static constexpr int W = 8;
    KN_VI F zero() { return _mm256_setzero_ps(); }
    KN_VI F load(const float *p) { return _mm256_loadu_ps(p); }
    KN_VI void store(float *p, F a) { _mm256_storeu_ps(p, a); }
    KN_VI F set1(float v) { return _mm256_set1_ps(v); }
    KN_VI F add(F a, F b) { return _mm256_add_ps(a, b); }
    KN_VI F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    KN_VI F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    KN_VI F addsub(F a, F b) { return _mm256_addsub_ps(a, b); }
    KN_VI F swap(F a) { return _mm256_permute_ps(a, 0xB1); }
};
#endif
} // namespace
