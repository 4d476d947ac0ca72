#include "ber/det.h"

#include <cmath>

// Inverse Gaussian tail: a closed-form inverse-error-function start, then four Newton
// steps on erfc(x) = 2p. ln(1 - y^2) with y = 1 - 2p is formed as ln(4p(1 - p)), which
// does not round to ln 0 for tiny p. A step that overflows (p below about 1e-300) is
// not taken.
double det_q_inv(double p)
{
    if (!(p > 0 && p < 1)) return 0.0;
    const double y = 1.0 - 2.0 * p;
    const double L = std::log(4.0 * p * (1.0 - p));
    const double c = L / 2 + 4.330746750799873;
    const double s = std::fmax(std::sqrt(std::fmax(c * c - 6.802721088435375 * L, 0.0)) - c, 0.0);
    double x = std::copysign(std::sqrt(s), y);
    for (int i = 0; i < 4; ++i) {
        const double dx = 0.886226925452758 * std::exp(x * x) * (std::erfc(x) - 2.0 * p);
        if (!std::isfinite(dx)) break;
        x += dx;
    }
    return x * 1.4142135623730951;
}
