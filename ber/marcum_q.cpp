// Generalised Marcum Q as a Poisson mixture of regularised upper incomplete gamma
// functions: Q_M(a, b) = sum_k e^-lam lam^k / k! * Q(M + k, x), lam = a^2/2, x = b^2/2.
//
// Every sum runs until it has converged (the iteration bounds grow with the arguments),
// and the Poisson and gamma densities are formed in the saddle-point form
// exp(-stirlerr(k) - bd0(k, m)) / sqrt(2 pi k): the naive exp(k ln m - m - lnGamma(k+1))
// loses about k ln m ulps to cancellation, which is 1e-9 relative once k is near 1e6.
#include "ber/det.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double LN_SQRT_2PI = 0.91893853320467274178;
constexpr double TWO_PI = 6.283185307179586477;

// lnGamma(n + 1) - ((n + 1/2) ln n - n + ln sqrt(2 pi)), n > 0: the Stirling remainder.
double stirlerr(double n)
{
    if (n <= 15.0) {
        int sg;
        return lgamma_r(n + 1.0, &sg) - (n + 0.5) * std::log(n) + n - LN_SQRT_2PI;
    }
    const double nn = n * n;
    return (1.0 / 12 - (1.0 / 360 - (1.0 / 1260 - (1.0 / 1680 - 1.0 / (1188 * nn)) / nn) / nn) / nn) / n;
}

// k ln(k/m) + m - k without cancellation when k is close to m.
double bd0(double k, double m)
{
    if (std::fabs(k - m) < 0.1 * (k + m)) {
        double v = (k - m) / (k + m);
        double s = (k - m) * v;
        double ej = 2 * k * v;
        v *= v;
        for (int j = 1; j < 1000; ++j) {
            ej *= v;
            const double s1 = s + ej / (2 * j + 1);
            if (s1 == s) return s1;
            s = s1;
        }
        return s;
    }
    return k * std::log(k / m) + m - k;
}

// e^-m m^k / Gamma(k + 1), k >= 0, m >= 0.
double pois_pmf(double k, double m)
{
    if (k == 0) return std::exp(-m);
    if (m == 0 || std::isinf(m)) return 0.0;
    return std::exp(-stirlerr(k) - bd0(k, m)) / std::sqrt(TWO_PI * k);
}

// Iteration bound of the series and the continued fraction: near x ~ a both need about
// sqrt(70 a) terms.
inline long iter_cap(double a) { return 300 + (long)(20.0 * std::sqrt(a)); }

// Regularised upper incomplete gamma Q(a, x) = Gamma(a, x) / Gamma(a), a >= 1.
double gammaq(double a, double x)
{
    if (x <= 0) return 1.0;
    if (std::isinf(x)) return 0.0;
    const double pre = a * pois_pmf(a, x); // x^a e^-x / Gamma(a)
    const long cap = iter_cap(a);
    if (x < a + 1) {
        double term = 1.0 / a, sum = term;
        for (long i = 1; i <= cap; ++i) {
            term *= x / (a + i);
            sum += term;
            if (std::fabs(term) < 1e-15 * std::fabs(sum)) break;
        }
        return 1.0 - pre * sum;
    }
    // Modified Lentz evaluation of the continued fraction.
    double b = x - a + 1, u = 9.999999999999999e299, v = 1.0 / b, h = v;
    for (long i = 1; i <= cap; ++i) {
        const double an = (double)i * (a - (double)i);
        b += 2;
        v = an * v + b;
        if (std::fabs(v) < 1e-300) v = 1e-300;
        u = b + an / u;
        if (std::fabs(u) < 1e-300) u = 1e-300;
        v = 1.0 / v;
        h *= v * u;
        if (std::fabs(v * u - 1.0) < 1e-15) break;
    }
    return pre * h;
}

// Above this Poisson mean the mixture would need more terms than is sensible.
constexpr double LAM_MAX = 1e13;

} // namespace

double marcum_q(int M, double a, double b)
{
    if (b <= 0) return 1.0;
    if (M < 1 || std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    if (a > b && std::erfc((b - a) * 0.7071067811865476) >= 1.99999999999998) return 1.0;
    const double x = b * b / 2;
    if (x == 0) return 1.0; // b^2 underflows: nothing lies below b
    if (a < 1e-14) return gammaq(M, x);
    if (std::isinf(x)) return 0.0;
    const double lam = a * a / 2;
    if (!(lam <= LAM_MAX)) return std::numeric_limits<double>::quiet_NaN();

    const int64_t k0 = (int64_t)std::floor(lam + 0.5);
    const int64_t t = (int64_t)std::floor(12.0 * std::sqrt(1.0 + lam));
    const double w0 = pois_pmf((double)k0, lam);
    const double q0 = gammaq((double)M + (double)k0, x);
    const double r0 = pois_pmf((double)M + (double)k0, x);
    double sum = w0 * q0;

    // Forward: Q(s + 1, x) = Q(s, x) + pmf(s, x). Past the Poisson bulk the terms can
    // still grow while Q does (b well above a): they peak near k = a b / 2.
    const double kp = a * b / 2;
    const double extra = std::fmin(kp + 12.0 * std::sqrt(kp + 1.0), 4e9);
    const int64_t kend = k0 + t + 60 + (int64_t)extra;
    double w = w0, q = q0, r = r0;
    for (int64_t k = k0 + 1; k <= kend; ++k) {
        w *= lam / (double)k;
        q += r;
        r *= x / ((double)M + (double)k);
        const double wq = w * q;
        sum += wq;
        if (wq < 1e-14 * sum || (wq == 0 && sum == 0)) break;
    }

    // Backward: Q(s, x) = Q(s + 1, x) - pmf(s, x), pmf(s, x) = pmf(s + 1, x) (s + 1) / x.
    const int64_t kstop = k0 - t - 60 > 0 ? k0 - t - 60 : 0;
    w = w0;
    q = q0;
    double pm = r0;
    for (int64_t k = k0 - 1; k >= kstop; --k) {
        pm *= ((double)M + (double)k + 1.0) / x;
        q = std::fmax(0.0, q - pm);
        w = w * (double)(k + 1) * 2.0 / (a * a);
        const double wq = w * q;
        sum += wq;
        if (wq < 1e-14 * sum || (wq == 0 && sum == 0)) break;
    }
    return sum;
}
