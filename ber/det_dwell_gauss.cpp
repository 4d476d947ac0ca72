#include "ber/det.h"

#include <cmath>

// Samples needed for deflection d per sample under the Gaussian approximation.
int det_dwell_gauss(double d, double k, double pd, double pfa)
{
    if (!(d > 0 && k > 0 && pfa > 0 && pfa < 1 && pd > 0 && pd < 1 && pd > pfa)) return -1;
    const double q = (det_q_inv(pfa) - det_q_inv(pd)) / d;
    const double v = k * (q * q); // the square first, then k: a v of exactly N gives N
    if (std::isnan(v)) return -1;
    if (v < 1) return 1;
    if (v > 2147483647.0) return 2147483647;
    return (int)std::ceil(v);
}
