// The plan: a scene rendered once for Monte-Carlo draws. Every signal source of every
// segment is cached noise-free as a cf32 array (the background sources of a segment folded
// into one), and each segment keeps what regenerates its noise floor, so a draw only sums
// cached arrays with gains and adds freshly seeded noise. The cache is rendered with the
// composer's own render operations, so the baseline draw equals the composer's stream.
#pragma once

#include "common/clib_common.h"
#include "wfm/wfm_scene.h"
#include "wfm/wfm_synth.h"

struct scorvel_segment {
    uint64_t n_cached;    // cached arrays of this segment
    uint64_t first_slot;  // its first array: the fold (with background sources), then the foreground
    uint64_t num_samples;
    uint64_t repeats;     // at least 1
    uint32_t range_flags; // WFM_RANGE_OFF_SAMPLES | WFM_RANGE_DELAY_SAMPLES
    uint64_t off_samples, off_samples_hi, delay_samples, delay_samples_hi;
    uint32_t gap_noise_off;
    uint32_t seed;        // seed of the first source: the timing draws' default
    uint32_t has_floor;   // the segment has noise
    uint32_t own_noise;   // its single source carries its own noise
    wfm_source noise_source;  // the source every draw renders the noise from (no frame)
    uint32_t no_reference;    // floor is the noise source's own level; no SNR defines it
    double noise_level;
    double ref_level;
    uint32_t ref_type, ref_snr_mode;
    int32_t ref_sps;
    uint64_t ref_nchips;
    double ref_sps_sym;
};

struct scorvel {
    uint64_t n_segments;
    scorvel_segment *segments;
    uint64_t n_cached;
    kn_cf32 **cache;   // n_cached arrays, each num_samples of its segment long
    float *gains;      // baseline amplitude of each array (1 for a fold)
    double fs;
    uint64_t length;   // longest output of a draw
    char *spec;        // the scene text
};

// Arrays offered by a saved plan for reuse (borrowed).
struct scorvel_cache {
    uint64_t count;
    const uint64_t *lengths;
    const kn_cf32 *const *arrays;
};

// Jobs of one phase, taken by index from a shared counter.
struct kn_pf_job {
    uint64_t n_jobs;
    void (*fn)(uint64_t job, void *ctx);
    void *ctx;
    uint64_t next;  // advanced atomically
};

// A plan of the scene text, or null when the scene is refused or memory runs out.
KN_API scorvel *scorvel_prepare(const char *spec);
// The same, copying offered arrays whose slot and length match instead of rendering them.
KN_API scorvel *plan_build(const char *spec, const scorvel_cache *cache);
// scorvel_prepare and plan_build with the reason of a refusal: reason may be null; otherwise
// it is set to null, and on a refusal to a text of the scene reader or of the plan (valid
// until the calling thread's next read), which says what was refused and where.
KN_API scorvel *scorvel_prepare_why(const char *spec, const char **reason);
KN_API scorvel *plan_build_why(const char *spec, const scorvel_cache *cache, const char **reason);
// Samples the plan renders (0 for null); scorvel_n_sources: its cached arrays (0 for null).
KN_API uint64_t scorvel_len(const scorvel *p);
KN_API uint64_t scorvel_n_sources(const scorvel *p);
// Seed of the noise source of the first segment with noise; 0 without one.
KN_API uint64_t scorvel_anchor_seed(const scorvel *p);
// Frees the plan, its segments and its cache; null is accepted.
KN_API void scorvel_destroy(scorvel *p);

// Worker loop of one spawned thread: takes jobs until none is left.
KN_API void *kn_pf_worker(void *job);
// Runs the jobs of one phase: on min(n, processors) threads (the caller among them) when
// n >= 2, samples >= 4096 and at least two processors are online, else in order here.
KN_API void kn_parallel_for(kn_pf_job *job, uint64_t samples);
