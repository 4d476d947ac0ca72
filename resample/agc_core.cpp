// AGC object: life cycle, telemetry attachment, the block loop and the state blob.
#include "resample/agc.h"

#include <algorithm>
#include <cfloat>
#include <new>

namespace {
constexpr char AGC_TAG[4] = {'A', 'G', 'C', ' '};
constexpr uint16_t AGC_VERSION = 3;
constexpr uint64_t AGC_BLOB = 120;
constexpr uint32_t AGC_NO_PROBE = (uint32_t)KN_EREJECT;  // emits nothing

void start(agc *g)
{
    g->gain_db = 0.0;
    g->counter = 0;
    g->lin_gain = 1.0;
    g->clip_amp = (float)fast_db_to_amp(g->clip_db);
    g->smoothed = std::pow(10.0, g->ref_db / 10.0);
}

// 1 - (1 - r)^k for a chunk of k samples: 0 for r <= 0, 1 for r >= 1, r itself for k = 1.
double chunk_factor(double r, uint64_t k)
{
    if (k == 1) return r;
    if (r <= 0.0) return 0.0;
    if (r >= 1.0) return 1.0;
    return -std::expm1((double)k * std::log1p(-r));
}
}  // namespace

KN_API agc *agc_create(double ref_db, double step, double alpha)
{
    agc *g = new (std::nothrow) agc{};
    if (!g) return nullptr;
    g->ref_db = ref_db;
    g->step = step;
    g->alpha = alpha;
    g->block_len = 8;
    g->clip_db = 120.0;
    g->update_period = 1;
    g->gain_id = g->level_id = AGC_NO_PROBE;
    start(g);
    return g;
}

KN_API void agc_destroy(agc *g) { delete g; }

KN_API void agc_reset(agc *g) { start(g); }

KN_API int32_t agc_set_telemetry(agc *g, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    if (!tlm) {
        g->tlm = nullptr;
        return KN_OK;
    }
    static const char *const suffixes[2] = {".gain_db", ".level_db"};
    int32_t ids[2];
    if (kn_tlm_register_set(tlm, prefix, "agc", suffixes, 2, decim, ids) != KN_OK) return KN_EREJECT;
    g->tlm = tlm;
    g->gain_id = (uint32_t)ids[0];
    g->level_id = (uint32_t)ids[1];
    return KN_OK;
}

KN_API double agc_get_applied_gain_db(const agc *g)
{
    const double a = g->lin_gain;
    if (!(a >= DBL_MIN)) return -6153.053111371775;
    if (a > DBL_MAX) return 6165.094311198335;
    return 20.0 * std::log10(a);
}

// Block loop: chunks of block_len samples, the gain ramped linearly from the previous
// chunk's target to this chunk's, one loop update per chunk with factors for its length.
KN_API void agc_steps(agc *g, const kn_cf32 *x, kn_cf32 *y, uint64_t n)
{
    if (!n || !x || !y) return;
    const uint64_t L = g->block_len ? g->block_len : 1;
    const float A = (float)fast_db_to_amp(g->clip_db);
    double g0 = g->lin_gain, s = g->smoothed;
    for (uint64_t start = 0; start < n; start += L) {
        const uint64_t k = n - start < L ? n - start : L;
        const double v = chunk_factor(g->alpha, k);
        const double w = chunk_factor(4.0 * g->step, k);
        const double t = fast_db_to_amp(g->gain_db);
        float sum = 0.0f;
        for (uint64_t i = 0; i < k; ++i) {
            const float gi = (float)(g0 + (double)(i + 1) * (t - g0) / (double)k);
            const kn_cf32 in = x[start + i];
            const float yr = in.real() * gi, yi = in.imag() * gi;
            sum += yr * yr + yi * yi;
            y[start + i] = kn_cf32(agc_clamp(yr, A), agc_clamp(yi, A));
        }
        double power = (double)sum / (double)k;
        if (!(power >= 0.0 && power <= KN_AGC_POW_MAX)) power = power < 0.0 ? 0.0 : KN_AGC_POW_MAX;
        double level;
        if (v < 1.0) {
            s = s + v * (power - s);
            level = agc_level_db(s);
        } else {
            level = fast_power_to_db(power + 1e-30);
            s = power;
        }
        g->gain_db += (g->ref_db - level) * w;
        g->smoothed = s;
        agc_emit(g, level);
        g0 = t;
    }
    g->lin_gain = g0;
}

