// Burst capture: history ring, claims, refine stage, windows and the "BCAP" state blob.
#include "dsss/burst_capture_core.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr char kTag[4] = {'B', 'C', 'A', 'P'};
constexpr uint16_t kVersion = 4;
// The version before: the claims kept no hits they took in. Still read.
constexpr uint16_t kVersionUntaken = 3;
// The one before that: a memory ring's blob held only its last retain_span samples, too few
// for a claim that waits behind a held one. Still read.
constexpr uint16_t kVersionRetained = 2;
constexpr uint64_t kResults = 16;  // engine results per feeding call
constexpr uint64_t kFeedBlock = 4096;  // samples cleaned and handed to the engine at a time

// Bad samples: a sample that is not finite, or whose power is more than kBadRatio times the
// mean power of the samples before it (its own 64-sample block so far and the whole block
// before), counts as zero on the search and refine path. One such sample would otherwise
// outweigh a whole period's correlation and pull the refine or the search to it. The level
// looks back only, so the verdict on a sample depends on the stream alone, not on how it was
// split into pushes; a burst's first sample or two at a very high SNR can be zeroed.
constexpr uint64_t kLevelBlock = 64;
constexpr double kBadRatio = 64.0;

double sample_power(kn_cf32 v)
{
    const double re = v.real(), im = v.imag();
    return re * re + im * im;
}

// Power as the level counts it: a sample that is not finite adds nothing.
double level_power(kn_cf32 v)
{
    const double p = sample_power(v);
    return std::isfinite(p) ? p : 0.0;
}

void free_all(burst_capture *c)
{
    if (!c) return;
    burst_acq_destroy(c->acq);
    kn_ring_destroy(c->ring);
    if (c->file_fd >= 0) close(c->file_fd);  // releases the file's lock
    free(c->code);
    free(c->reference);
    free(c->score);
    free(c->queue);
    free(c->taken);
    free(c->det);
    free(c->win);
    free(c->ev);
    free(c->released);
    free(c->ev_taken);
    free(c->turned);
    free(c->data_ref);
    free(c->clean);
    free(c->fed);
    free(c->path);
    for (burst_capture::lag_search &g : c->lag) {
        free(g.buf);
        free(g.score);
        pocketfft_destroy_plan(g.fwd);
        pocketfft_destroy_plan(g.inv);
    }
    free(c);
}

burst_capture_claim &slot(burst_capture *c, uint64_t k) { return c->queue[(c->q_head + k) % c->q_cap]; }
burst_capture_taken &taken(burst_capture *c, uint64_t k) { return c->taken[(c->q_head + k) % c->q_cap]; }

constexpr uint64_t kTaken = sizeof(burst_capture_taken::hit) / sizeof(burst_capture_detection_t);

void pop_head(burst_capture *c)
{
    c->q_head = (c->q_head + 1) % c->q_cap;
    --c->q_count;
    c->wait.set = false;
}

void hold_below(burst_capture *c, uint64_t bound, bool exact)
{
    for (uint64_t k = 0; k < c->q_count; ++k) {
        burst_capture_claim &q = slot(c, k);
        if (q.claimed < bound) q.held = 1;
        else if (exact) q.held = 0;
    }
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// True when at least `len` samples from `start` have arrived.
bool arrived(uint64_t head, uint64_t start, uint64_t len) { return head >= start && head - start >= len; }

// Stream samples [from, from + n) from the ring into out, bad ones zeroed. The level reads
// no further back than `floor` (samples before it may have left the ring).
void clean_samples(const burst_capture *c, uint64_t from, uint64_t n, uint64_t floor, kn_cf32 *out)
{
    const kn_ring *r = c->ring;
    const kn_cf32 *x = (const kn_cf32 *)r->base;
    const uint64_t end = from + n;
    // The level is the block before's sum plus the own block's so far, each summed from its
    // first sample on: a block's own sum, once complete, serves as the next block's "before".
    double before = 0.0;
    uint64_t before_n = 0, before_of = UINT64_MAX;
    for (uint64_t i = from; i < end;) {
        const uint64_t b = i - i % kLevelBlock, stop = std::min(end, b + kLevelBlock);
        if (before_of != b) {
            before = 0.0;
            before_n = 0;
            for (uint64_t j = std::max(b >= kLevelBlock ? b - kLevelBlock : 0, floor); j < b; ++j, ++before_n)
                before += level_power(x[j & r->mask]);
        }
        double own = 0.0;
        uint64_t own_n = 0;
        for (uint64_t j = std::max(b, floor); j < i; ++j, ++own_n) own += level_power(x[j & r->mask]);
        for (; i < stop; ++i, ++own_n) {
            const kn_cf32 v = x[i & r->mask];
            const double p = sample_power(v), sum = before + own;
            const bool bad = !std::isfinite(p) || (sum > 0.0 && p * (double)(before_n + own_n) > kBadRatio * sum);
            out[i - from] = bad ? kn_cf32{0.0f, 0.0f} : v;
            own += std::isfinite(p) ? p : 0.0;
        }
        before = own;
        before_n = own_n;
        before_of = b + kLevelBlock;
    }
}

// |sum of one code period times the reference| at stream index `start` (single precision).
// With `turned`, the reference rotated by the claim's Doppler is used instead, so that a
// burst far from 0 Hz does not lose its period correlation (a whole cycle per period nulls
// it); the magnitude makes the phase at each period's start irrelevant.
// Bad samples count as zero; their level reads back no further than `floor`. Only the first
// n samples of the period count (a period cut by the end of the samples read).
float period_score(burst_capture *c, uint64_t start, uint64_t n, uint64_t floor, bool turned)
{
    clean_samples(c, start, n, floor, c->clean);
    const kn_cf32 *x = c->clean;
    float re = 0.0f, im = 0.0f;
    if (turned) {
        for (uint64_t i = 0; i < n; ++i) {
            const kn_cf32 w = c->turned[i];
            re += x[i].real() * w.real() - x[i].imag() * w.imag();
            im += x[i].real() * w.imag() + x[i].imag() * w.real();
        }
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            re += x[i].real() * c->reference[i];
            im += x[i].imag() * c->reference[i];
        }
    }
    return std::sqrt(re * re + im * im);
}

// Fills the turned reference for a Doppler in Hz: reference(i) * exp(-j 2 pi f i / fs).
// False (0 Hz, or not a number) when the plain reference serves.
bool turn_reference(burst_capture *c, double doppler_hz)
{
    const double f = doppler_hz / (c->chip_rate * (double)c->spc);
    if (!(f != 0.0) || !std::isfinite(f)) return false;
    for (uint64_t i = 0; i < c->P; ++i) {
        const double w = -2.0 * M_PI * std::remainder(f * (double)i, 1.0);
        c->turned[i] = kn_cf32{(float)std::cos(w) * c->reference[i], (float)std::sin(w) * c->reference[i]};
    }
    return true;
}

// Best candidate start of the scored periods from period `first` on: the first with the
// largest sum of `reps` consecutive scores, and the margin (largest other sum from `first` on
// over the best; 1.0 when nothing scores).
struct refine_pick {
    uint64_t best;
    double wbest, margin;
    double doppler_hz;  // the reference's turn that gave the best
};

refine_pick pick_start(const burst_capture *c, uint64_t M, uint64_t first)
{
    refine_pick p{0, -1.0, 1.0, 0.0};
    if (!(c->reps <= M && M > 0) || first > M - c->reps) return p;
    const uint64_t K = M - c->reps + 1;
    // Candidate sums, then the first largest and the largest of the others.
    for (uint64_t k = first; k < K; ++k) {
        double w = 0.0;
        for (uint64_t j = 0; j < c->reps; ++j) w += c->score[k + j];
        if (w > p.wbest) {
            p.wbest = w;
            p.best = k;
        }
    }
    double rival = 0.0;
    for (uint64_t k = first; k < K; ++k) {
        if (k == p.best) continue;
        double w = 0.0;
        for (uint64_t j = 0; j < c->reps; ++j) w += c->score[k + j];
        rival = std::max(rival, w);
    }
    p.margin = p.wbest > 0.0 ? rival / p.wbest : 1.0;
    return p;
}

