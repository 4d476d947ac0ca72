#include "wfm/conv_core.h"

KN_API int conv_code_valid(const conv_code *code)
{
    if (!code || code->K < 2 || code->K > 9 || code->n < 1 || code->n > 6) return 0;
    for (uint32_t j = 0; j < code->n; j++)
        if (code->generators[j] == 0 || code->generators[j] >= (1u << code->K)) return 0;
    return 1;
}

KN_API void conv_enc_init(uint32_t *state)
{
    if (state) *state = 0;
}

// Output word of one step from a register holding the current bit in bit K-1.
static inline uint32_t step_outputs(const conv_code *code, uint32_t reg)
{
    uint32_t w = 0;
    for (uint32_t j = 0; j < code->n; j++) w |= (uint32_t)__builtin_parity(code->generators[j] & reg) << j;
    return w ^ (code->invert & ((1u << code->n) - 1));
}

// A state wider than K-1 bits would leak into the current-bit position: only the last
// K-1 input bits are kept.
static inline uint32_t state_mask(const conv_code *code) { return (1u << (code->K - 1)) - 1; }

KN_API uint32_t conv_outputs(const conv_code *code, uint32_t state, uint32_t bit)
{
    if (!conv_code_valid(code)) return 0;
    return step_outputs(code, (state & state_mask(code)) | ((bit & 1u) << (code->K - 1)));
}

// Input bit i is read before its outputs are written, so out may overlap the input from
// behind: a frame placed in the last n_in bytes of out is encoded forward over itself.
KN_API uint64_t conv_encode(uint32_t *state, const conv_code *code, const uint8_t *in, uint64_t n_in,
                            uint8_t *out, uint64_t cap)
{
    uint64_t total;
    if (!state || !in || !out || !conv_code_valid(code) || n_in == 0) return 0;
    if (!kn_mul_ok(n_in, code->n, &total) || total > cap) return 0;
    const uint32_t K = code->K, n = code->n, mask = state_mask(code);
    uint32_t s = *state & mask;
    for (uint64_t i = 0; i < n_in; i++) {
        const uint32_t reg = s | ((uint32_t)(in[i] & 1u) << (K - 1));
        const uint32_t w = step_outputs(code, reg);
        for (uint32_t j = 0; j < n; j++) out[i * n + j] = (uint8_t)((w >> j) & 1u);
        s = (reg >> 1) & mask;
    }
    *state = s;
    return total;
}
