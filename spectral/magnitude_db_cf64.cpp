// dB magnitude of a double-precision spectrum: magnitude and logarithm in double,
// the offset added in single precision.
#include "spectral/spectrum_util.h"

#include <algorithm>
#include <cmath>

KN_API void magnitude_db_cf64(const std::complex<double> *x, uint64_t n, float *out, double lin_floor,
                              float offset_db)
{
    const double *v = reinterpret_cast<const double *>(x);
    for (uint64_t k = 0; k < n; ++k) {
        const double re = v[2 * k], im = v[2 * k + 1];
        const double m = std::max(std::sqrt(re * re + im * im), lin_floor);
        out[k] = (float)(20.0 * std::log10(m)) + offset_db;
    }
}
