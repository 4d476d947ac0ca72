/*
 * A linear feedback shift register that writes one bit per output byte, in one of two forms chosen
 * at creation. pn_create cuts poly and seed to an nbits-wide mask and keeps the seed so that
 * pn_reset can restart the sequence. pn_generate takes bits from the low end of the register and
 * stores the advanced register, so successive calls continue one stream. The state blob carries
 * only the register, so a resumed stream takes its taps from the receiving generator.
 */
#include "wfm/pn.h"

#include <new>

KN_API const uint64_t pn_default_poly[63] = {
    0x3, 0x5, 0x9, 0x12, 0x21, 0x41, 0x8E, 0x108,
    0x204, 0x402, 0x829, 0x100D, 0x2015, 0x4001, 0x8016, 0x10004,
    0x20013, 0x40013, 0x80004, 0x100002, 0x200001, 0x400010, 0x80000D, 0x1000004,
    0x2000023, 0x4000013, 0x8000004, 0x10000002, 0x20000029, 0x40000004, 0x80000057, 0x100000029,
    0x200000073, 0x400000002, 0x80000003B, 0x100000001F, 0x2000000031, 0x4000000008, 0x800000001C,
    0x10000000004, 0x2000000001F, 0x4000000002C, 0x80000000032, 0x10000000000D, 0x200000000097,
    0x400000000010, 0x80000000005B, 0x1000000000038, 0x200000000000E, 0x4000000000025,
    0x8000000000004, 0x10000000000023, 0x2000000000003E, 0x40000000000023, 0x8000000000004A,
    0x100000000000016, 0x200000000000031, 0x40000000000003D, 0x800000000000001, 0x1000000000000013,
    0x2000000000000034, 0x4000000000000001, 0x800000000000000D,
};

static const char PN_TAG[4] = {'P', 'N', '_', '_'};
constexpr uint64_t PN_BLOB = KN_BLOB_HDR + 8;

KN_API pn *pn_create(uint64_t poly, uint64_t seed, uint32_t nbits, int32_t form)
{
    // An all-zero register never changes in either form, because it has no set bit to shift out or
    // feed back, so a zero seed is refused; widths run from 1 to 64.
    if (seed == 0 || nbits == 0 || nbits > 64) return nullptr;
    pn *g = new (std::nothrow) pn{};
    if (!g) return nullptr;
    g->mask = kn_width_mask(nbits);
    g->poly = poly & g->mask;
    g->seed = seed & g->mask;
    g->reg = g->seed;
    g->form = form == 1 ? 1 : 0;
    // A 1-bit register feeds back its only bit; wider ones drop poly's top bit.
    g->fib_taps = g->form ? (1 | (g->poly << 1)) & g->mask : 0;
    g->top = nbits - 1;
    return g;
}

KN_API void pn_destroy(pn *g) { delete g; }
KN_API void pn_reset(pn *g) { g->reg = g->seed; }

KN_API uint64_t pn_generate(pn *g, uint64_t n, uint8_t *out, uint64_t cap)
{
    // At most cap bits are written, and the register advances once per written bit: n 10 with cap
    // 4 returns 4, and the next call carries on from the fifth bit.
    const uint64_t m = n < cap ? n : cap;
    uint64_t r = g->reg;
    if (g->form) {
        const uint64_t taps = g->fib_taps;
        const uint32_t top = g->top;
        for (uint64_t i = 0; i < m; ++i) {
            out[i] = (uint8_t)(r & 1);
            r = (r >> 1) | ((uint64_t)kn_parity64(taps & r) << top);
        }
    } else {
        const uint64_t poly = g->poly, mask = g->mask;
        for (uint64_t i = 0; i < m; ++i) {
            const uint64_t b = r & 1;
            out[i] = (uint8_t)b;
            // 0 - b is all ones after a 1 leaves the register and zero after a 0, so poly is XORed
            // in only after a 1; the mask keeps the result within nbits.
            r = ((r >> 1) ^ (poly & (0 - b))) & mask;
        }
    }
    g->reg = r;
    return m;
}

KN_API uint64_t pn_generate_max_out(void) { return 0; }
KN_API uint64_t pn_state_bytes(const pn *) { return PN_BLOB; }

KN_API void pn_get_state(const pn *g, uint8_t *out)
{
    kn_wr{kn_blob_write_header(out, PN_TAG, 1, PN_BLOB)}.put<uint64_t>(g->reg);
}

KN_API int pn_set_state(pn *g, const uint8_t *blob)
{
    // A blob with another tag, version or size is refused, and the generator keeps its register.
    if (kn_blob_check_header(blob, PN_TAG, 1, PN_BLOB) != KN_OK) return KN_EREJECT;
    g->reg = kn_load<uint64_t>(blob + KN_BLOB_HDR);
    return KN_OK;
}
