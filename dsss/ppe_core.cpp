// Polynomial-phase estimator.
#include "dsss/ppe_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "spectral/spectrum_util.h"

namespace {

// Rate hypotheses for a half-span: 1 without a search, else the smallest odd count above
// 4 * max_rate * len^2, between 3 and 8193.
uint64_t rate_count(uint64_t len, double max_rate)
{
    if (max_rate == 0.0) return 1;
    const double c = std::trunc(4.0 * max_rate * ((double)len * (double)len));
    if (c <= 1.0) return 3;
    if (c >= 8192.0) return 8193;
    const uint64_t ci = (uint64_t)c;
    return (ci % 2 == 0) ? ci + 1 : ci + 2;
}

// Transform length for len samples: 8 b with b the smallest power of two, 2 b >= len.
uint64_t transform_length(uint64_t len)
{
    uint64_t b = 1;
    while (2 * b < len) b *= 2;
    return 8 * b;
}

// Rate of the (possibly fractional) hypothesis k of a grid of nr hypotheses spaced by step,
// cycles per sample squared; 0 without a search. The second form only serves half-spans
// whose doubled value overflows.
double hypothesis(const ppe *p, uint64_t nr, double step, double k)
{
    if (nr == 1) return 0.0;
    const double r = k * step - p->max_rate;
    return std::isfinite(r) ? r : 2.0 * (k * (0.5 * step) - 0.5 * p->max_rate);
}

// On integer sample times a rate and the same rate plus 2 cycles per sample squared give
// the same phases; folding it into [-1, 1] keeps the de-chirp phase finite for any finite
// half-span (unchanged below 1).
inline double folded(double r) { return std::remainder(r, 2.0); }

// The engine of length n (a power of two), made on first use; null when it cannot be made.
fft *engine_for(ppe *p, uint64_t n)
{
    int lg = 0;
    while (((uint64_t)1 << lg) < n) ++lg;
    fft **slot = p->pool ? &p->pool[lg] : &p->engines[lg];
    if (!*slot) *slot = fft_create(n, -1, 1);
    return *slot;
}

// Hypotheses searched in two stages when there are more than this many.
constexpr uint64_t kTwoStage = 12;
// Coarse grid: every kCoarse-th hypothesis, on a transform kCoarse times shorter.
constexpr uint64_t kCoarse = 4;
// Done marks of the hypotheses during a call.
constexpr uint8_t kFull = 1, kCoarsePick = 2, kShortDone = 3, kFullPick = 4;
// Coarse hypotheses within kMargin (3 dB in power: more than the coarse grid loses between
// its points in rate and frequency) of the strongest, at most kCandidates of them, have
// their neighbours scored on the short transform; of those, the ones within kShortMargin
// (2 dB: more than the short transform loses between its bins) are scored in full.
constexpr float kMargin = 0.5f, kShortMargin = 0.63f;
constexpr int kCandidates = 8;
// The coarse de-chirp phasors are advanced by products and set afresh this often.
constexpr uint64_t kReanchor = 16;

// De-chirps the windowed input by hypothesis k into the work buffer, zero-padded to the
// call's transform length, and transforms it into the spectrum buffer.
void transform_full(ppe *p, uint64_t k)
{
    const uint64_t n = p->n, nfft = p->nf;
    const double rk = folded(hypothesis(p, p->nr, p->step, (double)k));
    for (uint64_t i = 0; i < n; ++i) p->work[i] = kn_cmul(p->xw[i], kn_unit_neg(M_PI * rk * ((double)i * (double)i)));
    std::fill(p->work + n, p->work + nfft, kn_cf32{0.0f, 0.0f});
    fft_execute_cf32(engine_for(p, nfft), p->work, nfft, p->spec, nfft);
}

// dB level of a spectrum bin, as the dB spectrum holds it.
inline float bin_db(const kn_cf32 &v)
{
    return 20.0f * log10f(std::max(sqrtf(v.real() * v.real() + v.imag() * v.imag()), 1e-20f));
}

// The full procedure for hypothesis k: the strongest local maximum of the DC-centred dB
// spectrum, parabolically refined, as the peak finder gives it (the first maximum when there
// is no local one). The maxima are found on the power, which orders the bins as their dB
// levels do, and only those within 3 dB of the strongest are taken to dB and refined; the
// mean level is needed for the winner only and is formed at the end.
// Bins (of a transform of nf points) either side of DC within the owner's frequency span;
// nf / 2 for the whole band.
uint64_t span_bins(const ppe *p, uint64_t nf)
{
    if (!(p->freq_span > 0.0 && p->freq_span < 0.5)) return nf / 2;
    return std::min<uint64_t>(nf / 2, (uint64_t)std::ceil(p->freq_span * (double)nf));
}

void score_full(ppe *p, uint64_t k)
{
    const uint64_t nfft = p->nf, half = nfft / 2;
    transform_full(p, k);
    float *pw = p->mag;  // power, DC-centred: index 0 is -1/2, index nfft/2 is DC
    for (uint64_t j = 0; j < nfft; ++j) {
        const kn_cf32 &v = p->spec[(j + half) & (nfft - 1)];
        pw[j] = v.real() * v.real() + v.imag() * v.imag();
    }
    // Outside the span the bins take no part: they are set below every bin inside it.
    const uint64_t w = span_bins(p, nfft);
    if (w < half) {
        std::fill(pw, pw + (half - w), -1.0f);
        std::fill(pw + half + w + 1, pw + nfft, -1.0f);
    }
    float top = -1.0f;
    for (uint64_t j = 1; j + 1 < nfft; ++j) {
        const float v = pw[j];
        if (v > pw[j - 1] && v >= pw[j + 1] && v > top) top = v;
    }
    double f, level;
    if (top >= 0.0f) {
        const float low = top * 0.5f;
        const float inv_n = 1.0f / (float)nfft;
        float best_db = -INFINITY, best_f = 0.0f;
        for (uint64_t j = 1; j + 1 < nfft; ++j) {
            const float v = pw[j];
            if (!(v >= low && v > pw[j - 1] && v >= pw[j + 1])) continue;
            const float l = bin_db(p->spec[(j - 1 + half) & (nfft - 1)]);
            const float c = bin_db(p->spec[(j + half) & (nfft - 1)]);
            const float r = bin_db(p->spec[(j + 1 + half) & (nfft - 1)]);
            // A maximum on the span's edge is one only against the bins inside: it is taken
            // unrefined (the signal lies beyond it), so that a span holding no peak still
            // gives its strongest bin, not NaN (test_burst_demod
            // test_short_preambles_find_frequency_and_rate). Inside the span the power has found
            // the maximum: a neighbour a rounding below has its dB level, and that flat top is
            // refined (test_burst_receiver test_preamble_tone_between_two_bins_decodes).
            const bool edge = pw[j - 1] < 0.0f || pw[j + 1] < 0.0f;
            const bool inside = !edge || (c > l && c >= r);
            const float den = l - 2.0f * c + r;
            float q = 0.0f;
            if (inside && den != 0.0f) q = std::clamp(0.5f * (l - r) / den, -0.5f, 0.5f);
            const float db = c + 0.25f * (r - l) * q;
            if (db > best_db) {
                best_db = db;
                best_f = ((float)((int64_t)j - (int64_t)half) + q) * inv_n;
            }
        }
        f = best_f;
        level = best_db;
    } else {
        const uint64_t j = (uint64_t)(std::max_element(pw, pw + nfft) - pw);
        f = ((double)j - (double)half) / (double)nfft;
        level = bin_db(p->spec[(j + half) & (nfft - 1)]);
    }
    p->freq[k] = f;
    p->score[k] = level;
    p->done[k] = kFull;
    // The lowest hypothesis wins ties, whatever order the hypotheses are scored in.
    if (level > p->best || (level == p->best && k < p->best_k)) {
        p->best = level;
        p->best_k = k;
    }
}

// The winner's peak-to-mean level: its mean dB level over the whole spectrum.
double winner_snr(ppe *p)
{
    transform_full(p, p->best_k);
    magnitude_db_cf32(p->spec, p->nf, p->mag, 1e-20f, 0.0f);
    double sum = 0.0;
    for (uint64_t i = 0; i < p->nf; ++i) sum += p->mag[i];
    return p->best - sum / (double)p->nf;
}

// Short-transform score of hypothesis k: the strongest bin's power on a transform kCoarse
// times shorter. On the coarse grid (stepping, k a multiple of kCoarse) the phasors advance
// kCoarse hypotheses at a time; elsewhere they are set exactly.
void score_short(ppe *p, uint64_t k, bool stepping)
{
    const uint64_t n = p->n, nc = p->nf / kCoarse;
    const bool next = stepping ? (k / kCoarse) % kReanchor != 0 : (p->rot_k + 1 == k && (k - p->rot_base) < kReanchor);
    if (!next) {
        const double rk = folded(hypothesis(p, p->nr, p->step, (double)k));
        for (uint64_t i = 0; i < n; ++i) p->rot[i] = kn_unit_neg(M_PI * rk * ((double)i * (double)i));
        p->rot_base = k;
    } else {
        for (uint64_t i = 0; i < n; ++i) p->rot[i] = kn_cmul(p->rot[i], p->step_rot[i]);
    }
    p->rot_k = k;
    for (uint64_t i = 0; i < n; ++i) p->work[i] = kn_cmul(p->xw[i], p->rot[i]);
    std::fill(p->work + n, p->work + nc, kn_cf32{0.0f, 0.0f});
    fft_execute_cf32(engine_for(p, nc), p->work, nc, p->spec, nc);
    float m = 0.0f;
    const uint64_t w = span_bins(p, nc);
    for (uint64_t i = 0; i < nc; ++i) {
        if (i > w && nc - i > w) continue;
        const float re = p->spec[i].real(), im = p->spec[i].imag();
        m = std::max(m, re * re + im * im);
    }
    p->coarse[k] = m;
}

// The (at most kCandidates) hypotheses among those whose done mark is `from` with a short
// score within `margin` of the strongest, each (with `spread` hypotheses either side) marked
// `to`.
void pick(ppe *p, uint64_t stride, uint8_t from, float margin, uint64_t spread, uint8_t to)
{
    uint64_t top[kCandidates];
    int nt = 0;
    float best = 0.0f;
    for (uint64_t k = 0; k < p->nr; k += stride)
        if (p->done[k] == from) best = std::max(best, p->coarse[k]);
    for (uint64_t k = 0; k < p->nr; k += stride) {
        const float v = p->coarse[k];
        if (p->done[k] != from || !(v >= margin * best)) continue;
        if (nt < kCandidates) {
            top[nt++] = k;
        } else {
            int w = 0;
            for (int i = 1; i < nt; ++i)
                if (p->coarse[top[i]] < p->coarse[top[w]]) w = i;
            if (v > p->coarse[top[w]]) top[w] = k;
        }
    }
    for (int i = 0; i < nt; ++i) {
        const uint64_t lo = top[i] >= spread ? top[i] - spread : 0;
        const uint64_t hi = std::min(p->nr - 1, top[i] + spread);
        for (uint64_t k = lo; k <= hi; ++k)
            if (p->done[k] != 1) p->done[k] = to;
    }
}

void finish(ppe *p)
{
    ppe_estimate_t &res = p->result;
    // No level compared: the spectra are not numbers, and so is the estimate.
    if (!(p->best > -1e300)) {
        res = ppe_estimate_t{NAN, NAN, NAN};
        return;
    }
    const uint64_t b = p->best_k;
    double delta = 0.0;
    if (b > 0 && b + 1 < p->nr) {
        const double lm = p->score[b - 1], l0 = p->score[b], lp = p->score[b + 1];
        const double d = lm + lp - 2.0 * l0;
        if (d != 0.0) delta = std::clamp(0.5 * (lm - lp) / d, -0.5, 0.5);
    }
    res.rate_norm = hypothesis(p, p->nr, p->step, (double)b + delta);
    // The spectral peak of hypothesis b is the mean frequency of what its de-chirp left, the
    // frequency at the window's centre (n - 1)/2; moved back to sample 0 along the
    // interpolated rate so that (freq_norm, rate_norm) describe the same chirp.
    const double shift = (res.rate_norm - hypothesis(p, p->nr, p->step, (double)b)) * (0.5 * (double)(p->n - 1));
    res.freq_norm = p->freq[b];
    if (shift != 0.0) {
        const double f0 = p->freq[b] - shift;
        res.freq_norm = f0 - std::floor(f0 + 0.5);
    }
    res.snr_db = p->no_snr ? 0.0 : winner_snr(p);
}

} // namespace

