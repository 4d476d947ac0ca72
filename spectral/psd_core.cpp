// Power spectrum estimator over a trace accumulator.
#include "spectral/psd_core.h"
#include "spectral/spectrum_util.h"

#include <algorithm>
#include <cmath>

namespace {
// Tag written into and checked against the state blob header by psd_get_state and psd_set_state;
// the header's version is 1 in both.
constexpr char kTag[4] = {'P', 'S', 'D', ' '};
// Largest transform the FFT layer plans.
constexpr uint64_t kMaxNfft = KN_MAX_BYTES / 16;
// kFloorLin caps how low a linear ratio may go before log10, so zero or underflowed power reads 10
// log10(1e-20) = -200 dB instead of -inf; kOffDb returns the same -200 for a band off the
// spectrum.
constexpr double kFloorLin = 1e-20, kOffDb = -200.0;

// One windowed frame (already in p->frame) to DC-centred power, folded into the trace.
void fold(psd *p)
{
    // n >= 2 makes nfft a power of two of at least 2, so h >= 1 and both halves below are
    // non-empty.
    const uint64_t nfft = p->nfft, h = nfft / 2;
    // The frame holds windowed samples in [0, n) and zeros beyond, because the buffer was zeroed
    // at creation and the accumulate loops only write its first n entries.
    fft_execute_cf32(p->eng, p->frame, nfft, p->spec, nfft);
    // The spectrum is read as interleaved real and imaginary floats, so bin k is s[2k] and s[2k +
    // 1].
    const float *s = reinterpret_cast<const float *>(p->spec);
    float *pw = p->power;
    // Bin k goes to (k + h) mod nfft: two contiguous halves.
    for (uint64_t k = 0; k < h; ++k) pw[k + h] = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
    // For nfft = 8 (h = 4): DC at bin 0 lands at 4, bin 4 (-fs/2) at 0 and bin 7 at 3, so the
    // index rises with frequency from -fs/2.
    for (uint64_t k = h; k < nfft; ++k) pw[k - h] = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
    // The trace folds this frame into its per-bin state according to the mode chosen at creation.
    acc_trace_accumulate(p->trace, pw, nfft);
}

// The trace rounded to float into p->power; false before the first frame.
bool trace(psd *p) { return acc_trace_value(p->trace, 0, p->power, p->nfft) != 0; }

// A complex tone of amplitude full_scale centred on a bin gives |X|^2 = (s1 full_scale)^2, which
// reads 0 dBFS here.
double db_of(const psd *p, float v)
{
    const double ref = p->s1 * p->full_scale;
    return 10.0 * std::log10(std::max((double)v / (ref * ref), kFloorLin));
}

// dBFS trace into the scratch; false before the first frame.
bool db_trace(psd *p)
{
    if (!trace(p)) return false;
    // The dB scratch is filled only here and is read by the noise floor, SNR and SFDR readouts.
    for (uint64_t i = 0; i < p->nfft; ++i) p->dbs[i] = (float)db_of(p, p->power[i]);
    return true;
}

// Bin of a frequency: f * nfft / fs + nfft / 2 rounded half away from zero, held in
// [-1, nfft] before conversion so that huge or infinite frequencies stay on their side.
// NaN has no bin.
bool bin_of(const psd *p, double f, int64_t *b)
{
    const double nf = (double)p->nfft;
    // With nfft = 8 and fs = 8: f = 0 gives bin 4, f = -4 gives 0, and f = 3.5 gives round(7.5) =
    // 8, one past the last bin.
    double v = std::round(f * nf / p->fs + nf / 2.0);
    if (std::isnan(v)) return false;
    // Keeping v within [-1, nf] makes the conversion to int64 defined for infinite input; -1 and
    // nf mark "below" and "above" the spectrum.
    v = std::clamp(v, -1.0, nf);
    *b = (int64_t)v;
    return true;
}

// The clamped inclusive bin range of a band; false when it lies off the spectrum.
bool band_bins(const psd *p, double a, double b, uint64_t *lo, uint64_t *hi)
{
    int64_t l, h;
    if (std::isnan(a) || std::isnan(b)) return false;
    // Edges are ordered first, so a band given as (hi, lo) yields the same bins as (lo, hi).
    if (!bin_of(p, std::min(a, b), &l) || !bin_of(p, std::max(a, b), &h)) return false;
    // Off the spectrum means the whole band lies below bin 0 or at or above nfft; a band
    // straddling an edge is clamped below instead, which also leaves lo <= hi.
    if (h < 0 || l >= (int64_t)p->nfft) return false;
    *lo = (uint64_t)std::max<int64_t>(l, 0);
    *hi = (uint64_t)std::min<int64_t>(h, (int64_t)p->nfft - 1);
    return true;
}

// Linear power of one band (0 off the spectrum), from the trace in p->power.
double band_sum(const psd *p, double a, double b, bool *on)
{
    uint64_t lo, hi;
    *on = band_bins(p, a, b, &lo, &hi);
    if (!*on) return 0.0;
    // By Parseval, the sum over all nfft bins of P / (nfft s2) equals the window-weighted mean of
    // |x|^2, so a band's sum is its share of that power relative to full_scale^2.
    const double den = p->full_scale * p->full_scale * (double)p->nfft * p->s2;
    double s = 0.0;
    for (uint64_t k = lo; k <= hi; ++k) s += (double)p->power[k] / den;
    return s;
}

double to_db(double lin) { return 10.0 * std::log10(std::max(lin, kFloorLin)); }
} // namespace