// The scored periods read the samples before `end` only; candidates start at period `first`.
refine_pick score_and_pick(burst_capture *c, uint64_t start0, uint64_t M, uint64_t first, double doppler_hz,
                           uint64_t end)
{
    const bool turned = turn_reference(c, doppler_hz);
    for (uint64_t m = 0; m < M; ++m) {
        const uint64_t at = start0 + m * c->P, n = end > at ? std::min(c->P, end - at) : 0;
        c->score[m] = n ? period_score(c, at, n, start0, turned) : 0.0f;
    }
    refine_pick p = pick_start(c, M, first);
    p.doppler_hz = doppler_hz;
    return p;
}

// How much more the data test's best must hold than the pick's start to move it; a
// burst's first data symbols at 20 dB hold several times what the code one period off gives.
constexpr double kDataClearly = 1.25;
// Data chips the test reads: some 70 segments of a 15-chip period.
constexpr uint64_t kDataChips = 1024;

// The data test of a start: the magnitudes of the first data_syms data symbols from `data`
// despread by the data code (turned by the Doppler), each symbol cut into segments of at most
// one code period, summed; the signs of the symbols and the phase between segments do not
// matter. A start one period off despreads the code out of line.
double data_score(burst_capture *c, uint64_t data, uint64_t floor, double doppler_hz)
{
    const uint64_t S = c->data_len, P = c->P;
    const double f = doppler_hz / (c->chip_rate * (double)c->spc);
    const bool turn = f != 0.0 && std::isfinite(f);
    double w = 0.0;
    for (uint64_t k = 0; k < c->data_syms; ++k)
        for (uint64_t a = 0; a < S; a += P) {
            const uint64_t n = std::min(P, S - a);
            clean_samples(c, data + k * S + a, n, floor, c->clean);
            std::complex<double> acc{0.0, 0.0};
            for (uint64_t i = 0; i < n; ++i) {
                std::complex<double> v{c->clean[i].real() * c->data_ref[a + i], c->clean[i].imag() * c->data_ref[a + i]};
                if (turn) v *= std::polar(1.0, -2.0 * M_PI * std::remainder(f * (double)i, 1.0));
                acc += v;
            }
            w += std::abs(acc);
        }
    return w;
}

// Samples from the pick b that period_edge reads: up to the first data symbols of b + P
// when that is a candidate (below hi). Never past b + burst_len, the window's own wait.
uint64_t edge_span(const burst_capture *c, uint64_t b, uint64_t hi)
{
    if (!c->data_syms) return 0;
    return (b + c->P < hi ? c->P : 0) + c->reps * c->P + c->data_syms * c->data_len;
}

// The preamble start from the magnitude pick b: b, or b - P or b + P (each only when a
// candidate, in [lo, hi)) when the data test from there holds clearly more. A start one
// period off trades one preamble period for the period before or the data chips after, which
// correlate with a short code (in phase with the preamble: the first symbols are fixed) and
// by magnitude often outweighed a preamble period of 9-12 dB. Without the data code, b.
// Pinned by tests/dsss/test_burst_receiver.py::test_short_preamble_window_starts_on_its_first_period.
uint64_t period_edge(burst_capture *c, uint64_t b, uint64_t lo, uint64_t hi, uint64_t floor, double doppler_hz)
{
    const uint64_t P = c->P, data = c->reps * P;
    const bool early = b >= lo && b - lo >= P, late = b + P < hi;
    if (!c->data_syms || !(early || late)) return b;
    uint64_t best = b;
    double top = kDataClearly * data_score(c, b + data, floor, doppler_hz);
    if (early) {
        const double t = data_score(c, b - P + data, floor, doppler_hz);
        if (t > top) {
            top = t;
            best = b - P;
        }
    }
    if (late && data_score(c, b + P + data, floor, doppler_hz) > top) best = b + P;
    return best;
}

// A search frame as long as the whole preamble never holds it whole: the preamble's energy is
// split between two frames, and at a high SNR the data chips that follow can correlate with
// the preamble's code above the gate more strongly than either part. A claim may then stand
// on a data hit, whose code phase says nothing of the preamble's, so the refine tries every
// lag of its span rather than the claim's phase alone.
bool refines_every_lag(const burst_capture *c) { return c->acq->engine->hop >= c->reps * c->P; }

// Samples that a claim whose own span holds no clear preamble looks back over at most:
// the start of a burst whose preamble the search missed lies within burst_len of its first
// data hit.
constexpr uint64_t kLookBack = 1u << 18;
// A margin above which the claim's own span holds no clear preamble, and how much stronger
// the look-back's best must be to be taken instead.
constexpr double kDoubtful = 0.8;
constexpr double kClearlyStronger = 1.25;
// How much stronger than all of a claim's hits a later hit must be to restart an every-lag
// claim: a preamble's hit is, a hit on the data of its own burst seldom.
constexpr double kHitClearly = 1.5;

// A pick's margin that tells no clear preamble: its best hardly stronger than another lag's,
// beyond the (reps - 1) / reps that a start one period off shares with it.
bool doubtful(const burst_capture *c, double margin) { return margin > 1.0 - (1.0 - kDoubtful) / (double)c->reps; }

// The every-lag look-back of a claim at s: min(burst_len, kLookBack) samples before it.
uint64_t look_back(const burst_capture *c) { return std::min(c->burst_len, kLookBack); }

// The buffers and transforms of an every-lag search of up to `span` samples; false without
// memory or a plan.
bool lag_ready(burst_capture::lag_search &g, uint64_t span)
{
    if (g.fwd && g.inv) return true;
    uint64_t G = 1;
    while (G < span) G <<= 1;
    g.buf = (kn_cf32 *)kn_calloc(3 * G, sizeof(kn_cf32));
    g.score = (float *)kn_calloc(G, sizeof(float));
    if (g.buf && g.score) {
        g.fwd = pocketfft_plan_1d(G, -1);
        g.inv = pocketfft_plan_1d(G, 1);
    }
    if (!g.buf || !g.score || !g.fwd || !g.inv) {
        free(g.buf);
        free(g.score);
        pocketfft_destroy_plan(g.fwd);
        pocketfft_destroy_plan(g.inv);
        g = {};
        return false;
    }
    g.len = G;
    return true;
}

// Doppler steps of the every-lag search either side of the claim's, for a one-period search:
// half a cycle per period apart, so that a claim whose Doppler is off by up to a cycle per
// period (the hit of a data frame, or one window's half width off) loses at most a tenth of
// its correlation.
constexpr int kLagTurns = 2;

// The every-lag form of score_and_pick: the period correlation at each lag of the samples
// from `from` (bad samples zeroed), at the claim's Doppler and kLagTurns half cycles per
// period either side, and the best start among the lags from `first` to below K by the sum
// of `reps` correlations one period apart (K + reps P - 1 samples are read, none from `end`
// on), over every Doppler tried. Its rival is the best sum at that Doppler at least one chip
// away (the peak's own slopes are no rival). `best` is a lag in samples.
refine_pick lag_pick(burst_capture *c, burst_capture::lag_search &g, uint64_t from, uint64_t first, uint64_t K,
                     double doppler_hz, uint64_t end)
{
    refine_pick p{0, -1.0, 1.0, 0.0};
    const uint64_t P = c->P, G = g.len, R = c->reps;
    if (first >= K) return p;
    const uint64_t n = std::min(K + R * P - 1, end > from ? end - from : 0);
    kn_cf32 *x = g.buf, *ref = g.buf + G, *y = g.buf + 2 * G;
    clean_samples(c, from, n, from, x);
    std::fill(x + n, x + G, kn_cf32{0.0f, 0.0f});
    pocketfft_execute_1d_cf32(g.fwd, x, x);
    const double half_turn = c->chip_rate * (double)c->spc / (2.0 * (double)P);
    float *sc = g.score;
    const auto sum = [&](uint64_t l) {
        double w = 0.0;
        for (uint64_t j = 0; j < R; ++j) w += sc[l + j * P];
        return w;
    };
    // A deeper search's slow-time bins already place the Doppler within a fraction of a turn.
    // A one-period search's hit is off by at most the uncertainty (one window, two of its
    // half widths, when tiled): only the steps within reach of that are tried, so that
    // nothing at a Doppler the burst cannot have competes with its preamble.
    const acq *e = c->acq->engine;
    const double reach = e->window_bins >= 2 ? 2.0 * half_turn : e->doppler_uncertainty;
    const int turns = e->doppler_bins == 1 ? (int)std::min<double>(kLagTurns, std::floor(reach / half_turn + 0.5)) : 0;
    for (int t = -turns; t <= turns; ++t) {
        const bool turned = turn_reference(c, doppler_hz + t * half_turn);
        // Conjugated here and again in the product, so that lag l sums x[l + i] times the
        // (turned) reference, as period_score does.
        for (uint64_t i = 0; i < P; ++i) ref[i] = turned ? std::conj(c->turned[i]) : kn_cf32{c->reference[i], 0.0f};
        std::fill(ref + P, ref + G, kn_cf32{0.0f, 0.0f});
        pocketfft_execute_1d_cf32(g.fwd, ref, ref);
        for (uint64_t k = 0; k < G; ++k) y[k] = x[k] * std::conj(ref[k]);
        pocketfft_execute_1d_cf32(g.inv, y, y);
        for (uint64_t l = 0; l < K + (R - 1) * P; ++l) sc[l] = std::abs(y[l]);
        refine_pick h{0, -1.0, 1.0, doppler_hz + t * half_turn};
        for (uint64_t l = first; l < K; ++l) {
            const double w = sum(l);
            if (w > h.wbest) {
                h.wbest = w;
                h.best = l;
            }
        }
        if (!(h.wbest > p.wbest)) continue;
        double rival = 0.0;
        for (uint64_t l = first; l < K; ++l) {
            const uint64_t d = l > h.best ? l - h.best : h.best - l;
            if (d >= c->spc) rival = std::max(rival, sum(l));
        }
        h.margin = h.wbest > 0.0 ? rival / h.wbest : 1.0;
        p = h;
    }
    return p;
}

