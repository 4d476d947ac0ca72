// Polynomial-phase estimator.
#include "dsss/ppe_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "spectral/spectrum_util.h"

namespace {

// Rate hypotheses for a half-span: 1 without a search, else the smallest odd count above
// 4 * max_rate * max_len^2, between 3 and 8193.
uint64_t rate_count(uint64_t max_len, double max_rate)
{
    if (max_rate == 0.0) return 1;
    const double c = std::trunc(4.0 * max_rate * ((double)max_len * (double)max_len));
    if (c <= 1.0) return 3;
    if (c >= 8192.0) return 8193;
    const uint64_t ci = (uint64_t)c;
    return (ci % 2 == 0) ? ci + 1 : ci + 2;
}

// Rate of the (possibly fractional) hypothesis k, cycles per sample squared; 0 without a
// search. The second form only serves half-spans whose doubled value overflows.
double hypothesis(const ppe *p, double k)
{
    if (p->n_rate == 1) return 0.0;
    const double r = k * p->rate_step - p->max_rate;
    return std::isfinite(r) ? r : 2.0 * (k * (0.5 * p->rate_step) - 0.5 * p->max_rate);
}

} // namespace

KN_API ppe *ppe_create(uint64_t max_len, double max_rate)
{
    // A non-finite half-span would put NaN rates on the grid.
    if (max_len < 4 || !(max_rate >= 0.0) || !std::isfinite(max_rate)) return nullptr;
    // The buffers are nfft complex samples; beyond the byte limit nothing is attempted.
    if (max_len > KN_MAX_BYTES / 64) return nullptr;
    uint64_t b = 1;
    while (2 * b < max_len) b *= 2;
    ppe *p = (ppe *)calloc(1, sizeof(ppe));
    if (!p) return nullptr;
    p->max_len = max_len;
    p->nfft = 8 * b;
    p->max_rate = max_rate;
    p->n_rate = rate_count(max_len, max_rate);
    p->rate_step = p->n_rate > 1 ? max_rate / (double)(p->n_rate - 1) * 2.0 : 0.0;
    // Buffers before the engine, so that a size memory cannot hold fails before any planning.
    p->work = (kn_cf32 *)kn_calloc(p->nfft, sizeof(kn_cf32));
    p->spec = (kn_cf32 *)kn_calloc(p->nfft, sizeof(kn_cf32));
    p->mag = (float *)kn_calloc(p->nfft, sizeof(float));
    p->window = (float *)kn_calloc(max_len, sizeof(float));
    p->score = (double *)kn_calloc(p->n_rate, sizeof(double));
    p->freq = (double *)kn_calloc(p->n_rate, sizeof(double));
    if (p->work && p->spec && p->mag && p->window && p->score && p->freq) p->engine = fft_create(p->nfft, -1, 1);
    if (!p->engine) {
        ppe_destroy(p);
        return nullptr;
    }
    return p;
}

KN_API void ppe_destroy(ppe *p)
{
    if (!p) return;
    fft_destroy(p->engine);
    free(p->work);
    free(p->spec);
    free(p->mag);
    free(p->window);
    free(p->score);
    free(p->freq);
    free(p);
}

KN_API void ppe_reset(ppe *) {}

KN_API ppe_estimate_t ppe_estimate(ppe *p, const kn_cf32 *x, uint64_t n)
{
    ppe_estimate_t res{0.0, 0.0, 0.0};
    if (!p || !x || n < 4 || n > p->max_len) return res;
    const uint64_t nfft = p->nfft, half = nfft / 2;
    if (p->unwindowed) std::fill(p->window, p->window + n, 1.0f);
    else kaiser_window(p->window, n, (float)kaiser_beta_for_sidelobe(50.0));
    double best = -1e300, snr = 0.0;
    uint64_t b = 0;
    for (uint64_t k = 0; k < p->n_rate; ++k) {
        // On integer sample times a rate and the same rate plus 2 cycles per sample squared
        // give the same phases; folding it into [-1, 1] keeps the de-chirp phase finite for
        // any finite half-span (unchanged below 1).
        const double rk = std::remainder(hypothesis(p, (double)k), 2.0);
        for (uint64_t i = 0; i < n; ++i) {
            const kn_cf32 xw{x[i].real() * p->window[i], x[i].imag() * p->window[i]};
            p->work[i] = kn_cmul(xw, kn_unit_neg(M_PI * rk * ((double)i * (double)i)));
        }
        std::fill(p->work + n, p->work + nfft, kn_cf32{0.0f, 0.0f});
        fft_execute_cf32(p->engine, p->work, nfft, p->spec, nfft);
        magnitude_db_cf32(p->spec, nfft, p->mag, 1e-20f, 0.0f);
        // DC-centred: index 0 is -1/2, index nfft/2 is DC.
        std::rotate(p->mag, p->mag + half, p->mag + nfft);
        kn_peak_t pk;
        double f, level;
        if (find_peaks_f32(p->mag, nfft, 1, &pk, -1e30f) == 1) {
            f = pk.freq_norm;
            level = pk.db;
        } else {
            const uint64_t i = (uint64_t)(std::max_element(p->mag, p->mag + nfft) - p->mag);
            f = ((double)i - (double)half) / (double)nfft;
            level = p->mag[i];
        }
        double sum = 0.0;
        for (uint64_t i = 0; i < nfft; ++i) sum += p->mag[i];
        p->freq[k] = f;
        p->score[k] = level;
        if (level > best) {
            best = level;
            b = k;
            snr = level - sum / (double)nfft;
        }
    }
    // No level compared: the spectra are not numbers (non-finite samples), and so is the
    // estimate, rather than the frequency of a bin nothing was found in.
    if (!(best > -1e300)) return ppe_estimate_t{NAN, NAN, NAN};
    double delta = 0.0;
    if (b > 0 && b + 1 < p->n_rate) {
        const double lm = p->score[b - 1], l0 = p->score[b], lp = p->score[b + 1];
        const double d = lm + lp - 2.0 * l0;
        if (d != 0.0) delta = std::clamp(0.5 * (lm - lp) / d, -0.5, 0.5);
    }
    res.rate_norm = hypothesis(p, (double)b + delta);
    // The spectral peak of hypothesis b is the mean frequency of what its de-chirp left, the
    // frequency at the window's centre (n - 1)/2; moved back to sample 0 along the
    // interpolated rate so that (freq_norm, rate_norm) describe the same chirp.
    const double shift = (res.rate_norm - hypothesis(p, (double)b)) * (0.5 * (double)(n - 1));
    res.freq_norm = p->freq[b];
    if (shift != 0.0) {
        const double f0 = p->freq[b] - shift;
        res.freq_norm = f0 - std::floor(f0 + 0.5);
    }
    res.snr_db = snr;
    return res;
}
