// Shared noise floor of multi-source segments.
#include "wfm/wfm_resolve.h"

#include <cstdlib>

#include "wfm/wfm_scene.h"
#include "wfm/wfm_synth_bridge.h"

// Per-sample SNR of the floor's reference source in a segment at rate fs.
static double reference_snr(const wfm_source &s, double fs)
{
    // The symbol-rate samples per symbol are passed only for continuous DSSS with a positive rate
    // and fs; every other source passes 0.
    const double sps_sym = s.type == WFM_DSSS && fs > 0.0 && s.symbol_rate > 0.0 ? fs / s.symbol_rate : 0.0;
    return wfm_snr_over_fs(s.snr_mode, s.type, s.sps, s.data_code.nbits, sps_sym, s.snr);
}

static int32_t resolve_segment(wfm_segment &seg)
{
    wfm_source *src = seg.sources;
    const uint64_t n = seg.n_sources;
    const wfm_source *noise = nullptr, *ref = nullptr;
    for (uint64_t i = 0; i < n && !noise; ++i)
        if (src[i].type == WFM_NOISE) noise = &src[i];
    // The reference is looked for only when no noise source exists, so with a noise source ref
    // stays null.
    for (uint64_t i = 0; i < n && !noise && !ref; ++i)
        if (src[i].snr < 100.0) ref = &src[i];
    if (!noise && !ref) return 0;
    // With reference level -10 and per-sample SNR 20, the floor is -30; another source at snr 15
    // then gets level -15.
    const double floor = noise ? noise->level : ref->level - reference_snr(*ref, seg.fs);
    const uint32_t seed = ref ? ref->seed : 0;

    for (uint64_t i = 0; i < n; ++i) {
        wfm_source &s = src[i];
        if (s.type == WFM_NOISE || s.snr >= 100.0) continue;
        // The reference keeps its own level, and each other source must still be at level 0.
        if (&s != ref) {
            if (s.level != 0.0) return -1;
            s.level = s.snr + floor;
        }
        // No noise of its own in any instance: a ranged snr would draw again per instance.
        s.snr = s.snr_hi = 100.0;
        s.range_flags &= ~(uint32_t)WFM_RANGE_SNR;
    }
    if (noise) return 0;

    uint64_t bytes;
    // This rejects a byte count that overflows.
    if (!kn_mul_ok(n + 1, sizeof(wfm_source), &bytes) || n + 1 == 0) return -1;
    // On failure realloc leaves the old array in place, but the levels and SNRs above are already
    // rewritten.
    wfm_source *grown = (wfm_source *)realloc(src, bytes);
    if (!grown) return -1;
    grown[n] = wfm_source{};
    grown[n].type = WFM_NOISE;
    grown[n].seed = seed;
    grown[n].level = floor;
    seg.sources = grown;
    seg.n_sources = n + 1;
    return 0;
}

KN_API int32_t wfm_resolve_noise(wfm_segment *segments, uint64_t count)
{
    // A null array is accepted only with count 0.
    if (!segments) return count ? -1 : 0;
    for (uint64_t k = 0; k < count; ++k) {
        if (segments[k].n_sources < 2 || !segments[k].sources) continue;
        if (resolve_segment(segments[k]) != 0) return -1;
    }
    return 0;
}
