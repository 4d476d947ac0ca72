// SNR estimators in dB: data-aided for BPSK with known bits (one per byte, the low bit;
// 1 stands for -1) and the blind second-and-fourth-moment (M2M4) estimator, each also as a
// sliding centred-window series.
#pragma once

#include <cstdint>

#include "common/clib_common.h"
#include "sync/mpsk_core.h"

// Estimators over samples [lo, hi) of x (bits indexed alike); the building blocks of the
// exported functions.
double kn_snr_da_range(const kn_cf32 *x, const uint8_t *bits, uint64_t lo, uint64_t hi);
double kn_snr_m2m4_range(const kn_cf32 *x, uint64_t lo, uint64_t hi);

// Window of the series at sample k of L: [max(0, k - h), min(L, k - h + w)), h = win / 2,
// w = win | 1. A window wider than the array is clipped alike for every k, so win is first
// bounded (2L + 2 already covers the array from every k) to keep the arithmetic in range.
struct kn_snr_window {
    int64_t h, w, L;
    kn_snr_window(uint64_t win, uint64_t len)
    {
        if (win > 2 * len + 2) win = 2 * len + 2;
        h = (int64_t)(win / 2);
        w = (int64_t)(win | 1);
        L = (int64_t)len;
    }
    uint64_t lo(int64_t k) const { return (uint64_t)(k - h > 0 ? k - h : 0); }
    uint64_t hi(int64_t k) const { return (uint64_t)(k - h + w < L ? k - h + w : L); }
};

// Data-aided BPSK SNR in dB, 10 log10(A^2 / P), over the first min(n, nbits) samples: A is the
// mean of s Re x with s = -1 where the low bit of bits is 1, else +1, and P the mean squared
// residual. NaN when P is 0 (noiseless samples) or no sample is used. snr_m2m4_db: the blind
// second-and-fourth-moment estimate over n samples, NaN for n = 0 or zero power, +inf for a
// constant modulus.
KN_API double snr_data_aided_db(const kn_cf32 *x, uint64_t n, const uint8_t *bits, uint64_t nbits);
KN_API double snr_m2m4_db(const kn_cf32 *x, uint64_t n);
// One value per sample. The data-aided series covers min(n, nbits) samples and sets the
// rest of out to NaN. Nothing is written for n = 0.
KN_API void snr_data_aided_db_series(const kn_cf32 *x, uint64_t n, const uint8_t *bits,
                                     uint64_t nbits, uint64_t win, double *out);
KN_API void snr_m2m4_db_series(const kn_cf32 *x, uint64_t n, uint64_t win, double *out);
