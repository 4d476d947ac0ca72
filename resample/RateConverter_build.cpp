// Rate converter construction shared by the plain and the matched form: the cascade plan,
// the stages built from it, the matched terminal bank and its AGC, and the converter's
// release.
#include "resample/RateConverter_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

namespace {
constexpr double LOG2E = 1.4426950408889634;
constexpr double PI = 3.14159265358979323846;

struct Plan {
    int32_t n = 0;
    int32_t kinds[RC_MAX_STAGES] = {};
    double stage_rate[RC_MAX_STAGES] = {};  // resampler stages
    uint32_t cic_R = 0;
    uint32_t cic_comp = 0;
    void add(int32_t kind, double r = 0.0) { kinds[n] = kind, stage_rate[n] = r, ++n; }
};

// Decimators first, so the resampler runs at the lowest rate: halfbands for 2 and 4, a
// CIC for larger powers of two, and a CIC as close to the rate as a power of two gets
// when D >= 8 is not one. A plain converter drops a resampler that would run at 1.
Plan make_plan(double rate, bool matched, int32_t compensate)
{
    Plan p;
    const double D = 1.0 / rate;
    const double L = std::log(D) * LOG2E;
    const double h = std::round(L);
    const bool pow2 = std::fabs(L - h) < 1e-9;
    const uint32_t comp = (!matched && compensate) ? 1u : 0u;
    if (rate >= 1.0 || D < 2.0) {
        p.add(RC_STAGE_RESAMP, rate);
    } else if (pow2 && h == 1.0) {
        p.add(RC_STAGE_HB);
        if (matched || D != 2.0) p.add(RC_STAGE_RESAMP, 2.0 * rate);
    } else if (pow2 && h == 2.0) {
        p.add(RC_STAGE_HB);
        p.add(RC_STAGE_HB);
        if (matched || D != 4.0) p.add(RC_STAGE_RESAMP, 4.0 * rate);
    } else if (pow2) {
        const uint32_t M = h > 11.0 ? 2048u : 1u << (int)h;
        p.add(RC_STAGE_CIC);
        p.cic_R = M, p.cic_comp = comp;
        if (matched || D != (double)M) p.add(RC_STAGE_RESAMP, (double)M * rate);
    } else if (D >= 8.0) {
        const double k = std::floor(L);  // infinite for a subnormal rate
        const uint32_t lo = k > 10.0 ? 2048u : 1u << (int)k;
        const uint32_t hi = k > 10.0 ? 2048u : 2u << (int)k;
        const double dlo = std::fabs(std::log((double)lo * rate) * LOG2E);
        const double dhi = std::fabs(std::log((double)hi * rate) * LOG2E);
        const uint32_t M = dlo <= dhi ? lo : hi;
        p.add(RC_STAGE_CIC);
        p.cic_R = M, p.cic_comp = comp;
        if (matched || std::fabs((double)M * rate - 1.0) > 1e-6) p.add(RC_STAGE_RESAMP, (double)M * rate);
    } else {
        p.add(RC_STAGE_RESAMP, rate);
    }
    return p;
}

rc_cic_stage *make_cic_stage(uint32_t R, uint32_t compensate)
{
    rc_cic_stage *s = new (std::nothrow) rc_cic_stage{cic_create(R), nullptr, R, compensate};
    if (!s) return nullptr;
    if (s->c && compensate) {
        double h[7];
        float hf[7];
        ciccompmf(h, 4, R, 7);
        for (int i = 0; i < 7; ++i) hf[i] = (float)h[i];
        s->comp = fir_create_real(hf, 7);
    }
    if (!s->c || (compensate && !s->comp)) {
        cic_destroy(s->c);
        fir_destroy(s->comp);
        delete s;
        return nullptr;
    }
    return s;
}

void destroy_stage(int32_t kind, void *s)
{
    switch (kind) {
    case RC_STAGE_HB: hbdecim_destroy(static_cast<hbdecim *>(s)); break;
    case RC_STAGE_CIC: {
        rc_cic_stage *c = static_cast<rc_cic_stage *>(s);
        if (c) {
            cic_destroy(c->c);
            fir_destroy(c->comp);
            delete c;
        }
        break;
    }
    case RC_STAGE_RESAMP: resamp_destroy(static_cast<resamp *>(s)); break;
    default: break;
    }
}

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

// The pulse for the input sample at tau symbols, whose sample period is 1 / sps symbols.
// The rectangle's tap is the share of that period, [tau, tau + 1 / sps), that lies within
// the symbol: an arm shifted by a fraction of a sample then weighs its edge taps by that
// fraction. Taken as 1 or 0 at tau alone, every arm but the first was the same whole-sample
// window, so the timing loop behind it could not place the symbol finer than a sample:
// on clean 8-PSK at 8 samples per symbol, with symbol edges between samples, that window
// let in up to a sixteenth of each neighbour (2.6 degrees rms of phase, 4.7 % rms of
// amplitude). Where the edges fall on samples (arm 0 at a whole number of samples per
// symbol) the shares are the 1 and 0 of the plain window.
double pulse_at(const RateConverter *rc, double tau, double sps)
{
    if (rc->pulse == RC_PULSE_RRC) return rrc(tau, rc->beta);
    const double share = (std::min(tau + 1.0 / sps, 0.5) - std::max(tau, -0.5)) * sps;
    if (!(share > 1e-9)) return 0.0;
    return share > 1.0 - 1e-9 ? 1.0 : share;
}
}  // namespace

