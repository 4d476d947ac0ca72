// Carrier acquisition: block averaging in a PSD, template correlation in a streaming
// detector, the threshold test per block count, parabolic peak refinement and the "CAQR"
// blob.
#include "dsss/carrier_acq_core.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "ber/det.h"

namespace {

constexpr char CAQR_TAG[4] = {'C', 'A', 'Q', 'R'};
constexpr uint16_t CAQR_VERSION = 1;
constexpr uint64_t CAQR_FIELDS = 56;  // nfft ... fill, before the nested blobs
constexpr int KMAX = 100000;          // most blocks the design considers

uint64_t limit(const carrier_acq *c) { return c->sequential ? c->max_n_blocks : c->blocks_needed; }

// Rectangular BPSK pulse spectrum, DC at nfft/2.
void default_template(float *t, uint64_t nfft, double fs, double symbol_rate)
{
    const double step = fs / (symbol_rate * (double)nfft);
    for (uint64_t i = 0; i < nfft; ++i) {
        const double x = ((double)i - (double)(nfft / 2)) * step;
        const double s = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        t[i] = (float)(s * s);
    }
}

// One block into the average; the test when this block count calls for one.
void process_block(carrier_acq *c, const kn_cf32 *blk)
{
    psd_accumulate(c->spec_avg, blk, c->block_len);
    c->blocks += 1;
    if (!c->sequential && c->blocks != c->blocks_needed && c->blocks != c->test_at) return;
    const uint64_t nfft = c->nfft;
    if (psd_power_twosided(c->spec_avg, nfft, c->power, nfft) == 0) return;
    for (uint64_t i = 0; i < nfft; ++i) c->spectrum[i] = kn_cf32(c->power[i], 0.0f);
    const double T = 1.0 + 7.9 * det_threshold(c->pfa) * std::sqrt(c->tsum2 / (double)c->blocks) / c->tsum;
    detector_set_threshold(c->det, (float)T);
    det_result_t r;
    if (detector_push(c->det, c->spectrum, nfft, &r, 1) == 0) return;
    const kn_cf32 *cor = c->det->corr_out;
    const uint64_t k = r.lag;
    const float ym = cor[(k + nfft - 1) % nfft].real(), y0 = cor[k].real(), yp = cor[(k + 1) % nfft].real();
    const float b = ym - 2.0f * y0 + yp;
    const float delta = b != 0.0f ? 0.5f * (ym - yp) / b : 0.0f;
    double p = (double)k + (double)delta;
    if (p > (double)(nfft / 2)) p -= (double)nfft;
    c->freq_hz = p * c->fs / (double)nfft;
    c->ready = 1;
}

// Correlation of the window's neighbouring (zero-padded) bins, nfft sum w^4 / (sum w^2)^2:
// the variance factor of a weighted sum of averaged bins.
double bin_correlation(const psd *p, uint64_t nfft)
{
    double w2 = 0.0, w4 = 0.0;
    for (uint64_t i = 0; i < p->n; ++i) {
        const double w = (double)p->win[i] * (double)p->win[i];
        w2 += w;
        w4 += w * w;
    }
    return w2 > 0.0 ? (double)nfft * w4 / (w2 * w2) : 1.0;
}

// Blocks the single test needs to pass with probability pd when the stream carries a
// signal of per-sample amplitude amp (unit noise) whose spectrum has the template's shape.
// The model is the test itself: the averaged spectrum is correlated with the template
// and the peak is set against the median of the correlation. With N the noise power per
// bin and rho_i = amp^2 nfft t_i / sum t the signal-to-noise ratio of bin i, the expected
// correlation at lag k is N (sum t + kappa a_k), a_k the template's autocorrelation and
// kappa = amp^2 nfft / sum t, so the statistic averages (sum t + kappa a_0) / median_k.
// Averaging K blocks leaves the peak correlation a variance of
// c2 N^2 sum t_i^2 (1 + rho_i)^2 / K, where c2 = nfft sum w^4 / (sum w^2)^2 is the
// correlation of the window's neighbouring (zero-padded) bins. The test passes with pd
// when the mean exceeds the block-count threshold by -q_inv(pd) standard deviations of
// the ratio.
// 0 when memory runs out.
uint64_t blocks_for_design(carrier_acq *c, const float *t, double amp, double pd)
{
    const uint64_t nfft = c->nfft;
    const double c2 = bin_correlation(c->spec_avg, nfft);
    // The template's autocorrelation, through the detector's own correlator.
    for (uint64_t i = 0; i < nfft; ++i) c->spectrum[i] = kn_cf32(t[i], 0.0f);
    detector_set_threshold(c->det, 0.0f);
    det_result_t r;
    detector_push(c->det, c->spectrum, nfft, &r, 1);
    detector_reset(c->det);
    const kn_cf32 *a = c->det->corr_out;
    const double kappa = amp * amp * (double)nfft / c->tsum;
    double *e = (double *)kn_calloc(nfft, sizeof(double));
    if (!e) return 0;
    for (uint64_t k = 0; k < nfft; ++k) e[k] = c->tsum + kappa * (double)a[k].real();
    const double top = *std::max_element(e, e + nfft);
    std::nth_element(e, e + nfft / 2, e + nfft);
    const double med = e[nfft / 2];
    std::free(e);
    double q = 0.0;
    for (uint64_t i = 0; i < nfft; ++i) {
        const double ti = (double)t[i], g = ti * (1.0 + kappa * ti);
        q += g * g;
    }
    const double gain = med > 0.0 ? top / med - 1.0 : 0.0;
    if (!(gain > 0.0)) return (uint64_t)KMAX;
    // The median is a correlation value too, as noisy as one lag of noise alone: the
    // ratio's variance holds both.
    const double ratio = top / med;
    const double spread = std::sqrt(c2 * (q + ratio * ratio * c->tsum2)) / med;
    const double need = 7.9 * det_threshold(c->pfa) * std::sqrt(c->tsum2) / c->tsum - det_q_inv(pd) * spread;
    const double root = need / gain;
    if (!(root * root < (double)KMAX)) return (uint64_t)KMAX;
    const double K = std::ceil(root * root);
    return K < 1.0 ? 1 : (uint64_t)K;
}

// Standard deviation (Hz) after one block of the frequency estimate of a strong signal
// with the default template's shape. The estimate is the zero of the correlation's slope,
// so its lag error is the slope's noise over its curvature. Even without noise each bin
// of a block's spectrum scatters about its mean kappa t_i by as much as the mean (the
// random data's own spectral noise): the slope -sum S_i t'_i then has the variance
// c2 kappa^2 sum t'_i^2 t_i^2 / K over K blocks (the bin correlation c2 of the detection
// design) and the curvature is -kappa sum t'_i^2, so the spread depends on the symbols
// the blocks cover and not on the amplitude. Negative when memory runs out.
double self_noise_spread(const carrier_acq *c, double symbol_rate)
{
    const uint64_t nfft = c->nfft;
    float *t = (float *)kn_calloc(nfft, sizeof(float));
    if (!t) return -1.0;
    default_template(t, nfft, c->fs, symbol_rate);
    const double c2 = bin_correlation(c->spec_avg, nfft);
    double d2 = 0.0, v = 0.0;
    for (uint64_t i = 1; i + 1 < nfft; ++i) {
        const double d = 0.5 * ((double)t[i + 1] - (double)t[i - 1]), ti = (double)t[i];
        d2 += d * d;
        v += d * d * ti * ti;
    }
    std::free(t);
    if (!(d2 > 0.0)) return -1.0;
    return std::sqrt(c2 * v) / d2 * c->fs / (double)nfft;
}

} // namespace

