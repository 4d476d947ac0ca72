// The delay-locked loop kernel built for AVX-512: eight lanes in one register of doubles.
#include "sync/dll_kern_body.h"

namespace {
// The same operations over one eight-double register, using compare masks where AVX2 uses all-ones
// lanes.
struct d8_avx512 {
    using V = __m512d;
    KN_DI V set1(double v) { return _mm512_set1_pd(v); }
    KN_DI V zero() { return _mm512_setzero_pd(); }
    KN_DI V add(V a, V b) { return _mm512_add_pd(a, b); }
    KN_DI V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    KN_DI V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    KN_DI V and_lt(V a, V b, V v) { return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(a, b, _CMP_LT_OQ), v); }
    KN_DI V and_ge(V a, V b, V v) { return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(a, b, _CMP_GE_OQ), v); }
    // NGE_UQ is true where y < t or where y is NaN. It therefore keeps y in exactly the lanes the
    // AVX2 andnot of GE_OQ keeps.
    KN_DI V zero_ge(V y, V t) { return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(y, t, _CMP_NGE_UQ), y); }
    KN_DI __m256i trunc_i32(V a) { return _mm512_cvttpd_epi32(a); }
    KN_DI V from_i32(__m256i i) { return _mm512_cvtepi32_pd(i); }
    // Unsigned conversion is available directly here, so the sign-flip bias is not needed.
    KN_DI V from_u32(__m256i u) { return _mm512_cvtepu32_pd(u); }
    KN_DI __m256 to_ps(V a) { return _mm512_cvtpd_ps(a); }
    KN_DI bool inside(V y, V lo, V hi)
    {
        // Only eight mask bits exist, and all eight must be set.
        return (__mmask8)(_mm512_cmp_pd_mask(y, lo, _CMP_GT_OQ) & _mm512_cmp_pd_mask(y, hi, _CMP_LT_OQ)) == 0xFF;
    }
    KN_DI uint32_t ge_mask(V a, V b) { return (uint32_t)_mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
};
} // namespace

uint64_t kn_dll_run_avx512(kn_dll_run &r, const float *x, uint64_t n, bool *wrapped)
{
    return dll_body<d8_avx512>(r, x, n, wrapped);
}