// Picks of a claim's search before its read is taken in full (each on more samples than the
// one before).
uint64_t max_reads(const burst_capture *c) { return c->k_lo + c->k_hi + 2; }

// Refines the claim's preamble start; false while its history has not arrived. Candidates are
// scored on the samples before a read's end (the claim's period, then each pick's window end;
// a candidate cut there on what it holds), so that a clear window is picked once its own samples
// are in: the whole read waited ~2 reps periods past the hit, past a short frame's window.
// Pinned by tests/dsss/test_burst_receiver.py::test_last_short_frame_out_at_its_window_end.
bool refine(burst_capture *c, burst_capture_claim &q, uint64_t tail, uint64_t head)
{
    const uint64_t P = c->P, s = q.claimed, a = s - s % P, lo = c->k_lo * P, L = c->burst_len;
    const uint64_t start0 = s - std::min(a, lo);
    const uint64_t N = a < lo ? c->k_hi + 1 + a / P : c->k_lo + 1 + c->k_hi;
    (void)tail;
    const uint64_t M = std::min(N + c->reps - 1, c->score_cap);
    const bool every = refines_every_lag(c) && lag_ready(c->lag[0], (c->score_cap + 1) * P);
    // Every lag: the last lag's period reaches P - 1 samples past the scored periods.
    const uint64_t full = start0 + (every ? (M + 1) * P - 1 : P * (N + c->reps - 1));
    const uint64_t K = (M + 1 > c->reps ? M + 1 - c->reps : 0) * P;
    // A burst starts neither inside a window still owned nor at or before the last one emitted
    // (0 tells nothing: it is also what a reset leaves).
    const uint64_t floor = std::max(c->bound, c->preamble_start ? c->preamble_start + 1 : 0);
    burst_capture::start_wait &wt = c->wait;
    if (!(wt.set && wt.claimed == q.claimed && wt.doppler_hz == q.doppler_hz && wt.peak == q.peak && wt.floor == floor))
        wt = {q.claimed, floor, 0, 0, 0, 0, std::min(full, s + P), q.doppler_hz, q.peak, 0.0, 1.0, 0, true, false};
    // The candidates from the floor on, by lag or by period: a released window's hits taken in
    // again would otherwise pick that window once more, and a hit past a window still owned
    // would pick a start inside it, one period further at each of its failed windows
    // (test_burst_receiver.py::test_what_follows_a_burst_leaves_it_its_window).
    const uint64_t first = floor > start0 ? floor - start0 : 0;
    const uint64_t first_period = (first + P - 1) / P;
    while (!wt.picked) {
        const uint64_t end = wt.end;
        if (!arrived(head, start0, end - start0)) return false;
        const auto pick = [&](double dop) {
            return every ? lag_pick(c, c->lag[0], start0, first, K, dop, end) : score_and_pick(c, start0, M, first_period, dop, end);
        };
        refine_pick p = pick(q.doppler_hz);
        // The slow-time search folds Doppler modulo one period's rate: its Nyquist bin (even
        // depths) stands for either edge of the span, and the period correlation, which sees
        // the rotation within a period, tells which.
        const acq *e = c->acq->engine;
        const uint64_t J = e->doppler_bins;
        if (e->window_bins < 2 && J >= 2 && J % 2 == 0 && q.doppler_hz == -(double)(J / 2) * e->doppler_res_hz) {
            const refine_pick other = pick(-q.doppler_hz);
            if (other.wbest > p.wbest) p = other;
        }
        // The pick and the candidates it chose among, for the start test.
        uint64_t start = start0 + (every ? p.best : p.best * P);
        uint64_t from_lo = start0 + (every ? first : first_period * P);
        if (end < full) {
            // A pick whose window reaches past the samples read reads up to its end (the whole
            // read once picks moved max_reads() times). One within them but with no clear
            // preamble (noise, or data whose preamble the search missed) waits for the whole
            // read, and its look-back with it: a preamble cut by the read's end scores below a
            // whole one before it.
            if (start + L > end) wt.end = ++wt.reads >= max_reads(c) ? full : std::min(full, start + L);
            else if (doubtful(c, p.margin)) wt.end = full;
            if (wt.end != end) continue;
        }
        uint64_t pick_floor = start0;
        double margin = p.margin, pick_dop = p.doppler_hz;
        // No clear preamble in the claim's own span: the claim may stand on data whose preamble
        // the search missed. The look-back before it, down to the end of the windows still owned,
        // past the last window emitted and within the history still held, is searched too, and
        // its best taken when clearly stronger (noise over the longer span seldom is).
        if (every && doubtful(c, p.margin)) {
            const uint64_t lb = look_back(c), from = std::max({s > lb ? s - lb : 0, floor, c->ring->tail});
            if (from < start0 && lag_ready(c->lag[1], lb + (c->score_cap + 1) * P)) {
                const refine_pick w = lag_pick(c, c->lag[1], from, 0, start0 - from + K, q.doppler_hz, end);
                if (w.wbest > kClearlyStronger * p.wbest) {
                    start = from + w.best;
                    margin = w.margin;
                    from_lo = pick_floor = from;
                    pick_dop = w.doppler_hz;
                }
            }
        }
        wt.start = start;
        wt.lo = from_lo;
        wt.hi = start0 + (every ? K : (M >= c->reps ? (M - c->reps + 1) * P : 0));
        wt.pick_floor = pick_floor;
        wt.pick_doppler_hz = pick_dop;
        wt.margin = margin;
        wt.picked = true;
    }
    // The start test waits for its samples (within the window's own), the pick kept meanwhile.
    if (!arrived(head, wt.start, edge_span(c, wt.start, wt.hi))) return false;
    // Its levels read back no further than a period before the pick (the history held meanwhile).
    const uint64_t held = std::max(wt.pick_floor, wt.start - std::min(wt.start, P));
    q.resolved = period_edge(c, wt.start, wt.lo, wt.hi, held, wt.pick_doppler_hz);
    q.refine_margin = wt.margin;
    q.refined = 1;
    wt.set = false;
    return true;
}

