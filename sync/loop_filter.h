// Proportional-plus-integral filter of a second-order loop, designed from a noise
// bandwidth and a damping factor.
#pragma once

#include "common/clib_common.h"

struct loop_filter {
    double kp;     // proportional gain
    double ki;     // integral gain
    double integ;  // integrator: accumulated ki-weighted error
    double bn;     // noise bandwidth, normalised to the update rate
    double zeta;   // damping
    double scale;  // multiplier of the natural frequency in the design
};
static_assert(sizeof(loop_filter) == 48 && offsetof(loop_filter, integ) == 16 &&
              offsetof(loop_filter, scale) == 40, "loop filter record is embedded in shared records");

// Natural frequency 8 zeta bn / (4 zeta^2 + 1) of a second-order loop of noise bandwidth bn
// (normalised to the update rate) and damping zeta.
KN_API double loop_filter_wn(double bn, double zeta);
// Designs the gains on memory the caller owns, without validating: theta = wn * scale, d = 4 +
// 4 zeta theta + theta^2, kp = 8 zeta theta / d, ki = 4 theta^2 / d. bn: noise bandwidth
// normalised to the update rate; zeta: damping; scale: the update interval in the units of bn.
// The integrator is left as it was.
KN_API void loop_filter_init(loop_filter *lf, double bn, double zeta, double scale);
// A filter designed as loop_filter_init with a zero integrator. Null unless bn >= 0, zeta > 0
// and scale > 0 are all finite, or when memory is exhausted. loop_filter_destroy frees it (null
// accepted).
KN_API loop_filter *loop_filter_create(double bn, double zeta, double scale);
KN_API void loop_filter_destroy(loop_filter *lf);
// Re-designs a live filter as loop_filter_init (no validation); the integrator is kept, so
// re-tuning is bumpless. loop_filter_reset zeroes the integrator.
KN_API void loop_filter_configure(loop_filter *lf, double bn, double zeta, double scale);
KN_API void loop_filter_reset(loop_filter *lf);
// Filters n errors: for each, integ += ki e[k] and out[k] = kp e[k] + integ.
KN_API void loop_filter_steps(loop_filter *lf, const double *e, double *out, uint64_t n);
// "LPFL" state blob (64 bytes): gains, integrator and design parameters, so a restore adopts
// the blob's gains. set_state returns 0, or -4 (KN_EREJECT) for a wrong header with nothing
// changed.
KN_API uint64_t loop_filter_state_bytes(const loop_filter *lf);
KN_API void loop_filter_get_state(const loop_filter *lf, uint8_t *out);
KN_API int loop_filter_set_state(loop_filter *lf, const uint8_t *blob);

// One filter update: the integrator first, then the output from the updated integrator.
inline double loop_filter_update(loop_filter *lf, double e)
{
    lf->integ += lf->ki * e;
    return lf->kp * e + lf->integ;
}
