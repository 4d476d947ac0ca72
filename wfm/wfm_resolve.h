// Shared noise floor of multi-source segments: one noise source serves every source of the
// segment, and each signal is set to its SNR above that floor by its level.
#pragma once

#include "common/clib_common.h"

struct wfm_segment;

// For each segment of more than one source: the floor is the first noise source's level,
// or, without one, the level of the first source below 100 dB minus its per-sample SNR
// (that source is the reference and keeps its level). Every other signal source below
// 100 dB must be at level 0 and gets level snr + floor; all of them then make no noise of
// their own (snr 100). A segment without a noise source gains one at the floor with the
// reference's seed (its source array is reallocated). 0, or -1 for a non-zero level where
// a floor-relative one is needed or when memory runs out (sources then partly rewritten).
KN_API int32_t wfm_resolve_noise(wfm_segment *segments, uint64_t count);
