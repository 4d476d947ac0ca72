// Streaming composer: a scene played as one cf32 stream pulled in blocks of any size. Each
// segment plays its instances one after another (delay gap, on part, off gap); every source
// of an instance is one render (a synthesiser, optionally behind a Doppler channel) whose
// values are the instance's pure draws, so the plan and the timeline reports agree with it.
//
// SNR conversion of scene sources: an SNR given per bit, per symbol, per sample or "auto"
// becomes the per-sample SNR that sets a noise amplitude.
#pragma once

#include <cmath>

#include "common/clib_common.h"
#include "wfm/doppler_channel.h"
#include "wfm/wfm_scene.h"
#include "wfm/wfm_synth.h"

// ---- composer ------------------------------------------------------------------------------

// Amplitude gain of a level in dB, (f32) exp(0.05 level ln 10) in double precision.
inline float wfm_level_gain(double level) { return (float)std::exp(0.05 * level * std::log(10.0)); }

// One source's signal for one instance.
struct wfm_render {
    wfm_synth *synth;
    doppler_channel *channel;  // or null
    uint32_t borrowed;         // 1: the channel belongs to the composer's persistent table
    kn_cf32 *chunk;            // 4096 input samples (with a channel only)
    kn_cf32 *out;              // channel output, capacity samples (with a channel only)
    uint64_t capacity;
    uint64_t available, position;  // filled / handed on part of out
};

enum : uint32_t { WFM_COMPOSE_DELAY = 0, WFM_COMPOSE_ON = 1, WFM_COMPOSE_OFF = 2, WFM_COMPOSE_FINISHED = 3 };
enum : uint64_t { WFM_COMPOSE_WORK = 4096 };

struct wfm_compose {
    wfm_segment *segments;  // owned deep copies
    uint64_t n_segments;
    uint32_t repeat, continuous;
    uint32_t seed_advance;  // 0 none, 1 noise, 2 all
    uint32_t pass;
    uint64_t instance;      // within the current segment
    uint64_t position;      // current segment
    uint32_t state;         // WFM_COMPOSE_*
    uint64_t remaining;     // samples left in the state
    uint64_t on, off, delay;
    wfm_render **renders;   // max_sources slots
    float *gains;
    uint64_t n_renders;
    uint64_t max_sources;
    kn_cf32 *work;          // WFM_COMPOSE_WORK samples
    doppler_channel **persist_channels;  // one slot per source of the scene, or null
    uint64_t *segment_base;              // first scene-wide source index of each segment, or null
    uint64_t n_persist_slots;
};

// A composer playing the count scene records of segments in order; repeat or continuous
// non-zero makes the scene loop. It owns deep copies of the records (the caller keeps its own).
// Null for no records, a refused framing, a refused noise floor or exhausted memory.
KN_API wfm_compose *wfm_compose_create(const wfm_segment *segments, uint64_t count, uint32_t repeat,
                                       uint32_t continuous);
// Writes up to n samples; fewer only once the scene has finished (then 0).
KN_API uint64_t wfm_compose_execute(wfm_compose *c, kn_cf32 *out, uint64_t n);
// The composer's own segments (noise floors resolved, burst lengths set) and its flags.
KN_API const wfm_segment *wfm_compose_segments(const wfm_compose *c, uint64_t *n_out, uint32_t *repeat_out,
                                               uint32_t *continuous_out);
// Seed advance between repeats: mode 0 none, 1 noise seeds, 2 all seeds; another mode or a null
// composer is ignored. wfm_compose_seed_advance returns it (0 for null).
KN_API void wfm_compose_set_seed_advance(wfm_compose *c, uint32_t mode);
KN_API uint32_t wfm_compose_seed_advance(const wfm_compose *c);
// Frees renders, persistent channels, copies and buffers; null is accepted.
KN_API void wfm_compose_destroy(wfm_compose *c);

// Scene text or file straight to a composer (seed advance applied); reason as for
// wfm_scene_read.
KN_API wfm_compose *wfm_compose_from_json_why(const char *text, const char **reason);
// wfm_compose_from_json_why without a reason; wfm_compose_from_file reads the whole file at
// path first (null when it cannot be opened or sized, or memory runs out).
KN_API wfm_compose *wfm_compose_from_json(const char *text);
KN_API wfm_compose *wfm_compose_from_file(const char *path);

// Render operations shared with the plan. on is the on-part length (a chirp sweeps over it);
// freq, snr, f_end, doppler and doppler_rate are the instance's values. build_synth: a
// synthesiser configured for source src, or null; pass is the repeat pass, seed_advance its
// mode and instance the source's instance (together they derive the seeds); fs the sample rate
// (Hz).
KN_API wfm_synth *wfm_compose_build_synth(const wfm_source *src, uint64_t on, uint32_t pass, uint32_t seed_advance,
                                          uint64_t instance, double fs, double freq, double snr, double f_end);
// A render (synthesiser behind an optional Doppler channel: persistent, when given, is borrowed
// and continues across instances), or null.
KN_API wfm_render *wfm_compose_build_render(const wfm_source *src, uint64_t on, uint32_t pass,
                                            uint32_t seed_advance, uint64_t instance, doppler_channel *persistent,
                                            double fs, double freq, double snr, double f_end, double doppler,
                                            double doppler_rate);
// n samples of signal plus noise / of the noise alone.
KN_API void wfm_render_steps(wfm_render *r, kn_cf32 *out, uint64_t n);
KN_API void wfm_render_noise_steps(wfm_render *r, kn_cf32 *out, uint64_t n);
// Frees a render (a persistent channel stays with its owner); null is accepted.
KN_API void wfm_render_destroy(wfm_render *r);
