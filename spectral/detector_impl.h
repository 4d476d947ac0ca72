// Internal header: included by the library's own sources only, nothing in it is exported.
// The streaming loop, peak and noise analysis and state blob shared by the 1-D and 2-D
// detectors. D is the detector record (same field names in both); Ops binds it to its
// correlator, its last-result layout and its blob tag.
#pragma once

#include "spectral/detector_core.h"

#include <algorithm>
#include <cmath>

namespace kn_det_detail {

// Clamps and orders the noise range, then builds the ring and the buffers. The caller
// creates the correlator and destroys the detector when this fails.
template <class D> bool init_common(D *d, uint64_t n, uint64_t lo, uint64_t hi, int mode, float threshold)
{
    d->n = n;
    d->noise_mode = mode;
    d->threshold = threshold;
    lo = std::min(lo, n - 1);
    hi = std::min(hi, n - 1);
    if (lo > hi) std::swap(lo, hi);
    d->noise_lo = lo;
    d->noise_hi = hi;
    d->ring = kn_ring_create_retry(n);
    if (!d->ring) return false;
    d->ring_cap = d->ring->capacity;
    return true;
}

template <class D> bool init_buffers(D *d)
{
    d->corr_out = kn_corr_detail::alloc_cf32(d->n);
    d->mag = (float *)kn_calloc(d->n, sizeof(float));
    d->med = (float *)kn_calloc(d->noise_hi - d->noise_lo + 1, sizeof(float));
    return d->corr_out && d->mag && d->med;
}

template <class D> void free_common(D *d)
{
    kn_ring_destroy(d->ring);
    free(d->corr_out);
    free(d->mag);
    free(d->med);
    free(d);
}

struct Peak {
    uint64_t index;
    float mag, noise, stat;
};

// Magnitudes of the last dump, the first index of the largest one, and the noise
// estimate over the inclusive range.
template <class D> Peak analyse(D *d)
{
    const uint64_t n = d->n;
    const float *c = reinterpret_cast<const float *>(d->corr_out);
    float *m = d->mag;
    for (uint64_t i = 0; i < n; ++i) m[i] = sqrtf(c[2 * i] * c[2 * i] + c[2 * i + 1] * c[2 * i + 1]);
    Peak p{0, m[0], 0.0f, 0.0f};
    for (uint64_t i = 1; i < n; ++i)
        if (m[i] > p.mag) {
            p.mag = m[i];
            p.index = i;
        }
    const uint64_t lo = d->noise_lo, hi = d->noise_hi, count = hi - lo + 1;
    switch (d->noise_mode) {
    case 0: {
        float s = 0.0f;
        for (uint64_t i = lo; i <= hi; ++i) s += m[i];
        p.noise = s / (float)count;
        break;
    }
    case 1: {
        // Element count/2 of the sorted range: the upper middle for an even count.
        std::copy(m + lo, m + hi + 1, d->med);
        std::nth_element(d->med, d->med + count / 2, d->med + count);
        p.noise = d->med[count / 2];
        break;
    }
    case 2:
        p.noise = m[lo];
        for (uint64_t i = lo + 1; i <= hi; ++i)
            if (m[i] < p.noise) p.noise = m[i];
        break;
    case 3:
        p.noise = m[lo];
        for (uint64_t i = lo + 1; i <= hi; ++i)
            if (m[i] > p.noise) p.noise = m[i];
        break;
    default:
        p.noise = 0.0f;
    }
    p.stat = p.noise > 0.0f ? p.mag / p.noise : 0.0f;
    return p;
}

template <class Ops, class D, class Rec>
uint64_t push(D *d, const kn_cf32 *x, uint64_t len, Rec *results, uint64_t max)
{
    const uint64_t n = d->n;
    uint64_t written = 0, off = 0;
    while (off < len && written < max) {
        const uint64_t room = d->ring_cap - kn_ring_readable(d->ring);
        const uint64_t k = std::min(len - off, room);
        kn_ring_write(d->ring, x + off, k);
        off += k;
        while (written < max && kn_ring_readable(d->ring) >= n) {
            // Correlated straight out of the ring (the double mapping keeps it contiguous).
            const kn_cf32 *frame = (const kn_cf32 *)kn_ring_peek(d->ring);
            const uint64_t got = Ops::exec(d->corr, frame, n, d->corr_out, n);
            kn_ring_consume(d->ring, n);
            if (got != n) continue;
            const Peak p = analyse(d);
            Ops::store(d, p);
            d->last_valid = 1;
            if (p.stat > d->threshold || d->threshold == 0.0f) results[written++] = d->last;
        }
        if (k == 0) break;
    }
    return written;
}

template <class D> void reset(D *d, void (*corr_reset)(decltype(d->corr)))
{
    kn_ring_reset(d->ring);
    corr_reset(d->corr);
    d->last_valid = 0;
}

// Blob: header, the correlator's blob, pending (u64), ring image (ring_cap cf32: the
// pending samples oldest first, then zeros), the last result, its flag (u32).
template <class Ops, class D> uint64_t state_bytes(const D *d)
{
    return KN_BLOB_HDR + Ops::corr_bytes(d->corr) + 8 + 8 * d->ring_cap + Ops::kLastBytes + 4;
}

template <class Ops, class D> void get_state(const D *d, uint8_t *out)
{
    uint8_t *p = kn_blob_write_header(out, Ops::kTag, 1, state_bytes<Ops>(d));
    Ops::corr_get(d->corr, p);
    const uint64_t pending = kn_ring_readable(d->ring);
    kn_wr w{p + Ops::corr_bytes(d->corr)};
    w.put<uint64_t>(pending).bytes(kn_ring_peek(d->ring), 8 * pending);
    std::memset(w.p, 0, 8 * (d->ring_cap - pending));
    w.p += 8 * (d->ring_cap - pending);
    Ops::put_last(w, d->last);
    w.put<uint32_t>(d->last_valid);
}

// Everything that can be checked is checked before anything changes, so a refused blob
// leaves the detector as it was.
template <class Ops, class D> int set_state(D *d, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, Ops::kTag, 1, state_bytes<Ops>(d)) != KN_OK) return KN_EREJECT;
    const uint8_t *nested = blob + KN_BLOB_HDR;
    if (Ops::corr_check(d->corr, nested) != KN_OK) return KN_EREJECT;
    kn_rd r{nested + Ops::corr_bytes(d->corr)};
    const uint64_t pending = r.get<uint64_t>();
    if (pending > d->ring_cap) return KN_EREJECT;
    Ops::corr_set(d->corr, nested);
    kn_ring_reset(d->ring);
    kn_ring_write(d->ring, r.p, pending);
    r.p += 8 * d->ring_cap;
    Ops::get_last(r, d->last);
    d->last_valid = r.get<uint32_t>();
    return KN_OK;
}

} // namespace kn_det_detail
