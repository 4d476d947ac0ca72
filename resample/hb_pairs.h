// Internal header: included by the library's own sources only, nothing in it is exported.
// Machinery shared by the three halfband decimators: mirrored rings that move downwards,
// the pairing of inputs with one held sample between calls, and the common part of their
// state blobs (two ring indices and the pending flag at offsets 16, 24 and 32).
#pragma once

#include "common/clib_common.h"
#include "resample/stream_kern.h"

#include <emmintrin.h>

// Smallest power of two >= n (1 for n = 1); 0 when n is 0 or too large to be sized.
inline uint64_t hb_ring_size(uint64_t n)
{
    if (n == 0 || n > ((uint64_t)1 << 62)) return 0;
    uint64_t s = 1;
    while (s < n) s <<= 1;
    return s;
}

// Stores v at ring position idx of a ring of 2 * (mask + 1) entries, in both halves.
template <class T> inline void hb_put(T *ring, uint64_t idx, uint64_t mask, T v)
{
    ring[idx] = v;
    ring[idx + mask + 1] = v;
}

// Pushes v as the newest sample: the index moves downwards, so that the newest samples
// are contiguous from ring[idx] (the k-th newest at ring[idx + k], k < mask + 1).
template <class T> inline void hb_push(T *ring, uint64_t &idx, uint64_t mask, T v)
{
    idx = (idx - 1) & mask;
    hb_put(ring, idx, mask, v);
}

// Takes x in pairs; block(x, pairs, y) pushes that many consecutive pairs and writes one
// output for each. An input left without a partner is held as the first sample of the
// next call's first pair; when the capacity stops the pairs, the first input not
// consumed is held and the rest dropped. Every input is read before an output of the
// same size could overlay it, so a decimator whose outputs are as large as its input
// samples may run in place (y = x).
template <class D, class In, class Out, class Block>
inline uint64_t hb_run_pairs(D *d, const In *x, uint64_t n_in, Out *y, uint64_t cap, Block block)
{
    if (n_in == 0 || cap == 0) return 0;
    const uint64_t i = d->pending ? 1 : 0, k = i;
    const uint64_t room = cap - k, avail = (n_in - i) / 2;
    const uint64_t pairs = room < avail ? room : avail;
    const uint64_t rest = i + 2 * pairs;
    const bool hold = rest < n_in;
    const In next = hold ? x[rest] : In{};
    if (d->pending) {
        const In first[2] = {d->held, x[0]};
        block(first, 1, y);
    }
    if (pairs) block(x + i, pairs, y + k);
    d->pending = hold;
    if (hold) d->held = next;
    return k + pairs;
}

// Header check plus the fields every halfband blob shares: both ring indices must lie
// inside the ring and the pending flag must be 0 or 1, as the object itself writes them.
inline int hb_check_blob(const uint8_t *blob, const char tag[4], uint64_t total, uint64_t mask)
{
    if (kn_blob_check_header(blob, tag, 1, total) != KN_OK) return KN_EREJECT;
    if (kn_load<uint64_t>(blob + 16) > mask || kn_load<uint64_t>(blob + 24) > mask) return KN_EREJECT;
    if (kn_load<uint32_t>(blob + 32) > 1) return KN_EREJECT;
    return KN_OK;
}

// ---- float and real-to-complex records --------------------------------------------------
// Outputs are formed side by side, HB_BATCH pairs at a time, from lines holding the batch
// (newest first) followed by the n - 1 samples before it; output q (0 for the newest
// pair) reads line[q + k] as its k-th newest sample. Each output keeps the single-sample
// order of operations, so the results do not depend on how the input is cut.
constexpr uint64_t HB_BATCH = 64;
constexpr uint64_t HB_LINE_EXTRA = HB_BATCH + 16;  // samples beyond n: batch and load overrun

// FIR branch of a batch over a line of floats, w floats per sample: out[j] for j < J
// (J a multiple of 16) is the sum over k < m, from k = 0 upward, of
// t[k] * (L[j + w (k + lo)] +- L[j + w (n - 1 - k)]).
template <bool Diff>
inline void hb_fir_batch(const float *L, uint64_t w, uint64_t n, uint64_t lo, const float *t, uint64_t m,
                         uint64_t J, float *out)
{
    for (uint64_t j = 0; j < J; j += 16) {
        __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        const float *base = L + j;
        for (uint64_t k = 0; k < m; ++k) {
            const float *u = base + w * (k + lo), *v = base + w * (n - 1 - k);
            const __m128 tk = _mm_set1_ps(t[k]);
            for (int r = 0; r < 4; ++r) {
                const __m128 a = _mm_loadu_ps(u + 4 * r), b = _mm_loadu_ps(v + 4 * r);
                acc[r] = _mm_add_ps(acc[r], _mm_mul_ps(tk, Diff ? _mm_sub_ps(a, b) : _mm_add_ps(a, b)));
            }
        }
        for (int r = 0; r < 4; ++r) _mm_storeu_ps(out + j + 4 * r, acc[r]);
    }
}

// The branch of a batch with the kernel in force (the SSE form above is the generic one).
template <bool Diff>
inline void hb_fir_pick(const float *L, uint64_t w, uint64_t n, uint64_t lo, const float *t, uint64_t m, uint64_t J,
                        float *out)
{
    const kn_hb_fn wide = kn_isa_pick<kn_hb_fn>(nullptr, kn_hb_fir_avx2, kn_hb_fir_avx512);
    if (wide)
        wide(L, w, n, lo, t, m, J, out, Diff);
    else
        hb_fir_batch<Diff>(L, w, n, lo, t, m, J, out);
}

