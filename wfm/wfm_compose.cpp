// The streaming composer and the render operations it shares with the plan.
#include "wfm/wfm_compose.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "wfm/wfm_draw.h"
#include "wfm/wfm_dsp.h"
#include "wfm/wfm_json.h"
#include "wfm/wfm_resolve.h"
#include "wfm/wfm_synth_bridge.h"

// ---- record copies -------------------------------------------------------------------------

// Deep copies of count segments, or null (nothing left allocated).
static wfm_segment *copy_segments(const wfm_segment *segs, uint64_t count)
{
    // The zeroed array leaves every segment not yet reached with null sources and a zero count,
    // which is the state the wfm_segments_free calls below meet on failure.
    wfm_segment *out = (wfm_segment *)kn_calloc(count, sizeof(wfm_segment));
    if (!out) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        wfm_segment &d = out[i];
        d = segs[i];
        // The struct copy above still points at the caller's sources, so clearing them before any
        // allocation keeps a failed copy away from the caller's arrays.
        d.sources = nullptr;
        d.n_sources = 0;
        const uint64_t n = segs[i].sources ? segs[i].n_sources : 0;
        // A null sources pointer counts as no sources, and at least one slot is allocated so that
        // a sourceless copy still holds its own non-null array.
        d.sources = (wfm_source *)kn_calloc(n ? n : 1, sizeof(wfm_source));
        if (!d.sources) {
            wfm_segments_free(out, count);
            return nullptr;
        }
        for (uint64_t j = 0; j < n; ++j) {
            if (wfm_source_copy(&d.sources[j], &segs[i].sources[j]) != 0) {
                wfm_segments_free(out, count);
                return nullptr;
            }
            // The count grows only after each successful copy, so a cleanup after a failed copy
            // sees exactly the sources already copied.
            d.n_sources = j + 1;
        }
    }
    return out;
}

// ---- renders -------------------------------------------------------------------------------

KN_API wfm_synth *wfm_compose_build_synth(const wfm_source *src, uint64_t on, uint32_t pass, uint32_t seed_advance,
                                          uint64_t instance, double fs, double freq, double snr, double f_end)
{
    if (!src) return nullptr;
    // Only mode 2 moves the synthesiser seed with the pass: seed 7 on pass 3 gives 10, while pass
    // 0 and modes 0 and 1 keep 7.
    const uint32_t seed = seed_advance == 2 && pass != 0 ? src->seed + pass : src->seed;
    uint32_t mode = src->snr_mode;
    // The helper may rewrite mode as well as returning the SNR the synthesiser is created with, so
    // mode is read only after this call.
    const double create_snr = wfm_source_create_snr(src, &mode, fs, snr);
    wfm_synth *s = wfm_synth_create(src->type, (int32_t)mode, seed, src->sps, (uint32_t)src->pn_length, src->pn_poly,
                                    fs, freq, create_snr, f_end, (int32_t)src->lfsr);
    if (!s) return nullptr;
    wfm_synth_set_chirp_span(s, on);
    // Frame, symbols and spreading are attached in that order, and the first non-zero code skips
    // the rest and destroys the half-built synthesiser.
    int32_t rc = wfm_source_attach_frame(s, src);
    if (rc == 0 && src->type == WFM_SYMBOLS && src->symbols && src->n_symbols)
        rc = wfm_synth_set_symbols(s, (const kn_cf32 *)src->symbols, src->n_symbols);
    if (rc == 0) rc = wfm_source_attach_dsss(s, src, fs);
    if (rc != 0) {
        wfm_synth_destroy(s);
        return nullptr;
    }
    // Root-raised-cosine taps cover 2 sps rrc_span + 1 samples, so sps 4 and span 6 give 49. A
    // failed taps allocation leaves the synthesiser unfiltered instead of failing the build.
    if (src->rrc && src->sps > 0 && src->rrc_span > 0) {
        const uint64_t n = 2 * (uint64_t)src->sps * (uint64_t)src->rrc_span + 1;
        float *taps = (float *)kn_calloc(n, sizeof(float));
        if (taps) {
            wfm_rrc_taps(src->sps, src->rrc_span, taps, src->rrc_beta);
            wfm_synth_set_rrc(s, taps, n);
            free(taps);
        }
    }
    // In modes 1 and 2 the noise base moves with the pass. Noise is reseeded for every instance
    // after the first and, in mode 1, for instance 0 of later passes. For seed 5, mode 1, pass 2
    // and instance 0 the new seed is 7 xor 0 = 7.
    const uint32_t base = seed_advance == 1 || seed_advance == 2 ? src->seed + pass : src->seed;
    if (instance != 0 || (seed_advance == 1 && pass != 0))
        wfm_synth_reseed_noise(s, base ^ (uint32_t)(instance * 0x9E3779B9ull));
    return s;
}

