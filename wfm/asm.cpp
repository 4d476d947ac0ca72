/*
 * Produces the 32-bit sync marker as one bit per byte and scans a bit stream for the first 32-bit
 * window within an error bound of the marker or its inverse, reporting position, polarity and
 * errors.
 */
#include "wfm/ccsds.h"

KN_API void ccsds_tm_asm_bits(uint8_t *out)
{
    if (!out) return;
    for (uint32_t i = 0; i < CCSDS_TM_ASM_BITS; i++) out[i] = (uint8_t)((CCSDS_TM_ASM >> (31 - i)) & 1u);
}

// The first position whose 32 bits match the marker or its inverse within max_errors.
KN_API int ccsds_tm_asm_find(const uint8_t *bits, uint64_t n, uint32_t max_errors, ccsds_tm_asm_result *result)
{
    if (!bits || n < CCSDS_TM_ASM_BITS) return 0;
    uint32_t window = 0;
    for (uint64_t i = 0; i < n; i++) {
        // Older bits fall off the top of the 32-bit word, so the window always holds the latest 32
        // bits.
        window = (window << 1) | (bits[i] & 1u);
        if (i + 1 < CCSDS_TM_ASM_BITS) continue;
        const uint32_t d = (uint32_t)__builtin_popcount(window ^ CCSDS_TM_ASM);
        // Inversion flips all 32 bits, so the distance to the inverse is 32 - d: d = 30 gives e =
        // 2, inverted.
        const uint32_t e = d < 32 - d ? d : 32 - d;
        if (e <= max_errors) {
            if (result) {
                result->position = i + 1 - CCSDS_TM_ASM_BITS;
                result->inverted = 32 - d < d ? 1u : 0u;
                result->errors = e;
            }
            return 1;
        }
    }
    return 0;
}
