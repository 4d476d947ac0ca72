// What the rate converter's two source files share: the stage objects and the steps of
// building, which the matched form extends with its terminal bank and AGC.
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
