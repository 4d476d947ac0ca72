// Streaming FIR filter on cf32 samples with complex or real taps: one output per input,
// the last taps - 1 inputs kept between calls so a stream can be filtered in any blocks.
#pragma once

#include "common/clib_common.h"

#include <complex>

typedef std::complex<float> kn_cf32;

struct fir {
    kn_cf32 *taps;        // n complex taps, or null for a real-tap filter
    float *taps_real;     // n real taps, or null for a complex-tap filter
    kn_cf32 *history;     // n - 1 samples, oldest first (null when n is 1)
    kn_cf32 *work;        // history followed by the current block; grown on demand, kept
    uint64_t work_cap;    // samples the work buffer holds
    uint64_t num_taps;    // n, at least 1
};
static_assert(sizeof(fir) == 48 && offsetof(fir, history) == 16 && offsetof(fir, num_taps) == 40,
              "FIR record");

// A filter of n >= 1 taps (complex, or real for fir_create_real; copied) with a zero history.
// Null for null taps, n = 0 or exhausted memory. fir_destroy frees it (null accepted);
// fir_reset zeroes the history.
KN_API fir *fir_create(const kn_cf32 *taps, uint64_t n);
KN_API fir *fir_create_real(const float *taps, uint64_t n);
KN_API void fir_destroy(fir *f);
KN_API void fir_reset(fir *f);
// Writes n outputs (y may be x itself); 0 for null arguments, n = 0 or when the work
// buffer cannot grow, leaving the filter as it was.
KN_API uint64_t fir_execute(fir *f, const kn_cf32 *x, uint64_t n, kn_cf32 *y);
// 0: the output is as long as the input. get_num_taps: n; get_is_real: 1 for real taps, else 0;
// dc_gain: the sum of the taps' real parts.
KN_API uint64_t fir_execute_max_out(void);
KN_API uint64_t fir_get_num_taps(const fir *f);
KN_API int32_t fir_get_is_real(const fir *f);
KN_API double fir_dc_gain(const fir *f);
// "FIR_" state blob: the history of n - 1 samples. set_state returns 0, or -4 (KN_EREJECT) for
// a wrong header or length with nothing changed.
KN_API uint64_t fir_state_bytes(const fir *f);
KN_API void fir_get_state(const fir *f, uint8_t *out);
KN_API int32_t fir_set_state(fir *f, const uint8_t *blob);
