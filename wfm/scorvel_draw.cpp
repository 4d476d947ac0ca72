// Plan draws. Sums are single precision in a fixed order (each product rounded before it
// is added), so the baseline equals one pass of the composer sample for sample.
#include "wfm/scorvel_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wfm/wfm_compose.h"
#include "wfm/wfm_draw.h"
#include "wfm/wfm_synth_bridge.h"

#if __has_include(<cJSON.h>)
#include <cJSON.h>
// Without cJSON, parse compiles to its empty form and scorvel_render_refusal returns null, so
// every override text gives the baseline and nothing is refused.
#define WFM_HAVE_CJSON 1
#endif

namespace {

// What a draw takes in place of the plan's own values.
struct overrides {
    // When has_snr is false, each noise floor keeps the planned noise_level of its segment.
    bool has_snr = false;
    double snr = 0.0;
    bool has_seed = false;
    uint32_t seed = 0;
    // This stays empty unless "gains" or "enable" was accepted. draw checks for emptiness to
    // choose between these values and p->gains.
    std::vector<float> gain;   // per slot, replacing the plan's gain (mutes applied)
    std::vector<float> phase;  // per slot, radians; empty when not given
};

// Noise is produced this many samples at a time into one scratch buffer, so the scratch stays the
// same size whatever the segment length.
constexpr uint64_t CHUNK = 4096;

// The draw's writer: every region is cut at the buffer's end.
struct cursor {
    kn_cf32 *out;
    uint64_t cap, p;
    // Clamps a region to the space left. With cap 10 and p 7, room(5) gives 3. Because p only
    // grows by room results, p never passes cap and cap - p cannot wrap.
    uint64_t room(uint64_t n) const { return std::min(n, cap - p); }
};

// Adds n noise samples of s (if any) times g at out.
void add_noise(wfm_synth *s, kn_cf32 *noise, float g, kn_cf32 *out, uint64_t n)
{
    // A segment without a floor has no synth. A null scratch buffer also leaves out unchanged.
    if (!s || !noise) return;
    float *o = (float *)out;
    const float *w = (const float *)noise;
    for (uint64_t done = 0; done < n;) {
        const uint64_t m = std::min(CHUNK, n - done);
        wfm_synth_noise_steps(s, noise, m);
        // The buffer holds 2 * m floats: the interleaved real and imaginary parts of m complex
        // samples.
        for (uint64_t k = 0; k < 2 * m; ++k) {
            // The product is kept in q so that it is rounded to float before the add, which keeps
            // the single-precision order described at the top of the file.
            const float q = w[k] * g;
            o[2 * done + k] = o[2 * done + k] + q;
        }
        done += m;
    }
}

// Adds n samples of a times g, turned by phase when it is given and not 0.
void add_slot(const kn_cf32 *a, float g, const float *phase, kn_cf32 *out, uint64_t n)
{
    const float *x = (const float *)a;
    float *o = (float *)out;
    // Multiplies by g·e^(i·phase). For example, with g 1 and phase π/2, gc is about 0 and gs is 1,
    // so out gains (-im, re).
    if (phase && *phase != 0.0f) {
        const float gc = g * std::cos(*phase), gs = g * std::sin(*phase);
        for (uint64_t k = 0; k < n; ++k) {
            const float re = x[2 * k], im = x[2 * k + 1];
            const float r1 = gc * re, r2 = gs * im, i1 = gc * im, i2 = gs * re;
            // The accumulator is added before the cross term is subtracted or added. This order is
            // fixed.
            const float r = r1 + o[2 * k], i = i1 + o[2 * k + 1];
            o[2 * k] = r - r2;
            o[2 * k + 1] = i + i2;
        }
        return;
    }
    // A phase of exactly 0 takes this plain path, so an all-zero "phases" array leaves the
    // baseline unchanged.
    for (uint64_t k = 0; k < 2 * n; ++k) {
        const float q = x[k] * g;
        o[k] = o[k] + q;
    }
}

// An unranged gap is simply lo. A ranged gap is drawn from the seed, repeat j, segment s and salt,
// with lo and hi as its bounds. The salts 64 and 32 keep the delay and off draws apart.
uint64_t timing(uint32_t seed, uint64_t j, uint64_t s, uint32_t salt, bool ranged, uint64_t lo, uint64_t hi)
{
    return ranged ? wfm_draw_samples(seed, 0, j, s, salt, lo, hi) : lo;
}

uint64_t draw(const scorvel *p, kn_cf32 *out, const overrides &o)
{
    // Output is clamped at p->length, the longest a draw can be. Regions that would pass it are
    // cut short.
    cursor c{out, p->length, 0};
    memset((void *)out, 0, (size_t)p->length * sizeof(kn_cf32));
    kn_cf32 *noise = (kn_cf32 *)malloc(CHUNK * sizeof(kn_cf32));
    const bool given = !o.gain.empty();
    // Segments and repeats stop as soon as the buffer is full, so the returned count is at most
    // p->length.
    for (uint64_t s = 0; s < p->n_segments && c.p < c.cap; ++s) {
        const scorvel_segment &g = p->segments[s];
        const uint32_t tseed = o.has_seed ? o.seed : g.seed;
        float G = 1.0f;
        // For an own-noise source, G is the slot's gain. It is applied after the noise is added,
        // so the source and its noise scale together.
        if (g.own_noise) {
            G = given ? o.gain[g.first_slot] : p->gains[g.first_slot];
        } else if (g.has_floor) {
            double level = g.noise_level;
            // An SNR override moves the floor relative to the reference level. A segment with
            // no_reference keeps its planned level.
            if (o.has_snr && !g.no_reference)
                level = g.ref_level - wfm_snr_over_fs(g.ref_snr_mode, g.ref_type, g.ref_sps, g.ref_nchips,
                                                      g.ref_sps_sym, o.snr);
            G = wfm_level_gain(level);
        }
        for (uint64_t j = 0; j < g.repeats && c.p < c.cap; ++j) {
            const uint64_t delay = timing(tseed, j, s, 64, g.range_flags & WFM_RANGE_DELAY_SAMPLES, g.delay_samples,
                                          g.delay_samples_hi);
            const uint64_t off = timing(tseed, j, s, 32, g.range_flags & WFM_RANGE_OFF_SAMPLES, g.off_samples,
                                        g.off_samples_hi);
            wfm_synth *ns = nullptr;
            // A fresh synth is built for each repeat with repeat index j. The seed override
            // replaces only the seed of the stored noise source.
            if (g.has_floor) {
                wfm_source src = g.noise_source;
                src.seed = o.has_seed ? o.seed : g.noise_source.seed;
                // Only own-noise sources take the override SNR here. For other segments the floor
                // level reaches the output through G instead.
                const double snr = g.own_noise && o.has_snr ? o.snr : src.snr;
                ns = wfm_compose_build_synth(&src, g.num_samples, 0, 0, j, p->fs, src.freq, snr, src.f_end);
            }
            const bool gap_noise = ns && !g.gap_noise_off;
            uint64_t n = c.room(delay);
            if (gap_noise) add_noise(ns, noise, G, out + c.p, n);
            c.p += n;
            n = c.room(g.num_samples);
            kn_cf32 *on = out + c.p;
            for (uint64_t k = 0; k < g.n_cached; ++k) {
                const uint64_t slot = g.first_slot + k;
                const float *ph = o.phase.empty() ? nullptr : &o.phase[slot];
                // The cache is added at unit gain here because G scales the source together with
                // its noise below.
                if (g.own_noise) add_slot(p->cache[slot], 1.0f, ph, on, n);
                else add_slot(p->cache[slot], given ? o.gain[slot] : p->gains[slot], ph, on, n);
            }
            if (g.own_noise) {
                add_noise(ns, noise, 1.0f, on, n);
                if (G != 1.0f) {
                    float *f = (float *)on;
                    for (uint64_t k = 0; k < 2 * n; ++k) f[k] = f[k] * G;
                }
            } else {
                add_noise(ns, noise, G, on, n);
            }
            c.p += n;
            n = c.room(off);
            if (gap_noise) add_noise(ns, noise, G, out + c.p, n);
            c.p += n;
            wfm_synth_destroy(ns);
        }
    }
    free(noise);
    // The return value is the number of samples written, which may be fewer than p->length when
    // ranged gaps fall short of their high bounds.
    return c.p;
}

#ifdef WFM_HAVE_CJSON
// The numbers of an array of exactly n numbers, or false.
bool numbers(const cJSON *a, uint64_t n, std::vector<double> &v)
{
    // The size must equal n exactly, so a wrong-length array is ignored as a whole. A non-number
    // stops with false, and the caller then ignores the partly filled v.
    if (!cJSON_IsArray(a) || (uint64_t)cJSON_GetArraySize(a) != n) return false;
    v.clear();
    for (const cJSON *e = a->child; e; e = e->next) {
        if (!cJSON_IsNumber(e)) return false;
        v.push_back(e->valuedouble);
    }
    return true;
}
#endif

overrides parse(const scorvel *p, const char *text)
{
    overrides o;
#ifdef WFM_HAVE_CJSON
    // Null or empty text skips parsing, and a non-object root returns the default overrides, which
    // is the baseline.
    cJSON *root = text && *text ? cJSON_Parse(text) : nullptr;
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return o;
    }
    const uint64_t n = p->n_cached;
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, "snr");
    if (cJSON_IsNumber(v)) {
        o.has_snr = true;
        o.snr = v->valuedouble;
    }
    v = cJSON_GetObjectItemCaseSensitive(root, "seed");
    // Modulo 2^32; a seed that is not a finite number cannot be reduced and is ignored.
    if (cJSON_IsNumber(v) && std::isfinite(v->valuedouble)) {
        // Reduces modulo 2^32. For example, -1 becomes 4294967295 and 4294967297 becomes 1.
        double r = std::fmod(std::trunc(v->valuedouble), 4294967296.0);
        if (r < 0) r += 4294967296.0;
        o.has_seed = true;
        o.seed = (uint32_t)r;
    }
    std::vector<double> d;
    // The plan's gains are the starting point, so "enable" on its own mutes slots without changing
    // the rest.
    std::vector<float> gain(p->gains, p->gains + n);
    bool touched = false;
    if (numbers(cJSON_GetObjectItemCaseSensitive(root, "gains"), n, d)) {
        for (uint64_t i = 0; i < n; ++i) gain[i] = wfm_level_gain(d[i]);
        touched = true;
    }
    v = cJSON_GetObjectItemCaseSensitive(root, "enable");
    if (cJSON_IsArray(v) && (uint64_t)cJSON_GetArraySize(v) == n) {
        uint64_t i = 0;
        for (const cJSON *e = v->child; e; e = e->next, ++i)
            if (!(cJSON_IsTrue(e) || (cJSON_IsNumber(e) && e->valuedouble != 0.0))) gain[i] = 0.0f;
        touched = true;
    }
    if (touched) o.gain = std::move(gain);
    if (numbers(cJSON_GetObjectItemCaseSensitive(root, "phases"), n, d)) o.phase.assign(d.begin(), d.end());
    cJSON_Delete(root);
