// Scene values drawn per instance as pure functions of seed, pass, instance, segment,
// source and a salt naming the value: a counter-based hash, so any part of the system
// recomputes any instance's values in any order.
#pragma once

#include "common/clib_common.h"
#include "wfm/wfm_scene.h"

// One salt per drawable value; each equals the value's range-flag bit in the scene records.
enum : uint32_t {
    WFM_SALT_FREQ = 1,
    WFM_SALT_SNR = 2,
    WFM_SALT_LEVEL = 4,
    WFM_SALT_F_END = 8,
    WFM_SALT_NUM_SAMPLES = 16,
    WFM_SALT_OFF_SAMPLES = 32,
    WFM_SALT_DELAY_SAMPLES = 64,
    WFM_SALT_DOPPLER = 128,
    WFM_SALT_DOPPLER_RATE = 256,
};

// One instance's place and timing in the scene: start is where its delay gap begins,
// counted over all earlier instances of all segments; the on part begins at start + delay.
struct wfm_span_record {
    uint64_t seg, instance, start, delay, on, off;
};
static_assert(sizeof(wfm_span_record) == 48, "span record");

// One source of one instance: its timing and its six drawn or fixed values.
struct wfm_draw_record {
    uint64_t seg, instance, src, start, delay, on, off;
    double freq, f_end, snr, level, doppler, doppler_rate;
};
static_assert(sizeof(wfm_draw_record) == 104 && offsetof(wfm_draw_record, freq) == 56, "draw record");

// lo + u * ((hi - lo) * 2^-53) for the top 53 bits u of the hash: in [lo, hi) when hi > lo,
// between hi and lo when the bounds come the other way round, lo when they are equal.
KN_API double wfm_draw_range(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint64_t source,
                             uint32_t salt, double lo, double hi);
// A count drawn between lo and hi (source index 0), rounded half up; a draw at or above
// 2^64 (bounds near the top of the range) gives the largest count.
KN_API uint64_t wfm_draw_samples(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint32_t salt,
                                 uint64_t lo, uint64_t hi);

// One instance's timing {on, off, delay}: fixed, or drawn with the seed of the segment's
// first source (1 for a segment without sources).
KN_API void wfm_draw_segment(const wfm_segment *seg, uint32_t pass, uint64_t instance, uint64_t segment,
                             uint64_t *timing);
// One instance's source values {freq, f_end, snr, level, doppler, doppler_rate}: fixed, or
// drawn with the source's seed.
KN_API void wfm_draw_source(const wfm_source *src, uint32_t pass, uint64_t instance, uint64_t segment,
                            uint64_t source, double *values);
// Timeline of pass 0. Both return the scene's record count (one span per instance, one draw
// per instance and source; the largest count when the sum does not fit) and write the first
// min(count, capacity) records when out is not null.
KN_API uint64_t wfm_compose_spans(const wfm_segment *segs, uint64_t count, wfm_span_record *out, uint64_t capacity);
KN_API uint64_t wfm_compose_draws(const wfm_segment *segs, uint64_t count, wfm_draw_record *out, uint64_t capacity);
// The draw records as an unformatted JSON array of objects (keys in record order; counts
// exact, non-finite values as null), allocated with malloc; null when memory runs out or
// when the records or their text would outgrow the largest buffer (KN_MAX_BYTES).
KN_API char *wfm_draws_json(const wfm_segment *segs, uint64_t count);
