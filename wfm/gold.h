// Gold code generator: two Fibonacci registers of equal width stepping towards the most
// significant bit; the output bit is the XOR of their top bits.
#pragma once

#include "common/clib_common.h"

struct gold {
    uint64_t reg_a, reg_b;    // current registers
    uint64_t taps_a, taps_b;  // feedback taps, masked to the width
    uint64_t seed_a, seed_b;  // start values, masked to the width
    uint64_t mask;            // 2^nbits - 1 (all ones for 64 bits)
    uint32_t nbits;
};

// A generator of two nbits-wide (1 .. 64) registers with feedback taps taps_a and taps_b and
// start values seed_a and seed_b (non-zero; taps and seeds masked to the width). Null when
// either seed is 0 (tested before masking), nbits is 0 or above 64, or memory runs out.
KN_API gold *gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t nbits);
// Frees the generator (null accepted); gold_reset reloads both registers with their seeds.
KN_API void gold_destroy(gold *g);
KN_API void gold_reset(gold *g);
// Writes min(n, cap) bits, one per byte, and returns that count.
KN_API uint64_t gold_generate(gold *g, uint64_t n, uint8_t *out, uint64_t cap);
// 0: the output is n bits, limited by cap.
KN_API uint64_t gold_generate_max_out(void);
// "GOLD" version 1, 32 bytes: register_a, register_b.
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t gold_state_bytes(const gold *g);
KN_API void gold_get_state(const gold *g, uint8_t *out);
KN_API int gold_set_state(gold *g, const uint8_t *blob);
