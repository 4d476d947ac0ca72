#include "ber/det.h"

#include <cmath>
#include <limits>

// Mean number of trials until n consecutive successes of probability p:
// (1 - p^n) / ((1 - p) p^n).
double det_verify_delay(int n, double p)
{
    const double nn = n > 1 ? (double)n : 1.0;
    if (p >= 1) return nn;
    if (p <= 0) return std::numeric_limits<double>::infinity();
    const double l = nn * std::log(p);
    return std::expm1(l) / ((p - 1) * std::exp(l));
}
