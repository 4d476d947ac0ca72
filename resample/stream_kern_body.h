// Kernel bodies over a vector traits type V (common/kn_vec.h); included by the ISA
// translation units only, each instantiating them with its own traits.
#pragma once

#include <cstdint>

#include "common/kn_vec.h"

namespace {

// Generic single-output FIR tail (the scalar order).
template <bool Cplx>
inline void fir_tail(const float *h, uint64_t taps, const float *w, uint64_t k, uint64_t n, float *y)
{
    for (; k < n; ++k) {
        float re = 0, im = 0;
        for (uint64_t j = 0; j < taps; ++j) {
            const float *s = w + 2 * (k + taps - 1 - j);
            if (Cplx) {
                const float hr = h[2 * j], hi = h[2 * j + 1];
                re += hr * s[0] - hi * s[1];
                im += hr * s[1] + hi * s[0];
            } else {
                re += h[j] * s[0];
                im += h[j] * s[1];
            }
        }
        y[2 * k] = re;
        y[2 * k + 1] = im;
    }
}

// U registers of W / 2 outputs each; every lane sums its taps from j = 0 upward.
template <class V, int U, bool Cplx>
inline uint64_t fir_block(const float *h, uint64_t taps, const float *w, uint64_t k, uint64_t n, float *y)
{
    constexpr uint64_t C = V::W / 2 * U;  // outputs a block
    for (; k + C <= n; k += C) {
        typename V::F acc[U];
        for (int u = 0; u < U; ++u) acc[u] = V::zero();
        const float *s0 = w + 2 * (k + taps - 1);
        for (uint64_t j = 0; j < taps; ++j) {
            const float *s = s0 - 2 * j;
            if (Cplx) {
                const typename V::F hr = V::set1(h[2 * j]), hi = V::set1(h[2 * j + 1]);
                for (int u = 0; u < U; ++u) {
                    const typename V::F x = V::load(s + V::W * u);
                    acc[u] = V::add(acc[u], V::addsub(V::mul(hr, x), V::mul(hi, V::swap(x))));
                }
            } else {
                const typename V::F hj = V::set1(h[j]);
                for (int u = 0; u < U; ++u) acc[u] = V::add(acc[u], V::mul(hj, V::load(s + V::W * u)));
            }
        }
        for (int u = 0; u < U; ++u) V::store(y + 2 * k + V::W * u, acc[u]);
    }
    return k;
}

template <class V, bool Cplx> void fir_body(const float *h, uint64_t taps, const float *w, uint64_t n, float *y)
{
    uint64_t k = fir_block<V, 8, Cplx>(h, taps, w, 0, n, y);
    k = fir_block<V, 1, Cplx>(h, taps, w, k, n, y);
    fir_tail<Cplx>(h, taps, w, k, n, y);
}

} // namespace
