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

KN_API double loop_filter_wn(double bn, double zeta);
KN_API void loop_filter_init(loop_filter *lf, double bn, double zeta, double scale);
KN_API loop_filter *loop_filter_create(double bn, double zeta, double scale);
KN_API void loop_filter_destroy(loop_filter *lf);
KN_API void loop_filter_configure(loop_filter *lf, double bn, double zeta, double scale);
KN_API void loop_filter_reset(loop_filter *lf);
KN_API void loop_filter_steps(loop_filter *lf, const double *e, double *out, uint64_t n);
KN_API uint64_t loop_filter_state_bytes(const loop_filter *lf);
KN_API void loop_filter_get_state(const loop_filter *lf, uint8_t *out);
KN_API int loop_filter_set_state(loop_filter *lf, const uint8_t *blob);

// One filter update: the integrator first, then the output from the updated integrator.
inline double loop_filter_update(loop_filter *lf, double e)
{
    lf->integ += lf->ki * e;
    return lf->kp * e + lf->integ;
}
