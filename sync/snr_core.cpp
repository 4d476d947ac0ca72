// Per-range SNR estimators shared by the single-value and series forms.
#include "sync/snr_core.h"

#include <cmath>
#include <limits>

// A is the mean of s Re x; P adds each sample's squared real deviation from A to its squared
// sign-corrected imaginary part. Example: Re x = 1.1, -0.9, bits 0, 1, imaginary parts 0 give A =
// 1.0, P = 0.01, 20 dB.
double kn_snr_da_range(const kn_cf32 *x, const uint8_t *bits, uint64_t lo, uint64_t hi)
{
    const uint64_t m = hi - lo;
    if (m == 0) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (uint64_t i = lo; i < hi; ++i) {
        float s = (bits[i] & 1) ? -1.0f : 1.0f;
        sum += (double)(s * x[i].real());
    }
    const double A = sum / (double)m;
    double acc = 0.0;
    for (uint64_t i = lo; i < hi; ++i) {
        float s = (bits[i] & 1) ? -1.0f : 1.0f;
        double d = (double)(s * x[i].real()) - A;
        double q = (double)(s * x[i].imag());
        acc += d * d + q * q;
    }
    const double P = acc / (double)m;
    // A NaN P fails this test too, so it also gives NaN.
    if (!(P > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    return 10.0 * std::log10(A * A / P);
}

double kn_snr_m2m4_range(const kn_cf32 *x, uint64_t lo, uint64_t hi)
{
    const uint64_t m = hi - lo;
    if (m == 0) return std::numeric_limits<double>::quiet_NaN();
    double s2 = 0.0, s4 = 0.0;
    for (uint64_t i = lo; i < hi; ++i) {
        double re = x[i].real(), im = x[i].imag();
        double p = re * re + im * im;
        s2 += p;
        s4 += p * p;
    }
    const double M2 = s2 / (double)m, M4 = s4 / (double)m;
    if (!(M2 > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    // S estimates the signal power; a negative radicand from noise is clamped, giving S = 0.
    const double S = std::sqrt(std::fmax(2.0 * M2 * M2 - M4, 0.0));
    // Constant modulus makes M4 = M2^2, so S = M2 and no noise power remains.
    if (M2 <= S) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(S / (M2 - S));
}
