// Gaussian tail and the error-rate confidence interval.
#include "ber/ber_theory.h"
#include "ber/det.h"

#include <cmath>
#include <limits>

double ber_qfunc(double x) { return 0.5 * std::erfc(x * 0.7071067811865475); }

// Interval of r errors in N trials counted until a target error count: the chi-square
// quantiles with 2r degrees of freedom over 2N (one-sided at level 1 - conf when r = 0).
BerInterval *ber_confidence(BerInterval *out, uint64_t r, uint64_t N, double conf)
{
    if (!out) return nullptr;
    if (!(conf > 0 && conf < 1)) conf = 0.99;
    const double alpha = 1.0 - conf, inf = std::numeric_limits<double>::infinity();
    out->conf = conf;
    out->errors = r;
    out->symbols = N;
    if (N == 0) {
        out->p_hat = std::numeric_limits<double>::quiet_NaN();
        out->lo = 0;
        out->hi = inf;
        out->rel = inf;
        return out;
    }
    const double twoN = 2.0 * (double)N;
    if (r == 0) {
        const double t = det_threshold(alpha);
        out->p_hat = 0;
        out->lo = 0;
        out->hi = t * t / twoN;
        out->rel = inf;
        return out;
    }
    const int K = r > 2147483647u ? 2147483647 : (int)r;
    const double tl = det_threshold_noncoherent(K, 1.0 - alpha / 2);
    const double th = det_threshold_noncoherent(K, alpha / 2);
    out->lo = tl * tl / twoN;
    out->hi = th * th / twoN;
    out->rel = 1.0 / std::sqrt((double)r);
    out->p_hat = (r == 1 || N == 1) ? (double)r / (double)N : (double)(r - 1) / (double)(N - 1);
    return out;
}
