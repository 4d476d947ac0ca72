// Internal header: included by the library's own sources only, nothing in it is exported.
// Element-wise single-precision complex products, two at a time on SSE2, with exactly the
// rounding of the scalar form (re = ar*br - ai*bi, im = ar*bi + ai*br, no contraction).
#pragma once

#include <complex>
#include <cstdint>
#include <emmintrin.h>

// out[i] = a[i] * b[i] for i < n; out may alias a or b.
inline void kn_cmul_f32(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                        uint64_t n)
{
    const __m128 flip = _mm_castsi128_ps(_mm_set_epi32(0, (int)0x80000000, 0, (int)0x80000000)); // -re lanes
    uint64_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128 x = _mm_loadu_ps((const float *)(a + i)), y = _mm_loadu_ps((const float *)(b + i));
        const __m128 yr = _mm_shuffle_ps(y, y, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 yi = _mm_shuffle_ps(y, y, _MM_SHUFFLE(3, 3, 1, 1));
        const __m128 xs = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 t = _mm_xor_ps(_mm_mul_ps(xs, yi), flip); // (-ai*bi, ar*bi)
        _mm_storeu_ps((float *)(out + i), _mm_add_ps(_mm_mul_ps(x, yr), t));
    }
    for (; i < n; ++i) {
        const std::complex<float> x = a[i], y = b[i];
        out[i] = std::complex<float>(x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real());
    }
}