KN_API carrier_acq *carrier_acq_create(uint64_t pad, int32_t window, const float *templ, uint64_t templ_len,
                                       int32_t sequential, uint64_t max_n_blocks, double fs, double symbol_rate,
                                       double resolution_hz, float beta, double pfa, double pd, double amp)
{
    if (!(fs > 0.0) || !(symbol_rate > 0.0) || pad == 0 || !(pfa > 0.0 && pfa < 1.0) || !(pd > 0.0 && pd < 1.0) ||
        !(amp >= 0.0))
        return nullptr;
    if (templ_len != 0 && !templ) return nullptr;
    const double r = resolution_hz > 0.0 ? resolution_hz : 0.1 * symbol_rate;
    const double v = std::round(fs / r);
    // A length the PSD can never take is refused before it is converted.
    if (!(v < 0x1p62)) return nullptr;
    const uint64_t n = v < 2.0 ? 2 : (uint64_t)v;
    carrier_acq *c = (carrier_acq *)kn_calloc(1, sizeof(carrier_acq));
    if (!c) return nullptr;
    c->spec_avg = psd_create(n, (unsigned)window, pad, 0, 0, fs, beta, 1.0, 0.1);
    if (!c->spec_avg) {
        carrier_acq_destroy(c);
        return nullptr;
    }
    // A window that sums to 0 (Hann of two samples) or is not finite would leave every
    // averaged spectrum NaN: refused, with errno EDOM.
    if (!std::isfinite(c->spec_avg->enbw)) {
        carrier_acq_destroy(c);
        errno = EDOM;
        return nullptr;
    }
    const uint64_t nfft = c->spec_avg->nfft;
    c->nfft = nfft;
    c->block_len = n;
    if (templ_len != 0 && templ_len != nfft) {
        carrier_acq_destroy(c);
        return nullptr;
    }
    c->power = (float *)kn_calloc(nfft, sizeof(float));
    c->spectrum = (kn_cf32 *)kn_calloc(nfft, sizeof(kn_cf32));
    c->block = (kn_cf32 *)kn_calloc(n, sizeof(kn_cf32));
    if (!c->power || !c->spectrum || !c->block) {
        carrier_acq_destroy(c);
        return nullptr;
    }
    // The template goes through the power buffer (free until the first test).
    float *t = c->power;
    if (templ_len) std::memcpy(t, templ, nfft * sizeof(float));
    else default_template(t, nfft, fs, symbol_rate);
    double s1 = 0.0, s2 = 0.0;
    for (uint64_t i = 0; i < nfft; ++i) {
        s1 += (double)t[i];
        s2 += (double)t[i] * (double)t[i];
        c->spectrum[i] = kn_cf32(t[i], 0.0f);
    }
    c->tsum = s1;
    c->tsum2 = s2;
    c->det = detector_create(c->spectrum, nfft, 1, 0, nfft - 1, 1, 0.0f, 1);
    if (!c->det) {
        carrier_acq_destroy(c);
        return nullptr;
    }
    c->fs = fs;
    c->pfa = pfa;
    c->sequential = (uint8_t)sequential;
    c->blocks_needed = blocks_for_design(c, t, amp, pd);
    if (c->blocks_needed == 0) {
        carrier_acq_destroy(c);
        return nullptr;
    }
    std::memset(c->power, 0, nfft * sizeof(float));
    std::memset((void *)c->spectrum, 0, nfft * sizeof(kn_cf32));
    c->max_n_blocks = max_n_blocks ? max_n_blocks : 1;
    return c;
}

