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

// A decimator from n (>= 1) halfband taps h (taps, binary32; the filter of 4 floor(n / 2) - 1
// taps whose odd offsets from the centre carry them, copied). Null for n = 0, null taps or
// exhausted memory. hbdecim_r2c_destroy frees it (null accepted); hbdecim_r2c_reset clears
// rings, held sample and sign toggle.
KN_API hbdecim_r2c *hbdecim_r2c_create(uint64_t n, const float *taps);
KN_API void hbdecim_r2c_destroy(hbdecim_r2c *d);
KN_API void hbdecim_r2c_reset(hbdecim_r2c *d);
// Shifts n_in real samples of x down by a quarter of their rate and decimates by 2, one cf32
// output per input pair, at most cap outputs into y; a sample left without a partner is held
// for the next call, and inputs after the capacity stopped the loop are dropped. Returns the
// number written (0 for n_in or cap 0).
KN_API uint64_t hbdecim_r2c_execute(hbdecim_r2c *d, const float *x, uint64_t n_in, kn_cf32 *y, uint64_t cap);
// 0.5; get_num_taps: n.
KN_API double hbdecim_r2c_get_rate(const hbdecim_r2c *d);
KN_API uint64_t hbdecim_r2c_get_num_taps(const hbdecim_r2c *d);
// "HBR2" state blob: ring indices, held sample, sign toggle and both rings. set_state returns
// 0, or -4 (KN_EREJECT) for a wrong header or length with nothing changed.
KN_API uint64_t hbdecim_r2c_state_bytes(const hbdecim_r2c *d);
KN_API void hbdecim_r2c_get_state(const hbdecim_r2c *d, uint8_t *out);
KN_API int hbdecim_r2c_set_state(hbdecim_r2c *d, const uint8_t *blob);
