// The plan: build (cache, fold and noise floors), parallel jobs, accessors and destruction.
#include "wfm/scorvel.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "wfm/wfm_compose.h"

// ---- parallel jobs -------------------------------------------------------------------------

static void run_jobs(kn_pf_job *job)
{
    // next is a plain field viewed atomically, so every thread drawing from it gets a distinct
    // index, and each index below n_jobs runs exactly once.
    std::atomic_ref<uint64_t> next(job->next);
    for (;;) {
        const uint64_t i = next.fetch_add(1);
        if (i >= job->n_jobs) return;
        job->fn(i, job->ctx);
    }
}

KN_API void *kn_pf_worker(void *job)
{
    run_jobs((kn_pf_job *)job);
    return nullptr;
}

// Runs fn for each index on this thread alone when there are fewer than two jobs, fewer than 4096
// samples, or one processor online. samples only decides that threshold.
KN_API void kn_parallel_for(kn_pf_job *job, uint64_t samples)
{
    if (!job || !job->fn) return;
    job->next = 0;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const uint64_t procs = online > 0 ? (uint64_t)online : 1;
    if (job->n_jobs < 2 || samples < 4096 || procs < 2) {
        for (uint64_t i = 0; i < job->n_jobs; ++i) job->fn(i, job->ctx);
        return;
    }
    // The calling thread is one of the t workers, so t - 1 threads are created.
    const uint64_t t = std::min(job->n_jobs, procs);
    pthread_t *threads = (pthread_t *)kn_calloc(t - 1, sizeof(pthread_t));
    uint64_t started = 0;
    // If the array or a thread cannot be made, fewer threads start. The caller's own run_jobs
    // still drains every index, so all jobs run regardless.
    if (threads)
        while (started < t - 1 && pthread_create(&threads[started], nullptr, kn_pf_worker, job) == 0) ++started;
    run_jobs(job);
    for (uint64_t k = 0; k < started; ++k) pthread_join(threads[k], nullptr);
    free(threads);
}

// ---- build ---------------------------------------------------------------------------------

static bool is_noise(const wfm_source &s) { return s.type == WFM_NOISE; }

// Frees what a noise-source copy owns (it carries no frame description).
static void free_noise_copy(wfm_source &s) { wfm_source_free(&s); }

// Accepts a plan at any stage of building: each array is checked for null before use, and noise
// copies are freed only where has_floor is set.
KN_API void scorvel_destroy(scorvel *p)
{
    if (!p) return;
    if (p->segments)
        for (uint64_t i = 0; i < p->n_segments; ++i)
            if (p->segments[i].has_floor) free_noise_copy(p->segments[i].noise_source);
    if (p->cache)
        for (uint64_t i = 0; i < p->n_cached; ++i) free(p->cache[i]);
    free(p->segments);
    free(p->cache);
    free(p->gains);
    free(p->spec);
    free(p);
}

// What the cache jobs of one segment share.
struct cache_ctx {
    const wfm_segment *seg;
    const wfm_source *const *sources;  // listed sources
    const uint64_t *slots;             // their slots (cache phase)
    kn_cf32 **scratch;                 // their arrays (fold phase), or null
    scorvel *plan;
    const scorvel_cache *offered;
    // Set when the segment's lone source carries its own noise. render_source then passes snr
    // 100.0, the value at which floor_of stops treating a lone source as noisy.
    uint32_t own_noise;
    // Raised by any job that fails. The other jobs keep running, and the caller checks the flag
    // after all of them have finished.
    std::atomic<uint32_t> failed;
};

static bool offered_fits(const scorvel_cache *c, uint64_t slot, uint64_t n)
{
    // An offered array is used only for an existing slot with exactly n samples and a non-null
    // array; anything else is rendered.
    return c && c->lengths && c->arrays && slot < c->count && c->lengths[slot] == n && c->arrays[slot];
}

// The source's noise-free signal over the segment's on part, rendered as the composer renders
// its first instance of the first pass.
static bool render_source(const cache_ctx &c, const wfm_source &s, kn_cf32 *out)
{
    const wfm_segment &g = *c.seg;
    wfm_render *r = wfm_compose_build_render(&s, g.num_samples, 0, 0, 0, nullptr, g.fs, s.freq,
                                             c.own_noise ? 100.0 : s.snr, s.f_end, s.doppler, s.doppler_rate);
    if (!r) return false;
    wfm_render_steps(r, out, g.num_samples);
    wfm_render_destroy(r);
    return true;
}

