// Polynomial-phase estimator: one-shot frequency and chirp-rate estimate of a short
// complex sequence by a de-chirp / zero-padded FFT search over a grid of rate hypotheses,
// refined parabolically in frequency (by the peak finder) and across hypotheses. The
// frequency is the chirp's at sample 0 for the interpolated rate.
//
// The grid and the transform follow the input: an estimate over n samples uses the
// transform length and the rate hypotheses that an estimator built for n would use (those
// of max_len when n = max_len). A large grid is searched in two stages: every fourth
// hypothesis on a transform a quarter as long, then the full procedure on the hypotheses
// around the strongest of those; the estimate is the full grid's wherever the signal stands
// out of the noise.
#pragma once

#include <cmath>

#include "spectral/fft_core.h"

struct ppe_estimate_t {
    double freq_norm;  // cycles per sample at sample 0, in [-0.5, 0.5)
    double rate_norm;  // cycles per sample squared
    double snr_db;     // peak minus mean level of the winning spectrum
};

struct ppe {
    uint64_t max_len;  // longest accepted input
    uint64_t nfft;     // transform length for max_len: 4 x the next power of two of max_len
    double max_rate;   // half-span of the rate search, cycles/sample^2
    uint64_t n_rate;   // rate hypotheses for max_len (odd; 1 without a rate search)
    double rate_step;  // spacing of those hypotheses (0 with one)
    fft *engine;       // forward, nfft points
    kn_cf32 *work;     // nfft
    kn_cf32 *spec;     // nfft
    float *mag;        // nfft, dB
    float *window;     // max_len
    uint64_t window_key; // length the window holds (top bit: the rectangular one); 0 none yet
    double *score;     // n_rate, peak dB per hypothesis
    double *freq;      // n_rate, peak frequency per hypothesis
    // Rectangular window instead of the Kaiser one (set by the owner after creation): for
    // a narrow search around a known peak, where all of the sequence's ends, which carry
    // the rate, should count.
    int unwindowed;
    // Peaks looked for within +-freq_span cycles per sample of 0 only, when it is above 0 and
    // below 1/2 (set by the owner before a call): a refinement around an estimate already made.
    double freq_span;
    // The estimate's snr_db left 0 (set by the owner before a call): it costs a whole
    // transform, which an owner that does not read it need not spend.
    int no_snr;
    // Scratch of the two-stage search and of a call in progress.
    fft *engines[64];  // by log2 of the length, made on first use (engine among them)
    fft **pool;        // when set: the owner's engines by log2 of the length, used (and filled)
                       // instead of engines, and left to the owner to destroy
    kn_cf32 *xw;       // max_len: the windowed input
    kn_cf32 *rot;      // max_len: de-chirp phasors of the current coarse hypothesis
    kn_cf32 *step_rot; // max_len: phasors of one step (kCoarse steps on the coarse grid)
    uint64_t rot_k, rot_base; // hypothesis rot holds, and where it was last set exactly
    float *coarse;     // n_rate: peak power per coarse hypothesis
    uint8_t *done;     // n_rate: 1 where the full procedure has scored the hypothesis
    const kn_cf32 *x;  // the call's input
    uint64_t n;        // its length
    uint64_t nf, nr;   // the call's transform length and hypothesis count
    double step;       // the call's hypothesis spacing
    int stage;         // 0 none, 1 coarse, 2 full, 3 finished
    uint64_t next;     // next hypothesis of the stage
    uint64_t best_k;
    double best;       // level of best_k
    ppe_estimate_t result;
};

// An estimator for inputs of up to max_len (>= 4) samples, searching chirp rates within
// +-max_rate (cycles/sample^2, >= 0 finite; 0: frequency only). Null for another value, a size
// beyond the library's largest buffer, or a failed allocation or transform. ppe_destroy frees
// it (null accepted); ppe_reset does nothing.
KN_API ppe *ppe_create(uint64_t max_len, double max_rate);
KN_API void ppe_destroy(ppe *p);
KN_API void ppe_reset(ppe *p);
// All three fields are 0 for n < 4 or n > max_len; NaN for an input holding a non-finite
// sample.
KN_API ppe_estimate_t ppe_estimate(ppe *p, const kn_cf32 *x, uint64_t n);

// ppe_create, with its transforms taken from (and made into) the owner's pool of 64 engines by
// log2 of the length, which must outlive the estimator: an owner that makes many estimators
// plans each length once.
ppe *ppe_create_pooled(uint64_t max_len, double max_rate, fft **pool);

// The same estimate in slices, for callers that must stay responsive: ppe_estimate_begin
// takes the input (kept by reference until the end), ppe_estimate_run scores up to
// `budget` hypotheses and returns 1 while work remains, ppe_estimate_end gives the result.
// An estimate abandoned half-way leaves nothing behind: the next begin starts afresh.
void ppe_estimate_begin(ppe *p, const kn_cf32 *x, uint64_t n);
int ppe_estimate_run(ppe *p, uint64_t budget);
ppe_estimate_t ppe_estimate_end(ppe *p);

// exp(-j w) in single precision from a phase held in double: the phase is first reduced
// to [-pi, pi] (nearest whole turn, halves away from zero), so that large phases keep
// their accuracy. Shared by the de-chirps of the estimator and the burst demodulator.
inline kn_cf32 kn_unit_neg(double w)
{
    const double turns = w / (2.0 * M_PI);
    const double r = std::trunc(turns + std::copysign(0.49999999999999994, turns));
    const float th = (float)(2.0 * M_PI * r - w);
    return kn_cf32{cosf(th), sinf(th)};
}

// Complex product written out (no special-case handling of infinities), single precision.
inline kn_cf32 kn_cmul(kn_cf32 a, kn_cf32 b)
{
    return kn_cf32{a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