KN_API psd *psd_create(uint64_t n, unsigned window, uint64_t pad, uint64_t bits, unsigned mode, double fs, float beta,
                       double full_scale, double alpha)
{
    // bits overrides full_scale before validation: bits = 16 gives 2^15 = 32768, and the
    // full_scale argument is then ignored.
    if (bits != 0) full_scale = std::pow(2.0, (double)(bits - 1));
    if (n < 2 || fs <= 0.0 || window > 2 || full_scale <= 0.0 || mode > 3) return nullptr;
    uint64_t want;
    // pad 0 counts as 1; the overflow check and kMaxNfft bound apply to n * pad before rounding
    // up.
    if (!kn_mul_ok(n, pad ? pad : 1, &want) || want > kMaxNfft) return nullptr;
    // nfft is the next power of two at or above want: n = 1000, pad = 3 gives 3000, then 4096.
    uint64_t nfft = 1;
    while (nfft < want) nfft <<= 1;

    // Zeroed allocation starts s1 and s2 at 0 and leaves unset pointers null, so psd_destroy can
    // release a partly built estimator.
    psd *p = (psd *)calloc(1, sizeof(psd));
    if (!p) return nullptr;
    p->n = n;
    p->nfft = nfft;
    p->fs = fs;
    p->full_scale = full_scale;
    p->bits = bits;
    p->win = (float *)kn_calloc(n, sizeof(float));
    p->frame = (kn_cf32 *)kn_calloc(nfft, sizeof(kn_cf32));
    p->spec = (kn_cf32 *)kn_calloc(nfft, sizeof(kn_cf32));
    p->power = (float *)kn_calloc(nfft, sizeof(float));
    p->dbs = (float *)kn_calloc(nfft, sizeof(float));
    // A null trace stands for any failure before it, since the engine and trace are built only
    // after every buffer is allocated.
    if (p->win && p->frame && p->spec && p->power && p->dbs) {
        p->eng = fft_create(nfft, -1, 1);
        p->trace = p->eng ? acc_trace_create(nfft, mode, alpha) : nullptr;
    }
    if (!p->trace) {
        psd_destroy(p);
        return nullptr;
    }
    // window is already known to be 0, 1 or 2 here, so the last branch is Blackman-Harris.
    if (window == 0) hann_window(p->win, n);
    else if (window == 1) kaiser_window(p->win, n, beta);
    else blackman_harris_window(p->win, n);
    for (uint64_t j = 0; j < n; ++j) {
        p->s1 += p->win[j];
        p->s2 += (double)p->win[j] * p->win[j];
    }
    // enbw is not finite when the window sums to 0; psd_create still returns such an estimator.
    p->enbw = (double)n * p->s2 / (p->s1 * p->s1);
    return p;
}