KN_API void wfm_render_destroy(wfm_render *r)
{
    if (!r) return;
    wfm_synth_destroy(r->synth);
    if (!r->borrowed) doppler_channel_destroy(r->channel);
    free(r->chunk);
    free(r->out);
    free(r);
}

KN_API wfm_render *wfm_compose_build_render(const wfm_source *src, uint64_t on, uint32_t pass,
                                            uint32_t seed_advance, uint64_t instance, doppler_channel *persistent,
                                            double fs, double freq, double snr, double f_end, double doppler,
                                            double doppler_rate)
{
    // Zeroed allocation keeps channel, buffers and counters null or 0, so wfm_render_destroy can
    // release a partly built render.
    wfm_render *r = (wfm_render *)kn_calloc(1, sizeof(wfm_render));
    if (!r) return nullptr;
    r->synth = wfm_compose_build_synth(src, on, pass, seed_advance, instance, fs, freq, snr, f_end);
    if (!r->synth) {
        free(r);
        return nullptr;
    }
    // A persistent channel is used whenever one is given. Otherwise a channel is created only for
    // a non-zero Doppler or rate, and without a channel pull reads the synthesiser directly.
    if (persistent) {
        r->channel = persistent;
        r->borrowed = 1;
    } else if (doppler != 0.0 || doppler_rate != 0.0) {
        r->channel = doppler_channel_create(fs, src->carrier_hz, doppler, doppler_rate);
        if (!r->channel) {
            wfm_render_destroy(r);
            return nullptr;
        }
    }
    if (r->channel) {
        r->capacity = doppler_channel_execute_max_out(r->channel);
        r->chunk = (kn_cf32 *)kn_calloc(WFM_COMPOSE_WORK, sizeof(kn_cf32));
        r->out = (kn_cf32 *)kn_calloc(r->capacity, sizeof(kn_cf32));
        if (!r->chunk || !r->out) {
            wfm_render_destroy(r);
            return nullptr;
        }
    }
    return r;
}

static void pull(wfm_render *r, kn_cf32 *out, uint64_t n, bool noise_only)
{
    if (!r || !out) return;
    if (!r->channel) {
        (noise_only ? wfm_synth_noise_steps : wfm_synth_steps)(r->synth, out, n);
        return;
    }
    // Buffered channel output is handed on first. Only when it is used up is a new input block
    // synthesised and run through the channel.
    uint64_t written = 0;
    while (written < n) {
        if (r->position < r->available) {
            const uint64_t m = std::min(n - written, r->available - r->position);
            memcpy(out + written, r->out + r->position, (size_t)m * sizeof(kn_cf32));
            r->position += m;
            written += m;
            continue;
        }
        r->available = r->position = 0;
        const uint64_t max_out = doppler_channel_execute_max_out(r->channel);
        // The input block is capacity times 65536 divided by max_out, using a 128-bit product so
        // the multiply cannot wrap, and is held between 1 and WFM_COMPOSE_WORK. Capacity 1000 with
        // max_out 2000 gives 32768, which is clamped to 4096.
        uint64_t k = max_out ? (uint64_t)(((unsigned __int128)r->capacity * 65536u) / max_out) : 1;
        k = std::max<uint64_t>(1, std::min<uint64_t>(k, WFM_COMPOSE_WORK));
        (noise_only ? wfm_synth_noise_steps : wfm_synth_steps)(r->synth, r->chunk, k);
        // available counts what execute wrote, and position was reset to 0 above, so the next loop
        // pass copies from the start of out.
        r->available = doppler_channel_execute(r->channel, r->chunk, k, r->out, r->capacity);
    }
}