KN_API ppe *ppe_create(uint64_t max_len, double max_rate) { return ppe_create_pooled(max_len, max_rate, nullptr); }

ppe *ppe_create_pooled(uint64_t max_len, double max_rate, fft **pool)
{
    // A non-finite half-span would put NaN rates on the grid.
    if (max_len < 4 || !(max_rate >= 0.0) || !std::isfinite(max_rate)) return nullptr;
    // The buffers are nfft complex samples; beyond the byte limit nothing is attempted.
    if (max_len > KN_MAX_BYTES / 64) return nullptr;
    ppe *p = (ppe *)calloc(1, sizeof(ppe));
    if (!p) return nullptr;
    p->pool = pool;
    p->max_len = max_len;
    p->nfft = transform_length(max_len);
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
    p->xw = (kn_cf32 *)kn_calloc(max_len, sizeof(kn_cf32));
    p->coarse = (float *)kn_calloc(p->n_rate, sizeof(float));
    p->done = (uint8_t *)kn_calloc(p->n_rate, 1);
    if (p->n_rate > kTwoStage) {
        p->rot = (kn_cf32 *)kn_calloc(max_len, sizeof(kn_cf32));
        p->step_rot = (kn_cf32 *)kn_calloc(max_len, sizeof(kn_cf32));
    }
    const bool two = p->n_rate <= kTwoStage || (p->rot && p->step_rot);
    if (p->work && p->spec && p->mag && p->window && p->score && p->freq && p->xw && p->coarse && p->done && two)
        p->engine = engine_for(p, p->nfft);
    if (!p->engine) {
        ppe_destroy(p);
        return nullptr;
    }
    return p;
}

