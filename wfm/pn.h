// PN code generator: one linear-feedback shift register of 1 to 64 bits in Galois or
// Fibonacci form, one output bit per byte; and the table of default feedback masks.
#pragma once

#include "common/clib_common.h"

struct pn {
    uint64_t poly;      // feedback polynomial, masked to the width
    uint64_t seed;      // start value, masked to the width
    uint64_t reg;       // current register
    uint64_t mask;      // 2^nbits - 1 (all ones for 64 bits)
    uint32_t form;      // 1 Fibonacci, 0 Galois
    uint64_t fib_taps;  // Fibonacci form only: bit 0, and bit i+1 for poly bits 0..nbits-2
    uint32_t top;       // nbits - 1
};

// Galois feedback masks giving maximal-length sequences, indexed by width - 2 for
// widths 2..64 (no entry for width 1). The Fibonacci form of the same mask is
// maximal-length too.
KN_API const uint64_t pn_default_poly[63];

// The lookup rule of every caller: a polynomial of 0 with a width of 2..64 becomes the
// default mask for that width; any other width keeps the polynomial 0.
inline uint64_t pn_poly_or_default(uint64_t poly, uint32_t nbits)
{
    if (poly == 0 && nbits >= 2 && nbits <= 64) return pn_default_poly[nbits - 2];
    return poly;
}

inline uint64_t kn_width_mask(uint32_t nbits) { return nbits >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << nbits) - 1; }
inline uint32_t kn_parity64(uint64_t v) { return (uint32_t)__builtin_parityll(v); }

// A generator of one nbits-wide (1 .. 64) register with feedback polynomial poly (masked to the
// width; pn_poly_or_default gives the default mask for a 0) and start value seed (non-zero).
// Null when seed is 0 (tested before masking), nbits is 0 or above 64, or memory runs out. form
// 1 selects the Fibonacci form, any other value the Galois form.
KN_API pn *pn_create(uint64_t poly, uint64_t seed, uint32_t nbits, int32_t form);
// Frees the generator (null accepted); pn_reset reloads the register with its seed.
KN_API void pn_destroy(pn *g);
KN_API void pn_reset(pn *g);
// Writes min(n, cap) bits, one per byte, and returns that count.
KN_API uint64_t pn_generate(pn *g, uint64_t n, uint8_t *out, uint64_t cap);
// 0: the output is n bits, limited by cap.
KN_API uint64_t pn_generate_max_out(void);
// "PN__" version 1, 24 bytes: the register.
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t pn_state_bytes(const pn *g);
KN_API void pn_get_state(const pn *g, uint8_t *out);
KN_API int pn_set_state(pn *g, const uint8_t *blob);