KN_API void psd_destroy(psd *p)
{
    if (!p) return;
    fft_destroy(p->eng);
    acc_trace_destroy(p->trace);
    free(p->win);
    free(p->frame);
    free(p->spec);
    free(p->power);
    free(p->dbs);
    free(p);
}

KN_API void psd_reset(psd *p) { acc_trace_reset(p->trace); }

// For len = 2500 and n = 1024, two frames are folded and the last 452 samples are dropped; len < n
// folds nothing.
KN_API uint64_t psd_accumulate(psd *p, const kn_cf32 *x, uint64_t len)
{
    const uint64_t n = p->n, frames = len / n;
    float *f = reinterpret_cast<float *>(p->frame);
    const float *w = p->win;
    for (uint64_t m = 0; m < frames; ++m) {
        const float *xs = reinterpret_cast<const float *>(x + m * n);
        for (uint64_t j = 0; j < n; ++j) {
            f[2 * j] = xs[2 * j] * w[j];
            f[2 * j + 1] = xs[2 * j + 1] * w[j];
        }
        fold(p);
    }
    return frames;
}

// Real input fills the imaginary parts with zeros, so the two-sided trace comes out
// mirror-symmetric about DC.
KN_API uint64_t psd_accumulate_real(psd *p, const float *x, uint64_t len)
{
    const uint64_t n = p->n, frames = len / n;
    float *f = reinterpret_cast<float *>(p->frame);
    const float *w = p->win;
    for (uint64_t m = 0; m < frames; ++m) {
        const float *xs = x + m * n;
        for (uint64_t j = 0; j < n; ++j) {
            f[2 * j] = xs[j] * w[j];
            f[2 * j + 1] = 0.0f;
        }
        fold(p);
    }
    return frames;
}

// Dividing by s1^2 makes a bin-centred tone of amplitude A read A^2, independent of full_scale.
KN_API uint64_t psd_power_twosided(psd *p, uint64_t, float *out, uint64_t cap)
{
    if (!trace(p)) return 0;
    const uint64_t k = std::min(p->nfft, cap);
    const double s = p->s1 * p->s1;
    for (uint64_t i = 0; i < k; ++i) out[i] = (float)((double)p->power[i] / s);
    return k;
}

KN_API uint64_t psd_power_onesided(psd *p, uint64_t, float *out, uint64_t cap)
{
    if (!trace(p)) return 0;
    // For nfft = 8 (h = 4) and cap >= 5: out[0] = P4 (DC), out[1..3] = P5 + P3, P6 + P2, P7 + P1,
    // out[4] = P0; with cap = 3 the Nyquist value is not written.
    const uint64_t h = p->nfft / 2, m = std::min(cap, h + 1);
    const double s = p->s1 * p->s1;
    const float *P = p->power;
    if (m >= 1) out[0] = (float)((double)P[h] / s);
    for (uint64_t i = 1; i < std::min(m, h); ++i) out[i] = (float)(((double)P[h + i] + (double)P[h - i]) / s);
    if (m == h + 1) out[h] = (float)((double)P[0] / s); // Nyquist, not doubled
    return m;
}

KN_API uint64_t psd_psd_db(psd *p, uint64_t, float *out, uint64_t cap)
{
    if (!trace(p)) return 0;
    const uint64_t k = std::min(p->nfft, cap);
    for (uint64_t i = 0; i < k; ++i) out[i] = (float)db_of(p, p->power[i]);
    return k;
}

KN_API uint64_t psd_psd_dbhz(psd *p, uint64_t, float *out, uint64_t cap)
{
    if (!trace(p)) return 0;
    const uint64_t k = std::min(p->nfft, cap);
    // fs s2 / s1^2 equals enbw * fs / n, the resolution bandwidth in Hz: Hann with n = 1024 at 1
    // MHz gives about 1465 Hz, an offset near 31.7 dB.
    const double off = 10.0 * std::log10(p->fs * p->s2 / (p->s1 * p->s1));
    for (uint64_t i = 0; i < k; ++i) out[i] = (float)(db_of(p, p->power[i]) - off);
    return k;
}

