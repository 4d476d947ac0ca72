// Deterministic per-instance draws.
#include "wfm/wfm_draw.h"
#include "wfm/splitmix.h"

// The key of a draw, hashed by one SplitMix64 step.
static uint64_t wfm_draw_hash(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint64_t source,
                              uint32_t salt)
{
    // Each field is shifted to its own bit position and XORed, with the seed first multiplied by
    // an odd constant, so the same seed, pass, instance, segment, source and salt always give the
    // same key.
    const uint64_t key = (source << 16) ^ ((uint64_t)salt << 8) ^ (segment << 40) ^ (instance << 48) ^
                         ((uint64_t)pass << 32) ^ ((uint64_t)seed * 0xD1B54A32D192ED03ull);
    // Adding the increment before one mix step spreads nearby keys across all 64 bits.
    return kn_splitmix_mix(key + KN_GOLDEN);
}

KN_API double wfm_draw_range(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint64_t source,
                             uint32_t salt, double lo, double hi)
{
    // The top 53 bits give u in [0, 2^53), so the result runs from lo towards hi and equals lo
    // when the two match. For example, lo 10, hi 20 and u = 2^52 give 15.
    const uint64_t u = wfm_draw_hash(seed, pass, instance, segment, source, salt) >> 11;
    const double scale = (hi - lo) * 0x1p-53;
    return (double)u * scale + lo;
}

KN_API uint64_t wfm_draw_samples(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint32_t salt,
                                 uint64_t lo, uint64_t hi)
{
    // Adding 0.5 before truncation rounds to nearest, so both ends can be reached: lo 100, hi 200
    // and a draw of 199.7 give 200. Segment draws always use source index 0.
    const double v = wfm_draw_range(seed, pass, instance, segment, 0, salt, (double)lo, (double)hi) + 0.5;
    // Values at or past 2^64, and NaN, saturate to UINT64_MAX instead of converting out of range.
    if (!(v < 18446744073709551616.0)) return UINT64_MAX;
    return (uint64_t)v;
}

// ---- scene records -------------------------------------------------------------------------

#include <cstdio>
#include <cstdlib>
#include <cstring>

KN_API void wfm_draw_segment(const wfm_segment *seg, uint32_t pass, uint64_t instance, uint64_t segment,
                             uint64_t *timing)
{
    if (!seg || !timing) return;
    // Segment timing is keyed by the first source's seed, or by 1 when there are no sources.
    const uint32_t seed = seg->n_sources && seg->sources ? seg->sources[0].seed : 1;
    const uint64_t lo[3] = {seg->num_samples, seg->off_samples, seg->delay_samples};
    const uint64_t hi[3] = {seg->num_samples_hi, seg->off_samples_hi, seg->delay_samples_hi};
    const uint32_t salt[3] = {WFM_SALT_NUM_SAMPLES, WFM_SALT_OFF_SAMPLES, WFM_SALT_DELAY_SAMPLES};
    // Each salt constant also serves as the range flag bit tested on range_flags, so an unranged
    // value is returned as lo without drawing.
    for (int k = 0; k < 3; ++k)
        timing[k] = seg->range_flags & salt[k] ? wfm_draw_samples(seed, pass, instance, segment, salt[k], lo[k], hi[k])
                                               : lo[k];
}

KN_API void wfm_draw_source(const wfm_source *src, uint32_t pass, uint64_t instance, uint64_t segment,
                            uint64_t source, double *values)
{
    if (!src || !values) return;
    const double lo[6] = {src->freq, src->f_end, src->snr, src->level, src->doppler, src->doppler_rate};
    const double hi[6] = {src->freq_hi, src->f_end_hi, src->snr_hi, src->level_hi, src->doppler_hi,
                          src->doppler_rate_hi};
    const uint32_t salt[6] = {WFM_SALT_FREQ, WFM_SALT_F_END, WFM_SALT_SNR, WFM_SALT_LEVEL, WFM_SALT_DOPPLER,
                              WFM_SALT_DOPPLER_RATE};
    // The six values come out in the order freq, f_end, snr, level, doppler, doppler_rate, and
    // each ranged value is keyed by the source index as well.
    for (int k = 0; k < 6; ++k)
        values[k] = src->range_flags & salt[k]
                        ? wfm_draw_range(src->seed, pass, instance, segment, source, salt[k], lo[k], hi[k])
                        : lo[k];
}

