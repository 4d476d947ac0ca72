// Internal header: included by the library's own sources only, nothing in it is exported.
// Kernel bodies over a vector traits type V (common/kn_vec.h); included by the ISA
// translation units only, each instantiating them with its own traits.
#pragma once

#include <cstdint>
#include <immintrin.h>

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

namespace {

inline void rows_one(const float *line, uint32_t end, uint32_t row, const float *bank, uint64_t T, float *y)
{
    const float *h = bank + (uint64_t)row * T;
    float re = 0, im = 0;
    for (uint64_t k = 0; k < T; ++k) {
        const float *s = line + 2 * ((uint64_t)end - k);
        re += s[0] * h[k];
        im += s[1] * h[k];
    }
    y[0] = re;
    y[1] = im;
}

// Eight outputs at a time, each in a register of its own holding (re, im) in its low pair:
// eight independent sums, so the adds no longer wait on one another as the single running
// sum of rows_one does, and no gathers (per-lane rows make vector gathers of the taps cost
// more than the scalar form, on both vector widths). Each output keeps rows_one's order:
// re += s[0] * h[k], im += s[1] * h[k] for k upward, so the bits are the same. The vector
// width V plays no part: the kernel is built for each variant's instruction encoding.
template <class V>
void rows_body(const float *line, const uint32_t *end, const uint32_t *row, uint64_t count, const float *bank,
               uint64_t T, float *y)
{
    constexpr int G = 8;
    uint64_t o = 0;
    for (; o + G <= count; o += G) {
        const float *h[G], *s[G];
        __m128 acc[G];
        #pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            h[g] = bank + (uint64_t)row[o + g] * T;
            s[g] = line + 2 * (uint64_t)end[o + g];
            acc[g] = _mm_setzero_ps();
        }
        for (uint64_t k = 0; k < T; ++k) {
            #pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __m128 x = _mm_castpd_ps(_mm_load_sd((const double *)(s[g] - 2 * k)));
                acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(x, _mm_set1_ps(h[g][k])));
            }
        }
        #pragma GCC unroll 8
        for (int g = 0; g < G; ++g) _mm_storel_pi((__m64 *)(y + 2 * (o + g)), acc[g]);
    }
    for (; o < count; ++o) rows_one(line, end[o], row[o], bank, T, y + 2 * o);
}

} // namespace

