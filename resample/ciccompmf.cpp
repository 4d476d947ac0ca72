// Closed-form maximally-flat design of the CIC droop compensator: the Bernoulli series of
// the log of the CIC's response sets the even-order derivatives that the compensator
// must cancel at DC.
#include "resample/cic.h"

#include <cmath>
#include <utility>

KN_API const double ciccomp_berno[9] = {
    1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730, 7.0 / 6, -3617.0 / 510, 43867.0 / 798,
};

KN_API int ciccomp_solve(double *a, double *b, uint32_t n)
{
    for (uint32_t col = 0; col < n; ++col) {
        uint32_t piv = col;
        for (uint32_t r = col + 1; r < n; ++r)
            if (std::fabs(a[(uint64_t)r * n + col]) > std::fabs(a[(uint64_t)piv * n + col])) piv = r;
        if (a[(uint64_t)piv * n + col] == 0.0) return KN_EREJECT;
        if (piv != col) {
            for (uint32_t k = 0; k < n; ++k) std::swap(a[(uint64_t)piv * n + k], a[(uint64_t)col * n + k]);
            std::swap(b[piv], b[col]);
        }
        const double *prow = a + (uint64_t)col * n;
        for (uint32_t r = col + 1; r < n; ++r) {
            double *row = a + (uint64_t)r * n;
            const double f = row[col] / prow[col];
            for (uint32_t k = col; k < n; ++k) row[k] -= f * prow[k];
            b[r] -= f * b[col];
        }
    }
    for (uint32_t r = n; r-- > 0;) {
        const double *row = a + (uint64_t)r * n;
        double s = b[r];
        for (uint32_t k = r + 1; k < n; ++k) s -= row[k] * b[k];
        b[r] = s / row[r];
    }
    return KN_OK;
}

namespace {
double ipow(double x, uint32_t p)
{
    double r = 1.0;
    while (p--) r *= x;
    return r;
}
} // namespace

KN_API int ciccompmf(double *h, uint32_t N, uint32_t R, uint32_t M)
{
    if (M == 0) return KN_OK;
    const bool odd = M % 2;
    if ((odd && M > 19) || (!odd && M > 18) || R == 0) {
        std::memset(h, 0, (uint64_t)M * sizeof(double));
        return KN_EREJECT;
    }
    // Series terms T_q and right-hand values b_j of the flatness conditions.
    double T[10], rhs[10];
    for (uint32_t q = 1; q <= 9; ++q)
        T[q] = std::fabs(ciccomp_berno[q - 1]) * N / (2.0 * q) * (1.0 - std::pow((double)R, -2.0 * q));
    for (uint32_t j = 1; j <= 9; ++j) {
        double s = 0;
        for (uint32_t p = 1; p <= j; ++p) s += (2.0 * p - 1) * ipow(T[j + 1 - p], p);
        rhs[j] = s;
    }
    // Unknowns c_1 .. c_n: the taps at distance k (odd M) or k - 1/2 (even M) from the
    // centre. An even M spends its first equation on the DC gain.
    const uint32_t n = M / 2;
    double a[81], c[9];
    for (uint32_t e = 0; e < n; ++e) {
        const uint32_t j = odd ? e + 1 : e;
        c[e] = odd ? rhs[j] : (j == 0 ? 1.0 : rhs[j]);
        for (uint32_t k = 1; k <= n; ++k) {
            const double dist = odd ? (double)k : k - 0.5;
            a[e * n + (k - 1)] = 2.0 * (j % 2 ? -1.0 : 1.0) * ipow(dist, 2 * j);
        }
    }
    if (n && ciccomp_solve(a, c, n) != KN_OK) {
        std::memset(h, 0, (uint64_t)M * sizeof(double));
        return KN_EREJECT;
    }
    for (uint32_t k = 1; k <= n; ++k) h[n - k] = h[M - 1 - (n - k)] = c[k - 1];
    if (odd) {
        double centre = 1.0;
        for (uint32_t k = 0; k < n; ++k) centre -= 2.0 * c[k];
        h[n] = centre;
    }
    return KN_OK;
}
