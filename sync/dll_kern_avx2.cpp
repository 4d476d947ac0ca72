// The delay-locked loop kernel built for AVX2: eight lanes in two registers of doubles.
#include "sync/dll_kern_body.h"

namespace {
// Vector operations that dll_body is built over, here as eight doubles held in two registers.
// Lanes 0 to 3 sit in lo and lanes 4 to 7 in hi, so lane k lines up with lane k of the 32-bit
// integer vectors the body uses.
struct d8_avx2 {
    struct V {
        __m256d lo, hi;
    };
    KN_DI V set1(double v) { return {_mm256_set1_pd(v), _mm256_set1_pd(v)}; }
    KN_DI V zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
    KN_DI V add(V a, V b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
    KN_DI V sub(V a, V b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
    KN_DI V mul(V a, V b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
    // v where a < b (a >= b), else 0.
    KN_DI V and_lt(V a, V b, V v)
    {
        // The ordered compare gives all ones or all zeros in each lane, so the AND keeps v or
        // yields +0. A NaN lane compares false and gives 0.
        return {_mm256_and_pd(_mm256_cmp_pd(a.lo, b.lo, _CMP_LT_OQ), v.lo),
                _mm256_and_pd(_mm256_cmp_pd(a.hi, b.hi, _CMP_LT_OQ), v.hi)};
    }
    KN_DI V and_ge(V a, V b, V v)
    {
        return {_mm256_and_pd(_mm256_cmp_pd(a.lo, b.lo, _CMP_GE_OQ), v.lo),
                _mm256_and_pd(_mm256_cmp_pd(a.hi, b.hi, _CMP_GE_OQ), v.hi)};
    }
    // 0 where y >= t, else y.
    KN_DI V zero_ge(V y, V t)
    {
        // andnot clears the lanes where y >= t and keeps the rest. A NaN y compares false, so it
        // is kept as it is.
        return {_mm256_andnot_pd(_mm256_cmp_pd(y.lo, t.lo, _CMP_GE_OQ), y.lo),
                _mm256_andnot_pd(_mm256_cmp_pd(y.hi, t.hi, _CMP_GE_OQ), y.hi)};
    }
    // Each half truncates toward zero into four 32-bit integers. set_m128i places lo's results in
    // the low half, which keeps lane order.
    KN_DI __m256i trunc_i32(V a) { return _mm256_set_m128i(_mm256_cvttpd_epi32(a.hi), _mm256_cvttpd_epi32(a.lo)); }
    KN_DI V from_i32(__m256i i)
    {
        return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(i)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(i, 1))};
    }
    KN_DI V from_u32(__m256i u)
    {
        // Flipping the sign bit turns u into u - 2^31 as a signed value, which converts exactly.
        // Adding 2^31 then restores u: 0xFFFFFFFF becomes 2147483647, and 2147483647 + 2147483648
        // = 4294967295.
        const V s = from_i32(_mm256_xor_si256(u, _mm256_set1_epi32((int32_t)0x80000000)));
        return add(s, set1(2147483648.0));  // exact
    }
    // Each double is rounded to single precision, with lo's four values in the low half.
    KN_DI __m256 to_ps(V a) { return _mm256_set_m128(_mm256_cvtpd_ps(a.hi), _mm256_cvtpd_ps(a.lo)); }
    // Every lane strictly between lo and hi.
    KN_DI bool inside(V y, V lo, V hi)
    {
        // Both bounds are strict and ordered, so a NaN or infinite lane fails.
        const __m256d l = _mm256_and_pd(_mm256_cmp_pd(y.lo, lo.lo, _CMP_GT_OQ), _mm256_cmp_pd(y.lo, hi.lo, _CMP_LT_OQ));
        const __m256d h = _mm256_and_pd(_mm256_cmp_pd(y.hi, lo.hi, _CMP_GT_OQ), _mm256_cmp_pd(y.hi, hi.hi, _CMP_LT_OQ));
        // movemask gives one bit per lane, so each half must show all four bits.
        return (_mm256_movemask_pd(l) & _mm256_movemask_pd(h)) == 0xF;
    }
    KN_DI uint32_t ge_mask(V a, V b)
    {
        // Bit k stands for lane k: lo gives bits 0 to 3 and hi gives bits 4 to 7. This is the same
        // order as the body's wrap mask, which it is ORed with before the ctz.
        return (uint32_t)_mm256_movemask_pd(_mm256_cmp_pd(a.lo, b.lo, _CMP_GE_OQ)) |
               ((uint32_t)_mm256_movemask_pd(_mm256_cmp_pd(a.hi, b.hi, _CMP_GE_OQ)) << 4);
    }
};
} // namespace

uint64_t kn_dll_run_avx2(kn_dll_run &r, const float *x, uint64_t n, bool *wrapped)
{
    return dll_body<d8_avx2>(r, x, n, wrapped);
}