KN_API void ppe_destroy(ppe *p)
{
    if (!p) return;
    for (fft *e : p->engines) fft_destroy(e);
    free(p->work);
    free(p->spec);
    free(p->mag);
    free(p->window);
    free(p->score);
    free(p->freq);
    free(p->xw);
    free(p->rot);
    free(p->step_rot);
    free(p->coarse);
    free(p->done);
    free(p);
}

KN_API void ppe_reset(ppe *) {}

void ppe_estimate_begin(ppe *p, const kn_cf32 *x, uint64_t n)
{
    p->stage = 3;
    p->result = ppe_estimate_t{0.0, 0.0, 0.0};
    if (!x || n < 4 || n > p->max_len) return;
    for (uint64_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i].real()) || !std::isfinite(x[i].imag())) {
            p->result = ppe_estimate_t{NAN, NAN, NAN};
            return;
        }
    }
    p->x = x;
    p->n = n;
    // The grid and transform of an estimator built for n samples (max_len's for n = max_len).
    p->nf = n == p->max_len ? p->nfft : transform_length(n);
    p->nr = n == p->max_len ? p->n_rate : rate_count(n, p->max_rate);
    p->step = n == p->max_len ? p->rate_step : (p->nr > 1 ? p->max_rate / (double)(p->nr - 1) * 2.0 : 0.0);
    // The window of the last call is kept: the estimators of a receiver see one length.
    const uint64_t wkey = p->unwindowed ? n | (uint64_t)1 << 63 : n;
    if (p->window_key != wkey) {
        if (p->unwindowed) std::fill(p->window, p->window + n, 1.0f);
        else kaiser_window(p->window, n, (float)kaiser_beta_for_sidelobe(50.0));
        p->window_key = wkey;
    }
    for (uint64_t i = 0; i < n; ++i) p->xw[i] = kn_cf32{x[i].real() * p->window[i], x[i].imag() * p->window[i]};
    std::memset(p->done, 0, p->nr);
    p->best = -1e300;
    p->best_k = 0;
    p->next = 0;
    p->stage = 2;
    if (p->nr > kTwoStage && p->rot && p->step_rot && p->nf / kCoarse >= 16 && engine_for(p, p->nf / kCoarse)) {
        const double ds = folded((double)kCoarse * p->step);
        for (uint64_t i = 0; i < n; ++i) p->step_rot[i] = kn_unit_neg(M_PI * ds * ((double)i * (double)i));
        p->stage = 1;
    } else {
        std::memset(p->done, kFullPick, p->nr);
    }
}

