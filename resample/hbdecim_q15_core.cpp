// Fixed-point halfband 2:1 decimator on interleaved int16 I/Q.
#include "resample/hbdecim_q15.h"
#include "resample/hb_pairs.h"

#include <climits>
#include <cmath>
#include <emmintrin.h>
#include <initializer_list>

namespace {
constexpr char HB15_TAG[4] = {'H', 'B', '1', '5'};

struct ci16 {
    int16_t i, q;
};

// Zeroed 32-byte aligned block of count int16 values (rounded up to whole 32 bytes).
int16_t *q15_alloc(uint64_t count)
{
    uint64_t bytes;
    if (!kn_mul_ok(count, 2, &bytes) || bytes > KN_MAX_BYTES) return nullptr;
    bytes = (bytes + 31) & ~(uint64_t)31;
    void *p = std::aligned_alloc(32, bytes ? bytes : 32);
    if (p) std::memset(p, 0, bytes);
    return (int16_t *)p;
}

int16_t q14(float h)
{
    if (h > 32767.0f / 16384.0f) return 32767;
    if (h < -2.0f) return -32768;
    return (int16_t)std::lround(16384.0f * h);  // exact product; halves away from zero
}

// Entries before and after each ring that the vector loop may read: the padded taps reach
// up to padded_half samples either way of the n newest. They stay zero and meet zero taps.
inline uint64_t q15_margin(uint64_t padded_half) { return padded_half + 16; }

// Four 32-bit sums of two products each, widened to 64 bits and added into acc (two
// lanes each). A sum of two int16 x int16 products wraps only at +2^31 (every factor
// -32768), which no true sum reaches from below; that one value is taken as +2^31.
inline void q15_widen_add(__m128i v, __m128i &lo, __m128i &hi)
{
    const __m128i neg = _mm_andnot_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32(INT32_MIN)), _mm_srai_epi32(v, 31));
    lo = _mm_add_epi64(lo, _mm_unpacklo_epi32(v, neg));
    hi = _mm_add_epi64(hi, _mm_unpackhi_epi32(v, neg));
}

// One component of a pair's output: the FIR branch over ring f, whose k-th tap meets
// f[k + lo] + f[n - 1 - k], eight pairs at a time; del is the delay-branch sample. The
// second tap array holds the taps reversed within each group of eight, matching the
// descending half read in ascending order. When the taps' magnitudes sum to at most
// 32767, no partial sum can leave 32 bits and the lanes are widened once at the end.
template <bool Narrow> inline int64_t q15_fir(const hbdecim_q15 *d, const int16_t *f, uint64_t lo)
{
    const int16_t *up = f + lo, *down = f + d->num_taps - 8;
    __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
    for (uint64_t k = 0; k < d->padded_half; k += 8) {
        const __m128i t = _mm_load_si128((const __m128i *)(d->taps + k));
        const __m128i tr = _mm_load_si128((const __m128i *)(d->taps_rev + k));
        const __m128i u = _mm_madd_epi16(_mm_loadu_si128((const __m128i *)(up + k)), t);
        const __m128i v = _mm_madd_epi16(_mm_loadu_si128((const __m128i *)(down - k)), tr);
        if (Narrow) {
            a0 = _mm_add_epi32(a0, _mm_add_epi32(u, v));
        } else {
            q15_widen_add(u, a0, a1);
            q15_widen_add(v, a0, a1);
        }
    }
    if (Narrow) {
        const __m128i z = _mm_setzero_si128();
        a1 = _mm_unpackhi_epi32(a0, _mm_cmpgt_epi32(z, a0));
        a0 = _mm_unpacklo_epi32(a0, _mm_cmpgt_epi32(z, a0));
    }
    const __m128i s = _mm_add_epi64(a0, a1);
    return _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s));
}

inline int16_t q15_output(const hbdecim_q15 *d, const int16_t *f, int64_t del, uint64_t lo)
{
    const int64_t acc = d->narrow ? q15_fir<true>(d, f, lo) : q15_fir<false>(d, f, lo);
    const int64_t y = (acc + del * 16384 + 16384) >> 15;
    return (int16_t)(y > 32767 ? 32767 : y < -32768 ? -32768 : y);
}

