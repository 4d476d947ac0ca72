// Windows and spectrum utilities: symmetric Hann, Blackman-Harris and Kaiser windows,
// the Kaiser shape for a sidelobe level, equivalent noise bandwidth, dB magnitude, a
// peak finder with parabolic refinement, occupied bandwidth and a median noise floor.
// Spectra in dB are DC-centred: bin i of n is the frequency (i - n/2)/n cycles/sample.
#pragma once

#include "common/clib_common.h"

#include <complex>

struct kn_peak_t {
    float freq_norm; // cycles per sample, DC-centred
    float db;        // interpolated peak level
};

// Symmetric windows of n values into w (n = 1 gives 1.0, n = 0 writes nothing): Hann 0.5 (1 -
// cos(2 pi k / (n - 1))), four-term Blackman-Harris, and Kaiser I0(beta sqrt(1 - x^2)) /
// I0(beta), x = 2k / (n - 1) - 1, for a shape beta >= 0.
KN_API void hann_window(float *w, uint64_t n);
KN_API void blackman_harris_window(float *w, uint64_t n);
KN_API void kaiser_window(float *w, uint64_t n, float beta);
// Kaiser shape (>= 0) for a sidelobe attenuation atten_db (dB, positive): 0.12438 (A + 6.3)
// above 60 dB, 0.76609 (A - 13.26)^0.4 + 0.09834 (A - 13.26) above 13.26 dB, else 0.
KN_API double kaiser_beta_for_sidelobe(double atten_db);
// Equivalent noise bandwidth in bins, n sum(w^2) / sum(w)^2, of any window of n values (1.0 for
// a rectangle, NaN for n = 0).
KN_API float kaiser_enbw(const float *w, uint64_t n);
// out[k] = 20 log10(max(|x[k]|, lin_floor)) + offset_db for n samples (lin_floor: linear
// magnitude floor, > 0 keeps the result finite); the cf32 form in single precision, the cf64
// form in double up to the logarithm.
KN_API void magnitude_db_cf32(const std::complex<float> *x, uint64_t n, float *out, float lin_floor, float offset_db);
KN_API void magnitude_db_cf64(const std::complex<double> *x, uint64_t n, float *out, double lin_floor,
                              float offset_db);
// Local maxima above min_db, highest first (ties in any order); edge bins never count.
KN_API uint64_t find_peaks_f32(const float *db, uint64_t n, uint64_t n_peaks, kn_peak_t *out, float min_db);
// Width holding `fraction` of the total power, centred on the power's median, in the
// units of span (the width of all n bins). Fractions outside [0, 1] are clamped.
KN_API double obw_from_power(const double *p, uint64_t n, double span, double fraction);
// Median of n levels (the mean of the two middle ones for even n); 0 for n = 0.
KN_API double noise_floor_db(const float *db, uint64_t n);

// The occupied-bandwidth walk over any per-bin power accessor (p(i) for i < n).
template <class Get> double kn_obw(Get p, uint64_t n, double span, double fraction)
{
    if (n == 0) return 0.0;
    double total = 0.0;
    for (uint64_t i = 0; i < n; ++i) total += p(i);
    if (!(total > 0.0)) return 0.0;
    // A negative fraction (or NaN) would cross the edges; it is taken as 0. One above 1
    // leaves the upper edge unreached, which spans the band from bin 0 to the last bin.
    if (!(fraction >= 0.0)) fraction = 0.0;
    const double lo_t = (1.0 - fraction) / 2.0 * total, hi_t = (1.0 + fraction) / 2.0 * total;
    int64_t lo = -1, hi = -1;
    double cum = 0.0;
    for (uint64_t i = 0; i < n && hi < 0; ++i) {
        cum += p(i);
        if (lo < 0 && cum >= lo_t) lo = (int64_t)i;
        if (cum >= hi_t) hi = (int64_t)i;
    }
    if (lo < 0) lo = (int64_t)n - 1;
    if (hi < 0) hi = (int64_t)n - 1;
    return (double)(hi - lo + 1) * span / (double)n;
}