// A repeat count of 0 still plays once.
static uint64_t instances(const wfm_segment &s) { return s.repeats ? s.repeats : 1; }

static uint64_t sat_add(uint64_t a, uint64_t b)
{
    uint64_t r;
    return kn_add_ok(a, b, &r) ? r : UINT64_MAX;
}

static uint64_t sat_mul(uint64_t a, uint64_t b)
{
    uint64_t r;
    return kn_mul_ok(a, b, &r) ? r : UINT64_MAX;
}

// Walks pass 0 of the scene instance by instance, calling visit(seg index, instance, start,
// timing) while it returns true. Repeat counts come from outside, so nothing is walked that
// visit does not ask for: segments without sources are skipped in one step when visit takes
// only sourced instances and their timing is fixed.
template <class Visit>
static void walk(const wfm_segment *segs, uint64_t count, bool sourced_only, Visit &&visit)
{
    // start is the instance's first sample in the scene, counted from 0 and advanced by each
    // instance's delay + on + off.
    uint64_t start = 0;
    for (uint64_t s = 0; s < count; ++s) {
        const wfm_segment &seg = segs[s];
        const uint64_t n = instances(seg);
        if (sourced_only && !seg.n_sources &&
            !(seg.range_flags & (WFM_RANGE_NUM_SAMPLES | WFM_RANGE_OFF_SAMPLES | WFM_RANGE_DELAY_SAMPLES))) {
            start += n * (seg.delay_samples + seg.num_samples + seg.off_samples);  // the same wrapping sum
            continue;
        }
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t t[3];
            // Walks use pass 0 only, so the draws of later passes of a looping scene are not
            // reported.
            wfm_draw_segment(&seg, 0, i, s, t);
            // Returning false from visit stops the whole walk at once.
            if (!visit(s, i, start, t)) return;
            start += t[2] + t[0] + t[1];
        }
    }
}

static wfm_draw_record draw_record(const wfm_segment &seg, uint64_t s, uint64_t i, uint64_t j, uint64_t start,
                                   const uint64_t *t)
{
    // The record starts with the timing and zeroed values, then wfm_draw_source writes its six
    // doubles starting at freq.
    wfm_draw_record r{s, i, j, start, t[2], t[0], t[1], 0, 0, 0, 0, 0, 0};
    wfm_draw_source(&seg.sources[j], 0, i, s, j, &r.freq);
    return r;
}

KN_API uint64_t wfm_compose_spans(const wfm_segment *segs, uint64_t count, wfm_span_record *out, uint64_t capacity)
{
    if (!segs) return 0;
    uint64_t total = 0;
    // total counts every instance, saturating, and is returned whatever the capacity; a null out
    // or zero capacity only counts. With capacity 2 and 5 instances, 2 spans are written and 5
    // returned.
    for (uint64_t s = 0; s < count; ++s) total = sat_add(total, instances(segs[s]));
    const uint64_t limit = out ? (capacity < total ? capacity : total) : 0;
    uint64_t k = 0;
    if (limit)
        walk(segs, count, false, [&](uint64_t s, uint64_t i, uint64_t start, const uint64_t *t) {
            out[k++] = wfm_span_record{s, i, start, t[2], t[0], t[1]};
            return k < limit;
        });
    return total;
}

static uint64_t draw_count(const wfm_segment *segs, uint64_t count)
{
    uint64_t total = 0;
    // There is one draw record per source of each instance, so a sourceless segment adds none.
    for (uint64_t s = 0; s < count; ++s) total = sat_add(total, sat_mul(instances(segs[s]), segs[s].n_sources));
    return total;
}

// Visits every draw record of pass 0 in order while visit returns true.
template <class Visit>
static void walk_draws(const wfm_segment *segs, uint64_t count, Visit &&visit)
{
    walk(segs, count, true, [&](uint64_t s, uint64_t i, uint64_t start, const uint64_t *t) {
        // A sourceless segment with ranged timing is still walked instance by instance, but it
        // yields no records.
        for (uint64_t j = 0; j < segs[s].n_sources; ++j)
            if (!visit(draw_record(segs[s], s, i, j, start, t))) return false;
        return true;
    });
}

