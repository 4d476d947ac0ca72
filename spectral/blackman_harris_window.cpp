// Symmetric four-term Blackman-Harris window.
#include "spectral/spectrum_util.h"

#include <cmath>

KN_API void blackman_harris_window(float *w, uint64_t n)
{
    // n = 1 would divide by zero in step, so it gets 1; n = 0 writes nothing.
    if (n == 1) w[0] = 1.0f;
    if (n < 2) return;
    // Dividing by n - 1 makes w[k] equal w[n-1-k].
    const double step = 2.0 * M_PI / (double)(n - 1);
    for (uint64_t k = 0; k < n; ++k) {
        const double t = step * (double)k;
        w[k] = (float)(0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) - 0.01168 * std::cos(3.0 * t));
    }
}