KN_API void wfm_render_steps(wfm_render *r, kn_cf32 *out, uint64_t n) { pull(r, out, n, false); }
KN_API void wfm_render_noise_steps(wfm_render *r, kn_cf32 *out, uint64_t n) { pull(r, out, n, true); }

// ---- composer ------------------------------------------------------------------------------

static uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// A ranged value counts its larger bound, so a reversed range is not mistaken for empty; an
// unranged value counts only lo.
static uint64_t bound_of(uint64_t lo, uint64_t hi, bool ranged) { return ranged ? std::max(lo, hi) : lo; }

// A segment none of whose instances can hold a sample (every timing value and bound 0).
static bool always_empty(const wfm_segment &g)
{
    return bound_of(g.num_samples, g.num_samples_hi, g.range_flags & WFM_RANGE_NUM_SAMPLES) == 0 &&
           bound_of(g.off_samples, g.off_samples_hi, g.range_flags & WFM_RANGE_OFF_SAMPLES) == 0 &&
           bound_of(g.delay_samples, g.delay_samples_hi, g.range_flags & WFM_RANGE_DELAY_SAMPLES) == 0;
}

static void drop_renders(wfm_compose *c)
{
    for (uint64_t i = 0; i < c->n_renders; ++i) {
        wfm_render_destroy(c->renders[i]);
        c->renders[i] = nullptr;
    }
    c->n_renders = 0;
}

static void start_instance(wfm_compose *c)
{
    const wfm_segment &g = c->segments[c->position];
    uint64_t t[3];
    // t is filled as on, off and delay, each drawn from the instance's key when ranged and taken
    // fixed otherwise.
    wfm_draw_segment(&g, c->pass, c->instance, c->position, t);
    c->on = t[0];
    c->off = t[1];
    c->delay = t[2];
    c->n_renders = 0;
    // An instance with no on part or no sources writes only a gap: it goes to OFF for off plus
    // delay, saturating, and holds no renders.
    if (c->on == 0 || g.n_sources == 0) {
        c->state = WFM_COMPOSE_OFF;
        c->remaining = sat_add(c->off, c->delay);
        return;
    }
    for (uint64_t i = 0; i < g.n_sources; ++i) {
        const wfm_source &s = g.sources[i];
        double v[6];
        wfm_draw_source(&s, c->pass, c->instance, c->position, i, v);
        const double freq = v[0], f_end = v[1], snr = v[2], level = v[3], dop = v[4], rate = v[5];
        c->gains[i] = wfm_level_gain(level);
        doppler_channel *persistent = nullptr;
        // A persistent Doppler channel is created lazily in scene-wide slot segment_base + i at
        // the first instance that draws a non-zero Doppler. Later instances reuse that channel
        // even when their own draws differ.
        if (s.doppler_lifetime == 1 && (dop != 0.0 || rate != 0.0) && c->persist_channels) {
            doppler_channel *&slot = c->persist_channels[c->segment_base[c->position] + i];
            if (!slot) slot = doppler_channel_create(g.fs, s.carrier_hz, dop, rate);
            persistent = slot;
        }
        wfm_render *r = wfm_compose_build_render(&s, c->on, c->pass, c->seed_advance, c->instance, persistent, g.fs,
                                                 freq, snr, f_end, dop, rate);
        // A failed render drops the renders built so far, and the whole instance becomes a gap of
        // off plus delay, so its on part is lost.
        if (!r) {
            drop_renders(c);
            c->state = WFM_COMPOSE_OFF;
            c->remaining = sat_add(c->off, c->delay);
            return;
        }
        c->renders[i] = r;
        c->n_renders = i + 1;
    }
    // States run DELAY, ON, OFF, and a zero delay starts the instance at ON.
    if (c->delay) {
        c->state = WFM_COMPOSE_DELAY;
        c->remaining = c->delay;
    } else {
        c->state = WFM_COMPOSE_ON;
        c->remaining = c->on;
    }
}

