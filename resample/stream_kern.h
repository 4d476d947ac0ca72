// Internal header: included by the library's own sources only, nothing in it is exported.
// Streaming kernels of the FIR, the polyphase resampler and the halfband decimators, one
// set per instruction-set variant (generic, AVX2, AVX-512), picked at run time by
// kn_isa_pick. Lanes hold different outputs and every lane keeps the generic kernel's
// order of operations, so the variants agree bit for bit.
#pragma once

#include <cstdint>

#include "common/kn_isa.h"

#define KN_VARIANTS(decl) decl(generic) decl(avx2) decl(avx512)

// FIR over interleaved cf32: y[k] = sum over j < taps, from j = 0 upward, of
// h[j] * w[k + taps - 1 - j]; real taps scale both parts, complex taps (interleaved) use
// the full product without conjugation.
using kn_fir_fn = void (*)(const float *h, uint64_t taps, const float *w, uint64_t n, float *y);
#define KN_DECL_FIR(v)                                                                       \
    void kn_fir_real_##v(const float *h, uint64_t taps, const float *w, uint64_t n, float *y); \
    void kn_fir_cplx_##v(const float *h, uint64_t taps, const float *w, uint64_t n, float *y);
KN_VARIANTS(KN_DECL_FIR)
#undef KN_DECL_FIR

// Polyphase rows over a line of interleaved cf32 samples: for output o < count,
// y[o] = sum over k < T, from k = 0 upward, of line[end[o] - k] * bank[row[o] * T + k]
// (the newest sample at end[o]); single precision, sample times tap. The vector variants run
// eight outputs side by side, each with its own sum in the same order.
using kn_rows_fn = void (*)(const float *line, const uint32_t *end, const uint32_t *row, uint64_t count,
                            const float *bank, uint64_t T, float *y);
#define KN_DECL_ROWS(v)                                                                                   \
    void kn_rows_##v(const float *line, const uint32_t *end, const uint32_t *row, uint64_t count, const float *bank, \
                     uint64_t T, float *y);
KN_VARIANTS(KN_DECL_ROWS)
#undef KN_DECL_ROWS

// Transposed (decimating) resampler loop over tap buffer and partial sums kept in reverse
// order and the partial sums one sample up (tbr[i] = tap buffer[T - 1 - i], psr[i + 1] =
// partial sums[T - 2 - i], psr[0] = -0.0), so that every input adds x * row[i] to tbr[i]
// for i upward. For each input (until the inputs end or cap outputs are written): x scaled
// by g, accumulated with the row of *pos, *pos stepped by inc; on a wrap the output
// tbr[T-1] + psr[T-1] is written (tbr[0] for T = 1), the partial sums move on by one and
// tbr is cleared. Returns the outputs written. Both arrays are 64-byte aligned and hold
// KN_TPOSE_MAX_TAPS samples; rows of up to 6 registers (24 taps on AVX2, 48 on AVX-512)
// only; the bank is readable 8 floats past its last row.
constexpr uint64_t KN_TPOSE_MAX_TAPS = 48;
struct kn_tpose_args {
    const float *bank;
    uint64_t T;
    uint32_t phase_bits, inc;
    float g;
    float *tbr, *psr;
};
using kn_tpose_fn = uint64_t (*)(const kn_tpose_args &a, uint32_t *pos, const float *x, uint64_t n, float *y,
                                 uint64_t cap);
#define KN_DECL_TPOSE(v) \
    uint64_t kn_tpose_##v(const kn_tpose_args &a, uint32_t *pos, const float *x, uint64_t n, float *y, uint64_t cap);
KN_DECL_TPOSE(avx2) KN_DECL_TPOSE(avx512)
#undef KN_DECL_TPOSE

// Halfband FIR branch over a line of floats, w floats a sample: out[j] for j < J (J a
// multiple of 16) is the sum over k < m, from k = 0 upward, of
// t[k] * (L[j + w (k + lo)] + L[j + w (n - 1 - k)]), or with the difference when diff.
using kn_hb_fn = void (*)(const float *L, uint64_t w, uint64_t n, uint64_t lo, const float *t, uint64_t m,
                          uint64_t J, float *out, bool diff);
#define KN_DECL_HB(v)                                                                                       \
    void kn_hb_fir_##v(const float *L, uint64_t w, uint64_t n, uint64_t lo, const float *t, uint64_t m, uint64_t J, \
                       float *out, bool diff);
KN_DECL_HB(avx2) KN_DECL_HB(avx512)
#undef KN_DECL_HB