// Keeps hit h among a claim's taken hits, in their order: a hit within a preamble's span
// (reps periods) of a kept one stands for the same burst, and the stronger of the two stays;
// at most kTaken, the weakest going when more come.
void take(const burst_capture *c, burst_capture_taken &t, const burst_capture_detection_t &h)
{
    const uint64_t span = c->reps * c->P;
    for (uint64_t i = 0; i < t.n; ++i) {
        const uint64_t d = h.epoch > t.hit[i].epoch ? h.epoch - t.hit[i].epoch : t.hit[i].epoch - h.epoch;
        if (d < span) {
            if (h.peak_mag > t.hit[i].peak_mag) t.hit[i] = h;
            return;
        }
    }
    if (t.n >= kTaken) {
        uint64_t w = 0;
        for (uint64_t i = 1; i < kTaken; ++i)
            if (t.hit[i].peak_mag < t.hit[w].peak_mag) w = i;
        if (!(h.peak_mag > t.hit[w].peak_mag)) return;
        std::copy(t.hit + w + 1, t.hit + kTaken, t.hit + w);
        t.n = kTaken - 1;
    }
    t.hit[t.n++] = h;
}

// Joins hit h to the first queued claim within refine_span of it, or queues it as a claim of
// its own at position `at` (those from there move one back); false when the queue was full.
bool claim_hit(burst_capture *c, const burst_capture_detection_t &h, uint64_t at)
{
    const uint64_t epoch = h.epoch;
    const uint32_t held = epoch < c->bound ? 1 : 0;
    const burst_capture_claim fresh{epoch, 0, h.doppler_hz, h.cn0_dbhz, 1.0, h.peak_mag, 0, held};
    for (uint64_t k = 0; k < c->q_count; ++k) {
        burst_capture_claim &q = slot(c, k);
        const uint64_t d = epoch > q.claimed ? epoch - q.claimed : q.claimed - epoch;
        if (d < c->refine_span) {
            take(c, taken(c, k), h);
            if (!refines_every_lag(c)) {
                if (h.peak_mag > q.peak) q = fresh;
                return true;
            }
            // Every lag is refined from the claim's earliest hit: later hits of a burst are
            // mostly its data, and one that moved the claim would take the refine's look-back
            // away from the preamble. The strongest hit still gives the Doppler.
            const bool earlier = epoch < q.claimed, stronger = h.peak_mag > q.peak;
            if (!earlier && !stronger) return true;
            // A later hit clearly stronger than all of the claim's is a preamble behind a hit on
            // data or noise (the data of the burst before): the claim starts again from it.
            // Pinned by test_burst_capture.py::test_preamble_behind_a_weaker_hit_gets_its_window.
            const uint64_t claimed = h.peak_mag > kHitClearly * q.peak ? epoch : std::min(q.claimed, epoch);
            if (stronger) q = fresh;
            q.claimed = claimed;
            q.held = claimed < c->bound ? 1 : 0;
            q.resolved = 0;
            q.refined = 0;
            q.refine_margin = 1.0;
            return true;
        }
    }
    if (c->q_count >= c->q_cap) return false;
    for (uint64_t k = c->q_count; k > at; --k) {
        slot(c, k) = slot(c, k - 1);
        taken(c, k) = taken(c, k - 1);
    }
    slot(c, at) = fresh;
    // The claim's own hit is among those it keeps: a stronger hit may move the claim off it, or
    // its window start far before it (test_burst_receiver.py::test_a_burst_in_a_failed_claims_span_comes_out).
    taken(c, at).n = 1;
    taken(c, at).hit[0] = h;
    ++c->q_count;
    if (at == 0) c->wait.set = false;
    return true;
}

// Queues the hits of t whose epochs lie in [lo, hi) again as hits of their own, each before
// the first claim on a later epoch: hits that joined a claim whose window leaves them unsearched
// (past its end, or inside it once it is released) are searched as the hits that come after a
// window are. A burst in a failed claim's span otherwise came out only from short pushes.
// Pinned by tests/dsss/test_burst_receiver.py::test_a_burst_in_a_failed_claims_span_comes_out.
void requeue(burst_capture *c, const burst_capture_taken &t, uint64_t lo, uint64_t hi)
{
    for (uint64_t i = 0; i < t.n; ++i) {
        const uint64_t e = t.hit[i].epoch;
        if (e < lo || e >= hi) continue;
        uint64_t at = 0;
        while (at < c->q_count && slot(c, at).claimed <= e) ++at;
        if (!claim_hit(c, t.hit[i], at)) return;
    }
}

// One emission step: 1 when the head claim was emitted (or dropped because its history has
// already left the ring), else 0. It reads no sample from `upto` on.
int emit(burst_capture *c, uint64_t upto = UINT64_MAX)
{
    if (c->q_count == 0 || (c->stepwise && c->ev_count > c->decided)) return 0;
    burst_capture_claim &q = slot(c, 0);
    if (q.held) return 0;
    const uint64_t tail = c->ring->tail, head = std::min(kn_ring_load_head(c->ring), upto);
    if (!q.refined) {
        const uint64_t P = c->P, a = q.claimed - q.claimed % P;
        const uint64_t start0 = q.claimed - std::min(a, c->k_lo * P);
        // The read index never moves back: a claim whose look-back is gone would wait
        // forever and hold the whole queue (and the ring) with it.
        if (start0 < tail) {
            pop_head(c);
            return 1;
        }
        if (!refine(c, q, tail, head)) return 0;
    }
    const uint64_t r = q.resolved;
    if (r < tail) {
        pop_head(c);
        return 1;
    }
    if (!arrived(head, r, c->burst_len)) return 0;
    const uint64_t L = c->burst_len, w = c->ev_count;
    if (!kn_grow((void **)&c->win, &c->win_cap, (w + 1) * L, L, sizeof(kn_cf32))) return 0;
    if (w == c->ev_cap) {
        uint64_t cap2 = c->ev_cap;
        if (!kn_grow((void **)&c->ev, &cap2, w + 1, 8, sizeof(burst_capture_event_t))) return 0;
        uint64_t cap3 = c->ev_cap;
        if (!kn_grow((void **)&c->released, &cap3, w + 1, 8, 1)) return 0;
        uint64_t cap4 = c->ev_cap;
        if (!kn_grow((void **)&c->ev_taken, &cap4, w + 1, 8, sizeof(burst_capture_taken))) return 0;
        c->ev_cap = std::min({cap2, cap3, cap4});
    }
    c->released[w] = 0;
    std::memcpy((void *)(c->win + w * L), c->ring->base + (r & c->ring->mask) * 8, L * sizeof(kn_cf32));
    c->preamble_start = r;
    c->doppler_hz_est = q.doppler_hz;
    c->doppler_res_hz = c->acq->engine->doppler_res_hz;
    c->cn0_dbhz_est = q.cn0_dbhz;
    c->refine_margin = q.refine_margin;
    ++c->n_bursts;
    c->ev[w] = {r, q.doppler_hz, c->doppler_res_hz, q.cn0_dbhz, q.refine_margin};
    c->ev_count = w + 1;
    c->ev_taken[w] = taken(c, 0);
    pop_head(c);
    c->bound = std::max(c->bound, sat_add(r, L));
    hold_below(c, c->bound, false);
    requeue(c, c->ev_taken[w], sat_add(r, L), UINT64_MAX);
    return 1;
}

// One acquisition hit; false when the queue was full (the call's remaining hits are dropped).
bool handle(burst_capture *c, const acq_result_t &r)
{
    const acq *e = c->acq->engine;
    // The deciding frame's first sample plus the lag. A frame is `hop` samples long (one
    // code period when the search is tiled into Doppler windows).
    const uint64_t at = r.sample_index + r.code_phase;
    const uint64_t epoch = at >= e->hop ? at - e->hop : 0;
    double dop = 0.0;
    if (e->window_bins >= 2) dop = (double)kn_fftfreq_index(r.doppler_bin, e->window_bins) * e->doppler_res_hz;
    else if (e->doppler_bins) dop = (double)kn_fftfreq_index(r.doppler_bin, e->doppler_bins) * e->doppler_res_hz;
    const burst_capture_detection_t h{epoch, dop, (double)r.cn0_dbhz, (double)r.test_stat, (double)r.peak_mag};
    if (kn_grow((void **)&c->det, &c->det_cap, c->det_count + 1, 16, sizeof(burst_capture_detection_t)))
        c->det[c->det_count++] = h;
    // What a push ending where the hit's frame ends would have emitted comes out first: a window
    // complete before the hit is not the hit's to join or take, however long the push
    // (test_burst_receiver.py::test_what_follows_a_burst_leaves_it_its_window).
    while (emit(c, r.sample_index)) {}
    return claim_hit(c, h, c->q_count);
}

