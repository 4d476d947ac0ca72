// Internal header: included by the library's own sources only, nothing in it is exported.
// Body of the delay-locked loop kernel over an eight-lane double vector type D (AVX2: two
// registers of four, AVX-512: one of eight); included by the ISA translation units only.
#pragma once

#include <cstdint>
#include <immintrin.h>

#include "sync/dll_kern.h"

namespace {

#define KN_DI static inline __attribute__((always_inline))

// Replica values at the eight doubled positions y = 2X - 0.5 (all inside (-2L, 2L)),
// rounded to single precision: y wrapped once into [0, 2L), chip index i = trunc(y),
// f = y - i, a and b the chip signs of i / 2 and (i + 1) / 2 (the latter wrapping to chip
// 0), r = a + f (b - a).
template <class D> KN_DI __m256 replica8(typename D::V y, typename D::V two_len, const uint8_t *code, int32_t len)
{
    using V = typename D::V;
    y = D::add(y, D::and_lt(y, D::zero(), two_len));
    y = D::zero_ge(y, two_len);
    const __m256i i = D::trunc_i32(y);
    const V f = D::sub(y, D::from_i32(i));
    const __m256i ia = _mm256_srai_epi32(i, 1);
    __m256i ib = _mm256_srai_epi32(_mm256_add_epi32(i, _mm256_set1_epi32(1)), 1);
    ib = _mm256_andnot_si256(_mm256_cmpeq_epi32(ib, _mm256_set1_epi32(len)), ib);
    // One four-byte gather at chip i / 2 where it stays inside the code: chip (i + 1) / 2 is
    // the same chip or the next byte. The last three chips (and the wrap to chip 0) by hand.
    const __m256i lim = _mm256_set1_epi32(len - 4);
    const __m256i ma = _mm256_cmpgt_epi32(ia, lim);
    const __m256i g = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), (const int *)code, ia,
                                                  _mm256_xor_si256(ma, _mm256_set1_epi32(-1)), 1);
    __m256i ca = g, cb = _mm256_srlv_epi32(g, _mm256_slli_epi32(_mm256_sub_epi32(ib, ia), 3));
    if (__builtin_expect(!_mm256_testz_si256(ma, ma), 0)) {
        alignas(32) int32_t a[8], b[8], ja[8], jb[8], fa[8];
        _mm256_store_si256((__m256i *)a, ca);
        _mm256_store_si256((__m256i *)b, cb);
        _mm256_store_si256((__m256i *)ja, ia);
        _mm256_store_si256((__m256i *)jb, ib);
        _mm256_store_si256((__m256i *)fa, ma);
        for (int k = 0; k < 8; ++k) {
            if (fa[k]) a[k] = code[ja[k]], b[k] = code[jb[k]];
        }
        ca = _mm256_load_si256((const __m256i *)a);
        cb = _mm256_load_si256((const __m256i *)b);
    }
    // Chip sign 1 - 2 (c & 1), exact as a double.
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i sa = _mm256_sub_epi32(one, _mm256_slli_epi32(_mm256_and_si256(ca, one), 1));
    const __m256i sb = _mm256_sub_epi32(one, _mm256_slli_epi32(_mm256_and_si256(cb, one), 1));
    const V a = D::from_i32(sa), b = D::from_i32(sb);
    return D::to_ps(D::add(a, D::mul(f, D::sub(b, a))));
}

