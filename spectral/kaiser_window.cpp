// Symmetric Kaiser window.
#include "spectral/spectrum_util.h"

#include <cmath>

namespace {
// Up to 40 terms, stopping after the first one below 1e-15 of the running sum.
double bessel_i0(double z) { return kn_bessel_i0(z, 40, 1e-15); }
} // namespace

KN_API void kaiser_window(float *w, uint64_t n, float beta)
{
    if (n == 1) w[0] = 1.0f;
    if (n < 2) return;
    const double b = beta, den = bessel_i0(b);
    for (uint64_t k = 0; k < n; ++k) {
        const double x = 2.0 * (double)k / (double)(n - 1) - 1.0;
        w[k] = (float)(bessel_i0(b * std::sqrt(1.0 - x * x)) / den);
    }
}
