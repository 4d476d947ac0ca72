// Complex products, eight at a time on AVX-512, with the operations of the AVX2 form.
#include "spectral/kn_simd.h"

#include <immintrin.h>

void kn_cmul_f32_avx512(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                        uint64_t n)
{
    const __m512 flip = _mm512_castsi512_ps(_mm512_set1_epi64((long long)0x80000000u)); // -re lanes
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512 x = _mm512_loadu_ps((const float *)(a + i)), y = _mm512_loadu_ps((const float *)(b + i));
        const __m512 xs = _mm512_permute_ps(x, 0xB1);                                 // (ai, ar)
        const __m512 t = _mm512_xor_ps(_mm512_mul_ps(xs, _mm512_movehdup_ps(y)), flip); // (-ai*bi, ar*bi)
        _mm512_storeu_ps((float *)(out + i), _mm512_add_ps(_mm512_mul_ps(x, _mm512_moveldup_ps(y)), t));
    }
    kn_cmul_f32_avx2(out + i, a + i, b + i, n - i);
}