// Moves the ring's read index up to what the retained history and the head claim allow.
void free_history(burst_capture *c)
{
    kn_ring *R = c->ring;
    const uint64_t head = R->head;
    if (head <= c->retain_span) return;
    uint64_t t = head - c->retain_span;
    if (c->q_count) {
        const burst_capture_claim &q = slot(c, 0);
        // A claim whose pick waits for its start test holds what a refined one does.
        const bool waits = !q.refined && c->wait.set && c->wait.picked && c->wait.claimed == q.claimed;
        const bool picked = q.refined || waits;
        const uint64_t s = q.refined ? q.resolved : waits ? c->wait.start : q.claimed;
        // An every-lag claim not yet refined may look back over look_back() samples.
        const uint64_t lo = !picked && refines_every_lag(c) ? std::max(c->k_lo * c->P, look_back(c)) : c->k_lo * c->P;
        if (s <= lo) return;
        t = std::min(t, s - lo);
    }
    if (t > R->tail) kn_ring_store_tail(R, t);
}

// Drops the held claim at queue position k. The hits it took in at or past the suppression
// bound (a later burst's, joined while it waited) are queued again as hits of their own, as
// they would have been had a shorter push dropped it before they came.
// Pinned by test_burst_capture.py::test_a_burst_joined_to_a_held_claim_gets_its_window.
void drop_held(burst_capture *c, uint64_t k)
{
    const burst_capture_taken t = taken(c, k);
    for (uint64_t j = k; j + 1 < c->q_count; ++j) {
        slot(c, j) = slot(c, j + 1);
        taken(c, j) = taken(c, j + 1);
    }
    --c->q_count;
    if (k == 0) c->wait.set = false;
    requeue(c, t, c->bound, UINT64_MAX);
}

// Frees history for a chunk of `len` samples. Held claims at the head of the queue (hits
// inside a window already emitted) hold the read index back only so that a release of this
// push's windows can search them again; the next push drops them anyway. When the chunk
// would not fit beside them they are given up, and the claims they blocked emitted, rather
// than lose the chunk: a claim that is not held holds back at most retain_span samples, so
// a chunk of the chunk limit then always fits. False only when it still does not (a window
// whose buffers could not grow keeps its claim, and the history it needs, queued).
bool make_room(burst_capture *c, uint64_t len)
{
    const kn_ring *R = c->ring;
    const auto fits = [&] { return R->capacity - (R->head - R->tail) >= len; };
    free_history(c);
    while (!fits() && c->q_count && slot(c, 0).held) {
        drop_held(c, 0);
        while (emit(c)) {}
        free_history(c);
    }
    return fits();
}

void feed_engine(burst_capture *c, const kn_cf32 *x, uint64_t n)
{
    acq_result_t res[kResults];
    const kn_ring *er = c->acq->engine->ring;
    while (n) {
        const uint64_t before = er->head;
        const uint64_t k = burst_acq_push(c->acq, x, n, res, kResults);
        er = c->acq->engine->ring;
        const uint64_t read = er->head - before;
        for (uint64_t i = 0; i < k; ++i)
            if (!handle(c, res[i])) break;
        if (read == 0 || read > n) break;
        x += read;
        n -= read;
    }
}

// Hands the stream samples [from, from + n), already in the ring, to the engine with the bad
// ones zeroed.
void feed(burst_capture *c, uint64_t from, uint64_t n)
{
    for (uint64_t off = 0; off < n; off += kFeedBlock) {
        const uint64_t len = std::min(n - off, kFeedBlock);
        clean_samples(c, from + off, len, c->ring->tail, c->fed);
        feed_engine(c, c->fed, len);
    }
}

// The history file's side of a file ring: opens (creating it when absent), locks, checks the
// free space, sizes and reserves `bytes` bytes and maps the ring, or undoes what it did: a
// file it created is removed, a file it found gets its size back. Sets c->ring, c->file_fd,
// c->file_matched and c->file_bytes_at_open; false with *fault filled on failure.
bool open_history(burst_capture *c, const char *path, uint64_t rcap, burst_capture_file_fault *fault)
{
    const uint64_t bytes = rcap * 8;
    bool created = false;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = open(path, O_RDWR | O_CLOEXEC);  // made meanwhile by another
    }
    if (fd < 0) {
        fault->err = errno;
        return false;
    }
    c->file_fd = fd;
    struct stat st;
    int err = flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    if (!err && fstat(fd, &st) != 0) err = errno;
    const uint64_t size0 = err ? 0 : (uint64_t)st.st_size;
    bool resized = false;
    if (!err) {
        // The space still to be reserved: the ring less what the file already holds of it.
        const uint64_t held = std::min((uint64_t)st.st_blocks * 512, bytes);
        struct statvfs vfs;
        if (bytes - held > 0 && fstatvfs(fd, &vfs) == 0) {
            const uint64_t avail = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
            if (bytes - held > avail) {
                err = ENOSPC;
                fault->need = bytes - held;
                fault->avail = avail;
            }
        }
    }
    if (!err) {
        c->file_matched = size0 == bytes;
        // Reserve first (that also extends a short file), then cut a long one.
        err = posix_fallocate(fd, 0, (off_t)bytes);
        resized = size0 < bytes;
        if (!err && size0 > bytes) {
            resized = true;
            if (ftruncate(fd, (off_t)bytes) != 0) err = errno;
        }
    }
    errno = 0;
    if (!err && !(c->ring = kn_ring_map_fd(fd, rcap, 8))) err = errno ? errno : ENOMEM;
    if (!err && !(c->path = strdup(path))) err = ENOMEM;
    if (!err) {
        c->file_bytes_at_open = created ? -1 : (int64_t)size0;
        return true;
    }
    // Undo: remove the file this call made (when the name still leads to it), or give a file
    // that was there its size back; then close, which drops the lock.
    struct stat now;
    if (created && fstat(fd, &st) == 0 && stat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        unlink(path);
    else if (!created && resized) {
        const int restored = ftruncate(fd, (off_t)size0);  // best effort: the first failure is the one told
        (void)restored;
    }
    close(fd);
    c->file_fd = -1;
    c->file_matched = 0;
    fault->err = err;
    return false;
}

