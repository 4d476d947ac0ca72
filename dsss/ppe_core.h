// Polynomial-phase estimator: one-shot frequency and chirp-rate estimate of a short
// complex sequence by a de-chirp / zero-padded FFT search over a grid of rate hypotheses,
// refined parabolically in frequency (by the peak finder) and across hypotheses. The
// frequency is the chirp's at sample 0 for the interpolated rate.
#pragma once

#include <cmath>

#include "spectral/fft_core.h"

struct ppe {
    uint64_t max_len;  // longest accepted input
    uint64_t nfft;     // transform length: 4 x the next power of two of max_len
    double max_rate;   // half-span of the rate search, cycles/sample^2
    uint64_t n_rate;   // rate hypotheses (odd; 1 without a rate search)
    double rate_step;  // spacing of the hypotheses (0 with one)
    fft *engine;       // forward, nfft points
    kn_cf32 *work;     // nfft
    kn_cf32 *spec;     // nfft
    float *mag;        // nfft, dB
    float *window;     // max_len
    double *score;     // n_rate, peak dB per hypothesis
    double *freq;      // n_rate, peak frequency per hypothesis
    // Rectangular window instead of the Kaiser one (set by the owner after creation): for
    // a narrow search around a known peak, where all of the sequence's ends, which carry
    // the rate, should count.
    int unwindowed;
};

struct ppe_estimate_t {
    double freq_norm;  // cycles per sample at sample 0, in [-0.5, 0.5)
    double rate_norm;  // cycles per sample squared
    double snr_db;     // peak minus mean level of the winning spectrum
};

// An estimator for inputs of up to max_len (>= 4) samples, searching chirp rates within
// +-max_rate (cycles/sample^2, >= 0 finite; 0: frequency only). Null for another value, a size
// beyond the library's largest buffer, or a failed allocation or transform. ppe_destroy frees
// it (null accepted); ppe_reset does nothing.
KN_API ppe *ppe_create(uint64_t max_len, double max_rate);
KN_API void ppe_destroy(ppe *p);
KN_API void ppe_reset(ppe *p);
// All three fields are 0 for n < 4 or n > max_len.
KN_API ppe_estimate_t ppe_estimate(ppe *p, const kn_cf32 *x, uint64_t n);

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
