// dB magnitude of a single-precision spectrum, computed in single precision.
#include "spectral/spectrum_util.h"

#include <algorithm>
#include <cmath>

KN_API void magnitude_db_cf32(const std::complex<float> *x, uint64_t n, float *out, float lin_floor, float offset_db)
{
    const float *v = reinterpret_cast<const float *>(x);
    for (uint64_t k = 0; k < n; ++k) {
        const float re = v[2 * k], im = v[2 * k + 1];
        const float m = std::max(sqrtf(re * re + im * im), lin_floor);
        out[k] = 20.0f * log10f(m) + offset_db;
    }
}
