// Internal header: included by the library's own sources only, nothing in it is exported.
// What the rate converter's source files share: the stage objects and the steps of
// building and releasing a converter (RateConverter_build.cpp), used by the plain form's
// execution (RateConverter_core.cpp) and the matched form's settings (RateConverter_matched.cpp).
#pragma once

#include "resample/RateConverter.h"
#include "resample/cic.h"
#include "resample/fir.h"
#include "resample/hbdecim.h"
#include "resample/resamp.h"

#define KN_INTERNAL __attribute__((visibility("hidden")))

// A zeroed converter of the given kind (not yet planned).
KN_INTERNAL RateConverter *rc_new(int32_t compensate, double rate, int32_t pulse);
// Plans for rc->rate and builds the stages; false (no stages left) when a build fails.
KN_INTERNAL bool rc_plan_and_build(RateConverter *rc);
// The matched terminal resampler at stage rate S; cic_R is the ratio of a CIC stage
// before it (0 without one). Sets bank_sps, pulse_energy and agc_ref_db.
KN_INTERNAL resamp *rc_build_matched_terminal(RateConverter *rc, double S, uint32_t cic_R);
// After a rebuild: a fresh AGC for the new bank when the stored settings allow it.
KN_INTERNAL void rc_rebuild_agc(RateConverter *rc);
// Releases the stages, work buffers, AGC and the converter itself; null accepted.
KN_INTERNAL void rc_free(RateConverter *rc);
// Destroys every stage (the converter is left with none).
KN_INTERNAL void rc_destroy_stages(RateConverter *rc);
// Frees the work buffers between stages.
KN_INTERNAL void rc_free_work(RateConverter *rc);
// An AGC smoothing factor the AGC accepts: 0 < alpha <= 1.
KN_INTERNAL bool rc_valid_alpha(double alpha);
// A new AGC before the terminal bank from the stored settings, attached to the stored
// telemetry; false when it cannot be made.
KN_INTERNAL bool rc_make_agc(RateConverter *rc);