inline ci16 q15_pair(hbdecim_q15 *d, ci16 x0, ci16 x1)
{
    const uint64_t mask = d->mask, m = d->centre;
    const uint64_t a = d->idx_a = (d->idx_a - 1) & mask;
    const uint64_t b = d->idx_b = (d->idx_b - 1) & mask;
    hb_put(d->ring_ai, a, mask, x0.i);
    hb_put(d->ring_aq, a, mask, x0.q);
    hb_put(d->ring_bi, b, mask, x1.i);
    hb_put(d->ring_bq, b, mask, x1.q);
    if (d->even)
        return {q15_output(d, d->ring_ai + a, d->ring_bi[b + m], 0),
                q15_output(d, d->ring_aq + a, d->ring_bq[b + m], 0)};
    return {q15_output(d, d->ring_bi + b, d->ring_ai[a + m], 1),
            q15_output(d, d->ring_bq + b, d->ring_aq[a + m], 1)};
}

// The pairing machinery's view of the record: the held sample as one field.
struct q15_pairing {
    uint32_t pending;
    ci16 held;
};

// A batch of P pairs (4 <= P <= HB_BATCH) through per-component lines: the batch newest
// first, then the n - 1 samples before it, so that output q (0 for the newest pair)
// reads line[q + k] as its k-th newest sample. The lines carry the same read margins as
// the rings.
void q15_batch(hbdecim_q15 *d, const ci16 *x, uint64_t P, ci16 *y)
{
    int16_t *const lines[4] = {d->line_ai, d->line_aq, d->line_bi, d->line_bq};
    const int16_t *const rings[4] = {d->ring_ai + d->idx_a, d->ring_aq + d->idx_a, d->ring_bi + d->idx_b,
                                     d->ring_bq + d->idx_b};
    for (uint64_t p = 0; p < P; ++p) {
        lines[0][P - 1 - p] = x[2 * p].i;
        lines[1][P - 1 - p] = x[2 * p].q;
        lines[2][P - 1 - p] = x[2 * p + 1].i;
        lines[3][P - 1 - p] = x[2 * p + 1].q;
    }
    for (int c = 0; c < 4; ++c) std::memcpy(lines[c] + P, rings[c], (d->num_taps - 1) * sizeof(int16_t));
    const uint64_t m = d->centre, lo = d->even ? 0 : 1;
    const int16_t *fi = d->even ? lines[0] : lines[2], *fq = d->even ? lines[1] : lines[3];
    const int16_t *di = d->even ? lines[2] : lines[0], *dq = d->even ? lines[3] : lines[1];
    for (uint64_t q = 0; q < P; ++q)
        y[P - 1 - q] = {q15_output(d, fi + q, di[q + m], lo), q15_output(d, fq + q, dq[q + m], lo)};
    const uint64_t mask = d->mask;
    for (uint64_t q = P; q-- > 0;) {  // from the lines: the outputs may have replaced x
        const uint64_t a = d->idx_a = (d->idx_a - 1) & mask;
        const uint64_t b = d->idx_b = (d->idx_b - 1) & mask;
        hb_put(d->ring_ai, a, mask, lines[0][q]);
        hb_put(d->ring_aq, a, mask, lines[1][q]);
        hb_put(d->ring_bi, b, mask, lines[2][q]);
        hb_put(d->ring_bq, b, mask, lines[3][q]);
    }
}

} // namespace

namespace {
// Span of count entries (a ring or a line) inside a zeroed aligned block with the read
// margin either side.
int16_t *q15_span(uint64_t count, uint64_t margin)
{
    int16_t *base = q15_alloc(count + 2 * margin);
    return base ? base + margin : nullptr;
}

void q15_free_span(int16_t *span, uint64_t margin)
{
    if (span) std::free(span - margin);
}
} // namespace

KN_API void hbdecim_q15_destroy(hbdecim_q15 *d)
{
    if (!d) return;
    const uint64_t margin = q15_margin(d->padded_half);
    std::free(d->taps);
    std::free(d->taps_rev);
    for (int16_t *r : {d->ring_ai, d->ring_aq, d->ring_bi, d->ring_bq, d->line_ai, d->line_aq, d->line_bi, d->line_bq})
        q15_free_span(r, margin);
    std::free(d);
}

