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

KN_API const ccsds_tm_rand_table CCSDS_TM_RAND;        // 17 stages
KN_API const ccsds_tm_rand_table CCSDS_TM_RAND_LEGACY; // 8 stages

KN_API void ccsds_tm_rand_init(ccsds_tm_rand_state *state, const ccsds_tm_rand_table *table);
KN_API uint32_t ccsds_tm_rand_step(ccsds_tm_rand_state *state);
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

KN_API void ccsds_tm_asm_bits(uint8_t *out);
KN_API int ccsds_tm_asm_find(const uint8_t *bits, uint64_t n, uint32_t max_errors, ccsds_tm_asm_result *result);

// ---- inner convolutional code (rate 1/2, K 7, second output inverted) -----------------
KN_API const conv_code CCSDS_TM_CONV;

// ---- Reed-Solomon (255,223), dual-basis symbols on the channel -------------------------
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

KN_API uint8_t ccsds_tm_rs_conv_to_dual(uint8_t x);
KN_API uint8_t ccsds_tm_rs_dual_to_conv(uint8_t x);
KN_API const uint8_t *ccsds_tm_rs_generator(void);
KN_API void ccsds_tm_rs_encode(const uint8_t *data, uint8_t *parity);
KN_API int ccsds_tm_rs_codeword_ok(const uint8_t *codeword);
KN_API int ccsds_tm_rs_decode(uint8_t *codeword);
KN_API uint64_t ccsds_tm_rs_encode_block(const uint8_t *data, uint32_t depth, uint8_t *out);
KN_API uint64_t ccsds_tm_rs_decode_block(uint8_t *block, uint32_t depth, ccsds_tm_rs_stats *stats);