// Moves to the next instance that can hold samples; false when the scene is over.
static bool next_instance(wfm_compose *c)
{
    // g is the segment being left, and the incremented instance is compared with its repeats,
    // where 0 counts as 1.
    const wfm_segment &g = c->segments[c->position];
    c->instance += 1;
    // An instance of a segment whose timing is all zero writes nothing: the rest of such a
    // segment is skipped at once instead of counting through its repeats.
    if (c->instance >= std::max<uint64_t>(g.repeats, 1) || always_empty(g)) {
        c->instance = 0;
        c->position += 1;
    }
    // A scene in which no segment can hold a sample finishes even when it loops.
    for (uint64_t scanned = 0;; ++scanned) {
        // Past the last segment, a looping scene starts a new pass at segment 0, which advances
        // pass-based seeds; a scene that does not loop ends.
        if (c->position >= c->n_segments) {
            if (!(c->repeat || c->continuous)) return false;
            c->pass += 1;
            c->position = 0;
        }
        if (!always_empty(c->segments[c->position])) break;
        // The search gives up after n_segments + 1 empty positions. In a 3-segment all-empty
        // looping scene that is segments 1, 2, 0 and 1 again.
        if (scanned >= c->n_segments) return false;
        c->instance = 0;
        c->position += 1;
    }
    start_instance(c);
    return true;
}

static void scale(kn_cf32 *x, uint64_t m, float g)
{
    // Unit gain is skipped; otherwise each sample is treated as two floats and both are scaled.
    if (g == 1.0f) return;
    float *f = (float *)x;
    for (uint64_t k = 0; k < 2 * m; ++k) f[k] = f[k] * g;
}

// m samples of every render (or of every render's noise) at its gain; returns m written.
static uint64_t mix(wfm_compose *c, kn_cf32 *out, uint64_t m, bool noise_only)
{
    void (*step)(wfm_render *, kn_cf32 *, uint64_t) = noise_only ? wfm_render_noise_steps : wfm_render_steps;
    // A single render writes straight into out for the full m. With more renders, each one goes
    // through work first, so a call covers at most WFM_COMPOSE_WORK samples and the caller loops
    // for the rest.
    if (c->n_renders == 1) {
        step(c->renders[0], out, m);
        scale(out, m, c->gains[0]);
        return m;
    }
    m = std::min<uint64_t>(m, WFM_COMPOSE_WORK);
    const float *w = (const float *)c->work;
    float *o = (float *)out;
    for (uint64_t r = 0; r < c->n_renders; ++r) {
        step(c->renders[r], c->work, m);
        const float g = c->gains[r];
        // The first render assigns and later ones add, so out needs no clearing beforehand.
        if (r == 0)
            for (uint64_t k = 0; k < 2 * m; ++k) o[k] = w[k] * g;
        else
            for (uint64_t k = 0; k < 2 * m; ++k) {
                const float p = w[k] * g;
                o[k] = o[k] + p;
            }
    }
    return m;
}