static void cache_job(uint64_t i, void *ctx)
{
    cache_ctx &c = *(cache_ctx *)ctx;
    const wfm_source &s = *c.sources[i];
    const uint64_t slot = c.slots[i], n = c.seg->num_samples;
    // The gain is stored even if the array later fails. A failed slot's cache entry stays unset,
    // and the whole segment is marked failed.
    c.plan->gains[slot] = wfm_level_gain(s.level);
    kn_cf32 *a = (kn_cf32 *)kn_calloc(n, sizeof(kn_cf32));
    bool ok = a != nullptr;
    if (ok && offered_fits(c.offered, slot, n)) memcpy((void *)a, c.offered->arrays[slot], (size_t)n * sizeof(kn_cf32));
    else if (ok) ok = render_source(c, s, a);
    if (!ok) {
        free(a);
        c.failed.exchange(1);
        return;
    }
    c.plan->cache[slot] = a;
}

static void fold_render_job(uint64_t i, void *ctx)
{
    cache_ctx &c = *(cache_ctx *)ctx;
    if (!render_source(c, *c.sources[i], c.scratch[i])) c.failed.exchange(1);
}

// Each combine job covers FOLD_CHUNK samples. FOLD_BYTES (2^28 bytes) caps the memory of one batch
// of scratch arrays.
enum : uint64_t { FOLD_CHUNK = 32768, FOLD_BYTES = (uint64_t)1 << 28 };

struct combine_ctx {
    kn_cf32 *fold;
    kn_cf32 *const *scratch;
    const float *gains;
    uint64_t n_sources, n;
};

static void combine_job(uint64_t chunk, void *ctx)
{
    const combine_ctx &c = *(const combine_ctx *)ctx;
    // Each job owns samples [lo, hi), so no two threads add into the same fold element. For
    // example, n 70000 gives three jobs, and the last covers 65536 to 69999.
    const uint64_t lo = chunk * FOLD_CHUNK, hi = std::min(c.n, lo + FOLD_CHUNK);
    float *f = (float *)(c.fold + lo);
    for (uint64_t s = 0; s < c.n_sources; ++s) {
        const float *x = (const float *)(c.scratch[s] + lo);
        const float g = c.gains[s];
        // Each sample is read as two consecutive floats, hence 2 * (hi - lo) values.
        for (uint64_t k = 0; k < 2 * (hi - lo); ++k) {
            const float p = x[k] * g;
            f[k] = f[k] + p;
        }
    }
}

// Background sources of one segment summed at their gains into a single array.
static bool fold_segment(cache_ctx &c, const wfm_source *const *bg, uint64_t n_bg, uint64_t slot)
{
    const uint64_t n = c.seg->num_samples;
    kn_cf32 *fold = (kn_cf32 *)kn_calloc(n, sizeof(kn_cf32));
    if (!fold) return false;
    // Gains are applied while folding, so the folded slot itself plays at gain 1.
    c.plan->gains[slot] = 1.0f;
    // The fold is stored before it is filled so that, on failure, scorvel_destroy frees it with
    // the rest of the plan.
    c.plan->cache[slot] = fold;
    if (offered_fits(c.offered, slot, n)) {
        memcpy((void *)fold, c.offered->arrays[slot], (size_t)n * sizeof(kn_cf32));
        return true;
    }
    uint64_t bytes = 0;
    const bool fits = kn_mul_ok(n, sizeof(kn_cf32), &bytes);
    // Counts how many full-length scratch arrays fit in FOLD_BYTES: one array of 2^26 bytes gives
    // a batch of 4. A size that overflows or exceeds the cap gives 1.
    uint64_t batch = !fits || bytes > FOLD_BYTES ? 1 : bytes == 0 ? FOLD_BYTES : FOLD_BYTES / bytes;
    // Clamped to between 1 and n_bg, so no more arrays are allocated than there are sources.
    batch = std::max<uint64_t>(1, std::min(batch, n_bg));
    float *gains = (float *)kn_calloc(n_bg, sizeof(float));
    kn_cf32 **scratch = (kn_cf32 **)kn_calloc(batch, sizeof(kn_cf32 *));
    bool ok = gains && scratch;
    for (uint64_t k = 0; ok && k < batch; ++k) ok = (scratch[k] = (kn_cf32 *)kn_calloc(n, sizeof(kn_cf32))) != nullptr;
    for (uint64_t k = 0; ok && k < n_bg; ++k) gains[k] = wfm_level_gain(bg[k]->level);
    // Each batch renders up to batch sources in parallel into the reused scratch arrays, then adds
    // them into fold chunk by chunk. gains + first lines the gains up with the batch.
    for (uint64_t first = 0; ok && first < n_bg; first += batch) {
        const uint64_t m = std::min(batch, n_bg - first);
        c.sources = bg + first;
        c.scratch = scratch;
        kn_pf_job render{m, fold_render_job, &c, 0};
        kn_parallel_for(&render, n);
        // A failed render stops the loop before its batch is combined.
        if (c.failed.load()) {
            ok = false;
            break;
        }
        combine_ctx cc{fold, scratch, gains + first, m, n};
        kn_pf_job combine{(n + FOLD_CHUNK - 1) / FOLD_CHUNK, combine_job, &cc, 0};
        kn_parallel_for(&combine, n);
    }
    if (scratch)
        for (uint64_t k = 0; k < batch; ++k) free(scratch[k]);
    free(scratch);
    free(gains);
    return ok;
}

