// Fixed-point halfband 2:1 decimator on interleaved int16 I/Q.
#include "resample/hbdecim_q15.h"
#include "resample/hb_pairs.h"

#include <cmath>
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

// One component of a pair's output: the FIR branch over ring f from offset lo, the
// delay-branch sample del.
inline int16_t q15_output(const hbdecim_q15 *d, const int16_t *f, int64_t del, uint64_t lo)
{
    const uint64_t n = d->num_taps;
    int64_t acc = 0;
    for (uint64_t k = 0; k < d->half; ++k) {
        const int32_t s = (int32_t)f[k + lo] + (int32_t)f[n - 1 - k];
        acc += (int64_t)d->taps[k] * s;
    }
    int64_t y = (acc + del * 16384 + 16384) >> 15;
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

} // namespace

KN_API void hbdecim_q15_destroy(hbdecim_q15 *d)
{
    if (!d) return;
    std::free(d->taps);
    std::free(d->ring_ai);
    std::free(d->ring_aq);
    std::free(d->ring_bi);
    std::free(d->ring_bq);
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
    d->taps = q15_alloc(d->padded_half);
    d->ring_ai = q15_alloc(2 * s);
    d->ring_aq = q15_alloc(2 * s);
    d->ring_bi = q15_alloc(2 * s);
    d->ring_bq = q15_alloc(2 * s);
    if (!d->taps || !d->ring_ai || !d->ring_aq || !d->ring_bi || !d->ring_bq) {
        hbdecim_q15_destroy(d);
        return nullptr;
    }
    for (uint64_t k = 0; k < half; ++k) d->taps[k] = q14(taps[k]);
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
                                        for (uint64_t j = 0; j < pairs; ++j) out[j] = q15_pair(d, in[2 * j], in[2 * j + 1]);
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
