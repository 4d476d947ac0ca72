// Link theory: M-PSK error-rate theory and its inversion, EVM floor and measurement,
// measurement-window rules, and the confidence interval of an error rate measured by
// inverse binomial sampling. Pure functions: no state, no allocation.
#pragma once

#include <complex>

#include "common/clib_common.h"

typedef std::complex<float> kn_cf32;

// Error-rate estimate with its two-sided interval (filled by ber_confidence).
struct BerInterval {
    double p_hat; // rate estimate
    double lo;    // lower confidence limit
    double hi;    // upper confidence limit
    double rel;   // relative standard error 1/sqrt(r)
    double conf;  // two-sided confidence level used
    uint64_t errors;  // r
    uint64_t symbols; // N: the trials (symbols, bits or frames)
};
static_assert(sizeof(BerInterval) == 56, "BerInterval is 56 bytes");

// Gaussian tail Q(x) = erfc(x / sqrt 2) / 2, for any x.
KN_API double ber_qfunc(double x);
// Coherent M-PSK symbol error rate at esn0 (Es/N0, linear): Q(sqrt(2 esn0)) for m = 2 (and below),
// the bound 2 Q(sqrt esn0) for m = 4, and the 8-PSK bound 2 Q(sqrt(2 esn0) sin(pi/8)) for every
// other m. esn0 <= 0 gives 0.5 for m < 3, else 1 - 1/m.
KN_API double ber_theory_ser(int m, double esn0);
// Coherent Gray-coded M-PSK bit error rate at esn0 (Es/N0, linear), with k bits per symbol (1 for m
// = 2, 2 for 4, 3 for 8, 1 for any other m): Q(sqrt(2 esn0 / k)) for m <= 4, ber_theory_ser / k
// above. A non-positive esn0 reads as 0.
KN_API double ber_theory_ber(int m, double esn0);
// Es/N0 in dB, within [-10, 40], at which ber_theory_ser(m, .) gives the measured ser, by 200
// bisections. -10 for ser <= 0, NaN or at least the -10 dB rate; 40 for a ser no larger than the 40
// dB rate (the theory underflows to 0 near 28.6, 31.7 and 37.0 dB for m = 2, 4, 8).
KN_API double ber_esn0_db_for_ser(int m, double ser);
// EVM floor in dB, 10 log10(2 - 2 sin(t) / t) with t = pi / max(m, 2): unit symbols with phases
// spread uniformly over one decision sector (-1.4 dB at m = 2, -7.0 at 4, -12.9 at 8).
KN_API double ber_evm_scatter_floor_db(int m);
// Settling budget in symbols of the timing and carrier loops, 2 (5 / bn_t + 5 / bn_c) truncated,
// with bn_t and bn_c the loop bandwidths normalised to the symbol rate; a term is dropped when its
// bn <= 0, and a budget beyond the u64 range saturates.
KN_API uint64_t ber_settle_syms(double bn_t, double bn_c);
// First symbol j from which flags (len bytes, one per symbol, non-zero = locked) stay high for
// sustain symbols (0: 200) and at least min_frac (<= 0: 0.9) of flags[j .. len - 1] are high. -1
// without flags, for len 0, with no high flag or when no such j exists.
KN_API int32_t ber_lock_symbol(const uint8_t *flags, uint64_t len, uint64_t sustain, double min_frac);
// First symbol of the measurement window: the budget (symbols), replaced by a timing lock symbol >
// 0 that is >= it, then by a carrier lock symbol > 0 later still. Locks <= 0 (-1: never locked) are
// ignored; the caller decides whether a window without lock is valid.
KN_API uint64_t ber_settle_from(uint64_t budget, int timing, int carrier);
// Self-referenced EVM in dB of m-PSK symbols (m < 2 taken as 2) over rx[lo .. min(hi, n) - 1]: the
// rotation from the M-th power sum, the scale from the RMS, hard decisions on the nearest ideal
// point; about -(Es/N0) in dB for a locked stream. 0 without rx, for a window shorter than 20
// symbols or of RMS below 1e-20; -120 for an error-free window.
KN_API double ber_evm_db(const kn_cf32 *rx, uint64_t n, uint64_t lo, uint64_t hi, int m);
// Fills out with the interval of r errors in N trials counted until a target error count, at the
// two-sided level conf (outside (0, 1) or NaN: 0.99): the chi-square quantiles with 2r degrees of
// freedom over 2N, one-sided (hi = -ln(1 - conf) / N) when r = 0; p_hat (r - 1) / (N - 1), or r / N
// when r or N is 1; rel 1 / sqrt(r). N = 0 gives p_hat NaN, lo 0, hi and rel +inf. Returns out.
KN_API BerInterval *ber_confidence(BerInterval *out, uint64_t r, uint64_t N, double conf);
