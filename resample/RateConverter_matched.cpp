// Matched rate converter: its creation, the AGC option before its terminal bank and the
// telemetry attachment that serves that AGC.
#include "resample/RateConverter_stages.h"

#include <cmath>
#include <cstdio>

// Accepts only IANDD or RRC pulses, beta in [0, 1], span ≥ 1, a positive pulse_sps and a
// power-of-two phase count of at least 2. For example, 32 passes because 32 & 31 == 0, while 48
// fails because 48 & 47 == 32.
KN_API RateConverter *RateConverter_create_matched(int32_t compensate, uint32_t pulse, uint64_t span,
                                                   uint64_t num_phases, double rate, double beta, double pulse_sps)
{
    const bool ok = rate > 0.0 && std::isfinite(rate) && beta >= 0.0 && beta <= 1.0 && span >= 1 &&
                    pulse_sps > 0.0 && num_phases >= 2 && (num_phases & (num_phases - 1)) == 0 &&
                    (pulse == (uint32_t)RC_PULSE_IANDD || pulse == (uint32_t)RC_PULSE_RRC);
    if (!ok) return nullptr;
    RateConverter *rc = rc_new(compensate, rate, (int32_t)pulse);
    if (!rc) return nullptr;
    rc->beta = beta;
    rc->span = span;
    rc->pulse_sps = pulse_sps;
    rc->num_phases = num_phases;
    // The narrow flag is set only for IANDD pulses under 4 samples per symbol.
    rc->narrow_pulse = pulse == (uint32_t)RC_PULSE_IANDD && pulse_sps < 4.0;
    if (!rc_plan_and_build(rc)) {
        rc_free(rc);
        return nullptr;
    }
    return rc;
}

KN_API double RateConverter_get_bank_sps(const RateConverter *rc) { return rc->bank_sps; }

KN_API int32_t RateConverter_enable_agc(RateConverter *rc, double bandwidth, double alpha)
{
    // Only matched converters accept an AGC.
    if (rc->pulse == RC_PULSE_NONE || !(bandwidth > 0.0 && std::isfinite(bandwidth)) || !rc_valid_alpha(alpha))
        return KN_EREJECT;
    // The old AGC is destroyed before the new one is made. On failure, the previous settings are
    // put back, but no AGC remains.
    const double old_bw = rc->agc_bw, old_alpha = rc->agc_alpha;
    rc->agc_bw = bandwidth;
    rc->agc_alpha = alpha;
    agc_destroy(rc->agc_obj);
    rc->agc_obj = nullptr;
    // bank_sps must be positive, that is, set by a built matched terminal, before an AGC can be
    // made.
    if (rc->bank_sps > 0.0 && rc_make_agc(rc)) return KN_OK;
    rc->agc_bw = old_bw;
    rc->agc_alpha = old_alpha;
    return KN_EREJECT;
}

KN_API double RateConverter_agc_ref_db(const RateConverter *rc) { return rc->agc_ref_db; }

KN_API double RateConverter_agc_gain_db(const RateConverter *rc)
{
    return rc->agc_obj ? agc_get_applied_gain_db(rc->agc_obj) : 0.0;
}

KN_API int32_t RateConverter_set_telemetry(RateConverter *rc, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    // A null tlm detaches the AGC and clears rc->tlm, while the stored prefix and decimation are
    // kept.
    if (!tlm) {
        rc->tlm = nullptr;
        if (rc->agc_obj) agc_set_telemetry(rc->agc_obj, nullptr, nullptr, 0);
        return KN_OK;
    }
    // Prefix, decimation and context are stored so that an AGC made later by rc_make_agc attaches
    // to the same probes. A null prefix becomes "agc".
    std::snprintf(rc->prefix, sizeof rc->prefix, "%s", prefix ? prefix : "agc");
    rc->decim = (uint32_t)decim;
    rc->tlm = tlm;
    return rc->agc_obj ? agc_set_telemetry(rc->agc_obj, tlm, rc->prefix, decim) : KN_OK;
}
