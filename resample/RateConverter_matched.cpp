// Matched rate converter: the pulse-shaped terminal bank, the AGC before it and the
// telemetry attachment that serves that AGC.
#include "resample/RateConverter_stages.h"

#include <cmath>
#include <cstdio>

namespace {
constexpr double PI = 3.14159265358979323846;

double rrc(double tau, double beta)
{
    if (std::fabs(tau) < 1e-9) return 1.0 + beta * 0.27323954473516276;  // 1 - beta + 4 beta / pi
    if (beta > 0.0 && std::fabs(std::fabs(tau) - 1.0 / (4.0 * beta)) < 1e-9) {
        const double a = PI / (4.0 * beta);
        return beta * 0.7071067811865475 * (1.6366197723675815 * std::sin(a) + 0.3633802276324186 * std::cos(a));
    }
    return (std::sin(PI * tau * (1.0 - beta)) + 4.0 * beta * tau * std::cos(PI * tau * (1.0 + beta))) /
           (PI * tau * (1.0 - 16.0 * beta * beta * tau * tau));
}

double pulse_at(const RateConverter *rc, double tau)
{
    if (rc->pulse == RC_PULSE_RRC) return rrc(tau, rc->beta);
    return (tau >= -0.5 && tau < 0.5) ? 1.0 : 0.0;
}

bool make_agc(RateConverter *rc)
{
    agc *g = agc_create(rc->agc_ref_db, rc->agc_bw / rc->bank_sps, rc->agc_alpha);
    if (!g) return false;
    g->update_period = 8;
    if (rc->tlm) agc_set_telemetry(g, rc->tlm, rc->prefix, (int32_t)rc->decim);
    rc->agc_obj = g;
    return true;
}

bool valid_alpha(double alpha) { return alpha > 0.0 && alpha <= 1.0; }
}  // namespace

// Arms j = 0 .. P-1 of the pulse shifted by j / P of an input sample, sampled at the
// terminal stage's input rate (sps samples per symbol), optionally convolved with the
// droop compensator of the CIC before it, scaled so a symbol of the same pulse peaks at 1.
resamp *rc_build_matched_terminal(RateConverter *rc, double S, uint32_t cic_R)
{
    const bool is_rrc = rc->pulse == RC_PULSE_RRC;
    const double sps = rc->pulse_sps / S;
    const double support = is_rrc ? 2.0 * (double)rc->span : 1.0;
    const double H = is_rrc ? (double)rc->span : 0.5;
    const double td = std::ceil((support + 1.0 / sps) * sps);
    if (!(td >= 0.0 && td < 0x1p62)) return nullptr;  // NaN or beyond any bank size
    const uint64_t t = (uint64_t)td;
    const bool fold = rc->compensate && cic_R;
    const uint64_t T = t + (fold ? 7 : 1);
    const uint64_t P = rc->num_phases;
    uint64_t cells;
    if (!kn_mul_ok(P, T, &cells)) return nullptr;
    float *bank = static_cast<float *>(kn_calloc(cells, sizeof(float)));
    if (!bank) return nullptr;
    double c[7] = {};
    if (fold) ciccompmf(c, 4, cic_R, 7);
    for (uint64_t j = 0; j < P; ++j) {
        float *arm = bank + j * T;
        for (uint64_t k = 0; k <= t; ++k) {
            const double v = pulse_at(rc, H - (double)j / ((double)P * sps) - (double)k / sps);
            if (!fold) {
                arm[k] = (float)v;
                continue;
            }
            for (int m = 0; m < 7; ++m) arm[k + m] += (float)(v * c[m]);
        }
    }
    double E = 0.0;
    for (uint64_t k = 0; k <= t; ++k) {
        const double v = pulse_at(rc, H - (double)k / sps);
        E += v * v;
    }
    double ref = 0.0;
    if (E > 0.0) {
        const float inv = (float)(1.0 / E);
        for (uint64_t i = 0; i < cells; ++i) bank[i] *= inv;
        if (sps > 0.0) ref = 10.0 * std::log10(E / sps);
    }
    rc->bank_sps = sps;
    rc->pulse_energy = E;
    rc->agc_ref_db = ref;
    resamp *r = resamp_create_custom(P, T, bank, S);
    std::free(bank);
    return r;
}

void rc_rebuild_agc(RateConverter *rc)
{
    agc_destroy(rc->agc_obj);
    rc->agc_obj = nullptr;
    if (rc->agc_bw > 0.0 && valid_alpha(rc->agc_alpha) && rc->bank_sps > 0.0) make_agc(rc);
}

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
    rc->narrow_pulse = pulse == (uint32_t)RC_PULSE_IANDD && pulse_sps < 4.0;
    if (!rc_plan_and_build(rc)) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    return rc;
}

KN_API double RateConverter_get_bank_sps(const RateConverter *rc) { return rc->bank_sps; }

KN_API int32_t RateConverter_enable_agc(RateConverter *rc, double bandwidth, double alpha)
{
    if (rc->pulse == RC_PULSE_NONE || !(bandwidth > 0.0 && std::isfinite(bandwidth)) || !valid_alpha(alpha))
        return KN_EREJECT;
    const double old_bw = rc->agc_bw, old_alpha = rc->agc_alpha;
    rc->agc_bw = bandwidth;
    rc->agc_alpha = alpha;
    agc_destroy(rc->agc_obj);
    rc->agc_obj = nullptr;
    if (rc->bank_sps > 0.0 && make_agc(rc)) return KN_OK;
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
    if (!tlm) {
        rc->tlm = nullptr;
        if (rc->agc_obj) agc_set_telemetry(rc->agc_obj, nullptr, nullptr, 0);
        return KN_OK;
    }
    std::snprintf(rc->prefix, sizeof rc->prefix, "%s", prefix ? prefix : "agc");
    rc->decim = (uint32_t)decim;
    rc->tlm = tlm;
    return rc->agc_obj ? agc_set_telemetry(rc->agc_obj, tlm, rc->prefix, decim) : KN_OK;
}
