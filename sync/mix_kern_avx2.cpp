// The mixing kernel built for AVX2: eight phases at a time.
#include "sync/mix_kern_body.h"

namespace {
struct mix_avx2 {
    // Eight 32-bit phases per block; mix_body handles the remaining n mod 8 samples with the
    // scalar path.
    static constexpr uint64_t L = 8;
    using I = __m256i;
    using F = __m256;
    static I iset1(int32_t v) { return _mm256_set1_epi32(v); }
    static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
    static I phases(uint32_t p, uint32_t step)
    {
        // Lane k holds p + k * step. The 32-bit add and low multiply wrap exactly as the scalar
        // uint32_t arithmetic does; for example, p = 0xFFFFFFFF and step = 2 give lane 1 = 1.
        return _mm256_add_epi32(_mm256_set1_epi32((int32_t)p),
                                _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32((int32_t)step)));
    }
    static void sincos(const float *lut, I p, F &s, F &c)
    {
        const I i = _mm256_srli_epi32(p, 16);
        s = _mm256_i32gather_ps(lut, i, 4);
        // The cosine index is the sine index moved 16384 entries on and masked to 16 bits, as in
        // kn_mix_one. A scale of 4 steps through float entries.
        c = _mm256_i32gather_ps(lut, _mm256_and_si256(_mm256_add_epi32(i, _mm256_set1_epi32(16384)),
                                                      _mm256_set1_epi32(0xFFFF)), 4);
    }
    // (c, s) interleaved: samples 0-3 and 4-7.
    static void pairs(F c, F s, F &lo, F &hi)
    {
        const F a = _mm256_unpacklo_ps(c, s), b = _mm256_unpackhi_ps(c, s);  // (0,1 | 4,5), (2,3 | 6,7)
        // a and b each hold pairs from both 128-bit halves. Selector 0x20 joins their low halves,
        // giving samples 0-3 as (c, s); 0x31 joins the high halves, giving samples 4-7.
        lo = _mm256_permute2f128_ps(a, b, 0x20);
        hi = _mm256_permute2f128_ps(a, b, 0x31);
    }
    // Each value twice: samples 0-3 and 4-7.
    static void dup(F v, F &lo, F &hi)
    {
        // Each lane's value is copied to two adjacent floats, so it lines up with the re and im of
        // one interleaved input sample.
        lo = _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
        hi = _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
    }
    static F load(const float *p) { return _mm256_loadu_ps(p); }
    static void store(float *p, F v) { _mm256_storeu_ps(p, v); }
    static F product(F x, F cc, F ss, bool conj)
    {
        // Swapping each re/im pair gives t1 = (xr c, xi c) and t2 = (xi s, xr s). Blend mask 0xAA
        // takes the odd (imaginary) lanes from the second operand.
        const F t1 = _mm256_mul_ps(x, cc), t2 = _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), ss);
        // conj: (t1 + t2, t1 - t2); else (t1 - t2, t2 + t1), the scalar operand order.
        return conj ? _mm256_blend_ps(_mm256_add_ps(t1, t2), _mm256_sub_ps(t1, t2), 0xAA)
                    : _mm256_blend_ps(_mm256_sub_ps(t1, t2), _mm256_add_ps(t2, t1), 0xAA);
    }
};
} // namespace

void kn_mix_avx2(const float *lut, uint32_t phase, uint32_t step, const float *x, uint64_t n, float *out, bool conj)
{
    // x and out are read and written with unaligned loads and stores; in-place use works because
    // each block is loaded before it is stored.
    mix_body<mix_avx2>(lut, phase, step, x, n, out, conj);
}
