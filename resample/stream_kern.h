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