#endif
    return o;
}

}  // namespace

KN_API const char *scorvel_render_refusal(const scorvel *p, const char *text)
{
#ifdef WFM_HAVE_CJSON
    if (!p || !text || !*text) return nullptr;
    cJSON *root = cJSON_Parse(text);
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return nullptr;
    }
    // 10^(770/20) is about 3e38, the last decade a binary32 sample holds.
    constexpr double kMaxDb = 770.0;
    static thread_local char why[160];
    const char *r = nullptr;
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, "snr");
    // The negated comparison also refuses NaN. An snr of -770 passes and -800 is refused.
    if (cJSON_IsNumber(v) && !(v->valuedouble >= -kMaxDb)) {
        std::snprintf(why, sizeof why, "\"snr\" of %.6g dB puts the noise beyond a float32 sample (at least %.0f dB)",
                      v->valuedouble, -kMaxDb);
        r = why;
    }
    std::vector<double> d;
    // Gains are checked only if snr passed, and only the first bad entry is reported. A gains
    // array of the wrong length is not checked, since parse ignores it as well.
    if (!r && numbers(cJSON_GetObjectItemCaseSensitive(root, "gains"), p->n_cached, d)) {
        for (uint64_t i = 0; i < p->n_cached && !r; ++i)
            if (!(d[i] <= kMaxDb)) {
                std::snprintf(why, sizeof why, "gains[%llu] of %.6g dB overflows a float32 sample (at most %.0f dB)",
                              (unsigned long long)i, d[i], kMaxDb);
                r = why;
            }
    }
    cJSON_Delete(root);
    return r;
#else
    (void)p;
    (void)text;
    return nullptr;
#endif
}

KN_API uint64_t scorvel_at(const scorvel *p, uint64_t seed, kn_cf32 *out, double snr)
{
    if (!p || !out) return 0;
    overrides o;
    o.has_snr = true;
    o.snr = snr;
    o.has_seed = true;
    // Only the low 32 bits are kept, so seed 2^32 + 5 draws like seed 5.
    o.seed = (uint32_t)seed;
    try {
        return draw(p, out, o);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

KN_API uint64_t scorvel_render(const scorvel *p, const char *text, kn_cf32 *out)
{
    if (!p || !out) return 0;
    try {
        // Any bad_alloc from parse's vectors becomes a return of 0 instead of an exception
        // crossing the C interface.
        return draw(p, out, parse(p, text));
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
