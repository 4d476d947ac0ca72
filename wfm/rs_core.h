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

// 1 when params is non-null and within the limits of rs_params (m 2..8; poly non-zero, below
// 2^m and odd; nroots even, 2..64 and below 2^m - 1; prim non-zero and coprime with 2^m - 1),
// else 0.
KN_API int rs_code_valid(const rs_params *params);
// Builds the codec for params into codec (caller memory): the field tables and the generator
// polynomial. 1 when built, 0 for a null codec, invalid parameters or a field polynomial that
// is not primitive.
KN_API int rs_init(rs_codec *codec, const rs_params *params);
// The codec's generator polynomial (nroots + 1 coefficients, x^i at index i), owned by the
// codec; null for a null codec.
KN_API const uint8_t *rs_generator(const rs_codec *codec);
// Systematic encoding: the nroots parity symbols of kk data symbols (highest power first),
// written into parity. rs_syndromes writes the nroots syndromes of an nn-symbol codeword;
// rs_codeword_ok returns 1 when they are all zero, else 0. The codec must have been built.
KN_API void rs_encode(const rs_codec *codec, const uint8_t *data, uint8_t *parity);
KN_API void rs_syndromes(const rs_codec *codec, const uint8_t *codeword, uint8_t *syndromes);
KN_API int rs_codeword_ok(const rs_codec *codec, const uint8_t *codeword);
// Corrects up to nroots / 2 symbol errors of an nn-symbol codeword in place. Returns the number
// of symbols corrected, 0 for a clean codeword, -1 when it cannot be corrected (the codeword is
// then unchanged).
KN_API int rs_decode(const rs_codec *codec, uint8_t *codeword);
