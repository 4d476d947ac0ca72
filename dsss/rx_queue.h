// Internal header: included by the library's own sources only, nothing in it is exported.
// The continuous receivers' output queue: symbols that found no room in a caller's output.
#pragma once

#include "common/clib_common.h"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>

typedef std::complex<float> kn_cf32;

// Symbols that found no room in a caller's output wait in a ring of `cap` slots, `len` of
// them from `head` on, oldest first; past `cap` they are lost. A view on a receiver's fields.
struct kn_symbol_queue {
    kn_cf32 *slots;
    uint64_t cap;
    uint64_t &head;
    uint64_t &len;

    // Appends k symbols; what does not fit is lost.
    void push(const kn_cf32 *y, uint64_t k)
    {
        k = std::min(k, cap - len);
        for (uint64_t i = 0; i < k; ++i) slots[(head + len + i) % cap] = y[i];
        len += k;
    }
    // Moves up to `room` waiting symbols to out; returns how many.
    uint64_t pop(kn_cf32 *out, uint64_t room)
    {
        const uint64_t k = std::min(room, len);
        for (uint64_t i = 0; i < k; ++i) out[i] = slots[(head + i) % cap];
        head = cap ? (head + k) % cap : 0;
        len -= k;
        return k;
    }
    // Gives out k new symbols after the waiting ones: those first, then the new ones while
    // none wait any more, the rest into the ring. Returns how many went to out.
    uint64_t give(const kn_cf32 *y, uint64_t k, kn_cf32 *out, uint64_t room)
    {
        uint64_t h = pop(out, room), w = 0;
        if (len == 0) {
            w = std::min(k, room - h);
            std::memcpy((void *)(out + h), y, w * sizeof(kn_cf32));
        }
        push(y + w, k - w);
        return h + w;
    }
};

// The output queue of a receiver (its fields queue, queue_cap, queue_head and queued).
template <class R> inline kn_symbol_queue kn_rx_waiting(R *r)
{
    return {r->queue, r->queue_cap, r->queue_head, r->queued};
}

// Slot i of such a ring in stream order, zero past the len waiting symbols: the layout the
// receivers' blobs carry.
inline kn_cf32 kn_queue_in_order(const kn_cf32 *slots, uint64_t cap, uint64_t head, uint64_t len, uint64_t i)
{
    return i < len ? slots[(head + i) % cap] : kn_cf32(0.0f, 0.0f);
}