uint64_t carrier_acq_design_spread(carrier_acq *c, double symbol_rate, double spread_hz, uint64_t most)
{
    const double s1 = self_noise_spread(c, symbol_rate);
    if (!(s1 > 0.0) || !(spread_hz > 0.0)) return c->blocks_needed;
    const double k = std::ceil(s1 * s1 / (spread_hz * spread_hz));
    const double top = std::max((double)most, (double)c->blocks_needed);
    if (k > (double)c->blocks_needed) c->blocks_needed = (uint64_t)std::min(k, top);
    return c->blocks_needed;
}

KN_API void carrier_acq_destroy(carrier_acq *c)
{
    if (!c) return;
    psd_destroy(c->spec_avg);
    detector_destroy(c->det);
    std::free(c->power);
    std::free(c->spectrum);
    std::free(c->block);
    std::free(c);
}

KN_API void carrier_acq_reset(carrier_acq *c)
{
    psd_reset(c->spec_avg);
    detector_reset(c->det);
    c->fill = 0;
    c->blocks = 0;
    c->ready = 0;
    c->freq_hz = 0.0;
}

KN_API void carrier_acq_steps(carrier_acq *c, const kn_cf32 *x, uint64_t n)
{
    const uint64_t L = limit(c), B = c->block_len;
    if (c->ready || c->blocks >= L) return;
    uint64_t k = 0;
    if (c->fill > 0) {
        const uint64_t m = n < B - c->fill ? n : B - c->fill;
        std::memcpy((void *)(c->block + c->fill), x, m * sizeof(kn_cf32));
        c->fill += m;
        k = m;
        if (c->fill < B) return;
        process_block(c, c->block);
        c->fill = 0;
        if (c->ready) return;
    }
    while (c->blocks < L) {
        if (n - k < B) {
            std::memcpy((void *)c->block, x + k, (n - k) * sizeof(kn_cf32));
            c->fill = n - k;
            return;
        }
        process_block(c, x + k);
        k += B;
        if (c->ready) return;
    }
}