KN_API uint64_t agc_state_bytes(const agc *) { return AGC_BLOB; }

KN_API void agc_get_state(const agc *g, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, AGC_TAG, AGC_VERSION, AGC_BLOB)};
    w.put(g->ref_db).put(g->step).put(g->alpha).put(g->block_len).put(g->clip_db).put(g->update_period);
    w.put(g->gain_db).put(g->smoothed).put(g->lin_gain).put(g->counter).put(g->clip_amp);
    std::memset(w.p, 0, AGC_BLOB - (uint64_t)(w.p - out));
}

// Settings included; the telemetry attachment and probe ids are kept.
KN_API int32_t agc_set_state(agc *g, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, AGC_TAG, AGC_VERSION, AGC_BLOB) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(g->ref_db).get(g->step).get(g->alpha).get(g->block_len).get(g->clip_db).get(g->update_period);
    r.get(g->gain_db).get(g->smoothed).get(g->lin_gain).get(g->counter).get(g->clip_amp);
    return KN_OK;
}

namespace {
// Runs longer than this are not stepped sample by sample (that costs tens of nanoseconds a
// sample, seconds for the tiny steps whose runs reach 2^32) but in chunks.
constexpr double kSettleStepped = 4194304.0;  // 2^22

// Chunked run of the same loop for tiny steps: each chunk of m samples moves the gain by at
// most a thousandth of its error, so the per-chunk factors of the block loop (the gain held
// over the chunk, smoothing and loop gain compounded over m samples) follow the per-sample
// loop closely; the sample at which the error falls within the tolerance is placed inside
// its chunk by the geometric decay there. 0 when the error never gets within tol_db in
// `bound` samples or the count does not fit 32 bits.
uint64_t settle_chunked(double step, double alpha, double S, double tol_db, double bound, kn_cf32 x)
{
    const double r = 4.0 * step;
    const double m = std::max(1.0, std::floor(1e-3 / r));
    const double w = -std::expm1(m * std::log1p(-r));
    const double v = alpha >= 1.0 ? 1.0 : -std::expm1(m * std::log1p(-alpha));
    const double px = (double)x.real() * (double)x.real() + (double)x.imag() * (double)x.imag();
    double gain_db = 0.0, s = 1.0, e_prev = std::fabs(S);
    for (double n = m; n - m < bound && n - m <= 4294967295.0; n += m) {
        const double a = fast_db_to_amp(gain_db);
        double p = px * a * a;
        if (!(p >= 0.0 && p <= KN_AGC_POW_MAX)) p = KN_AGC_POW_MAX;
        s = v >= 1.0 ? p : s + v * (p - s);
        gain_db -= agc_level_db(s) * w;
        const double e = std::fabs(gain_db - S);
        if (e <= tol_db) {
            const double k = e > 0.0 ? std::ceil(m * std::log(e_prev / tol_db) / std::log(e_prev / e)) : 1.0;
            const double count = n - m + std::min(m, std::max(1.0, k));
            return count <= bound && count <= 4294967295.0 ? (uint64_t)count : 0;
        }
        e_prev = e;
    }
    return 0;
}
}  // namespace

// Settling prediction by running a scratch AGC (reference 0 dB, update period 1) on a
// constant input |S| dB away from the reference until its gain is within the tolerance.
KN_API uint64_t agc_settling_samples(double step, double alpha, double level_step_db, double tol_db)
{
    if (!(step > 0.0 && alpha > 0.0 && alpha <= 1.0 && tol_db > 0.0)) return 0;
    if (!std::isfinite(level_step_db)) return 0;
    if (tol_db >= std::fabs(level_step_db)) return 1;
    const double bound = std::floor(16.0 / step) + 1.0;
    const float gs = (float)std::pow(10.0, -level_step_db / 20.0);
    const kn_cf32 x((float)(0.8 * (double)gs), (float)(0.6 * (double)gs));
    if (!(bound <= kSettleStepped)) return settle_chunked(step, alpha, level_step_db, tol_db, bound, x);
    agc *g = agc_create(0.0, step, alpha);
    if (!g) return 0;
    g->update_period = 1;
    const uint64_t limit = (uint64_t)bound;
    uint64_t result = 0;
    for (uint64_t i = 1; i <= limit; ++i) {
        agc_step(g, x);
        if (std::fabs(g->gain_db - level_step_db) <= tol_db) {
            result = i;
            break;
        }
    }
    agc_destroy(g);
    return result;
}
