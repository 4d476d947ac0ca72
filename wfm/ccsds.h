// CCSDS telemetry synchronisation and channel coding primitives: the two pseudo-
// randomisers, the 32-bit attached sync marker, the convolutional inner code record and
// the (255,223) Reed-Solomon outer code with its dual-basis symbols and interleaving.
// Bits are one per byte (the low bit counts); octets are packed and unpacked most
// significant bit first.
#pragma once

#include "common/clib_common.h"
#include "wfm/conv_core.h"
#include "wfm/rs_core.h"

// ---- randomisers ----------------------------------------------------------------------
struct ccsds_tm_rand_table {
    uint32_t taps;
    uint32_t seed;
    uint32_t stages;
    uint64_t period;
};

// Output bit is bit stages-1 of reg; then reg = (reg << 1 | parity(reg & taps)) masked to
// stages bits.
struct ccsds_tm_rand_state {
    uint32_t reg;
    uint32_t taps;
    uint32_t stages;
};

// The two randomiser tables: the 17-stage one (seed 0x38E3, taps 0x10004, period 2^17 - 1) and
// the legacy 8-stage one (seed 0xFF, taps 0x95, period 255).
KN_API const ccsds_tm_rand_table CCSDS_TM_RAND;        // 17 stages
KN_API const ccsds_tm_rand_table CCSDS_TM_RAND_LEGACY; // 8 stages

// Loads the register with table's seed masked to its stages (capped at 32; 0 stages gives a
// constant 0), and its taps; a null table loads the 17-stage one; nothing for a null state.
// ccsds_tm_rand_step returns the next bit (0 or 1; 0 for a null state).
KN_API void ccsds_tm_rand_init(ccsds_tm_rand_state *state, const ccsds_tm_rand_table *table);
KN_API uint32_t ccsds_tm_rand_step(ccsds_tm_rand_state *state);
// Writes n randomiser bits, one per byte, from a fresh start of table (null: the 17-stage one)
// into out; ccsds_tm_rand_seq uses the 17-stage table. ccsds_tm_randomise_with and
// ccsds_tm_randomise XOR the low bit of each of n bits in place with a fresh sequence, leaving
// 0 or 1 in every byte (applied twice they restore the bits). Nothing for a null array.
KN_API void ccsds_tm_rand_seq_with(const ccsds_tm_rand_table *table, uint8_t *out, uint64_t n);
KN_API void ccsds_tm_rand_seq(uint8_t *out, uint64_t n);
KN_API void ccsds_tm_randomise_with(const ccsds_tm_rand_table *table, uint8_t *bits, uint64_t n);
KN_API void ccsds_tm_randomise(uint8_t *bits, uint64_t n);

// ---- attached sync marker -------------------------------------------------------------
constexpr uint32_t CCSDS_TM_ASM = 0x1ACFFC1Du;
constexpr uint32_t CCSDS_TM_ASM_BITS = 32;

struct ccsds_tm_asm_result {
    uint64_t position; // index of the first marker bit
    uint32_t inverted; // 1 when the inverted marker was found
    uint32_t errors;   // bit errors accepted
};

// Writes the 32 bits of the marker 0x1ACFFC1D into out, one per byte, most significant first.
// ccsds_tm_asm_find searches bits[0 .. n - 1] (low bits) for the first position p whose 32 bits
// match the marker or its inverse with at most max_errors bit errors; returns 1 and fills
// result (when given) with p, inverted (1 when closer to the inverse; 16 errors count as not
// inverted) and the errors, else 0 (also for n < 32 or null bits).
KN_API void ccsds_tm_asm_bits(uint8_t *out);
KN_API int ccsds_tm_asm_find(const uint8_t *bits, uint64_t n, uint32_t max_errors, ccsds_tm_asm_result *result);

// ---- inner convolutional code (rate 1/2, K 7, second output inverted) -----------------
// The inner code: rate 1/2, constraint length 7, generators 0x79 and 0x5B, second output
// inverted.
KN_API const conv_code CCSDS_TM_CONV;

// ---- Reed-Solomon (255,223), dual-basis symbols on the channel -------------------------
// The (255,223) code: 8-bit symbols, field polynomial x^8 + 0x87, 32 roots from exponent 112
// spaced by 11 (conventional basis).
KN_API const rs_params CCSDS_TM_RS;

constexpr uint32_t CCSDS_TM_RS_N = 255;
constexpr uint32_t CCSDS_TM_RS_K = 223;
constexpr uint32_t CCSDS_TM_RS_PARITY = 32;

struct ccsds_tm_rs_stats {
    uint32_t depth;
    uint32_t corrected;         // codewords corrected
    uint32_t failed;            // codewords that could not be corrected
    uint32_t symbols_corrected;
};

// Interleaving depths the block functions accept: 1 to 5 and 8.
inline bool ccsds_tm_rs_depth_ok(uint32_t depth) { return (depth >= 1 && depth <= 5) || depth == 8; }

// Maps one octet between the conventional and the dual basis. ccsds_tm_rs_generator returns the
// generator polynomial (33 coefficients, conventional basis, coefficient of x^i at index i;
// owned by the library, built once per process).
KN_API uint8_t ccsds_tm_rs_conv_to_dual(uint8_t x);
KN_API uint8_t ccsds_tm_rs_dual_to_conv(uint8_t x);
KN_API const uint8_t *ccsds_tm_rs_generator(void);
// Dual-basis codec of one codeword. encode: the 32 parity octets of 223 data octets (nothing
// for a null array). codeword_ok: 1 when the 255 octets form a codeword, else 0 (0 for null).
// decode: the number of symbols corrected (0 when clean), or -1 when uncorrectable or null; the
// codeword is rewritten only when symbols were corrected.
KN_API void ccsds_tm_rs_encode(const uint8_t *data, uint8_t *parity);
KN_API int ccsds_tm_rs_codeword_ok(const uint8_t *codeword);
KN_API int ccsds_tm_rs_decode(uint8_t *codeword);
// Interleaved blocks of depth I (1 to 5 or 8), octet j of codeword i at i + j I. encode_block
// copies the I x 223 data octets to out and places the parity after them, returning I x 255.
// decode_block corrects the I x 255 octets in place (an uncorrectable codeword is left as it
// was), writes the statistics when stats is given and returns I x 223 whatever the failures.
// Both return 0 for another depth or a null array.
KN_API uint64_t ccsds_tm_rs_encode_block(const uint8_t *data, uint32_t depth, uint8_t *out);
KN_API uint64_t ccsds_tm_rs_decode_block(uint8_t *block, uint32_t depth, ccsds_tm_rs_stats *stats);