KN_API uint64_t wfm_compose_execute(wfm_compose *c, kn_cf32 *out, uint64_t n)
{
    if (!c || !out) return 0;
    uint64_t written = 0;
    while (written < n && c->state != WFM_COMPOSE_FINISHED) {
        uint64_t m = std::min(c->remaining, n - written);
        if (c->remaining > 0) {
            const bool on = c->state == WFM_COMPOSE_ON;
            // Gaps carry the renders' noise alone. They are zeros only when the segment turns gap
            // noise off or the instance has no renders.
            const bool silent = !on && (c->n_renders == 0 || c->segments[c->position].gap_noise_off);
            if (silent) {
                // With two or more renders the silent block is capped at WFM_COMPOSE_WORK, just as
                // mix would cap it.
                if (c->n_renders >= 2) m = std::min<uint64_t>(m, WFM_COMPOSE_WORK);
                memset((void *)(out + written), 0, (size_t)m * sizeof(kn_cf32));
            } else {
                // mix may return fewer than m, so remaining and written advance by what it
                // actually wrote.
                m = mix(c, out + written, m, !on);
            }
            c->remaining -= m;
            written += m;
            continue;
        }
        // A state with nothing left passes on without writing: ON goes to OFF, DELAY goes to ON,
        // and an ended OFF frees the renders and starts the next instance, so zero-length parts
        // cost no samples.
        if (c->state == WFM_COMPOSE_ON) {
            c->state = WFM_COMPOSE_OFF;
            c->remaining = c->off;
        } else if (c->state == WFM_COMPOSE_DELAY) {
            c->state = WFM_COMPOSE_ON;
            c->remaining = c->on;
        } else {
            drop_renders(c);
            if (!next_instance(c)) c->state = WFM_COMPOSE_FINISHED;
        }
    }
    return written;
}

KN_API void wfm_compose_destroy(wfm_compose *c)
{
    if (!c) return;
    if (c->renders) drop_renders(c);
    // Persistent channels are destroyed only here, since renders only borrow them.
    if (c->persist_channels)
        for (uint64_t i = 0; i < c->n_persist_slots; ++i) doppler_channel_destroy(c->persist_channels[i]);
    wfm_segments_free(c->segments, c->n_segments);
    free(c->renders);
    free(c->gains);
    free(c->work);
    free(c->persist_channels);
    free(c->segment_base);
    free(c);
}

// A DSSS source without a positive symbol rate, NaN included, counts as a burst.
static bool is_burst_dsss(const wfm_source &s) { return s.type == WFM_DSSS && !(s.symbol_rate > 0.0); }