void rc_destroy_stages(RateConverter *rc)
{
    for (int32_t i = 0; i < rc->num_stages; ++i) destroy_stage(rc->kinds[i], rc->stages[i]);
    for (int32_t i = 0; i < RC_MAX_STAGES; ++i) rc->stages[i] = nullptr;
    rc->num_stages = 0;
}

void rc_free_work(RateConverter *rc)
{
    std::free(rc->work_a);
    std::free(rc->work_b);
    rc->work_a = rc->work_b = nullptr;
    rc->work_cap = 0;
}

bool rc_valid_alpha(double alpha) { return alpha > 0.0 && alpha <= 1.0; }

bool rc_make_agc(RateConverter *rc)
{
    agc *g = agc_create(rc->agc_ref_db, rc->agc_bw / rc->bank_sps, rc->agc_alpha);
    if (!g) return false;
    g->update_period = 8;
    if (rc->tlm) agc_set_telemetry(g, rc->tlm, rc->prefix, (int32_t)rc->decim);
    rc->agc_obj = g;
    return true;
}

namespace {
// Builds the planned stages in order; on any failure the stages made are destroyed and
// the converter is left without stages.
bool build(RateConverter *rc, const Plan &p)
{
    const bool matched = rc->pulse != RC_PULSE_NONE;
    for (int32_t i = 0; i < p.n; ++i) {
        void *s = nullptr;
        switch (p.kinds[i]) {
        case RC_STAGE_HB: s = hbdecim_create(KN_HB_FIR_LEN, KN_HB_FIR); break;
        case RC_STAGE_CIC: s = make_cic_stage(p.cic_R, p.cic_comp); break;
        default:
            s = (matched && i == p.n - 1) ? rc_build_matched_terminal(rc, p.stage_rate[i], p.cic_R)
                                          : resamp_create(p.stage_rate[i]);
            break;
        }
        if (!s) {
            rc_destroy_stages(rc);
            return false;
        }
        rc->kinds[i] = p.kinds[i];
        rc->stages[i] = s;
        rc->num_stages = i + 1;
    }
    return true;
}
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
            const double v = pulse_at(rc, H - (double)j / ((double)P * sps) - (double)k / sps, sps);
            if (!fold) {
                arm[k] = (float)v;
                continue;
            }
            for (int m = 0; m < 7; ++m) arm[k + m] += (float)(v * c[m]);
        }
    }
    double E = 0.0;
    for (uint64_t k = 0; k <= t; ++k) {
        const double v = pulse_at(rc, H - (double)k / sps, sps);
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
    if (rc->agc_bw > 0.0 && rc_valid_alpha(rc->agc_alpha) && rc->bank_sps > 0.0) rc_make_agc(rc);
}

RateConverter *rc_new(int32_t compensate, double rate, int32_t pulse)
{
    RateConverter *rc = new (std::nothrow) RateConverter{};
    if (!rc) return nullptr;
    rc->rate = rate;
    rc->compensate = compensate;
    rc->pulse = pulse;
    rc->decim = 1;
    return rc;
}

bool rc_plan_and_build(RateConverter *rc)
{
    return build(rc, make_plan(rc->rate, rc->pulse != RC_PULSE_NONE, rc->compensate));
}

void rc_free(RateConverter *rc)
{
    if (!rc) return;
    rc_destroy_stages(rc);
    rc_free_work(rc);
    agc_destroy(rc->agc_obj);
    delete rc;
}
