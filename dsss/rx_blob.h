// Internal header: pieces of the continuous receivers' state blobs. Each receiver describes its
// own scalars once, as field lists run by a writer or a reader (kn_wr / kn_rd); the nested
// blobs of its parts are listed once with kn_rx_nest and written or read in that order; the
// symbols waiting in its output queue travel in stream order.
#pragma once

#include "common/clib_common.h"
#include "dsss/acq_core.h"
#include "dsss/rx_queue.h"

#include <cstdint>
#include <cstring>

// One part with a blob of its own: the object and its size, write and read functions.
template <class T, class S> struct kn_rx_part {
    T *o;
    uint64_t (*bytes)(const T *);
    void (*get)(const T *, uint8_t *);
    S (*set)(T *, const uint8_t *);
};
template <class T, class S>
kn_rx_part<T, S> kn_rx_nest(T *o, uint64_t (*bytes)(const T *), void (*get)(const T *, uint8_t *),
                            S (*set)(T *, const uint8_t *))
{
    return {o, bytes, get, set};
}
#define KN_RX_NEST(obj, prefix) kn_rx_nest(obj, prefix##_state_bytes, prefix##_get_state, prefix##_set_state)

// The search engine as a part: in a receiver's blob from before the engine's accumulator along
// no drift, its blob of the version before (acq_state_bytes_one_sum).
inline kn_rx_part<acq, int> kn_rx_acq_part(acq *e, bool one_sum)
{
    kn_rx_part<acq, int> p = KN_RX_NEST(e, acq);
    if (one_sum) p.bytes = acq_state_bytes_one_sum;
    return p;
}

template <class... P> uint64_t kn_rx_parts_bytes(const P &...p) { return (p.bytes(p.o) + ... + 0); }

// Writes the parts' blobs one after the other from out; returns the end.
template <class... P> uint8_t *kn_rx_parts_get(uint8_t *out, const P &...p)
{
    ((p.get(p.o, out), out += p.bytes(p.o)), ...);
    return out;
}

// Restores the parts in order from blob; the end, or null at the first refused blob (the
// parts before it restored).
template <class... P> const uint8_t *kn_rx_parts_set(const uint8_t *blob, const P &...p)
{
    bool ok = true;
    ((ok = ok && p.set(p.o, blob) == KN_OK, blob += ok ? p.bytes(p.o) : 0), ...);
    return ok ? blob : nullptr;
}

// The version a receiver's blob names (the header's, from its first `len` bytes) when it is one of
// those still read, oldest .. current; else current (a blob the header check then refuses).
inline uint16_t kn_rx_blob_version(const uint8_t *blob, uint64_t len, uint16_t oldest, uint16_t current)
{
    const uint16_t v = blob && len >= 6 ? kn_load<uint16_t>(blob + 4) : current;
    return v >= oldest && v <= current ? v : current;
}

// The incomplete code period in a blob: its pending samples, then zeros to the period's end. The
// buffer beyond them holds a part of an earlier period that depends on the blocks it came in:
// blobs of equal states are equal (test_receiver_twins.py::test_block_splits_and_twins_end_alike).
inline void kn_rx_pending_get(kn_wr &w, const kn_cf32 *pend, uint64_t period, uint64_t pending)
{
    const uint64_t k = pending < period ? pending : period;
    w.bytes(pend, 8 * k);
    std::memset(w.p, 0, 8 * (period - k));
    w.p += 8 * (period - k);
}

// The output queue in a blob: the count waiting, then every slot in stream order (the
// waiting symbols first, the rest zero).
inline uint64_t kn_rx_queue_bytes(uint64_t cap) { return 8 + 8 * cap; }
inline void kn_rx_queue_get(kn_wr &w, const kn_cf32 *slots, uint64_t cap, uint64_t head, uint64_t queued)
{
    w.f(queued);
    for (uint64_t i = 0; i < cap; ++i) w.f(kn_queue_in_order(slots, cap, head, queued, i));
}
// The count a queue blob holds (to be checked against the capacity before it is read).
inline uint64_t kn_rx_queue_count(const uint8_t *at) { return kn_load<uint64_t>(at); }
inline void kn_rx_queue_set(kn_rd &rd, kn_cf32 *slots, uint64_t cap, uint64_t &head, uint64_t &queued)
{
    rd.f(queued);
    rd.bytes(slots, 8 * cap);
    head = 0;
}
