// Internal header: included by the library's own sources only, nothing in it is exported.
// Element-wise single-precision complex products out[i] = a[i] * b[i], one implementation per
// instruction-set variant (generic, AVX2, AVX-512), picked at run time (common/kn_isa.h).
// Every variant has exactly the rounding of the scalar form (re = ar*br - ai*bi, im = ar*bi +
// ai*br, no contraction), so all give the same bits.
#pragma once

#include <complex>
#include <cstdint>

#include "common/kn_isa.h"

using kn_cmul_fn = void (*)(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                            uint64_t n);
void kn_cmul_f32_generic(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                         uint64_t n);
void kn_cmul_f32_avx2(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                      uint64_t n);
void kn_cmul_f32_avx512(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                        uint64_t n);

// out[i] = a[i] * b[i] for i < n; out may alias a or b.
inline void kn_cmul_f32(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                        uint64_t n)
{
    kn_isa_pick<kn_cmul_fn>(kn_cmul_f32_generic, kn_cmul_f32_avx2, kn_cmul_f32_avx512)(out, a, b, n);
}
