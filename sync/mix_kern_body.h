// Internal header: included by the library's own sources only, nothing in it is exported.
// Body of the mixing kernel over a vector type M of L phases (AVX2: 8, AVX-512: 16);
// included by the ISA translation units only.
#pragma once

#include <cstdint>
#include <immintrin.h>

#include "sync/mix_kern.h"

namespace {

template <class M> void mix_body(const float *lut, uint32_t phase, uint32_t step, const float *x, uint64_t n, float *out,
                                 bool conj)
{
    constexpr uint64_t L = M::L;
    typename M::I p = M::phases(phase, step);
    const typename M::I adv = M::iset1((int32_t)(step * (uint32_t)L));
    uint64_t k = 0;
    for (; k + L <= n; k += L) {
        typename M::F s, c;
        M::sincos(lut, p, s, c);
        p = M::iadd(p, adv);
        typename M::F lo, hi;  // samples k .. k + L/2 - 1 and the rest, as (c, s) pairs or products
        if (x) {
            typename M::F cl, ch, sl, sh;
            M::dup(c, cl, ch);
            M::dup(s, sl, sh);
            lo = M::product(M::load(x + 2 * k), cl, sl, conj);
            hi = M::product(M::load(x + 2 * k + L), ch, sh, conj);
        } else {
            M::pairs(c, s, lo, hi);
        }
        M::store(out + 2 * k, lo);
        M::store(out + 2 * k + L, hi);
    }
    for (uint32_t q = phase + (uint32_t)k * step; k < n; ++k, q += step)
        kn_mix_one(lut, q, x ? x + 2 * k : nullptr, out + 2 * k, conj);
}

} // namespace
