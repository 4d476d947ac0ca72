// Internal header: included by the library's own sources only, nothing in it is exported.
// Mixing with the oscillator's sine table, built per instruction-set variant: the phases
// p + k * step of many samples at once, their sines and cosines gathered from the table,
// each sample's products in the scalar order.
#pragma once

#include <cstdint>

#include "common/kn_isa.h"

// For k < n, with p = phase + k * step (32-bit wrap), s = lut[p >> 16] and
// c = lut[((p >> 16) + 16384) & 0xFFFF]: out[k] = (c, s) when x is null; otherwise
// x[k] * (c + j s) (re = xr c - xi s, im = xr s + xi c), or x[k] * (c - j s) when conj
// (re = xr c + xi s, im = xi c - xr s). Interleaved cf32; out may be x.
using kn_mix_fn = void (*)(const float *lut, uint32_t phase, uint32_t step, const float *x, uint64_t n, float *out,
                           bool conj);
#define KN_DECL_MIX(v) \
    void kn_mix_##v(const float *lut, uint32_t phase, uint32_t step, const float *x, uint64_t n, float *out, bool conj);
KN_DECL_MIX(generic) KN_DECL_MIX(avx2) KN_DECL_MIX(avx512)
#undef KN_DECL_MIX

// One sample of the above at phase p. Internal linkage: every translation unit, the ISA
// ones included, keeps its own copy.
static inline void kn_mix_one(const float *lut, uint32_t p, const float *x, float *out, bool conj)
{
    const float s = lut[p >> 16], c = lut[((p >> 16) + 16384) & 0xFFFF];
    if (!x) {
        out[0] = c;
        out[1] = s;
        return;
    }
    const float xr = x[0], xi = x[1];
    if (conj) {
        out[0] = xr * c + xi * s;
        out[1] = xi * c - xr * s;
    } else {
        out[0] = xr * c - xi * s;
        out[1] = xr * s + xi * c;
    }
}

// The kernel in force.
inline kn_mix_fn kn_mix(void) { return kn_isa_pick<kn_mix_fn>(kn_mix_generic, kn_mix_avx2, kn_mix_avx512); }