namespace {

// R registers of tap buffer and partial sums held in registers through the loop, read
// and written to their memory copies at the ends only (whole registers; the lanes past T
// are spare and never feed a lane below them). The partial sums sit one pair up (lane i + 1
// holds psr[i], lane 0 holds -0.0), so that an output is one add of the top registers,
// tbr[T - 1] + psr[T - 2], and its pair picked out of the sum; -0.0 leaves tbr[0] as it is
// for T = 1. The row's last register reads up to a register past T (the bank carries that
// slack) and clears the spare lanes of the taps.
constexpr uint32_t TPOSE_AHEAD = 6;  // inputs between a row's prefetch and its use

template <class V, int R>
uint64_t tpose_regs(const kn_tpose_args &a, uint32_t *pos_io, const float *x, uint64_t n, float *y, uint64_t cap)
{
    using F = typename V::F;
    constexpr uint64_t C = V::W / 2;  // complex lanes a register
    const uint64_t T = a.T;
    const int top = (int)(T - 1 - C * (R - 1));  // lane of tap T - 1 in the last register
    alignas(64) uint32_t keep_bits[V::W];
    for (int i = 0; i < V::W; ++i) keep_bits[i] = i < 2 * (top + 1) ? ~0u : 0u;
    const F keep = V::load((const float *)keep_bits);
    const typename V::Q out_sel = V::pair_sel(top);
    const F gv = V::set1(a.g), nz = V::set1(-0.0f);
    const unsigned shift = 32 - a.phase_bits;
    const uint32_t ahead = a.inc * TPOSE_AHEAD;
    float *tbm = a.tbr, *psm = a.psr;
    F tb[R], ps[R];
    #pragma GCC unroll 8
    for (int c = 0; c < R; ++c) tb[c] = V::load(tbm + V::W * c), ps[c] = V::load(psm + V::W * c);
    uint32_t pos = *pos_io;
    uint64_t out = 0;
    for (uint64_t in = 0; in < n && out < cap; ++in) {
        const F xv = V::mul(V::pair_bcast(x + 2 * in), gv);
        const float *h = a.bank + (a.phase_bits ? (uint64_t)(pos >> shift) * T : 0);
        if (a.phase_bits) {
            // The row a few inputs on is a jump across the bank: asked for ahead of time.
            const char *f = (const char *)(a.bank + (uint64_t)((pos + ahead) >> shift) * T);
            _mm_prefetch(f, _MM_HINT_T0);
            _mm_prefetch(f + 4 * T - 1, _MM_HINT_T0);
        }
        #pragma GCC unroll 8
        for (int c = 0; c < R; ++c) {
            F hd = V::load_dup(h + C * c);
            if (c == R - 1) hd = V::and_(hd, keep);
            tb[c] = V::add(tb[c], V::mul(xv, hd));
        }
        const uint32_t next = pos + a.inc;
        const bool wrap = next <= pos;
        pos = next;
        if (!wrap) continue;
        V::store_pair(y + 2 * out, V::add(tb[R - 1], ps[R - 1]), out_sel);
        // psr[j] = old psr[j - 1] + tbr[j] for j >= 1, and psr[0] = tbr[0]: the sums
        // tbr + psr (shifted) moved up one pair, -0.0 coming in at the bottom.
        F u[R];
        #pragma GCC unroll 8
        for (int c = 0; c < R; ++c) u[c] = V::add(ps[c], tb[c]);
        #pragma GCC unroll 8
        for (int c = 0; c < R; ++c) ps[c] = V::pairs_up(u[c], c ? u[c - 1] : nz);
        ++out;
        #pragma GCC unroll 8
        for (int c = 0; c < R; ++c) tb[c] = V::zero();
    }
    #pragma GCC unroll 8
    for (int c = 0; c < R; ++c) V::store(tbm + V::W * c, tb[c]), V::store(psm + V::W * c, ps[c]);
    *pos_io = pos;
    return out;
}

// Up to 6 registers each of tap buffer and partial sums; 0 for longer rows (the caller
// then runs the generic loop).
template <class V>
uint64_t tpose_body(const kn_tpose_args &a, uint32_t *pos_io, const float *x, uint64_t n, float *y, uint64_t cap)
{
    switch ((a.T + V::W / 2 - 1) / (V::W / 2)) {
    case 1: return tpose_regs<V, 1>(a, pos_io, x, n, y, cap);
    case 2: return tpose_regs<V, 2>(a, pos_io, x, n, y, cap);
    case 3: return tpose_regs<V, 3>(a, pos_io, x, n, y, cap);
    case 4: return tpose_regs<V, 4>(a, pos_io, x, n, y, cap);
    case 5: return tpose_regs<V, 5>(a, pos_io, x, n, y, cap);
    case 6: return tpose_regs<V, 6>(a, pos_io, x, n, y, cap);
    default: return 0;
    }
}

} // namespace

namespace {

template <class V, int U, bool Diff>
inline uint64_t hb_block(const float *L, uint64_t w, uint64_t n, uint64_t lo, const float *t, uint64_t m, uint64_t j,
                         uint64_t J, float *out)
{
    for (; j + U * V::W <= J; j += U * V::W) {
        typename V::F acc[U];
        for (int r = 0; r < U; ++r) acc[r] = V::zero();
        const float *base = L + j;
        for (uint64_t k = 0; k < m; ++k) {
            const float *u = base + w * (k + lo), *v = base + w * (n - 1 - k);
            const typename V::F tk = V::set1(t[k]);
            for (int r = 0; r < U; ++r) {
                const typename V::F a = V::load(u + V::W * r), b = V::load(v + V::W * r);
                acc[r] = V::add(acc[r], V::mul(tk, Diff ? V::sub(a, b) : V::add(a, b)));
            }
        }
        for (int r = 0; r < U; ++r) V::store(out + j + V::W * r, acc[r]);
    }
    return j;
}

template <class V, bool Diff>
void hb_body(const float *L, uint64_t w, uint64_t n, uint64_t lo, const float *t, uint64_t m, uint64_t J, float *out)
{
    uint64_t j = hb_block<V, 4, Diff>(L, w, n, lo, t, m, 0, J, out);
    j = hb_block<V, 1, Diff>(L, w, n, lo, t, m, j, J, out);
    // J is a multiple of 16: AVX2 registers of 8 leave no rest; AVX-512 ones of 16 neither.
}

} // namespace