// ---- state blob ---------------------------------------------------------------------------

KN_API uint64_t carrier_acq_state_bytes(const carrier_acq *c)
{
    return KN_BLOB_HDR + CAQR_FIELDS + psd_state_bytes(c->spec_avg) + detector_state_bytes(c->det) +
           8 * c->block_len;
}

KN_API void carrier_acq_get_state(const carrier_acq *c, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, CAQR_TAG, CAQR_VERSION, carrier_acq_state_bytes(c))};
    w.put(c->nfft).put(c->blocks_needed).put(c->max_n_blocks).put(c->blocks).put((uint64_t)c->ready);
    w.put(c->freq_hz).put(c->fill);
    psd_get_state(c->spec_avg, w.p);
    w.p += psd_state_bytes(c->spec_avg);
    detector_get_state(c->det, w.p);
    w.p += detector_state_bytes(c->det);
    w.bytes(c->block, 8 * c->block_len);
}

// Shape first (nothing changed on -4), then the PSD and the detector in blob order; the
// PSD stays restored when the detector refuses its blob.
KN_API int32_t carrier_acq_set_state(carrier_acq *c, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, CAQR_TAG, CAQR_VERSION, carrier_acq_state_bytes(c)) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    const uint64_t nfft = r.get<uint64_t>(), needed = r.get<uint64_t>(), maxb = r.get<uint64_t>();
    const uint64_t blocks = r.get<uint64_t>(), ready = r.get<uint64_t>();
    const double freq = r.get<double>();
    const uint64_t fill = r.get<uint64_t>();
    if (nfft != c->nfft || needed != c->blocks_needed || maxb != c->max_n_blocks || fill > c->block_len)
        return KN_EREJECT;
    if (psd_set_state(c->spec_avg, r.p) != KN_OK) return KN_EREJECT;
    r.p += psd_state_bytes(c->spec_avg);
    if (detector_set_state(c->det, r.p) != KN_OK) return KN_EREJECT;
    r.p += detector_state_bytes(c->det);
    r.bytes(c->block, 8 * c->block_len);
    c->fill = fill;
    c->blocks = blocks;
    c->ready = (ready & 0xFF) != 0;
    c->freq_hz = freq;
    return KN_OK;
}
