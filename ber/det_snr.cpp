#include "ber/det.h"

#include <cmath>
#include <limits>

// The amplitude at which det_pd reaches pd: doubling from 1 to bracket it, then 64
// bisections of [0, hi]. NaN for n < 1, pfa outside (0, 1) or a NaN pd; +inf when no
// amplitude reaches pd (pd above 1).
double det_snr(int n, double pd, double pfa)
{
    if (n < 1 || !(pfa > 0 && pfa < 1) || std::isnan(pd)) return std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    if (pd > 1) return inf;
    const double T = det_threshold(pfa);
    double hi = 1.0;
    for (int i = 0; det_pd(n, hi, T) < pd; ++i) {
        hi *= 2;
        if (i > 1100 || std::isinf(hi)) return inf;
    }
    double lo = 0.0;
    for (int i = 0; i < 64; ++i) {
        const double mid = (lo + hi) / 2;
        if (det_pd(n, mid, T) >= pd)
            hi = mid;
        else
            lo = mid;
    }
    return (lo + hi) / 2;
}
