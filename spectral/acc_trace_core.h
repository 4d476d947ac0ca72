// Per-bin trace accumulator in double precision: running mean, exponential average,
// maximum hold or minimum hold of frames of n values.
#pragma once

#include "common/clib_common.h"

struct acc_trace {
    double *acc;    // n, zero at creation
    uint64_t n;
    int mode;       // 0 mean, 1 exponential, 2 maximum hold, 3 minimum hold
    double alpha;   // exponential weight (>= 1: the latest frame)
    uint64_t count; // frames folded in since creation or reset
};

// A trace of n bins (>= 1), zero, in mode 0 running mean, 1 exponential average of weight alpha
// (>= 1: the latest frame), 2 maximum hold or 3 minimum hold. Null for n = 0, mode > 3 or
// exhausted memory. acc_trace_destroy frees it (null accepted); acc_trace_reset zeroes the
// accumulator and the frame count.
KN_API acc_trace *acc_trace_create(uint64_t n, unsigned mode, double alpha);
KN_API void acc_trace_destroy(acc_trace *t);
KN_API void acc_trace_reset(acc_trace *t);
// Folds one frame of n values; ignored when len < n.
KN_API void acc_trace_accumulate(acc_trace *t, const float *v, uint64_t len);
// min(n, cap) values rounded to float; 0 before the first frame. count is not used.
// value_max_out: n.
KN_API uint64_t acc_trace_value(const acc_trace *t, uint64_t count, float *out, uint64_t cap);
KN_API uint64_t acc_trace_value_max_out(const acc_trace *t);
// "ATRC" state blob: the frame count and the n accumulated values. set_state returns 0, or
// -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t acc_trace_state_bytes(const acc_trace *t);
KN_API void acc_trace_get_state(const acc_trace *t, uint8_t *out);
KN_API int acc_trace_set_state(acc_trace *t, const uint8_t *blob);