KN_API uint64_t wfm_compose_draws(const wfm_segment *segs, uint64_t count, wfm_draw_record *out, uint64_t capacity)
{
    if (!segs) return 0;
    const uint64_t total = draw_count(segs, count);
    // As for spans, the full count is returned and at most capacity records are written.
    const uint64_t limit = out ? (capacity < total ? capacity : total) : 0;
    uint64_t k = 0;
    if (limit)
        walk_draws(segs, count, [&](const wfm_draw_record &r) {
            out[k++] = r;
            return k < limit;
        });
    return total;
}

namespace {
// Growing text buffer bounded by KN_MAX_BYTES; a failed growth marks it failed for good.
struct Text {
    char *p = nullptr;
    uint64_t len = 0, cap = 0;
    bool failed = false;

    bool reserve(uint64_t more)
    {
        if (failed) return false;
        uint64_t need;
        // need includes one byte for the terminator, and a sum that wraps or passes KN_MAX_BYTES
        // fails for good.
        if (!kn_add_ok(len, more + 1, &need) || need > KN_MAX_BYTES) return fail();
        if (need <= cap) return true;
        // Capacity starts at 4096 and doubles, clamped to KN_MAX_BYTES, so cap 4096 with need 5000
        // gives 8192.
        uint64_t c = cap ? cap : 4096;
        while (c < need) c = c > KN_MAX_BYTES / 2 ? KN_MAX_BYTES : c * 2;
        char *q = (char *)realloc(p, (size_t)c);
        // On a failed realloc the old buffer stays in p, and wfm_draws_json frees it.
        if (!q) return fail();
        p = q;
        cap = c;
        return true;
    }
    bool fail()
    {
        failed = true;
        return false;
    }
    void put(const char *s)
    {
        const size_t n = std::strlen(s);
        if (!reserve(n)) return;
        std::memcpy(p + len, s, n + 1);
        len += n;
    }
    void put_u64(const char *key, uint64_t v)
    {
        char b[48];
        std::snprintf(b, sizeof b, "\"%s\":%llu", key, (unsigned long long)v);
        put(b);
    }
    // Shortest of 15 or 17 significant digits that reads back as v; null when not finite.
    void put_f64(const char *key, double v)
    {
        char num[40], b[64];
        // v - v is 0 only for finite v; infinities and NaN give NaN and are written as null, since
        // JSON has no such numbers.
        if (!(v - v == 0.0)) {
            std::strcpy(num, "null");
        } else {
            std::snprintf(num, sizeof num, "%1.15g", v);
            // 15 digits suffice for values such as 0.1, and a value that reads back differently
            // gets 17, which always round-trips a double.
            if (std::strtod(num, nullptr) != v) std::snprintf(num, sizeof num, "%1.17g", v);
        }
        std::snprintf(b, sizeof b, "\"%s\":%s", key, num);
        put(b);
    }
};
}  // namespace

KN_API char *wfm_draws_json(const wfm_segment *segs, uint64_t count)
{
    // The records would not fit the largest buffer, let alone their text.
    if (segs && draw_count(segs, count) > KN_MAX_BYTES / sizeof(wfm_draw_record)) return nullptr;
    Text t;
    t.put("[");
    if (segs) {
        bool first = true;
        walk_draws(segs, count, [&](const wfm_draw_record &r) {
            // The first record opens with a brace alone, and later ones with a comma.
            t.put(first ? "{" : ",{");
            first = false;
            const uint64_t u[7] = {r.seg, r.instance, r.src, r.start, r.delay, r.on, r.off};
            static const char *const ukeys[7] = {"seg", "instance", "src", "start", "delay", "on", "off"};
            for (int k = 0; k < 7; ++k) {
                if (k) t.put(",");
                t.put_u64(ukeys[k], u[k]);
            }
            const double f[6] = {r.freq, r.f_end, r.snr, r.level, r.doppler, r.doppler_rate};
            static const char *const fkeys[6] = {"freq", "f_end", "snr", "level", "doppler", "doppler_rate"};
            for (int k = 0; k < 6; ++k) {
                t.put(",");
                t.put_f64(fkeys[k], f[k]);
            }
            t.put("}");
            // The walk stops once the buffer has failed, instead of formatting records that cannot
            // be stored.
            return !t.failed;
        });
    }
    // A null segs, or a scene without draws, yields "[]".
    t.put("]");
    if (t.failed) {
        free(t.p);
        return nullptr;
    }
    // The caller owns the buffer, which was allocated with realloc.
    return t.p;
}
