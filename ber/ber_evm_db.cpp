#include "ber/ber_theory.h"

#include <cmath>
#include <complex>

namespace {
typedef std::complex<double> cd;

// z^M by repeated multiplication; orders above 64 (outside any constellation) by
// squaring, so that the cost stays bounded.
cd power(cd z, int M)
{
    if (M <= 64) {
        cd p = z;
        for (int i = 1; i < M; ++i) p *= z;
        return p;
    }
    cd p(1.0, 0.0), b = z;
    for (unsigned e = (unsigned)M; e; e >>= 1) {
        if (e & 1) p *= b;
        b *= b;
    }
    return p;
}
} // namespace

// Self-referenced EVM over rx[lo .. min(hi, n)): the constellation rotation from the
// M-th power sum, the scale from the RMS, hard decisions on the nearest ideal point.
double ber_evm_db(const kn_cf32 *rx, uint64_t n, uint64_t lo, uint64_t hi, int m)
{
    if (!rx) return 0.0;
    const uint64_t h = hi < n ? hi : n;
    if (lo >= h) return 0.0;
    const uint64_t N = h - lo;
    if (N < 20) return 0.0;
    const int M = m > 2 ? m : 2;
    double P = 0;
    cd S(0.0, 0.0);
    for (uint64_t i = lo; i < h; ++i) {
        const cd z(rx[i].real(), rx[i].imag());
        P += std::norm(z);
        S += power(z, M);
    }
    const double rms = std::sqrt(P / (double)N);
    if (rms < 1e-20) return 0.0;
    const double phi = std::atan2(S.imag(), S.real()) / M;
    const cd rot(std::cos(phi), -std::sin(phi));
    const double step = 2 * M_PI / M;
    double acc = 0;
    for (uint64_t i = lo; i < h; ++i) {
        const cd w = cd(rx[i].real(), rx[i].imag()) * rot / rms;
        const double k = std::round(std::atan2(w.imag(), w.real()) * M / (2 * M_PI));
        acc += std::norm(w - cd(std::cos(step * k), std::sin(step * k)));
    }
    const double evm = acc / (double)N;
    return evm > 0 ? 10.0 * std::log10(evm) : -120.0;
}