// Fills both lines for a batch of P pairs at x.
template <class D, class T> inline void hb_fill_lines(D *d, const T *x, uint64_t P)
{
    // Whole samples moved as raw bytes (a cf32 would otherwise go float by float).
    for (uint64_t p = 0; p < P; ++p) {
        std::memcpy((void *)(d->line_a + P - 1 - p), x + 2 * p, sizeof(T));
        std::memcpy((void *)(d->line_b + P - 1 - p), x + 2 * p + 1, sizeof(T));
    }
    std::memcpy((void *)(d->line_a + P), d->ring_a + d->idx_a, (d->num_taps - 1) * sizeof(T));
    std::memcpy((void *)(d->line_b + P), d->ring_b + d->idx_b, (d->num_taps - 1) * sizeof(T));
}

template <class D, class T> inline void hb_push_pairs(D *d, const T *x, uint64_t P)
{
    for (uint64_t p = 0; p < P; ++p) {
        hb_push(d->ring_a, d->idx_a, d->mask, x[2 * p]);
        hb_push(d->ring_b, d->idx_b, d->mask, x[2 * p + 1]);
    }
}

// After a batch: pushes its P pairs from the lines, so that the batch's input may already
// have been overwritten by its outputs (a decimator may run in place).
// Pushing line[P-1] (oldest) .. line[0] one by one leaves the ring's index P lower and the
// min(P, S) newest of them at index + q, in both halves; written as such.
template <class T> inline void hb_push_line(T *ring, uint64_t &idx, uint64_t mask, const T *line, uint64_t P)
{
    const uint64_t S = mask + 1, cnt = P < S ? P : S;
    idx = (idx - P) & mask;
    const uint64_t low = S - idx < cnt ? S - idx : cnt;  // slots before the half's end
    std::memcpy((void *)(ring + idx), line, cnt * sizeof(T));              // idx .. idx + cnt, maybe past S
    std::memcpy((void *)(ring + idx + S), line, low * sizeof(T));          // their mirrors above S
    std::memcpy((void *)ring, line + low, (cnt - low) * sizeof(T));        // and below S
}

template <class D> inline void hb_push_lines(D *d, uint64_t P)
{
    hb_push_line(d->ring_a, d->idx_a, d->mask, d->line_a, P);
    hb_push_line(d->ring_b, d->idx_b, d->mask, d->line_b, P);
}

// Both records share the field names used below; T is the ring's sample type.
template <class D> inline void hb_destroy(D *d)
{
    if (!d) return;
    std::free(d->taps);
    std::free(d->ring_a);
    std::free(d->ring_b);
    std::free(d->line_a);
    std::free(d->line_b);
    std::free(d);
}

// Record with its sizes, zeroed rings and an n-entry tap array still to be filled;
// null for n = 0, null taps, an n too large to size or exhausted memory.
template <class D, class T> inline D *hb_alloc(uint64_t n, const float *taps)
{
    const uint64_t s = hb_ring_size(n);
    if (!s || !taps) return nullptr;
    D *d = (D *)std::calloc(1, sizeof(D));
    if (!d) return nullptr;
    d->num_taps = n;
    d->centre = n / 2;
    d->even = (n % 2 == 0);
    d->size = s;
    d->mask = s - 1;
    d->taps = (float *)kn_calloc(n, sizeof(float));
    d->ring_a = (T *)kn_calloc(2 * s, sizeof(T));
    d->ring_b = (T *)kn_calloc(2 * s, sizeof(T));
    d->line_a = (T *)kn_calloc(n + HB_LINE_EXTRA, sizeof(T));
    d->line_b = (T *)kn_calloc(n + HB_LINE_EXTRA, sizeof(T));
    if (!d->taps || !d->ring_a || !d->ring_b || !d->line_a || !d->line_b) {
        hb_destroy(d);
        return nullptr;
    }
    return d;
}

template <class D, class T> inline void hb_clear(D *d)
{
    d->idx_a = d->idx_b = 0;
    d->pending = 0;
    d->held = T{};
    std::memset((void *)d->ring_a, 0, 2 * d->size * sizeof(T));
    std::memset((void *)d->ring_b, 0, 2 * d->size * sizeof(T));
}

// Blob: header, ring A index, ring B index, pending flag, held sample, the extra u32
// fields given, ring A and ring B (both halves each).
template <class D, class T, class... U>
inline void hb_write_blob(const D *d, uint8_t *out, const char tag[4], uint64_t total, U... extra)
{
    kn_wr w{kn_blob_write_header(out, tag, 1, total)};
    w.put(d->idx_a).put(d->idx_b).put(d->pending).put(d->held);
    (w.put(extra), ...);
    w.bytes(d->ring_a, 2 * d->size * sizeof(T)).bytes(d->ring_b, 2 * d->size * sizeof(T));
}

template <class D, class T, class... U>
inline int hb_read_blob(D *d, const uint8_t *blob, const char tag[4], uint64_t total, U &...extra)
{
    if (hb_check_blob(blob, tag, total, d->mask) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(d->idx_a).get(d->idx_b).get(d->pending).get(d->held);
    (r.get(extra), ...);
    r.bytes(d->ring_a, 2 * d->size * sizeof(T)).bytes(d->ring_b, 2 * d->size * sizeof(T));
    return KN_OK;
}
