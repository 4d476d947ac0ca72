// Carrier estimators of the continuous receivers' refine on a record of code-period sums
// q[0 .. K) (each taken to the coarse residual within its period) and on the sums of the
// segment partials' lag products. Frequencies are in cycles per code period, phases in turns.
// Used by the receivers only; exported so that they can be checked directly.
#pragma once

#include "common/clib_common.h"
#include "sync/costas.h"

#include <algorithm>
#include <complex>
#include <cstdint>

typedef std::complex<float> kn_cf32;

// Lag products the coarse stage sums: enough for its precision, bounded for long segment counts.
inline constexpr uint64_t REFINE_MAX_LAGS = 32;
inline uint64_t kn_rx_lag_count(uint64_t segments) { return std::min<uint64_t>(segments - 1, REFINE_MAX_LAGS); }
// A fine peak below this multiple of the noise-only level is not trusted.
inline constexpr double REFINE_FINE_GATE = 12.0;
// The least periods per block of the block estimator and of the block carrier update.
inline constexpr uint64_t BLOCK_PERIODS = 4;

// Coarse residual from the lag sums lags[0 .. kn_rx_lag_count(S)) of S partials per period:
// where the period energy peaks (data-free, unambiguous over the segment rate).
KN_API double kn_rx_sums_coarse(const std::complex<double> *lags, uint64_t S);
// Of fine + j / m (j = -m .. m), the value with the most period energy by the lag sums.
KN_API double kn_rx_sums_pick(const std::complex<double> *lags, uint64_t S, int32_t m, double fine);
// Symbols of pps >= 2 periods: coarse plus the residual read from the mean lag-L products of
// the sums (L = 1 .. min(8, pps / 2), unwrapped one on the next); coarse itself for pps < 2.
KN_API double kn_rx_sums_symbol_residual(const kn_cf32 *q, uint64_t K, uint64_t pps, double coarse);
// The same from the pairs within one symbol only, the symbols starting o periods in.
KN_API double kn_rx_sums_symbol_residual_at(const kn_cf32 *q, uint64_t K, uint64_t pps, uint64_t o, double coarse);
// Periods per block within a symbol of pps periods: pps up to BLOCK_PERIODS, else its least
// divisor from BLOCK_PERIODS on.
KN_API uint64_t kn_rx_block_periods(uint64_t pps);
// The residual from the M-th power of block sums (kn_rx_block_periods(pps) periods of one
// symbol each, at the block offset with the most energy), its ambiguity resolved around est;
// est where no peak stands clear.
KN_API double kn_rx_sums_block_residual(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, double est);
// The residual from the M-th power of the period sums over the whole ambiguity interval,
// *folded = 1; where its peak is not clear, kn_rx_sums_symbol_residual and *folded = 0.
KN_API double kn_rx_sums_fine_residual(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, double coarse,
                                       int32_t *folded);
// The same over a long record, searched within `half` of `centre` (peaks weighed against their
// distance from it in units of `spread`): 1 and *fine set when the peak's weight clears `gate`
// times the noise level, the gate lowered by the log of the share of the band the spread spans,
// else 0 (also without memory).
KN_API int32_t kn_rx_sums_long_residual(const kn_cf32 *q, uint64_t K, int32_t m, double coarse, double centre,
                                        double spread, double half, double gate, double *fine);
// Eight points, symbols of pps periods from period o on: the eighth power of whole-symbol sums
// taken to est, 1 and *fine set when its peak clears `gate`, else 0.
KN_API int32_t kn_rx_sums_long_symbol_residual(const kn_cf32 *q, uint64_t K, uint64_t pps, uint64_t o, double est,
                                               double gate, double *fine);
// Carrier phase (turns, modulo 1/m) at the start of the period after the K sums, for the
// residual nu (the sums having been turned by coarse within their periods).
KN_API double kn_rx_sums_phase(const kn_cf32 *q, uint64_t K, int32_t m, double nu, double coarse);
// The symbol start 0 .. pps - 1 at which whole-symbol sums (residual res taken out) hold the
// most energy.
KN_API uint64_t kn_rx_sums_symbol_offset(const kn_cf32 *q, uint64_t K, uint64_t pps, double res);
// As kn_rx_sums_phase, from the M-th power of whole-symbol sums from period o on.
KN_API double kn_rx_sums_symbol_phase(const kn_cf32 *q, uint64_t K, int32_t m, uint64_t pps, uint64_t o,
                                      double res, double coarse);