int ppe_estimate_run(ppe *p, uint64_t budget)
{
    while (budget > 0 && p->stage < 3) {
        if (p->stage == 1) {
            // Coarse grid, then the hypotheses around its strongest points on the short
            // transform, then the strongest of those in full.
            if (p->next < p->nr) {
                score_short(p, p->next, true);
                p->done[p->next] = kShortDone;
                p->next += kCoarse;
                --budget;
                continue;
            }
            if (p->next != UINT64_MAX) {
                pick(p, kCoarse, kShortDone, kMargin, kCoarse - 1, kCoarsePick);
                p->next = UINT64_MAX;
                // From here on the phasors step one hypothesis at a time along each window.
                const double ds = folded(p->step);
                for (uint64_t i = 0; i < p->n; ++i) p->step_rot[i] = kn_unit_neg(M_PI * ds * ((double)i * (double)i));
                p->rot_k = UINT64_MAX - 1;
            }
            uint64_t k = 0;
            while (k < p->nr && p->done[k] != kCoarsePick) ++k;
            if (k < p->nr) {
                score_short(p, k, false);
                p->done[k] = kShortDone;
                --budget;
                continue;
            }
            pick(p, 1, kShortDone, kShortMargin, 0, kFullPick);
            p->stage = 2;
            p->next = 0;
            continue;
        }
        // Full stage: the picked hypotheses in ascending order, then the winner's neighbours.
        while (p->next < p->nr && p->done[p->next] != kFullPick) ++p->next;
        if (p->next < p->nr) {
            score_full(p, p->next++);
            --budget;
            continue;
        }
        const uint64_t b = p->best_k;
        if (p->best > -1e300 && b > 0 && p->done[b - 1] != kFull) {
            score_full(p, b - 1);
            --budget;
            continue;
        }
        if (p->best > -1e300 && b + 1 < p->nr && p->done[b + 1] != kFull) {
            score_full(p, b + 1);
            --budget;
            continue;
        }
        finish(p);
        p->stage = 3;
    }
    return p->stage < 3 ? 1 : 0;
}

ppe_estimate_t ppe_estimate_end(ppe *p)
{
    ppe_estimate_run(p, UINT64_MAX);
    p->stage = 0;
    p->x = nullptr;
    return p->result;
}

KN_API ppe_estimate_t ppe_estimate(ppe *p, const kn_cf32 *x, uint64_t n)
{
    if (!p) return ppe_estimate_t{0.0, 0.0, 0.0};
    ppe_estimate_begin(p, x, n);
    return ppe_estimate_end(p);
}
