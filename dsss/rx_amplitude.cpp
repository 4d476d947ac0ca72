// The continuous receivers' amplitude stage (see rx_amplitude.h).
#include "dsss/rx_amplitude.h"

#include "dsss/kn_rx_period.h"

#include <algorithm>
#include <cmath>

namespace {

// The slow amplitude's weight per code period, and the floor of the lag amplitude's.
constexpr double kSlowAlpha = 1.0 / 64.0;
constexpr double kLagAlpha = 1.0 / 512.0;

// Writes p times inv into out one element at a time, so out may be p itself, as
// kn_rx_lag_amp_scale uses it.
void scale(const kn_cf32 *p, uint64_t k, float inv, kn_cf32 *out)
{
    for (uint64_t i = 0; i < k; ++i) out[i] = kn_cf32(p[i].real() * inv, p[i].imag() * inv);
}

} // namespace

KN_API double kn_rx_mean_magnitude(const kn_cf32 *sums, uint64_t K, uint64_t segments)
{
    double mag = 0.0;
    for (uint64_t k = 0; k < K; ++k) mag += std::abs(std::complex<double>(sums[k].real(), sums[k].imag()));
    // Example: K = 2 sums of magnitudes 8 and 4 with segments = 4 give 12 / 8 = 1.5.
    return K ? mag / ((double)K * (double)segments) : 0.0;
}

KN_API void kn_rx_slow_amp_scale(double *amp, const kn_cf32 *p, uint64_t g, kn_cf32 *out)
{
    const kn_cf32 s = kn_rx_sum(p, g);
    // A g of 0 divides by 1 instead of 0.
    const double a = std::sqrt((double)s.real() * s.real() + (double)s.imag() * s.imag()) / (double)(g ? g : 1);
    *amp = *amp > 0.0 ? *amp + kSlowAlpha * (a - *amp) : a;
    // While the average is not positive, the partials are copied out at unit scale.
    scale(p, g, *amp > 0.0 ? (float)(1.0 / *amp) : 1.0f, out);
}

KN_API void kn_rx_lag_amp_take(double *lag, uint64_t *count, const kn_cf32 *p, uint64_t k, uint64_t S)
{
    const auto z = [p](uint64_t i) { return std::complex<double>(p[i].real(), p[i].imag()); };
    // Only whole periods are taken: k = 10, S = 4 takes those at 0 and 4, leaving 8 and 9.
    for (uint64_t at = 0; S && at + S <= k; at += S) {
        std::complex<double> acc = 0.0;
        if (S >= 2) {
            for (uint64_t i = at; i + 1 < at + S; ++i) acc += std::conj(z(i)) * z(i + 1);
            acc /= (double)(S - 1);
        } else {
            acc = std::norm(z(at));
        }
        // A period with a NaN or infinite sample would leave the average so for good.
        if (!std::isfinite(acc.real()) || !std::isfinite(acc.imag())) continue;
        if (*count < UINT64_MAX) ++*count;
        // Count 1 weighs 1, so the first period is taken as is; count 100 weighs 0.01; from count
        // 512 on the weight stays 1/512.
        const double w = std::max(1.0 / (double)*count, kLagAlpha);
        lag[0] += w * (acc.real() - lag[0]);
        lag[1] += w * (acc.imag() - lag[1]);
    }
}

KN_API void kn_rx_lag_amp_scale(const double *lag, kn_cf32 *p, uint64_t k)
{
    const double a2 = std::hypot(lag[0], lag[1]);
    // The negated test also skips a NaN magnitude.
    if (!(a2 > 0.0) || !std::isfinite(a2)) return;
    scale(p, k, (float)(1.0 / std::sqrt(a2)), p);
}
