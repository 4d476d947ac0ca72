// Feed-forward convolutional encoder: constraint length 2 to 9, 1 to 6 outputs per input
// bit, optional output inversion. The encoder state carries over between calls.
#pragma once

#include "common/clib_common.h"

// Generator j taps the register: bit K-1 is the current input bit, bit K-2 the previous
// one, down to bit 0 for the input K-1 steps back. Only the first n generators are used.
struct conv_code {
    uint32_t K;             // constraint length, 2..9
    uint32_t n;             // outputs per input bit, 1..6
    uint32_t generators[6]; // each non-zero and below 2^K
    uint32_t invert;        // bit j inverts output j
};
static_assert(sizeof(conv_code) == 36, "conv_code is nine u32");

// Encoder state: the last K-1 input bits, the newest in bit K-2.

// 1 when code is non-null with K 2..9, n 1..6 and each of the first n generators non-zero and
// below 2^K, else 0.
KN_API int conv_code_valid(const conv_code *code);
// Sets the encoder state to 0 (nothing for null).
KN_API void conv_enc_init(uint32_t *state);
// The n output bits of one step from state with input bit (its low bit) as a word, bit j =
// output j, inversion applied; 0 for an invalid code.
KN_API uint32_t conv_outputs(const conv_code *code, uint32_t state, uint32_t bit);
// Encodes n_in bits of in (low bits) into out, output j of input i at out[i n + j], and updates
// state in place. Returns n_in n, or 0 (nothing written) for an invalid code, a null array,
// n_in 0, a count that overflows or cap below n_in n.
KN_API uint64_t conv_encode(uint32_t *state, const conv_code *code, const uint8_t *in, uint64_t n_in,
                            uint8_t *out, uint64_t cap);
