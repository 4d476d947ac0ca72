// Symmetric Hann window.
#include "spectral/spectrum_util.h"

#include <cmath>

KN_API void hann_window(float *w, uint64_t n)
{
    if (n == 1) w[0] = 1.0f;
    if (n < 2) return;
    // Period n - 1 makes w[0] and w[n-1] both zero and the window symmetric.
    const double step = 2.0 * M_PI / (double)(n - 1);
    for (uint64_t k = 0; k < n; ++k) {
        const float c = (float)std::cos(step * (double)k);
        w[k] = 0.5f * (1.0f - c);
    }
}
