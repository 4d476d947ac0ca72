// Automatic gain control in decibels. The rate converter runs the per-sample step inline
// on every sample entering its terminal stage; outside callers use the block loop
// agc_steps. The dB conversions are the cheap polynomial forms below: reported levels
// and gains are their values, not the library functions'.
#pragma once

#include <cmath>
#include <complex>
#include "common/clib_common.h"
#include "kn_tlm/kn_tlm_core.h"

typedef std::complex<float> kn_cf32;

struct agc {
    double ref_db;           // reference output power level
    double step;             // gain change per update = 4 * step * update period * error
    double alpha;            // power smoothing; 1 or more: none
    uint64_t block_len;      // chunk length of agc_steps
    double clip_db;          // output clip level
    uint64_t update_period;  // samples between updates of the per-sample step
    double gain_db;
    double smoothed;         // smoothed output power
    double lin_gain;         // linear gain in use
    uint64_t counter;        // samples since the last update
    float clip_amp;          // fast_db_to_amp(clip_db)
    kn_tlm *tlm;             // borrowed; null when detached
    uint32_t gain_id;
    uint32_t level_id;
};
static_assert(offsetof(agc, ref_db) == 0 && offsetof(agc, step) == 8 && offsetof(agc, alpha) == 16 &&
              offsetof(agc, block_len) == 24 && offsetof(agc, clip_db) == 32 &&
              offsetof(agc, update_period) == 40 && offsetof(agc, gain_db) == 48 &&
              offsetof(agc, smoothed) == 56 && offsetof(agc, lin_gain) == 64 && offsetof(agc, counter) == 72 &&
              offsetof(agc, clip_amp) == 80 && offsetof(agc, tlm) == 88 && offsetof(agc, gain_id) == 96 &&
              offsetof(agc, level_id) == 100 && sizeof(agc) == 104,
              "agc record layout");

constexpr double KN_AGC_POW_MAX = 0x1p257;          // powers are kept within [0, 2^257]
constexpr double KN_AGC_LEVEL_FLOOR = -300.00004019312837;  // fast_power_to_db(1e-30)
constexpr double KN_AGC_LEVEL_CEIL = 773.6470888564317;     // fast_power_to_db(2^257)

// 10^(x/20) from a degree-4 polynomial of exp on the fractional part of x*log2(10)/20.
// Below the range 0, above it 2^1023; NaN stays NaN.
inline double fast_db_to_amp(double x)
{
    if (x != x) return x;
    if (!(std::fabs(x) <= 6159.073711285056)) return x < 0 ? 0.0 : 0x1p1023;
    const double y = x * 0.16609640474436813;
    const double k = std::floor(y);
    const double u = (y - k) * 0.6931471805599453;
    const double p = (((u * 0.041666666666666664 + 0.16666666666666666) * u + 0.5) * u + 1.0) * u + 1.0;
    return std::ldexp(p, (int)k);
}

// 10*log10(p) from the binary exponent and an atanh series of the mantissa.
inline double fast_power_to_db(double p)
{
    int ex;
    const double f = std::frexp(p, &ex);  // p = f * 2^ex, f in [0.5, 1)
    const double m = 2.0 * f;
    const double E = (m - 1.0) / (m + 1.0);
    return 3.010299956639812 * ((double)(ex - 1) + (E * E / 3.0 + 1.0) * E * 2.885390081777927);
}

// Level of a smoothed power: the fast dB value inside [0, 2^257], else its clamps.
inline double agc_level_db(double s)
{
    if (s >= 0.0 && s <= KN_AGC_POW_MAX) return fast_power_to_db(s + 1e-30);
    return s < 0.0 ? KN_AGC_LEVEL_FLOOR : KN_AGC_LEVEL_CEIL;
}

inline float agc_clamp(float v, float a) { return v > a ? a : (v < -a ? -a : v); }

inline void agc_emit(agc *g, double level)
{
    if (!g->tlm) return;
    kn_tlm_emit(g->tlm, g->gain_id, g->gain_db);
    kn_tlm_emit(g->tlm, g->level_id, level);
}

