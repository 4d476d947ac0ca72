// Real-to-complex halfband decimator: a real binary32 stream is shifted down by a quarter
// of its sample rate and decimated by 2 in one pass, giving cf32 at half the rate. The
// shift is folded into the filter: alternating taps, a sign on the delay branch and an
// alternating output sign.
#pragma once

#include "resample/hbdecim.h"

struct hbdecim_r2c {
    uint64_t num_taps;  // n as given
    uint64_t centre;    // n / 2
    uint32_t even;      // 1 when n is even
    float sign;         // +1 when n mod 4 is 1 or 2, -1 when it is 0 or 3
    float *taps;        // n values, h[k] * 0.5 * (-1)^k
    float *ring_a;      // 2 * size real samples, first of each pair (mirrored)
    uint64_t size;
    uint64_t mask;
    uint64_t idx_a;
    float *ring_b;      // 2 * size, second of each pair
    uint64_t idx_b;
    uint32_t pending;
    float held;
    uint32_t toggle;    // 0 when the next output is taken positive
    float *line_a;      // scratch lines as in hbdecim
    float *line_b;
};

KN_API hbdecim_r2c *hbdecim_r2c_create(uint64_t n, const float *taps);
KN_API void hbdecim_r2c_destroy(hbdecim_r2c *d);
KN_API void hbdecim_r2c_reset(hbdecim_r2c *d);
KN_API uint64_t hbdecim_r2c_execute(hbdecim_r2c *d, const float *x, uint64_t n_in, kn_cf32 *y, uint64_t cap);
KN_API double hbdecim_r2c_get_rate(const hbdecim_r2c *d);
KN_API uint64_t hbdecim_r2c_get_num_taps(const hbdecim_r2c *d);
KN_API uint64_t hbdecim_r2c_state_bytes(const hbdecim_r2c *d);
KN_API void hbdecim_r2c_get_state(const hbdecim_r2c *d, uint8_t *out);
KN_API int hbdecim_r2c_set_state(hbdecim_r2c *d, const uint8_t *blob);