// The noise floor of one segment and the reference that sets it; false refuses the scene.
static bool floor_of(const wfm_segment &g, scorvel_segment &p)
{
    const uint64_t n = g.n_sources;
    uint64_t noise_at = n, noises = 0;
    for (uint64_t j = 0; j < n; ++j)
        if (is_noise(g.sources[j])) {
            noise_at = j;
            ++noises;
        }
    // At most one noise source is accepted, and it must be the last source.
    if (noises > 1 || (noises == 1 && noise_at != n - 1)) return false;
    const wfm_source *copy = nullptr;
    // A lone noise source is itself the floor, with no reference.
    if (n == 1 && noises == 1) {
        copy = &g.sources[0];
        p.no_reference = 1;
    } else if (n == 1 && g.sources[0].snr < 100.0) {
        copy = &g.sources[0];
        p.own_noise = 1;
    } else if (noises == 1) {
        copy = &g.sources[n - 1];
        p.no_reference = 1;
        for (uint64_t j = 0; j + 1 < n; ++j) {
            const wfm_source &s = g.sources[j];
            if (is_noise(s) || s.seed != copy->seed) continue;
            p.no_reference = 0;
            p.ref_level = s.level;
            p.ref_type = s.type;
            p.ref_snr_mode = s.snr_mode;
            p.ref_sps = s.sps;
            p.ref_nchips = s.data_code.nbits;
            // Samples per symbol are set only for DSSS with positive rates: fs 1e6 and a symbol
            // rate of 1e4 give 100. Otherwise the value is 0.
            p.ref_sps_sym = s.type == WFM_DSSS && g.fs > 0.0 && s.symbol_rate > 0.0 ? g.fs / s.symbol_rate : 0.0;
            break;
        }
    }
    // A segment without a noise floor is accepted, not refused.
    if (!copy) return true;
    wfm_source bare = *copy;
    // The floor copy carries no frame description, which matches what free_noise_copy releases.
    bare.frame = nullptr;
    if (wfm_source_copy(&p.noise_source, &bare) != 0) return false;
    p.has_floor = 1;
    p.noise_level = copy->level;
    return true;
}

// These source fields may not be ranges in a plannable scene.
static const uint32_t SOURCE_RANGES = WFM_RANGE_FREQ | WFM_RANGE_SNR | WFM_RANGE_LEVEL | WFM_RANGE_F_END |
                                      WFM_RANGE_DOPPLER | WFM_RANGE_DOPPLER_RATE;

// Scenes the plan cannot cache: loops, ranged values, Doppler, mixed rates, a background
// source after a foreground one. Null when the scene can be planned, else the reason.
static const char *unplannable(const wfm_segment *segs, uint64_t count, uint32_t repeat, uint32_t continuous)
{
    // Formatted reasons live in a per-thread buffer and stay valid until that thread's next call.
    static thread_local char why[160];
    if (repeat || continuous) return "a plan cannot loop: \"repeat\" and \"continuous\" must be false";
    if (count == 0) return "the scene has no segment";
    for (uint64_t i = 0; i < count; ++i) {
        const wfm_segment &g = segs[i];
        const unsigned long long seg = (unsigned long long)i;
        if (g.num_samples == 0 || g.n_sources == 0)
            return std::snprintf(why, sizeof why, "segment %llu has no \"num_samples\" above 0", seg), why;
        if (g.range_flags & WFM_RANGE_NUM_SAMPLES)
            return std::snprintf(why, sizeof why, "a plan caches fixed lengths: \"num_samples\" of segment %llu is a "
                                                  "range", seg), why;
        // Written as a negated equality, so a NaN rate fails even in segment 0.
        if (!(g.fs == segs[0].fs))
            return std::snprintf(why, sizeof why, "a plan renders at one rate: \"fs\" of segment %llu differs from "
                                                  "segment 0's", seg), why;
        bool foreground = false;
        for (uint64_t j = 0; j < g.n_sources; ++j) {
            const wfm_source &s = g.sources[j];
            const unsigned long long src = (unsigned long long)j;
            if (s.range_flags & SOURCE_RANGES)
                return std::snprintf(why, sizeof why, "a plan caches fixed sources: source %llu of segment %llu has a "
                                                      "ranged value", src, seg), why;
            if (s.doppler != 0.0 || s.doppler_rate != 0.0)
                return std::snprintf(why, sizeof why, "a plan caches sources without Doppler: source %llu of segment "
                                                      "%llu has \"doppler\" or \"doppler_rate\"", src, seg), why;
            // Noise sources take no part in the order check.
            if (is_noise(s)) continue;
            if (s.background && foreground)
                return std::snprintf(why, sizeof why, "background source %llu of segment %llu follows a foreground "
                                                      "one", src, seg), why;
            // Once a foreground source has been seen, any later background source refuses the
            // scene, so background sources must come first.
            foreground |= !s.background;
        }
    }
    return nullptr;
}

