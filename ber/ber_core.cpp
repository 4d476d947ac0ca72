// Gaussian tail and the error-rate confidence interval.
#include "ber/ber_theory.h"
#include "ber/det.h"

#include <cmath>
#include <complex>
#include <cstdlib>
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

// ---- marker alignment ----------------------------------------------------------------

#include "ber/ber_meter.h"

namespace {

typedef std::complex<double> cd;
constexpr int MAX_LAGS = 2047;

void align_fail(ber_align_t *out)
{
    *out = ber_align_t{};
    out->threshold = std::numeric_limits<double>::infinity();
    out->margin_db = -std::numeric_limits<double>::infinity();
}

// sum rx[s + i] * ref[i] over n symbols, in double.
cd correlate(const kn_cf32 *rx, const cd *ref, uint64_t n)
{
    double re = 0, im = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double xr = rx[i].real(), xi = rx[i].imag();
        re += xr * ref[i].real() - xi * ref[i].imag();
        im += xr * ref[i].imag() + xi * ref[i].real();
    }
    return cd(re, im);
}

} // namespace

// Detects the marker truth[t0 .. t0 + n_marker), repeated every `period` symbols, in rx
// over lags -F .. +F, combining the occurrences of each lag non-coherently. The whole
// search shares the false-alarm probability pfa; the peak must also beat the best lag
// at least 4 away by 3 dB and must not lie on an edge of the span.
// Cost: (2F + 1) * occurrences * n_marker complex multiply-adds.
void ber_align_detect(ber_align_t *out, const kn_cf32 *rx, uint64_t n_rx, const uint8_t *truth,
                      uint64_t truth_len, int m, double pfa, uint64_t t0, uint64_t n_marker, uint64_t period,
                      int lag_span)
{
    if (!out) return;
    if (n_marker == 0) n_marker = 256;
    const int F = lag_span <= 0 ? 200 : (lag_span > 1023 ? 1023 : lag_span);
    if (!(pfa > 0 && pfa < 1)) pfa = 1e-6;
    const int L = 2 * F + 1;
    // Overflow-safe form of t0 + n_marker > truth_len.
    if (!rx || !truth || m < 1 || n_marker < 8 || n_marker > truth_len || t0 > truth_len - n_marker) {
        align_fail(out);
        return;
    }
    uint64_t Q = 1;
    if (period >= n_marker && period != 0 && (uint64_t)F < n_rx && t0 + n_marker < n_rx - F)
        Q = (n_rx - F - t0 - n_marker) / period + 1;

    // Conjugate ideal points of every byte value (values >= m are taken modulo a turn).
    const double th0 = m == 4 ? M_PI / 4 : 0.0;
    cd conj_pt[256];
    for (int s = 0; s < 256; ++s) conj_pt[s] = std::polar(1.0, -(2 * M_PI * s / m + th0));

    double E[MAX_LAGS];
    uint64_t cnt[MAX_LAGS];
    cd best[MAX_LAGS];
    double best_e[MAX_LAGS];
    for (int i = 0; i < L; ++i) {
        E[i] = 0;
        cnt[i] = 0;
        best[i] = 0;
        best_e[i] = -1;
    }

    cd *ref = (cd *)std::malloc(n_marker * sizeof(cd));
    if (!ref) {
        align_fail(out);
        return;
    }
    const int64_t nrx = (int64_t)n_rx;
    auto rx_start = [&](uint64_t t, int lag) { return (int64_t)t - lag; };
    auto used = [&](uint64_t t, int lag) {
        const int64_t s = rx_start(t, lag);
        return s >= 0 && s <= nrx - (int64_t)n_marker && n_marker <= truth_len - t;
    };
    auto fill_ref = [&](uint64_t t) {
        for (uint64_t i = 0; i < n_marker; ++i) ref[i] = conj_pt[truth[t + i]];
    };
    for (uint64_t j = 0; j < Q; ++j) {
        const uint64_t t = t0 + j * period;
        if (t > truth_len || n_marker > truth_len - t) continue;
        fill_ref(t);
        for (int i = 0; i < L; ++i) {
            const int lag = i - F;
            if (!used(t, lag)) continue;
            const cd c = correlate(rx + rx_start(t, lag), ref, n_marker);
            const double e = std::norm(c);
            E[i] += e;
            cnt[i] += 1;
            if (e > best_e[i]) {
                best_e[i] = e;
                best[i] = c;
            }
        }
    }
    for (int i = 0; i < L; ++i)
        if (cnt[i] == 0) E[i] = -1;

    int peak = -1;
    for (int i = 0; i < L; ++i)
        if (cnt[i] && (peak < 0 || E[i] > E[peak])) peak = i;
    if (peak < 0) {
        std::free(ref);
        align_fail(out);
        return;
    }
    double noise = 0, R = -1;
    int n_noise = 0;
    for (int i = 0; i < L; ++i) {
        if (!cnt[i] || (i - peak < 4 && peak - i < 4)) continue;
        noise += E[i] / (double)cnt[i];
        if (E[i] > R) R = E[i];
        ++n_noise;
    }
    if (n_noise < 8 || !(noise / n_noise > 0)) {
        std::free(ref);
        align_fail(out);
        return;
    }
    const double mean = noise / n_noise;
    const uint64_t K = cnt[peak];
    ber_align_t a{};
    a.stat = std::sqrt(2 * E[peak] / mean);
    a.threshold = det_threshold_noncoherent(K > 2147483647u ? 2147483647 : (int)K, pfa / L);
    bool runner_ok = true;
    if (R <= 0) {
        a.runner_db = std::numeric_limits<double>::infinity();
    } else {
        const double lr = std::log10(E[peak] / R);
        a.runner_db = 10 * lr;
        runner_ok = lr >= 0.3;
    }
    a.phase = std::atan2(best[peak].imag(), best[peak].real());
    a.lag = peak - F;
    a.margin_db = 20 * std::log10(a.stat / a.threshold);
    a.saturated = peak == 0 || peak == L - 1;

    // Slips over exactly the occurrences combined at the peak.
    for (uint64_t j = 0; j < Q; ++j) {
        const uint64_t t = t0 + j * period;
        if (t > truth_len || !used(t, a.lag)) continue;
        fill_ref(t);
        const cd c = correlate(rx + rx_start(t, a.lag), ref, n_marker);
        double d = std::atan2(c.imag(), c.real()) - a.phase;
        while (d > M_PI) d -= 2 * M_PI;
        while (d < -M_PI) d += 2 * M_PI;
        if (std::fabs(d) > M_PI / m) a.slips += 1;
    }
    std::free(ref);
    a.occurrences = K;
    a.ok = a.stat >= a.threshold && !a.saturated && runner_ok;
    *out = a;
}
