// Internal header: the continuous receivers' search as a stage: a block into the acquisition
// engine and the hand-off of its hit, the engine's ring once the chain has taken over, and the
// engine's stream position.
#pragma once

#include "dsss/acq_core.h"

#include <algorithm>
#include <cstdint>

// Feeds n samples of x to the engine, `count` (samples given since its count last restarted)
// advancing by n. On a hit: true, its hand-off in h, and in `tail` the samples at the end of x
// past the deciding frame (0 when that frame ended with the block), where the chain starts.
inline bool kn_rx_search_push(acq *e, uint64_t &count, const kn_cf32 *x, uint64_t n, uint64_t sf, uint64_t spc,
                              acq_handoff_t &h, uint64_t &tail)
{
    count += n;
    acq_result_t hit;
    if (acq_push(e, x, n, &hit, 1) == 0) return false;
    const uint64_t Tc = e->samples_consumed;
    tail = Tc < count ? std::min(count - Tc, n) : 0;
    acq_build_handoff(e, &hit, sf, spc, &h);
    return true;
}

// Once a hit has started the chain, the search's ring still holds the part of the hit's block
// past its decision (how much depends on the blocks); the chain took those samples and the
// search reads no more until a reset: dropped, so that blobs of equal states are equal
// (test_receiver_twins.py::test_block_splits_and_twins_end_alike).
inline void kn_rx_search_over(acq *e) { kn_ring_reset(e->ring); }

// The engine's stream position: the samples it has consumed and those waiting in its ring. A
// restored receiver measures the next hit's tail against it (its blob carries no count).
inline uint64_t kn_rx_search_position(const acq *e) { return e->samples_consumed + kn_ring_readable(e->ring); }