// Checked: every block's doubled positions are tested against (-2L, 2L) (not needed when
// the spacing and the noise offset keep every position inside, see dll_body). Bounded:
// the run stops at a segment boundary.
template <class D, bool Checked, bool Bounded>
uint64_t dll_run(kn_dll_run &r, const float *x, uint64_t n, bool *wrapped)
{
    using V = typename D::V;
    const double lenf = (double)(int64_t)r.code_len;
    const V len = D::set1(lenf), two_len = D::set1(2.0 * lenf), neg_two_len = D::set1(-2.0 * lenf);
    const V scale = D::set1(0x1p-32), spacing = D::set1(r.spacing), noff = D::set1(r.noise_offset);
    const V bound = D::set1(Bounded ? r.boundary : 0.0);
    const int32_t L = (int32_t)r.code_len;
    const uint32_t inc = r.phase_inc;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i steps = _mm256_mullo_epi32(lane, _mm256_set1_epi32((int32_t)inc));
    const __m256i sign = _mm256_set1_epi32((int32_t)0x80000000);
    const __m256i dup0 = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), dup1 = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    __m256 acc = _mm256_loadu_ps(r.acc);
    uint32_t phase = r.phase;
    uint64_t k = 0;
    *wrapped = false;
    while (k < n) {
        const __m256i p = _mm256_add_epi32(_mm256_set1_epi32((int32_t)phase), steps);
        const __m256i next = _mm256_add_epi32(p, _mm256_set1_epi32((int32_t)inc));
        // Code position at the middle of each sample.
        const V N = D::mul(D::mul(D::from_u32(_mm256_add_epi32(p, _mm256_set1_epi32((int32_t)(inc >> 1)))), len), scale);
        V O = D::add(noff, N);
        O = D::sub(O, D::and_ge(O, len, len));
        V E = D::add(N, spacing);
        E = D::sub(E, D::and_ge(E, len, len));
        V Lt = D::sub(N, spacing);
        Lt = D::add(Lt, D::and_lt(Lt, D::zero(), len));
        const V half = D::set1(0.5);
        const V yO = D::sub(D::add(O, O), half), yN = D::sub(D::add(N, N), half);
        const V yE = D::sub(D::add(E, E), half), yL = D::sub(D::add(Lt, Lt), half);
        // Every doubled position inside (-2L, 2L), or the scalar step takes over.
        if (Checked && !(D::inside(yO, neg_two_len, two_len) & D::inside(yN, neg_two_len, two_len) &
              D::inside(yE, neg_two_len, two_len) & D::inside(yL, neg_two_len, two_len)))
            break;
        // Samples in this round: up to the first wrap or boundary, at most 8 and n - k.
        // A wrap: the next phase below this one (unsigned).
        const uint32_t wraps = (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(
            _mm256_cmpgt_epi32(_mm256_xor_si256(p, sign), _mm256_xor_si256(next, sign))));
        const uint32_t stop = Bounded ? wraps | D::ge_mask(D::mul(D::mul(D::from_u32(next), len), scale), bound) : wraps;
        uint64_t m = stop ? (uint64_t)__builtin_ctz(stop) + 1 : 8;
        if (m > n - k) m = n - k;
        const __m256 rO = replica8<D>(yO, two_len, r.code, L), rN = replica8<D>(yN, two_len, r.code, L);
        const __m256 rE = replica8<D>(yE, two_len, r.code, L), rL = replica8<D>(yL, two_len, r.code, L);
        // Per-sample (noise, prompt, early, late) quads: samples j and j + 4 share a register.
        const __m256 a = _mm256_unpacklo_ps(rO, rN), b = _mm256_unpackhi_ps(rO, rN);
        const __m256 c = _mm256_unpacklo_ps(rE, rL), d = _mm256_unpackhi_ps(rE, rL);
        const __m256 q[4] = {_mm256_shuffle_ps(a, c, 0x44), _mm256_shuffle_ps(a, c, 0xEE), _mm256_shuffle_ps(b, d, 0x44),
                             _mm256_shuffle_ps(b, d, 0xEE)};
        const float *xs = x + 2 * k;
        auto one = [&](uint64_t j) {
            const __m256 rr = _mm256_permutevar8x32_ps(q[j & 3], j < 4 ? dup0 : dup1);
            const __m256 xx = _mm256_castpd_ps(_mm256_broadcast_sd((const double *)(xs + 2 * j)));
            acc = _mm256_add_ps(acc, _mm256_mul_ps(xx, rr));
        };
        if (m == 8) {
            // The common full round, unrolled.
            one(0), one(1), one(2), one(3), one(4), one(5), one(6), one(7);
        } else {
            for (uint64_t j = 0; j < m; ++j) one(j);
        }
        phase += (uint32_t)m * inc;
        k += m;
        if (stop && m == (uint64_t)__builtin_ctz(stop) + 1) {
            *wrapped = (wraps >> (m - 1)) & 1;
            break;
        }
    }
    _mm256_storeu_ps(r.acc, acc);
    r.phase = phase;
    return k;
}

// A spacing in [0, L - 1] and a noise offset in [0, L) keep every doubled position inside
// (-2L, 2L): the prompt position N lies in [0, L], and each arm is wrapped once into [0, L).
template <class D> uint64_t dll_body(kn_dll_run &r, const float *x, uint64_t n, bool *wrapped)
{
    const double len = (double)(int64_t)r.code_len;
    const bool safe = r.spacing >= 0.0 && r.spacing <= len - 1.0 && r.noise_offset >= 0.0 && r.noise_offset < len;
    const bool bounded = r.boundary < __builtin_inf();
    if (safe) return bounded ? dll_run<D, false, true>(r, x, n, wrapped) : dll_run<D, false, false>(r, x, n, wrapped);
    return bounded ? dll_run<D, true, true>(r, x, n, wrapped) : dll_run<D, true, false>(r, x, n, wrapped);
}

} // namespace