KN_API uint64_t psd_band_power(psd *p, const double *bands, uint64_t nvals, float *out, uint64_t cap)
{
    if (!trace(p)) return 0;
    // A trailing odd edge in bands is ignored.
    const uint64_t k = std::min(cap, nvals / 2);
    for (uint64_t i = 0; i < k; ++i) {
        bool on;
        const double s = band_sum(p, bands[2 * i], bands[2 * i + 1], &on);
        out[i] = (float)(on ? to_db(s) : kOffDb);
    }
    return k;
}

KN_API double psd_total_band_power(psd *p, const double *bands, uint64_t nvals)
{
    if (nvals < 2 || !trace(p)) return kOffDb;
    double total = 0.0;
    // Bands off the spectrum add 0, so when every band is off the total reads -200 dB through the
    // floor.
    for (uint64_t i = 0; i < nvals / 2; ++i) {
        bool on;
        total += band_sum(p, bands[2 * i], bands[2 * i + 1], &on);
    }
    return to_db(total);
}

KN_API double psd_occupied_bw(psd *p, double fraction)
{
    if (!trace(p)) return 0.0;
    const double s = p->s1 * p->s1;
    const float *P = p->power;
    // The bins passed on are the linear power P / s1^2 in the DC-centred order.
    return kn_obw([P, s](uint64_t i) { return (double)P[i] / s; }, p->nfft, p->fs, fraction);
}

KN_API double psd_noise_floor(psd *p)
{
    if (!db_trace(p)) return 0.0;
    return noise_floor_db(p->dbs, p->nfft);
}

KN_API double psd_snr(psd *p, double lo_hz, double hi_hz)
{
    if (!db_trace(p)) return 0.0;
    const double floor = noise_floor_db(p->dbs, p->nfft);
    uint64_t lo, hi;
    // After band_bins, lo <= hi < nfft, so the searched range is never empty.
    if (!band_bins(p, lo_hz, hi_hz, &lo, &hi)) return 0.0;
    const float top = *std::max_element(p->dbs + lo, p->dbs + hi + 1);
    return (double)top - floor;
}

KN_API double psd_sfdr(psd *p, float min_db)
{
    if (!db_trace(p)) return 0.0;
    kn_peak_t peaks[16];
    // At most 16 peaks are collected; the first two entries are taken as the strongest and the
    // next.
    if (find_peaks_f32(p->dbs, p->nfft, 16, peaks, min_db) < 2) return 0.0;
    return (double)peaks[0].db - (double)peaks[1].db;
}

KN_API uint64_t psd_power_twosided_max_out(const psd *p) { return p->nfft; }
KN_API uint64_t psd_power_onesided_max_out(const psd *p) { return p->nfft / 2 + 1; }
KN_API uint64_t psd_psd_db_max_out(const psd *p) { return p->nfft; }
KN_API uint64_t psd_psd_dbhz_max_out(const psd *p) { return p->nfft; }
// 0 because the count of band_power values depends on the edges passed, not on the estimator.
KN_API uint64_t psd_band_power_max_out(const psd *) { return 0; }

KN_API uint64_t psd_state_bytes(const psd *p) { return KN_BLOB_HDR + acc_trace_state_bytes(p->trace); }

KN_API void psd_get_state(const psd *p, uint8_t *out)
{
    // The trace state is written at the pointer returned by the header writer, right after the
    // header.
    acc_trace_get_state(p->trace, kn_blob_write_header(out, kTag, 1, psd_state_bytes(p)));
}

KN_API int psd_set_state(psd *p, const uint8_t *blob)
{
    // The expected length is this estimator's own, so a blob whose trace state has a different
    // size is rejected.
    if (kn_blob_check_header(blob, kTag, 1, psd_state_bytes(p)) != KN_OK) return KN_EREJECT;
    return acc_trace_set_state(p->trace, blob + KN_BLOB_HDR) == KN_OK ? KN_OK : KN_EREJECT;
}