// Foreground and background counts; a lone signal source with its own noise counts as
// foreground whatever its flag.
static void census(const wfm_segment &g, uint64_t &fg, uint64_t &bg)
{
    // For example, the sources background, background, foreground, noise give fg 1 and bg 2.
    fg = bg = 0;
    for (uint64_t j = 0; j < g.n_sources; ++j) {
        if (is_noise(g.sources[j])) continue;
        ++(g.sources[j].background ? bg : fg);
    }
    if (g.n_sources == 1 && !is_noise(g.sources[0]) && g.sources[0].snr < 100.0) {
        fg = 1;
        bg = 0;
    }
}

// An unranged value uses lo alone. A range uses its larger end, so lo 50 with hi 20 gives 50.
static uint64_t high_bound(uint64_t lo, uint64_t hi, bool ranged) { return ranged ? std::max(lo, hi) : lo; }

static bool build_segment(scorvel *p, const wfm_segment &g, scorvel_segment &ps, const scorvel_cache *offered)
{
    uint64_t fg, bg;
    census(g, fg, bg);
    if (!floor_of(g, ps)) return false;
    const uint64_t n = g.n_sources;
    const wfm_source **fg_list = (const wfm_source **)kn_calloc(n, sizeof(wfm_source *));
    const wfm_source **bg_list = (const wfm_source **)kn_calloc(n, sizeof(wfm_source *));
    uint64_t *slots = (uint64_t *)kn_calloc(n, sizeof(uint64_t));
    bool ok = fg_list && bg_list && slots;
    uint64_t nf = 0, nb = 0;
    for (uint64_t j = 0; ok && j < n; ++j) {
        const wfm_source &s = g.sources[j];
        if (is_noise(s)) continue;
        // With no background, every signal source is cached on its own, including a lone own-noise
        // source flagged as background.
        if (bg == 0 || !s.background) {
            // When the segment has background sources, first_slot holds the fold and the
            // foreground slots follow it: first_slot 3 puts foreground sources at 4, 5 and so on.
            slots[nf] = ps.first_slot + (bg ? 1 : 0) + nf;
            fg_list[nf++] = &s;
        } else {
            bg_list[nb++] = &s;
        }
    }
    cache_ctx c{&g, fg_list, slots, nullptr, p, offered, ps.own_noise, {0}};
    if (ok) {
        kn_pf_job job{nf, cache_job, &c, 0};
        kn_parallel_for(&job, g.num_samples);
        ok = !c.failed.load();
    }
    // The fold is built into first_slot, and only after every foreground slot has succeeded.
    if (ok && bg) ok = fold_segment(c, bg_list, nb, ps.first_slot);
    free(fg_list);
    free(bg_list);
    free(slots);
    return ok;
}

