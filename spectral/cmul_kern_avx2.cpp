// Complex products, four at a time on AVX2: re = ar*br + (-(ai*bi)) and im = ai*br + ar*bi,
// which round exactly as the generic form's ar*br - ai*bi and ar*bi + ai*br.
#include "spectral/kn_simd.h"

#include <immintrin.h>

void kn_cmul_f32_avx2(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                      uint64_t n)
{
    const __m256 flip = _mm256_castsi256_ps(_mm256_set1_epi64x((long long)0x80000000u)); // -re lanes
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256 x = _mm256_loadu_ps((const float *)(a + i)), y = _mm256_loadu_ps((const float *)(b + i));
        const __m256 xs = _mm256_permute_ps(x, 0xB1);                                 // (ai, ar)
        const __m256 t = _mm256_xor_ps(_mm256_mul_ps(xs, _mm256_movehdup_ps(y)), flip); // (-ai*bi, ar*bi)
        _mm256_storeu_ps((float *)(out + i), _mm256_add_ps(_mm256_mul_ps(x, _mm256_moveldup_ps(y)), t));
    }
    kn_cmul_f32_generic(out + i, a + i, b + i, n - i);
}
