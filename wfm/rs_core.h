// Reed-Solomon codec over GF(2^m), m 2..8, for full-length codes with any first
// consecutive root and root spacing: systematic encoding, syndromes, and correction of up
// to nroots/2 symbol errors (no erasures, no shortened codes).
#pragma once

#include "common/clib_common.h"

struct rs_params {
    uint32_t m;      // bits per symbol, 2..8
    uint32_t poly;   // field polynomial without x^m (low 16 bits): non-zero, below 2^m, odd
    uint32_t nroots; // parity symbols: even, 2..64, below 2^m - 1
    uint32_t fcr;    // exponent of the first consecutive root
    uint32_t prim;   // root spacing: non-zero, coprime with 2^m - 1
};
static_assert(sizeof(rs_params) == 20, "rs_params is five u32");

constexpr uint32_t RS_MAX_ROOTS = 64;

// Built by rs_init into caller memory; read-only afterwards and shareable between threads.
// Codewords are nn symbols, one per byte, highest power first: kk data, then nroots parity.
struct rs_codec {
    uint32_t m, poly, nroots, fcr, prim;
    uint32_t nn, kk, t;
    uint8_t alpha_to[2 * 255 - 1];         // alpha^i for i in 0..2nn-2 (second half repeats the first)
    uint8_t index_of[256];                 // logarithm; 255 for 0 and for values outside the field
    uint8_t genpoly[RS_MAX_ROOTS + 1];     // coefficient of x^i at index i, x^nroots has 1
};
static_assert(offsetof(rs_codec, alpha_to) == 32 && offsetof(rs_codec, genpoly) == 32 + 509 + 256,
              "rs_codec layout is shared with outside callers");

KN_API int rs_code_valid(const rs_params *params);
KN_API int rs_init(rs_codec *codec, const rs_params *params);
KN_API const uint8_t *rs_generator(const rs_codec *codec);
KN_API void rs_encode(const rs_codec *codec, const uint8_t *data, uint8_t *parity);
KN_API void rs_syndromes(const rs_codec *codec, const uint8_t *codeword, uint8_t *syndromes);
KN_API int rs_codeword_ok(const rs_codec *codec, const uint8_t *codeword);
KN_API int rs_decode(const rs_codec *codec, uint8_t *codeword);
