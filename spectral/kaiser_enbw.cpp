// Equivalent noise bandwidth of a window, in bins.
#include "spectral/spectrum_util.h"

KN_API float kaiser_enbw(const float *w, uint64_t n)
{
    double s1 = 0.0, s2 = 0.0;
    for (uint64_t k = 0; k < n; ++k) {
        s1 += w[k];
        s2 += (double)w[k] * w[k];
    }
    return (float)((double)n * s2 / (s1 * s1));
}
