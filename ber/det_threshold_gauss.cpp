/*
 * Gaussian-approximation detection threshold, found from the deflection d and the inverse Gaussian
 * tails of pfa and pd.
 */
#include "ber/det.h"

#include <cmath>

double det_threshold_gauss(double d, double pd, double pfa)
{
    if (!(d > 0) || !(pfa > 0 && pfa < 1 && pd > 0 && pd < 1 && pd > pfa)) return 0.0;
    const double qf = det_q_inv(pfa);
    const double den = qf - det_q_inv(pd);
    if (!(den > 0)) return 0.0;
    const double r = d * qf / den;
    return std::isnan(r) ? 0.0 : r;
}
