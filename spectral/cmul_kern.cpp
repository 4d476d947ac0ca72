// Complex products, generic form: the scalar definition every variant reproduces.
#include "spectral/kn_simd.h"

void kn_cmul_f32_generic(std::complex<float> *out, const std::complex<float> *a, const std::complex<float> *b,
                         uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        const float ar = a[i].real(), ai = a[i].imag(), br = b[i].real(), bi = b[i].imag();
        out[i] = std::complex<float>(ar * br - ai * bi, ar * bi + ai * br);
    }
}
