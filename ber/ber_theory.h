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

KN_API double ber_qfunc(double x);
KN_API double ber_theory_ser(int m, double esn0);
KN_API double ber_theory_ber(int m, double esn0);
KN_API double ber_esn0_db_for_ser(int m, double ser);
KN_API double ber_evm_scatter_floor_db(int m);
KN_API uint64_t ber_settle_syms(double bn_t, double bn_c);
KN_API int32_t ber_lock_symbol(const uint8_t *flags, uint64_t len, uint64_t sustain, double min_frac);
KN_API uint64_t ber_settle_from(uint64_t budget, int timing, int carrier);
KN_API double ber_evm_db(const kn_cf32 *rx, uint64_t n, uint64_t lo, uint64_t hi, int m);
KN_API BerInterval *ber_confidence(BerInterval *out, uint64_t r, uint64_t N, double conf);