KN_API hbdecim_q15 *hbdecim_q15_create(uint64_t n, const float *taps)
{
    const uint64_t s = hb_ring_size(n);
    if (!s || !taps) return nullptr;
    const uint64_t half = n / 2;
    for (uint64_t k = 0; k < half; ++k)
        if (std::isnan(taps[k])) return nullptr;
    hbdecim_q15 *d = (hbdecim_q15 *)std::calloc(1, sizeof(hbdecim_q15));
    if (!d) return nullptr;
    d->num_taps = n;
    d->half = half;
    d->padded_half = (half + 15) & ~(uint64_t)15;
    d->centre = half;
    d->even = (n % 2 == 0);
    d->size = s;
    d->mask = s - 1;
    const uint64_t margin = q15_margin(d->padded_half);
    d->taps = q15_alloc(d->padded_half);
    d->taps_rev = q15_alloc(d->padded_half);
    d->ring_ai = q15_span(2 * s, margin);
    d->ring_aq = q15_span(2 * s, margin);
    d->ring_bi = q15_span(2 * s, margin);
    d->ring_bq = q15_span(2 * s, margin);
    int16_t **lines[4] = {&d->line_ai, &d->line_aq, &d->line_bi, &d->line_bq};
    bool ok = d->taps && d->taps_rev && d->ring_ai && d->ring_aq && d->ring_bi && d->ring_bq;
    for (int16_t **l : lines) ok = ok && (*l = q15_span(n + HB_BATCH, margin));
    if (!ok) {
        hbdecim_q15_destroy(d);
        return nullptr;
    }
    int64_t mag = 0;
    for (uint64_t k = 0; k < half; ++k) {
        d->taps[k] = q14(taps[k]);
        mag += d->taps[k] < 0 ? -(int64_t)d->taps[k] : d->taps[k];
    }
    d->narrow = mag <= 32767;
    for (uint64_t k = 0; k < d->padded_half; ++k) d->taps_rev[k] = d->taps[(k & ~(uint64_t)7) + 7 - (k & 7)];
    return d;
}

KN_API void hbdecim_q15_reset(hbdecim_q15 *d)
{
    d->idx_a = d->idx_b = 0;
    d->pending = 0;
    d->held_i = d->held_q = 0;
    for (int16_t *r : {d->ring_ai, d->ring_aq, d->ring_bi, d->ring_bq}) std::memset(r, 0, 4 * d->size);
}

KN_API uint64_t hbdecim_q15_execute(hbdecim_q15 *d, const int16_t *x, uint64_t n_in, int16_t *y, uint64_t cap)
{
    q15_pairing p{d->pending, {d->held_i, d->held_q}};
    const uint64_t k = hb_run_pairs(&p, (const ci16 *)x, n_in, (ci16 *)y, cap,
                                    [d](const ci16 *in, uint64_t pairs, ci16 *out) {
                                        for (uint64_t P; pairs; in += 2 * P, out += P, pairs -= P) {
                                            P = pairs < HB_BATCH ? pairs : HB_BATCH;
                                            if (P < 4)
                                                for (uint64_t j = 0; j < P; ++j) out[j] = q15_pair(d, in[2 * j], in[2 * j + 1]);
                                            else
                                                q15_batch(d, in, P, out);
                                        }
                                    });
    d->pending = p.pending;
    d->held_i = p.held.i;
    d->held_q = p.held.q;
    return k;
}

KN_API uint64_t hbdecim_q15_execute_max_out(const hbdecim_q15 *) { return 0; }

KN_API double hbdecim_q15_get_rate(const hbdecim_q15 *) { return 0.5; }

KN_API uint64_t hbdecim_q15_get_num_taps(const hbdecim_q15 *d) { return d->num_taps; }

KN_API uint64_t hbdecim_q15_state_bytes(const hbdecim_q15 *d) { return 16 * d->size + 40; }

KN_API void hbdecim_q15_get_state(const hbdecim_q15 *d, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, HB15_TAG, 1, hbdecim_q15_state_bytes(d))};
    w.put(d->idx_a).put(d->idx_b).put(d->pending).put(d->held_i).put(d->held_q);
    for (const int16_t *r : {d->ring_ai, d->ring_aq, d->ring_bi, d->ring_bq}) w.bytes(r, 4 * d->size);
}

KN_API int hbdecim_q15_set_state(hbdecim_q15 *d, const uint8_t *blob)
{
    if (hb_check_blob(blob, HB15_TAG, hbdecim_q15_state_bytes(d), d->mask) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(d->idx_a).get(d->idx_b).get(d->pending).get(d->held_i).get(d->held_q);
    for (int16_t *ring : {d->ring_ai, d->ring_aq, d->ring_bi, d->ring_bq}) r.bytes(ring, 4 * d->size);
    return KN_OK;
}
