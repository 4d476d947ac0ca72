/*
 * A bit randomiser driven by a table of taps, seed and stage count. init loads the seed, cut to
 * the stage count, into a state. Each step returns the top stage and shifts left, feeding the
 * parity of the tapped bits into bit 0. Both sequence helpers restart from the seed on every call,
 * so equal inputs always give equal outputs.
 */
#include "wfm/ccsds.h"

KN_API const ccsds_tm_rand_table CCSDS_TM_RAND = {0x10004, 0x38E3, 17, 0x1FFFF};
KN_API const ccsds_tm_rand_table CCSDS_TM_RAND_LEGACY = {0x95, 0xFF, 8, 0xFF};

// A table from outside may name more stages than the 32-bit register holds, or none:
// the register is capped at 32 stages, and 0 stages yields a constant 0.
static inline uint32_t stage_mask(uint32_t stages) { return stages >= 32 ? 0xFFFFFFFFu : (1u << stages) - 1; }

KN_API void ccsds_tm_rand_init(ccsds_tm_rand_state *st, const ccsds_tm_rand_table *table)
{
    if (!st) return;
    if (!table) table = &CCSDS_TM_RAND;
    st->stages = table->stages > 32 ? 32 : table->stages;
    st->taps = table->taps;
    st->reg = table->seed & stage_mask(st->stages);
}

KN_API uint32_t ccsds_tm_rand_step(ccsds_tm_rand_state *st)
{
    if (!st || st->stages == 0) return 0;
    const uint32_t stages = st->stages > 32 ? 32 : st->stages;
    const uint32_t out = (st->reg >> (stages - 1)) & 1u;
    st->reg = ((st->reg << 1) | (uint32_t)__builtin_parity(st->reg & st->taps)) & stage_mask(stages);
    return out;
}

KN_API void ccsds_tm_rand_seq_with(const ccsds_tm_rand_table *table, uint8_t *out, uint64_t n)
{
    if (!out) return;
    ccsds_tm_rand_state st;
    ccsds_tm_rand_init(&st, table);
    for (uint64_t i = 0; i < n; i++) out[i] = (uint8_t)ccsds_tm_rand_step(&st);
}

KN_API void ccsds_tm_rand_seq(uint8_t *out, uint64_t n) { ccsds_tm_rand_seq_with(&CCSDS_TM_RAND, out, n); }

KN_API void ccsds_tm_randomise_with(const ccsds_tm_rand_table *table, uint8_t *bits, uint64_t n)
{
    if (!bits) return;
    ccsds_tm_rand_state st;
    ccsds_tm_rand_init(&st, table);
    // Only bit 0 of each input byte is kept. Randomising twice with the same table restores the
    // 0/1 bits, because the same sequence is XORed in each time.
    for (uint64_t i = 0; i < n; i++) bits[i] = (uint8_t)((bits[i] & 1u) ^ ccsds_tm_rand_step(&st));
}

KN_API void ccsds_tm_randomise(uint8_t *bits, uint64_t n) { ccsds_tm_randomise_with(&CCSDS_TM_RAND, bits, n); }
