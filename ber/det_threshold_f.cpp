#include "ber/det.h"

#include <cmath>

namespace {

constexpr double TINY = 1e-300;

// Continued fraction of the regularised incomplete beta (modified Lentz).
double betacf(double a, double b, double x)
{
    const double qab = a + b, qap = a + 1, qam = a - 1;
    double u = 1.0, v = 1.0 - qab * x / qap;
    v = std::fabs(v) < TINY ? 9.999999999999999e299 : 1.0 / v;
    double h = v;
    auto step = [&](double aa) {
        v = 1.0 + aa * v;
        if (std::fabs(v) < TINY) v = TINY;
        u = 1.0 + aa / u;
        if (std::fabs(u) < TINY) u = TINY;
        v = 1.0 / v;
        h *= v * u;
    };
    for (int m = 1; m <= 300; ++m) {
        const double m2 = 2.0 * m;
        step(m * (b - m) * x / ((qam + m2) * (a + m2)));
        step(-(a + m) * (qab + m) * x / ((a + m2) * (qap + m2)));
        if (std::fabs(v * u - 1.0) < 1e-15) break;
    }
    return h;
}

// I_x(a, a), 0 < x < 1.
double ibeta_sym(double a, double x)
{
    int sg;
    const double bt = (1.0 / a) * std::exp(a * (std::log(x) + std::log(1.0 - x)) + lgamma_r(2 * a, &sg) -
                                           2.0 * lgamma_r(a, &sg));
    if (x < (a + 1) / (2 * a + 2)) return bt * betacf(a, a, x);
    return 1.0 - bt * betacf(a, a, 1.0 - x);
}

} // namespace

// f with P(X1/X2 > f) = pfa for independent chi-square X1, X2 of n degrees of freedom
// each: bisection on x = 1/(1 + f), where the tail is I_x(n/2, n/2).
double det_threshold_f(int n, double pfa)
{
    if (!(pfa > 0 && pfa < 1) || n < 1) return 0.0;
    const double a = n / 2.0;
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        if (mid > 0 && ibeta_sym(a, mid) >= pfa)
            hi = mid;
        else
            lo = mid;
    }
    const double x = (lo + hi) / 2;
    return (1.0 - x) / x;
}
