// Fixed-point halfband 2:1 decimator on interleaved int16 I/Q: Q14 taps, exact integer
// sums of the symmetric pairs' products accumulated in 64 bits, rounding to nearest
// (halves upward) with saturation. Every buffer it allocates is 32-byte aligned.
#pragma once

#include "common/clib_common.h"

struct hbdecim_q15 {
    uint64_t num_taps;     // n as given
    uint64_t half;         // n / 2, the number of taps used
    uint64_t padded_half;  // half rounded up to a multiple of 16: the tap array's length
    uint64_t centre;       // n / 2, the delay-branch position
    uint32_t even;         // 1 when n is even
    int16_t *taps;         // padded_half Q14 values, zero beyond half
    int16_t *ring_ai;      // four mirrored rings of 2 * size values: A (first sample of
    int16_t *ring_aq;      // each pair) I and Q, B (second sample) I and Q
    int16_t *ring_bi;
    int16_t *ring_bq;
    uint64_t size;         // smallest power of two >= n
    uint64_t mask;
    uint64_t idx_a;
    uint64_t idx_b;
    uint32_t pending;
    int16_t held_i;
    int16_t held_q;
    int16_t *taps_rev;     // the taps reversed within each group of eight (vector loop)
    int16_t *line_ai;      // scratch lines of a batch of pairs, one per component
    int16_t *line_aq;
    int16_t *line_bi;
    int16_t *line_bq;
    uint32_t narrow;       // 1 when the taps' magnitudes sum to at most 32767
};

// Null for n = 0, null taps, a used tap that is not a number, or exhausted memory.
KN_API hbdecim_q15 *hbdecim_q15_create(uint64_t n, const float *taps);
// Frees the decimator (null accepted); hbdecim_q15_reset clears the rings and the held sample.
KN_API void hbdecim_q15_destroy(hbdecim_q15 *d);
KN_API void hbdecim_q15_reset(hbdecim_q15 *d);
// n_in and cap count complex samples (two int16 values each).
KN_API uint64_t hbdecim_q15_execute(hbdecim_q15 *d, const int16_t *x, uint64_t n_in, int16_t *y, uint64_t cap);
// 0: size y by half the input. get_rate: 0.5; get_num_taps: n.
KN_API uint64_t hbdecim_q15_execute_max_out(const hbdecim_q15 *d);
KN_API double hbdecim_q15_get_rate(const hbdecim_q15 *d);
KN_API uint64_t hbdecim_q15_get_num_taps(const hbdecim_q15 *d);
// "HB15" state blob: ring indices, held sample and the four rings. set_state returns 0, or -4
// (KN_EREJECT) for a wrong header or length with nothing changed.
KN_API uint64_t hbdecim_q15_state_bytes(const hbdecim_q15 *d);
KN_API void hbdecim_q15_get_state(const hbdecim_q15 *d, uint8_t *out);
KN_API int hbdecim_q15_set_state(hbdecim_q15 *d, const uint8_t *blob);