burst_capture *create_impl(const char *path, const uint8_t *code, uint64_t code_len, uint64_t burst_len,
                           uint64_t reps, uint64_t spc, int32_t noise_mode, double chip_rate, double cn0_dbhz,
                           double doppler_uncertainty, double pfa, double pd, burst_capture_file_fault *fault)
{
    if (!code || !code_len || !burst_len || !reps || !spc || !(chip_rate > 0.0) || !(cn0_dbhz >= 0.0) ||
        !(pfa > 0.0 && pfa < 1.0) || !(pd > 0.0 && pd < 1.0))
        return nullptr;
    uint64_t P, refine_span, retain, r5, two;
    if (!kn_mul_ok(code_len, spc, &P) || !kn_mul_ok(reps, 5, &r5) || !kn_add_ok(r5, 2, &r5) ||
        !kn_mul_ok(r5, P, &refine_span) || !kn_add_ok(refine_span, burst_len, &retain) ||
        !kn_mul_ok(retain, 2, &two) || two > KN_MAX_BYTES / 8)
        return nullptr;
    uint64_t rcap = 1;
    while (rcap < two) rcap <<= 1;
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t pg = page > 0 ? (uint64_t)page : 4096;
    while (rcap * 8 < pg) rcap <<= 1;
    if (rcap > KN_MAX_BYTES / 8) return nullptr;

    burst_capture *c = (burst_capture *)calloc(1, sizeof(burst_capture));
    if (!c) return nullptr;
    c->file_fd = -1;
    c->file_bytes_at_open = -1;
    c->code_len = code_len;
    c->reps = reps;
    c->spc = spc;
    c->chip_rate = chip_rate;
    c->P = P;
    c->burst_len = burst_len;
    c->refine_span = refine_span;
    c->retain_span = retain;
    c->score_cap = r5 + 1;
    const uint64_t ahead = refine_span + reps * P;  // cannot overflow: below retain + reps * P
    c->min_gap = ahead > burst_len ? ahead - burst_len : 0;
    c->chunk_limit = rcap - retain - P;
    c->k_lo = 3 * reps + 2;
    c->k_hi = reps;
    c->q_cap = 2 * (burst_len / refine_span) + 8;
    c->refine_margin = 0.0;
    c->code = (uint8_t *)kn_calloc(code_len, 1);
    c->reference = (float *)kn_calloc(P, sizeof(float));
    c->score = (float *)kn_calloc(c->score_cap, sizeof(float));
    c->turned = (kn_cf32 *)kn_calloc(P, sizeof(kn_cf32));
    c->clean_cap = P;
    c->clean = (kn_cf32 *)kn_calloc(c->clean_cap, sizeof(kn_cf32));
    c->fed = (kn_cf32 *)kn_calloc(kFeedBlock, sizeof(kn_cf32));
    c->queue = (burst_capture_claim *)kn_calloc(c->q_cap, sizeof(burst_capture_claim));
    c->taken = (burst_capture_taken *)kn_calloc(c->q_cap, sizeof(burst_capture_taken));
    if (!c->code || !c->reference || !c->score || !c->queue || !c->taken || !c->turned || !c->clean || !c->fed) {
        free_all(c);
        return nullptr;
    }
    std::memcpy(c->code, code, code_len);
    for (uint64_t i = 0; i < P; ++i) c->reference[i] = (code[(i / spc) % code_len] & 1) ? -1.0f : 1.0f;
    // The engine comes before the ring, so that parameters it refuses never touch a file.
    c->acq = burst_acq_create(code, code_len, reps, spc, noise_mode, chip_rate, cn0_dbhz, doppler_uncertainty, pfa, pd);
    if (!c->acq) {
        free_all(c);
        return nullptr;
    }
    c->acq_blob = burst_acq_state_bytes(c->acq);
    c->underpowered = c->acq->engine->underpowered ? 1 : 0;

    if (path) {
        // One capture per file: an exclusive advisory lock, held by the descriptor kept open
        // until destruction, is taken before the file is touched. Its space is reserved, so
        // that a full disk fails here rather than as a fault on a later push.
        if (!open_history(c, path, rcap, fault)) {
            free_all(c);
            return nullptr;
        }
        c->backed = 1;
    } else {
        c->ring = kn_ring_create(rcap, 8);
    }
    if (!c->ring || c->ring->capacity != rcap) {
        free_all(c);
        return nullptr;
    }
    return c;
}

} // namespace

KN_API burst_capture *burst_capture_create(const uint8_t *acq_code, uint64_t code_len, uint64_t burst_len,
                                           uint64_t reps, uint64_t spc, int32_t noise_mode, double chip_rate,
                                           double cn0_dbhz, double doppler_uncertainty, double pfa, double pd)
{
    return create_impl(nullptr, acq_code, code_len, burst_len, reps, spc, noise_mode, chip_rate, cn0_dbhz,
                       doppler_uncertainty, pfa, pd, nullptr);
}

burst_capture *burst_capture_open_backed(const char *path, const uint8_t *acq_code, uint64_t code_len,
                                         uint64_t burst_len, uint64_t reps, uint64_t spc, double chip_rate,
                                         double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                                         int32_t noise_mode, burst_capture_file_fault *fault)
{
    *fault = {0, 0, 0};
    if (!path || !*path) return nullptr;
    burst_capture *c = create_impl(path, acq_code, code_len, burst_len, reps, spc, noise_mode, chip_rate, cn0_dbhz,
                                   doppler_uncertainty, pfa, pd, fault);
    // The history file's failure is what errno reports (the clean-up after it may have set
    // another); otherwise it keeps what the failing call left (ENOMEM when memory ran out).
    if (!c && fault->err) errno = fault->err;
    return c;
}

KN_API burst_capture *burst_capture_create_backed(const char *path, const uint8_t *acq_code, uint64_t code_len,
                                                  uint64_t burst_len, uint64_t reps, uint64_t spc, double chip_rate,
                                                  double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                                                  int32_t noise_mode)
{
    burst_capture_file_fault fault;
    return burst_capture_open_backed(path, acq_code, code_len, burst_len, reps, spc, chip_rate, cn0_dbhz,
                                     doppler_uncertainty, pfa, pd, noise_mode, &fault);
}

KN_API void burst_capture_destroy(burst_capture *c) { free_all(c); }

KN_API void burst_capture_reset(burst_capture *c)
{
    if (!c) return;
    burst_acq_reset(c->acq);
    kn_ring_reset(c->ring);
    c->stream = 0;
    c->q_head = c->q_count = 0;
    c->wait.set = false;
    c->bound = c->push_bound = 0;
    c->ev_count = c->det_count = 0;
    c->preamble_start = 0;
    c->doppler_hz_est = c->doppler_res_hz = c->cn0_dbhz_est = c->refine_margin = 0.0;
}

uint64_t burst_capture_push_settle(burst_capture *c)
{
    c->decided = c->ev_count;
    // Held claims go, the others keep their order from the head (with the hits they took in).
    for (uint64_t k = 0; k < c->q_count;) {
        if (slot(c, k).held) drop_held(c, k);
        else ++k;
    }
    while (emit(c)) {}
    return c->ev_count;
}

void burst_capture_push_begin(burst_capture *c)
{
    c->ev_count = 0;
    c->det_count = 0;
    c->push_bound = c->bound;
    burst_capture_push_settle(c);
}

void burst_capture_push_more(burst_capture *c, const kn_cf32 *x, uint64_t n)
{
    for (uint64_t off = 0; off < n;) {
        const uint64_t len = std::min(n - off, c->chunk_limit);
        make_room(c, len);
        if (kn_ring_write(c->ring, x + off, len) == 0) {
            c->dropped += len;
        } else {
            feed(c, c->stream, len);
            c->stream += len;
            while (emit(c)) {}
        }
        off += len;
    }
}

uint64_t burst_capture_push_out(const burst_capture *c, kn_cf32 *out, uint64_t cap)
{
    const uint64_t L = c->burst_len;
    const uint64_t k = std::min(c->ev_count, cap / L) * L;
    if (out && k) std::memcpy((void *)out, (const void *)c->win, k * sizeof(kn_cf32));
    return k;
}

KN_API uint64_t burst_capture_push(burst_capture *c, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    burst_capture_push_begin(c);
    burst_capture_push_more(c, x, n);
    return burst_capture_push_out(c, out, cap);
}

KN_API uint64_t burst_capture_push_max_out(const burst_capture *c, uint64_t n)
{
    const uint64_t w = sat_add(c->q_cap + 1, n / c->burst_len);
    uint64_t r;
    return kn_mul_ok(w, c->burst_len, &r) ? r : UINT64_MAX;
}

KN_API uint64_t burst_capture_detections(const burst_capture *c, uint64_t, burst_capture_detection_t *out,
                                         uint64_t cap)
{
    const uint64_t k = std::min(c->det_count, cap);
    if (out && k) std::memcpy((void *)out, (const void *)c->det, k * sizeof *out);
    return out ? k : 0;
}
KN_API uint64_t burst_capture_detections_max_out(const burst_capture *c, uint64_t) { return c->det_count; }

KN_API uint64_t burst_capture_events(const burst_capture *c, uint64_t, burst_capture_event_t *out, uint64_t cap)
{
    const uint64_t k = std::min(c->ev_count, cap);
    if (out && k) std::memcpy((void *)out, (const void *)c->ev, k * sizeof *out);
    return out ? k : 0;
}
KN_API uint64_t burst_capture_events_max_out(const burst_capture *c, uint64_t) { return c->ev_count; }

KN_API uint64_t burst_capture_ready(const burst_capture *c) { return c->ev_count; }

KN_API const kn_cf32 *burst_capture_window(const burst_capture *c, uint64_t i)
{
    return i < c->ev_count ? c->win + i * c->burst_len : nullptr;
}

KN_API const burst_capture_event_t *burst_capture_event_at(const burst_capture *c, uint64_t i)
{
    return i < c->ev_count ? c->ev + i : nullptr;
}

