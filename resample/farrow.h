// Fractional-delay interpolator over a four-sample delay line (linear, parabolic or cubic
// Lagrange). Timing loops embed the record and steer the fraction per sample with
// farrow_push / farrow_eval, so the layout below is part of the interface.
#pragma once

#include <complex>
#include "common/clib_common.h"

typedef std::complex<float> kn_cf32;

enum : int32_t { FARROW_LINEAR = 0, FARROW_PARABOLIC = 1, FARROW_CUBIC = 2 };

struct farrow {
    kn_cf32 line[4];  // x-3, x-2, x-1, x0: oldest first
    int32_t order;    // 0 linear, 1 parabolic, anything else cubic
};
static_assert(offsetof(farrow, line) == 0 && offsetof(farrow, order) == 32 && sizeof(farrow) == 36,
              "farrow record layout");

// Shift the line one place towards the old end; x becomes the newest sample.
inline void farrow_push(farrow *f, kn_cf32 x)
{
    f->line[0] = f->line[1];
    f->line[1] = f->line[2];
    f->line[2] = f->line[3];
    f->line[3] = x;
}

// The value between line[1] and line[2] at fraction mu, in single precision.
inline kn_cf32 farrow_eval(const farrow *f, float mu)
{
    const kn_cf32 a = f->line[0], b = f->line[1], c = f->line[2], d = f->line[3];
    if (f->order == FARROW_LINEAR) return b + mu * (c - b);
    if (f->order == FARROW_PARABOLIC) return b + mu * ((c - b) + ((a + d) - (b + c)) * 0.5f * (mu - 1.0f));
    const float sixth = 0.16666667f;
    const kn_cf32 k1 = (6.0f * c - 2.0f * a - (d + 3.0f * b)) * sixth;
    const kn_cf32 k2 = ((c + a) - 2.0f * b) * 0.5f;
    const kn_cf32 q3 = (d - 3.0f * c) + (3.0f * b - a);
    return b + mu * (k1 + mu * (k2 + q3 * (mu * sixth)));
}

// An interpolator of order 0 (linear), 1 (parabolic) or any other value (cubic Lagrange) with a
// zero delay line; null only when memory is exhausted. farrow_destroy frees it (null accepted);
// farrow_reset zeroes the line, keeping the order.
KN_API farrow *farrow_create(int32_t order);
KN_API void farrow_destroy(farrow *f);
KN_API void farrow_reset(farrow *f);
// Pushes each of the first min(n, capacity) samples of x (0 for a null x or y) and writes the value between line[1]
// and line[2] at fraction mu (samples; [0, 1) interpolates, outside extrapolates): output i is
// input i - 2 + mu, the first two outputs being the line's filling transient. Returns the
// number written.
KN_API uint64_t farrow_delay(farrow *f, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity, double mu);
// 0: the output is as long as the input. farrow_get_group_delay: 2 samples.
KN_API uint64_t farrow_delay_max_out(const farrow *f);
KN_API int32_t farrow_get_group_delay(const farrow *f);
// "FRRW" state blob (52 bytes): the delay line and the order, which a restore adopts. set_state
// returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t farrow_state_bytes(const farrow *f);
KN_API void farrow_get_state(const farrow *f, uint8_t *out);
KN_API int32_t farrow_set_state(farrow *f, const uint8_t *blob);