// One sample through the gain, the power measurement and, every update period, the loop.
inline kn_cf32 agc_step(agc *g, kn_cf32 x)
{
    if (g->counter == 0) g->lin_gain = fast_db_to_amp(g->gain_db);
    const float gain = (float)g->lin_gain;
    const float yr = x.real() * gain, yi = x.imag() * gain;
    double p = (double)yr * (double)yr + (double)yi * (double)yi;
    if (!(p >= 0.0 && p <= KN_AGC_POW_MAX)) p = KN_AGC_POW_MAX;
    const uint64_t P = g->update_period ? g->update_period : 1;
    ++g->counter;
    if (g->alpha >= 1.0) g->smoothed = p;
    else g->smoothed = g->smoothed + g->alpha * (p - g->smoothed);
    if (g->counter >= P) {
        const double L = agc_level_db(g->smoothed);
        g->gain_db += (g->ref_db - L) * (double)P * (4.0 * g->step);
        g->clip_amp = (float)fast_db_to_amp(g->clip_db);
        g->counter = 0;
        agc_emit(g, L);
    }
    return kn_cf32(agc_clamp(yr, g->clip_amp), agc_clamp(yi, g->clip_amp));
}

// An AGC driving its output power to ref_db (dB): step the loop step (gain change per update 4
// step period (ref_db - level) dB), alpha the power smoothing (1 or more: none); gain 0 dB,
// block length 8, clip level 120 dB, update period 1. Nothing is checked; null only when memory
// is exhausted. agc_destroy frees it (null accepted); agc_reset returns gain, counter and
// smoothed power (10^(ref_db / 10)) to their start, keeping settings and telemetry.
KN_API agc *agc_create(double ref_db, double step, double alpha);
KN_API void agc_destroy(agc *g);
KN_API void agc_reset(agc *g);
// Attaches the probes "<prefix>.gain_db" and "<prefix>.level_db" (null prefix: "agc", names cut
// to 31 characters) of context tlm at decimation decim, emitted at every update; a null tlm
// detaches. 0, or -4 (KN_EREJECT) when a registration fails or the two names resolve to one id,
// the previous attachment then staying in force.
KN_API int32_t agc_set_telemetry(agc *g, kn_tlm *tlm, const char *prefix, int32_t decim);
// The applied gain, 20 log10 of the linear gain in use (dB), clamped to -6153.05 below the
// smallest normal double or for NaN, and to 6165.09 above the largest.
KN_API double agc_get_applied_gain_db(const agc *g);
// Block form over n samples of x into y (in place allowed), in chunks of the block length (0:
// 1): the gain ramps linearly within a chunk to the chunk's target, outputs are clipped to the
// clip level, and the loop updates once per chunk.
KN_API void agc_steps(agc *g, const kn_cf32 *x, kn_cf32 *y, uint64_t n);
// Samples the per-sample AGC (update period 1, reference 0 dB) takes to come within tol_db (dB,
// > 0) of a level step of level_step_db (dB, finite), with step > 0 and alpha in (0, 1]: 1 when
// tol_db >= |level_step_db|; 0 (unknown) for other values, when it does not settle within 16 /
// step + 1 samples, or when that bound exceeds 2^32. settling_samples is the same function.
KN_API uint64_t agc_settling_samples(double step, double alpha, double level_step_db, double tol_db);
KN_API uint64_t settling_samples(double step, double alpha, double level_step_db, double tol_db);
// "AGC " state blob (120 bytes, version 3): settings, gain, smoothed power, linear gain,
// counter and clip amplitude; telemetry is kept. set_state returns 0, or -4 (KN_EREJECT) for a
// wrong header with nothing changed.
KN_API uint64_t agc_state_bytes(const agc *g);
KN_API void agc_get_state(const agc *g, uint8_t *out);
KN_API int32_t agc_set_state(agc *g, const uint8_t *blob);
