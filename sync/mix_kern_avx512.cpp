// The mixing kernel built for AVX-512: sixteen phases at a time.
#include "sync/mix_kern_body.h"

namespace {
struct mix_avx512 {
    static constexpr uint64_t L = 16;
    using I = __m512i;
    using F = __m512;
    static I iset1(int32_t v) { return _mm512_set1_epi32(v); }
    static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
    static I phases(uint32_t p, uint32_t step)
    {
        const I k = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        // Sixteen lanes of p + k * step with wrapping 32-bit arithmetic, matching the scalar phase
        // sequence.
        return _mm512_add_epi32(_mm512_set1_epi32((int32_t)p), _mm512_mullo_epi32(k, _mm512_set1_epi32((int32_t)step)));
    }
    static void sincos(const float *lut, I p, F &s, F &c)
    {
        const I i = _mm512_srli_epi32(p, 16);
        // The AVX-512 gather takes the index vector before the base pointer, the reverse of the
        // AVX2 form. The scale of 4 again addresses float entries.
        s = _mm512_i32gather_ps(i, lut, 4);
        c = _mm512_i32gather_ps(_mm512_and_si512(_mm512_add_epi32(i, _mm512_set1_epi32(16384)), _mm512_set1_epi32(0xFFFF)),
                                lut, 4);
    }
    static void pairs(F c, F s, F &lo, F &hi)
    {
        // Indices 0-15 select from c and 16-31 from s. One two-source permute therefore
        // interleaves samples 0-7 into lo and samples 8-15 into hi as (c, s) pairs.
        lo = _mm512_permutex2var_ps(c, _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23), s);
        hi = _mm512_permutex2var_ps(c, _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31), s);
    }
    static void dup(F v, F &lo, F &hi)
    {
        // Value i lands in lanes 2i and 2i + 1, aligned with the re and im of input sample i in
        // each half.
        lo = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7), v);
        hi = _mm512_permutexvar_ps(_mm512_setr_epi32(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15), v);
    }
    static F load(const float *p) { return _mm512_loadu_ps(p); }
    static void store(float *p, F v) { _mm512_storeu_ps(p, v); }
    static F product(F x, F cc, F ss, bool conj)
    {
        const F t1 = _mm512_mul_ps(x, cc), t2 = _mm512_mul_ps(_mm512_permute_ps(x, 0xB1), ss);
        // With mask 0xAAAA, the odd (imaginary) lanes get t1 - t2 for conj or t2 + t1 otherwise.
        // The even lanes keep the first operand, matching the AVX2 blend and the scalar operand
        // order.
        return conj ? _mm512_mask_sub_ps(_mm512_add_ps(t1, t2), 0xAAAA, t1, t2)
                    : _mm512_mask_add_ps(_mm512_sub_ps(t1, t2), 0xAAAA, t2, t1);
    }
};
} // namespace

void kn_mix_avx512(const float *lut, uint32_t phase, uint32_t step, const float *x, uint64_t n, float *out, bool conj)
{
    mix_body<mix_avx512>(lut, phase, step, x, n, out, conj);
}
