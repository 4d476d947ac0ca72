#include "ber/det.h"

#include <cmath>

// T with marcum_q(K, 0, T) = pfa: the square root of the upper-pfa quantile of a
// chi-square variable with 2K degrees of freedom. Doubling brackets it, then 100
// bisections of [0, c].
double det_threshold_noncoherent(int K, double pfa)
{
    if (K < 2) return det_threshold(pfa);
    double c = std::fmax(1.0, std::sqrt(-2.0 * std::log(pfa)));
    for (int i = 0; i < 1100 && marcum_q(K, 0, c) > pfa; ++i) c *= 2;
    double lo = 0.0, hi = c;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        if (marcum_q(K, 0, mid) > pfa)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}