KN_API int burst_capture_release(burst_capture *c, uint64_t i)
{
    if (i >= c->ev_count) return KN_EREJECT;
    const bool again = c->released[i];
    c->released[i] = 1;
    uint64_t b = c->push_bound;
    for (uint64_t j = 0; j < c->ev_count; ++j)
        if (!c->released[j]) b = std::max(b, sat_add(c->ev[j].preamble_start, c->burst_len));
    c->bound = b;
    // The hits the window's claim took in past its preamble are searched again, as the hits held
    // inside it are.
    const uint64_t r = c->ev[i].preamble_start;
    if (!again) requeue(c, c->ev_taken[i], sat_add(r, c->reps * c->P), sat_add(r, c->burst_len));
    hold_below(c, b, true);
    return KN_OK;
}

KN_API int burst_capture_configure_search_raw(burst_capture *c, uint64_t doppler_bins, uint64_t n_noncoh)
{
    uint64_t g;
    if (!kn_mul_ok(doppler_bins, n_noncoh, &g) || g > c->k_lo) return KN_EREJECT;
    if (burst_acq_configure_search_raw(c->acq, doppler_bins, n_noncoh) != 0) return KN_EREJECT;
    // The new grid starts with an empty engine; its sample count goes on from the stream's,
    // since hit epochs are read in stream indices.
    c->acq->engine->samples_consumed = c->stream;
    c->acq_blob = burst_acq_state_bytes(c->acq);
    return KN_OK;
}

KN_API uint64_t burst_capture_get_pending(const burst_capture *c)
{
    uint64_t n = 0;
    for (uint64_t k = 0; k < c->q_count; ++k)
        if (!c->queue[(c->q_head + k) % c->q_cap].held) ++n;
    return n;
}

KN_API uint64_t burst_capture_get_preamble_start(const burst_capture *c) { return c->preamble_start; }
KN_API double burst_capture_get_doppler_hz_est(const burst_capture *c) { return c->doppler_hz_est; }
KN_API double burst_capture_get_cn0_dbhz_est(const burst_capture *c) { return c->cn0_dbhz_est; }
KN_API double burst_capture_get_refine_margin(const burst_capture *c) { return c->refine_margin; }
KN_API uint64_t burst_capture_get_dropped(const burst_capture *c) { return c->dropped; }
KN_API uint64_t burst_capture_get_n_bursts(const burst_capture *c) { return c->n_bursts; }
KN_API uint64_t burst_capture_get_min_gap(const burst_capture *c) { return c->min_gap; }
KN_API uint64_t burst_capture_get_refine_span(const burst_capture *c) { return c->refine_span; }
KN_API uint64_t burst_capture_get_retain_span(const burst_capture *c) { return c->retain_span; }
KN_API uint64_t burst_capture_get_burst_len(const burst_capture *c) { return c->burst_len; }
KN_API uint32_t burst_capture_get_underpowered(const burst_capture *c) { return c->underpowered; }
KN_API uint32_t burst_capture_get_file_matched(const burst_capture *c) { return c->file_matched; }
KN_API uint64_t burst_capture_get_ring_capacity(const burst_capture *c) { return c->ring->capacity; }
KN_API double burst_capture_get_doppler_res_hz(const burst_capture *c) { return c->acq->engine->doppler_res_hz; }
KN_API double burst_capture_get_eta(const burst_capture *c) { return c->acq->engine->eta; }
KN_API double burst_capture_get_eta_nc(const burst_capture *c) { return c->acq->engine->eta_nc; }
KN_API double burst_capture_get_straddle_loss(const burst_capture *c) { return c->acq->engine->straddle_loss; }
KN_API double burst_capture_get_pd_predicted(const burst_capture *c) { return c->acq->engine->pd_predicted; }
KN_API uint64_t burst_capture_get_doppler_bins(const burst_capture *c)
{
    const acq *e = c->acq->engine;
    return e->window_bins >= 2 ? e->window_bins : e->doppler_bins;
}
KN_API uint64_t burst_capture_get_n_noncoh(const burst_capture *c) { return c->acq->engine->n_noncoh; }
KN_API uint64_t burst_capture_get_code_bins(const burst_capture *c) { return c->acq->engine->code_bins; }
KN_API double burst_capture_get_doppler_span_hz(const burst_capture *c) { return c->acq->engine->doppler_span_hz; }

// ---- state blob ----------------------------------------------------------------------------
namespace {

// Samples of history a blob of the version has room for: a memory ring's whole ring (all the
// history its claims may still need), retain_span in the older version; none for a file ring.
uint64_t history_room(const burst_capture *c, unsigned version)
{
    if (c->backed) return 0;
    return version == kVersionRetained ? c->retain_span : c->ring->capacity;
}

// Bytes of the claims' taken hits, after the engine's blob; none in the older versions.
uint64_t taken_bytes(const burst_capture *c, unsigned version)
{
    return version == kVersion ? sizeof(burst_capture_taken) * c->q_cap : 0;
}

uint64_t blob_bytes(const burst_capture *c, unsigned version, uint64_t acq_len)
{
    return 104 + 56 * c->q_cap + acq_len + 8 * history_room(c, version) + taken_bytes(c, version);
}

// The layout a blob's header names: one of the older versions, else this one.
unsigned blob_version(const uint8_t *blob)
{
    const unsigned v = kn_load<uint16_t>(blob + 4);
    return v == kVersionRetained || v == kVersionUntaken ? v : kVersion;
}
uint64_t blob_bytes(const burst_capture *c, unsigned version) { return blob_bytes(c, version, c->acq_blob); }

// Length of the engine's blob inside a capture blob of len bytes: the one it names when the
// engine reads that (a search from before one-period frames held a period back writes a
// shorter one), else the engine's own.
uint64_t nested_acq_len(const burst_capture *c, const uint8_t *blob, uint64_t len, unsigned version)
{
    const uint64_t at = 100 + 56 * c->q_cap + 8 * history_room(c, version);
    if (len < at + 4 + KN_BLOB_HDR) return c->acq_blob;
    const uint64_t a = kn_load<uint32_t>(blob + at);
    return a < c->acq_blob && len == at + 4 + a + taken_bytes(c, version) && burst_acq_blob_fits(c->acq, blob + at + 4, a)
               ? a
               : c->acq_blob;
}

} // namespace

KN_API uint64_t burst_capture_state_bytes(const burst_capture *c) { return blob_bytes(c, kVersion); }

bool burst_capture_blob_fits(const burst_capture *c, const uint8_t *blob, uint64_t len)
{
    if (len == burst_capture_state_bytes(c)) return true;
    if (len < KN_BLOB_HDR) return false;
    const unsigned v = blob_version(blob);
    return len == blob_bytes(c, v, nested_acq_len(c, blob, len, v));
}

KN_API void burst_capture_get_state(const burst_capture *c, uint8_t *out)
{
    const kn_ring *R = c->ring;
    kn_wr w{kn_blob_write_header(out, kTag, kVersion, burst_capture_state_bytes(c))};
    w.put<uint64_t>(c->stream)
        .put<uint64_t>(c->n_bursts)
        .put<uint64_t>(c->dropped)
        .put<uint64_t>(c->preamble_start)
        .put<double>(c->doppler_hz_est)
        .put<double>(c->doppler_res_hz)
        .put<double>(c->cn0_dbhz_est)
        .put<double>(c->refine_margin)
        .put<uint64_t>(c->bound)
        .put<uint32_t>((uint32_t)c->q_count)
        .put<uint32_t>((uint32_t)c->q_head)
        .bytes(c->queue, 56 * c->q_cap);
    const uint64_t head = R->head;
    // The count covers all the ring keeps: claims that wait (behind a held one, for a release)
    // may need history from further back than retain_span, and a resume must still find it.
    // A memory ring's blob carries those samples; a file ring's history is the file.
    const uint64_t room = history_room(c, kVersion);
    const uint64_t H = std::min(head - R->tail, c->backed ? (uint64_t)UINT32_MAX : room);
    w.put<uint32_t>((uint32_t)H);
    if (!c->backed) {
        std::memset(w.p, 0, 8 * room);
        if (H) std::memcpy(w.p, R->base + ((head - H) & R->mask) * 8, 8 * H);
        w.p += 8 * room;
    } else {
        msync(R->base, R->capacity * 8, MS_SYNC);
    }
    const uint64_t a = burst_acq_state_bytes(c->acq);
    w.put<uint32_t>((uint32_t)a);
    std::memset(w.p, 0, a);
    burst_acq_get_state(c->acq, w.p);
    w.p += a;
    w.bytes(c->taken, taken_bytes(c, kVersion));
}

