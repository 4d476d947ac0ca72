/*
 * Creates, steps, resets and serialises a Gold code generator. Each step outputs the XOR of the
 * two registers' top bits, then shifts each register left, feeds in the parity of its tapped bits
 * and masks the result to the width. Seeds and taps stay fixed after creation so that reset can
 * reload the seeds. Only the two registers are saved and restored.
 */
#include "wfm/gold.h"
#include "wfm/pn.h"

#include <new>

static const char GOLD_TAG[4] = {'G', 'O', 'L', 'D'};
// The blob is the header plus the two 64-bit registers.
constexpr uint64_t GOLD_BLOB = KN_BLOB_HDR + 16;

KN_API gold *gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t nbits)
{
    if (seed_a == 0 || seed_b == 0 || nbits == 0 || nbits > 64) return nullptr;
    gold *g = new (std::nothrow) gold{};
    if (!g) return nullptr;
    g->mask = kn_width_mask(nbits);
    g->taps_a = taps_a & g->mask;
    g->taps_b = taps_b & g->mask;
    g->seed_a = seed_a & g->mask;
    g->seed_b = seed_b & g->mask;
    g->reg_a = g->seed_a;
    g->reg_b = g->seed_b;
    g->nbits = nbits;
    return g;
}

KN_API void gold_destroy(gold *g) { delete g; }

KN_API void gold_reset(gold *g)
{
    g->reg_a = g->seed_a;
    g->reg_b = g->seed_b;
}

KN_API uint64_t gold_generate(gold *g, uint64_t n, uint8_t *out, uint64_t cap)
{
    const uint64_t m = n < cap ? n : cap;
    const uint64_t ta = g->taps_a, tb = g->taps_b, mask = g->mask;
    const uint32_t top = g->nbits - 1;
    uint64_t a = g->reg_a, b = g->reg_b;
    for (uint64_t i = 0; i < m; ++i) {
        // With nbits 5, a 10000 and b 00001, the output is 1.
        out[i] = (uint8_t)(((a ^ b) >> top) & 1);
        a = ((a << 1) | kn_parity64(ta & a)) & mask;
        b = ((b << 1) | kn_parity64(tb & b)) & mask;
    }
    g->reg_a = a;
    g->reg_b = b;
    return m;
}

KN_API uint64_t gold_generate_max_out(void) { return 0; }
KN_API uint64_t gold_state_bytes(const gold *) { return GOLD_BLOB; }

KN_API void gold_get_state(const gold *g, uint8_t *out)
{
    kn_wr{kn_blob_write_header(out, GOLD_TAG, 1, GOLD_BLOB)}.put<uint64_t>(g->reg_a).put<uint64_t>(g->reg_b);
}

KN_API int gold_set_state(gold *g, const uint8_t *blob)
{
    // The header is checked before anything is read, so a rejected blob leaves the registers
    // unchanged.
    if (kn_blob_check_header(blob, GOLD_TAG, 1, GOLD_BLOB) != KN_OK) return KN_EREJECT;
    kn_rd rd{blob + KN_BLOB_HDR};
    g->reg_a = rd.get<uint64_t>();
    g->reg_b = rd.get<uint64_t>();
    return KN_OK;
}