KN_API scorvel *plan_build_why(const char *spec, const scorvel_cache *offered, const char **reason)
{
    // reason starts null, and a null spec returns null without setting one.
    if (reason) *reason = nullptr;
    if (!spec) return nullptr;
    // Parse failures report through the same reason pointer.
    wfm_compose *comp = wfm_compose_from_json_why(spec, reason);
    if (!comp) return nullptr;
    uint64_t count = 0;
    uint32_t repeat = 0, continuous = 0;
    const wfm_segment *segs = wfm_compose_segments(comp, &count, &repeat, &continuous);
    scorvel *p = nullptr;
    uint64_t total = 0;
    const char *why = unplannable(segs, count, repeat, continuous);
    bool ok = !why;
    for (uint64_t i = 0; ok && i < count; ++i) {
        uint64_t fg, bg;
        census(segs[i], fg, bg);
        // Each segment needs one slot per foreground source, plus one shared fold slot when it has
        // any background source.
        total += fg + (bg ? 1 : 0);
    }
    // total is 0 only when every segment holds noise sources alone.
    if (ok && total == 0) why = "the scene has no signal source to cache (only noise)";
    ok = ok && total > 0;
    if (why && reason) *reason = why;
    if (ok) {
        const size_t text = strlen(spec);
        p = (scorvel *)kn_calloc(1, sizeof(scorvel));
        ok = p != nullptr;
        if (ok) {
            p->n_segments = count;
            p->n_cached = total;
            p->segments = (scorvel_segment *)kn_calloc(count, sizeof(scorvel_segment));
            p->cache = (kn_cf32 **)kn_calloc(total, sizeof(kn_cf32 *));
            p->gains = (float *)kn_calloc(total, sizeof(float));
            p->spec = (char *)kn_calloc((uint64_t)text + 1, 1);
            ok = p->segments && p->cache && p->gains && p->spec;
            if (ok) memcpy(p->spec, spec, text + 1);
            p->fs = segs[0].fs;
        }
    }
    uint64_t slot = 0, length = 0;
    for (uint64_t i = 0; ok && i < count; ++i) {
        const wfm_segment &g = segs[i];
        scorvel_segment &ps = p->segments[i];
        uint64_t fg, bg;
        census(g, fg, bg);
        ps.n_cached = fg + (bg ? 1 : 0);
        ps.first_slot = slot;
        ps.num_samples = g.num_samples;
        // A repeat count of 0 plays once.
        ps.repeats = std::max<uint64_t>(g.repeats, 1);
        // Only the off and delay ranges survive into the plan; every other range was refused
        // above.
        ps.range_flags = g.range_flags & (WFM_RANGE_OFF_SAMPLES | WFM_RANGE_DELAY_SAMPLES);
        ps.off_samples = g.off_samples;
        ps.off_samples_hi = g.off_samples_hi;
        ps.delay_samples = g.delay_samples;
        ps.delay_samples_hi = g.delay_samples_hi;
        ps.gap_noise_off = g.gap_noise_off;
        // unplannable has already refused segments without sources, so the fallback of 1 is not
        // reached here.
        ps.seed = g.n_sources ? g.sources[0].seed : 1;
        ok = build_segment(p, g, ps, offered);
        // The longest an instance can run (a range given high-to-low counts its larger end);
        // a scene longer than any count is refused.
        const uint64_t off = high_bound(g.off_samples, g.off_samples_hi, ps.range_flags & WFM_RANGE_OFF_SAMPLES);
        const uint64_t delay =
            high_bound(g.delay_samples, g.delay_samples_hi, ps.range_flags & WFM_RANGE_DELAY_SAMPLES);
        uint64_t inst = 0, seg_len = 0;
        // Every step is overflow-checked. For example, off 10, num_samples 100, delay 5 and
        // repeats 3 give an instance of 115 samples and a segment of 345, which is added to the
        // running length.
        ok = ok && kn_add_ok(off, g.num_samples, &inst) && kn_add_ok(inst, delay, &inst) &&
             kn_mul_ok(inst, ps.repeats, &seg_len) && kn_add_ok(length, seg_len, &length);
        slot += ps.n_cached;
    }
    wfm_compose_destroy(comp);
    if (!ok) {
        // Set only when nothing earlier gave a reason.
        if (reason && !*reason && p) *reason = length ? "a source could not be rendered" : "the scene is longer than any count";
        scorvel_destroy(p);
        return nullptr;
    }
    p->length = length;
    return p;
}

KN_API scorvel *plan_build(const char *spec, const scorvel_cache *offered) { return plan_build_why(spec, offered, nullptr); }

// The prepare entry points never use an offered cache.
KN_API scorvel *scorvel_prepare(const char *spec) { return plan_build_why(spec, nullptr, nullptr); }

KN_API scorvel *scorvel_prepare_why(const char *spec, const char **reason) { return plan_build_why(spec, nullptr, reason); }

KN_API uint64_t scorvel_len(const scorvel *p) { return p ? p->length : 0; }

KN_API uint64_t scorvel_n_sources(const scorvel *p) { return p ? p->n_cached : 0; }

// Returns the noise-floor seed of the first segment, in segment order, that has a floor, or 0 when
// no segment has one.
KN_API uint64_t scorvel_anchor_seed(const scorvel *p)
{
    if (!p) return 0;
    for (uint64_t i = 0; i < p->n_segments; ++i)
        if (p->segments[i].has_floor) return p->segments[i].noise_source.seed;
    return 0;
}