namespace {

// Records why a blob is refused (the binding adds it to its message) and returns -4.
__attribute__((format(printf, 2, 3))) int refuse(burst_capture *c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(c->fault, sizeof c->fault, fmt, ap);
    va_end(ap);
    return KN_EREJECT;
}

int refuse_header(burst_capture *c, const uint8_t *blob)
{
    if (!blob) return refuse(c, "no blob");
    if (std::memcmp(blob, kTag, 4) != 0) return refuse(c, "header: the tag is not \"BCAP\"");
    const unsigned v = kn_load<uint16_t>(blob + 4), marker = blob[6];
    if (v != kVersion && v != kVersionUntaken && v != kVersionRetained)
        return refuse(c, "header: version %u, expected %u", v, (unsigned)kVersion);
    if (marker != 1) return refuse(c, "header: marker byte %u, expected 1", marker);
    return refuse(c, "header: length %" PRIu32 ", expected %" PRIu64, kn_load<uint32_t>(blob + 8),
                  blob_bytes(c, v));
}

} // namespace

// Every field is checked against the capture and against the others before anything is
// restored: counts that do not fit would leave a capture that searches one stream position
// and stores another, and so emits nothing more.
KN_API int burst_capture_set_state(burst_capture *c, const uint8_t *blob)
{
    c->fault[0] = 0;
    const unsigned version = blob ? blob_version(blob) : kVersion;
    const uint64_t acq_len = blob ? nested_acq_len(c, blob, kn_load<uint32_t>(blob + 8), version) : c->acq_blob;
    if (kn_blob_check_header(blob, kTag, version, blob_bytes(c, version, acq_len)) != KN_OK)
        return refuse_header(c, blob);
    const uint64_t room = history_room(c, version);
    kn_rd r{blob + KN_BLOB_HDR};
    const uint64_t stream = r.get<uint64_t>();
    const uint8_t *fields = r.p;  // n_bursts ... the suppression bound
    r.p += 64;
    const uint64_t preamble = kn_load<uint64_t>(fields + 16), bound = kn_load<uint64_t>(fields + 56);
    const uint32_t count = r.get<uint32_t>(), head = r.get<uint32_t>();
    if (count > c->q_cap) return refuse(c, "claim count %" PRIu32 " above the queue's %" PRIu64, count, c->q_cap);
    if (head >= c->q_cap)
        return refuse(c, "claim queue head %" PRIu32 " not below the queue's %" PRIu64, head, c->q_cap);
    const uint8_t *slots = r.p;
    r.p += 56 * c->q_cap;
    const uint32_t H = r.get<uint32_t>();
    if (!c->backed && version == kVersionRetained && H > room)
        return refuse(c, "history count %" PRIu32 " above retain_span %" PRIu64, H, room);
    if (!c->backed && H > room)
        return refuse(c, "history count %" PRIu32 " above the ring's %" PRIu64 " samples", H, room);
    if (c->backed && H > c->ring->capacity)
        return refuse(c, "history count %" PRIu32 " above the history file's %" PRIu64 " samples", H,
                      c->ring->capacity);
    // A history longer than the stream would put the read index before sample 0.
    if (H > stream)
        return refuse(c, "history count %" PRIu32 " above the stream count %" PRIu64, H, stream);
    const uint8_t *history = r.p;
    r.p += 8 * room;
    const uint32_t a = r.get<uint32_t>();
    if (a > c->acq_blob)
        return refuse(c, "acquisition blob length %" PRIu32 " above the engine's %" PRIu64, a, c->acq_blob);
    // The engine is fed every sample the ring takes, so its count (samples it has passed on,
    // at offset 32 of its blob, plus those it still holds, at 44) is the stream count.
    uint64_t seen;
    if (!kn_add_ok(kn_load<uint64_t>(r.p + 32), kn_load<uint32_t>(r.p + 44), &seen) || seen != stream)
        return refuse(c, "stream count %" PRIu64 " is not the %" PRIu64 " samples its search has seen", stream,
                      seen);
    if (bound > stream)
        return refuse(c, "suppression bound %" PRIu64 " past the stream count %" PRIu64, bound, stream);
    if (preamble > stream)
        return refuse(c, "preamble_start %" PRIu64 " past the stream count %" PRIu64, preamble, stream);
    for (uint32_t k = 0; k < count; ++k) {
        burst_capture_claim q;
        std::memcpy((void *)&q, slots + 56 * (((uint64_t)head + k) % c->q_cap), sizeof q);
        if (q.claimed > stream || (q.refined && q.resolved > stream))
            return refuse(c, "claim %" PRIu32 " starts at %" PRIu64 ", past the stream count %" PRIu64, k,
                          q.refined && q.resolved > stream ? q.resolved : q.claimed, stream);
    }
    if (c->backed && H > 0 && !c->file_matched) {
        if (c->file_bytes_at_open < 0)
            return refuse(c, "the blob holds %" PRIu32 " samples of history, but the history file was created by "
                             "this capture and holds none", H);
        return refuse(c, "the blob holds %" PRIu32 " samples of history, but the history file was %" PRId64
                         " bytes when opened, not the ring's %" PRIu64 " (truncated or extended, so the samples it "
                         "held are gone)", H, c->file_bytes_at_open, 8 * c->ring->capacity);
    }
    // The claims' taken hits (none before this version): each count within its room, each hit
    // at or before the stream count, as a claim is.
    const uint8_t *took = taken_bytes(c, version) ? r.p + acq_len : nullptr;
    for (uint32_t k = 0; took && k < count; ++k) {
        burst_capture_taken t;
        std::memcpy((void *)&t, took + sizeof t * (((uint64_t)head + k) % c->q_cap), sizeof t);
        if (t.n > kTaken)
            return refuse(c, "claim %" PRIu32 " holds %" PRIu64 " taken hits, above %" PRIu64, k, t.n, kTaken);
        for (uint64_t i = 0; i < t.n; ++i)
            if (t.hit[i].epoch > stream)
                return refuse(c, "claim %" PRIu32 " took a hit at %" PRIu64 ", past the stream count %" PRIu64, k,
                              t.hit[i].epoch, stream);
    }
    if (burst_acq_set_state(c->acq, r.p) != 0) return refuse(c, "the acquisition engine refused its blob");

    kn_rd f{fields};
    c->stream = stream;
    f.get(c->n_bursts).get(c->dropped).get(c->preamble_start);
    f.get(c->doppler_hz_est).get(c->doppler_res_hz).get(c->cn0_dbhz_est).get(c->refine_margin);
    f.get(c->bound);
    c->push_bound = c->bound;
    c->q_count = count;
    c->wait.set = false;
    c->q_head = head;
    std::memcpy((void *)c->queue, slots, 56 * c->q_cap);
    if (took) std::memcpy((void *)c->taken, took, taken_bytes(c, version));
    else std::memset((void *)c->taken, 0, sizeof(burst_capture_taken) * c->q_cap);
    kn_ring *R = c->ring;
    kn_ring_store_tail(R, stream - H);
    if (!c->backed) {
        kn_ring_store_head(R, stream - H);
        kn_ring_write(R, history, H);
    } else {
        kn_ring_store_head(R, stream);  // the history is the file's own contents there
    }
    c->ev_count = 0;
    c->det_count = 0;
    return KN_OK;
}

bool burst_capture_set_data_code(burst_capture *c, const uint8_t *code, uint64_t ld, uint64_t frame_syms)
{
    uint64_t S;
    if (!code || !ld || !frame_syms || !kn_mul_ok(ld, c->spc, &S)) return false;
    float *ref = (float *)kn_calloc(S, sizeof(float));
    if (!ref) return false;
    for (uint64_t i = 0; i < S; ++i) ref[i] = (code[i / c->spc] & 1) ? -1.0f : 1.0f;
    free(c->data_ref);
    c->data_ref = ref;
    c->data_len = S;
    // Within the window of a start one period late: the symbols past the first period's worth.
    const uint64_t inside = frame_syms > (c->code_len + ld - 1) / ld ? frame_syms - (c->code_len + ld - 1) / ld : 0;
    c->data_syms = std::min(inside, (kDataChips + ld - 1) / ld);
    return true;
}