KN_API wfm_compose *wfm_compose_create(const wfm_segment *segments, uint64_t count, uint32_t repeat,
                                       uint32_t continuous)
{
    // Framing errors are checked on the caller's records before anything is allocated.
    if (!segments || count == 0) return nullptr;
    for (uint64_t i = 0; i < count; ++i)
        for (uint64_t j = 0; segments[i].sources && j < segments[i].n_sources; ++j)
            if (wfm_source_frame_error(&segments[i].sources[j])) return nullptr;
    wfm_compose *c = (wfm_compose *)kn_calloc(1, sizeof(wfm_compose));
    if (!c) return nullptr;
    c->segments = copy_segments(segments, count);
    if (!c->segments) {
        free(c);
        return nullptr;
    }
    c->n_segments = count;
    bool ok = true;
    for (uint64_t i = 0; i < count && ok; ++i) {
        wfm_segment &g = c->segments[i];
        // Only a segment whose single source is a burst DSSS gets its on length fixed to chips
        // times sps, with sps below 1 counting as 1, and its on range cleared. For example, 127
        // chips at sps 8 give 1016 samples.
        if (g.n_sources != 1 || !is_burst_dsss(g.sources[0])) continue;
        const uint64_t chips = wfm_source_dsss_nchips(&g.sources[0]);
        if (chips == 0) continue;
        // A burst longer than any count refuses the scene rather than wrapping its length.
        ok = kn_mul_ok(chips, (uint64_t)std::max<int32_t>(g.sources[0].sps, 1), &g.num_samples);
        g.range_flags &= ~(uint32_t)WFM_RANGE_NUM_SAMPLES;
        g.num_samples_hi = 0;
    }
    // Noise floors are resolved on the copies, after burst lengths have been fixed.
    if (!ok || wfm_resolve_noise(c->segments, count) != 0) {
        wfm_compose_destroy(c);
        return nullptr;
    }
    // max_sources starts at 1 so the render and gain arrays are never empty, even for a scene
    // without sources.
    uint64_t max_sources = 1, total = 0;
    bool persist = false;
    for (uint64_t i = 0; i < count; ++i) {
        const wfm_segment &g = c->segments[i];
        max_sources = std::max(max_sources, g.n_sources);
        total += g.n_sources;
        for (uint64_t j = 0; j < g.n_sources; ++j) persist |= g.sources[j].doppler_lifetime == 1;
    }
    c->max_sources = max_sources;
    c->renders = (wfm_render **)kn_calloc(max_sources, sizeof(wfm_render *));
    c->gains = (float *)kn_calloc(max_sources, sizeof(float));
    c->work = (kn_cf32 *)kn_calloc(WFM_COMPOSE_WORK, sizeof(kn_cf32));
    if (!c->renders || !c->gains || !c->work) {
        wfm_compose_destroy(c);
        return nullptr;
    }
    if (persist) {
        // There is one slot per source of the scene, and at least one. segment_base holds prefix
        // sums of source counts, so counts 2, 0, 3 give bases 0, 2, 2.
        c->n_persist_slots = total ? total : 1;
        c->persist_channels = (doppler_channel **)kn_calloc(c->n_persist_slots, sizeof(doppler_channel *));
        c->segment_base = (uint64_t *)kn_calloc(count, sizeof(uint64_t));
        if (!c->persist_channels || !c->segment_base) {
            wfm_compose_destroy(c);
            return nullptr;
        }
        for (uint64_t i = 1; i < count; ++i) c->segment_base[i] = c->segment_base[i - 1] + c->segments[i - 1].n_sources;
    }
    c->repeat = repeat ? 1 : 0;
    c->continuous = continuous ? 1 : 0;
    c->position = 0;
    c->state = WFM_COMPOSE_OFF;
    // Setting instance to the repeat count makes next_instance treat segment 0 as finished and
    // search onward from it.
    if (always_empty(c->segments[0])) {
        // Enter the first segment that can hold samples (or finish) as the stream would.
        c->instance = std::max<uint64_t>(c->segments[0].repeats, 1);
        if (!next_instance(c)) c->state = WFM_COMPOSE_FINISHED;
    } else {
        start_instance(c);
    }
    return c;
}

KN_API const wfm_segment *wfm_compose_segments(const wfm_compose *c, uint64_t *n_out, uint32_t *repeat_out,
                                               uint32_t *continuous_out)
{
    if (n_out) *n_out = c ? c->n_segments : 0;
    if (repeat_out) *repeat_out = c ? c->repeat : 0;
    if (continuous_out) *continuous_out = c ? c->continuous : 0;
    return c ? c->segments : nullptr;
}

KN_API void wfm_compose_set_seed_advance(wfm_compose *c, uint32_t mode)
{
    if (c && mode <= 2) c->seed_advance = mode;
}

KN_API uint32_t wfm_compose_seed_advance(const wfm_compose *c) { return c ? c->seed_advance : 0; }

// ---- from scene text -----------------------------------------------------------------------

static wfm_compose *from_scene(wfm_scene &scene)
{
    // wfm_compose_set_seed_advance ignores a null composer, and the scene is freed either way
    // because a created composer holds its own copies.
    wfm_compose *c = wfm_compose_create(scene.segments, scene.n_segments, scene.repeat, scene.continuous);
    wfm_compose_set_seed_advance(c, scene.seed_advance);
    wfm_scene_free(&scene);
    return c;
}

KN_API wfm_compose *wfm_compose_from_json_why(const char *text, const char **reason)
{
    wfm_scene scene{};
    if (wfm_scene_read(text, &scene, reason) != 0) return nullptr;
    return from_scene(scene);
}

KN_API wfm_compose *wfm_compose_from_json(const char *text) { return wfm_compose_from_json_why(text, nullptr); }

KN_API wfm_compose *wfm_compose_from_file(const char *path)
{
    wfm_scene scene{};
    if (wfm_scene_read_file(path, &scene, nullptr) != 0) return nullptr;
    return from_scene(scene);
}
