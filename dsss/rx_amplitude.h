// The continuous receivers' amplitude stage: the signal's amplitude per partial, by which the
// live partials are divided before the demodulator (whose timing detector's gain goes with
// the square of the level). Used by the receivers only; exported so that the estimators can
// be checked directly.
#pragma once

#include "common/clib_common.h"

#include <complex>
#include <cstdint>

typedef std::complex<float> kn_cf32;

// Mean magnitude per segment of K period sums of `segments` partials each (0 for K = 0).
KN_API double kn_rx_mean_magnitude(const kn_cf32 *sums, uint64_t K, uint64_t segments);
// One period's g partials into the slow amplitude *amp (the period sum's magnitude per
// partial, averaged with weight 1/64; the first one taken as it is), then written to out
// divided by it.
KN_API void kn_rx_slow_amp_scale(double *amp, const kn_cf32 *p, uint64_t g, kn_cf32 *out);
// The signal's amplitude squared from the mean products of adjacent partials (conjugate
// first) of each whole period of S partials among the k at p (|q|^2 for S = 1): averaged
// into lag[0..1] with weight max(1 / count, 1/512), count counting the periods taken; a
// period with a non-finite product is left out.
KN_API void kn_rx_lag_amp_take(double *lag, uint64_t *count, const kn_cf32 *p, uint64_t k, uint64_t S);
// Divides the k partials at p by sqrt(|lag|), left as they are while that is not positive
// and finite.
KN_API void kn_rx_lag_amp_scale(const double *lag, kn_cf32 *p, uint64_t k);
