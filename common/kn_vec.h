// Internal header: included by the library's own sources only, nothing in it is exported.
// Vector traits for the kernel bodies that each ISA translation unit instantiates: W
// floats a register, plain IEEE single-precision operations, no fused multiply-add. Only
// the translation units built with the matching target flags include this header; the
// traits have internal linkage, so no instantiation is shared with a generic one.
#pragma once

#include <cstdint>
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
    // W / 2 lane indices (int32) and gathers by them: cf32 pairs at p[2 i], and single
    // floats at p[i] each repeated in both floats of its pair.
    using I = __m256i;
    KN_VI I iload(const uint32_t *p) { return _mm256_loadu_si256((const __m256i *)p); }
    KN_VI I iset1(int32_t v) { return _mm256_set1_epi32(v); }
    KN_VI I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
    KN_VI I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
    KN_VI I imul(I a, I b) { return _mm256_mullo_epi32(a, b); }
    KN_VI F gather_pairs(const float *p, I i) { return _mm512_castpd_ps(_mm512_i32gather_pd(i, (const double *)p, 8)); }
    KN_VI F gather_dup(const float *p, I i)
    {
        const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        return _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(_mm256_i32gather_ps(p, i, 4)));
    }
    // p[0 .. W/2 - 1], each repeated in both floats of its pair.
    KN_VI F load_dup(const float *p)
    {
        const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        return _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(_mm256_loadu_ps(p)));
    }
    // Pairs moved up by one across a run of registers: (prev's last pair, cur's pairs but
    // the last).
    KN_VI F pairs_up(F cur, F prev)
    {
        return _mm512_castsi512_ps(_mm512_alignr_epi64(_mm512_castps_si512(cur), _mm512_castps_si512(prev), 7));
    }
    // (p[0], p[1]) in every pair.
    KN_VI F pair_bcast(const float *p) { return _mm512_castpd_ps(_mm512_broadcastsd_pd(_mm_load_sd((const double *)p))); }
    KN_VI F and_(F a, F b) { return _mm512_and_ps(a, b); }
    // Pair i of a register to p[0], p[1]: a selector made once by pair_sel, then store_pair.
    using Q = __m512i;
    KN_VI Q pair_sel(int i) { return _mm512_set1_epi64((int64_t)(2 * i) | ((int64_t)(2 * i + 1) << 32)); }
    KN_VI void store_pair(float *p, F a, Q sel)
    {
        _mm_storel_pi((__m64 *)p, _mm512_castps512_ps128(_mm512_permutexvar_ps(sel, a)));
    }
    // The cf32 pairs p[2 i] for lane indices i < W / 2, from one load: a selector made
    // once by window_sel, then window per load.
    using S = __m512i;
    KN_VI S window_sel(I i) { return _mm512_cvtepi32_epi64(i); }
    KN_VI F window(const float *p, S sel)
    {
        return _mm512_castpd_ps(_mm512_permutexvar_pd(sel, _mm512_loadu_pd((const double *)p)));
    }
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
    using I = __m128i;
    KN_VI I iload(const uint32_t *p) { return _mm_loadu_si128((const __m128i *)p); }
    KN_VI I iset1(int32_t v) { return _mm_set1_epi32(v); }
    KN_VI I iadd(I a, I b) { return _mm_add_epi32(a, b); }
    KN_VI I isub(I a, I b) { return _mm_sub_epi32(a, b); }
    KN_VI I imul(I a, I b) { return _mm_mullo_epi32(a, b); }
    KN_VI F gather_pairs(const float *p, I i) { return _mm256_castpd_ps(_mm256_i32gather_pd((const double *)p, i, 8)); }
    KN_VI F gather_dup(const float *p, I i)
    {
        const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_i32gather_ps(p, i, 4)), dup);
    }
    // In-lane only (a 128-bit broadcast load, then each half picks its own pairs): the
    // cross-lane forms take several operations a register on some AVX2 parts.
    KN_VI F load_dup(const float *p)
    {
        const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        return _mm256_permutevar_ps(_mm256_broadcast_ps((const __m128 *)p), dup);
    }
    KN_VI F pairs_up(F cur, F prev)
    {
        const __m256d c = _mm256_castps_pd(cur);
        const __m256d t = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm256_extractf128_pd(_mm256_castps_pd(prev), 1)),
                                               _mm256_castpd256_pd128(c), 1);
        return _mm256_castpd_ps(_mm256_shuffle_pd(t, c, 0x5));
    }
    KN_VI F pair_bcast(const float *p) { return _mm256_castpd_ps(_mm256_broadcast_sd((const double *)p)); }
    KN_VI F and_(F a, F b) { return _mm256_and_ps(a, b); }
    using Q = __m256i;
    KN_VI Q pair_sel(int i) { return _mm256_set1_epi64x((int64_t)(2 * i) | ((int64_t)(2 * i + 1) << 32)); }
    KN_VI void store_pair(float *p, F a, Q sel)
    {
        _mm_storel_pi((__m64 *)p, _mm256_castps256_ps128(_mm256_permutevar8x32_ps(a, sel)));
    }
    using S = __m256i;
    KN_VI S window_sel(I i)
    {
        const __m256i two = _mm256_slli_epi32(_mm256_cvtepu32_epi64(i), 1);  // 2i in the low half of each qword
        return _mm256_or_si256(two, _mm256_slli_epi64(_mm256_add_epi32(two, _mm256_set1_epi64x(1)), 32));
    }
    KN_VI F window(const float *p, S sel) { return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), sel); }
};
#endif
} // namespace
