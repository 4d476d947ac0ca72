// Symbol synchroniser: strobe accumulator, interpolated strobes, power-normalised
// Gardner loop, lock statistic, probes, the "SYNC" blob, and the detector S-curve.
#include "sync/symsync.h"

#include "ber/det.h"

#include <cmath>
#include <cstdlib>

namespace {
constexpr char SYNC_TAG[4] = {'S', 'Y', 'N', 'C'};
constexpr uint16_t SYNC_VERSION = 5;
constexpr uint64_t SYNC_BLOB = 304;
// Record bytes carried by the blob: everything before the telemetry attachment.
constexpr size_t SYNC_IMAGE = offsetof(symsync, tlm);
constexpr double PI = 3.14159265358979323846;

uint32_t nominal_increment(uint64_t sps) { return (uint32_t)(((uint64_t)1 << 32) / sps); }

// trunc(nominal * f) modulo 2^32; a product that is not finite leaves the nominal step.
uint32_t scaled_increment(uint32_t nominal, double f)
{
    double v = std::trunc((double)nominal * f);
    if (!std::isfinite(v)) return nominal;
    v = std::fmod(v, kn_turn);
    if (v < 0) v += kn_turn;
    return (uint32_t)(uint64_t)v;
}

// Largest normalised detector value fed to the loop. A timing error of half a symbol on a
// clean signal gives about 2 and noise alone spreads it by about 1, so only a corrupted
// strobe (a spike against the settled power) goes beyond.
constexpr double SYMSYNC_MAX_ERROR = 32.0;
// Symbol power, relative to the running average, that the average takes in one update.
constexpr double SYMSYNC_POWER_JUMP = 100.0;

inline float sgn(float v) { return v >= 0.0f ? 1.0f : -1.0f; }

void restart(symsync *ss)
{
    ss->lf.integ = 0;
    ss->phase = 0;
    ss->phase_inc = ss->nominal_inc;
    ss->primed = 0;
    ss->prev_sym = 0;
    ss->mid = 0;
    ss->timing_error = 0;
    ss->lock_sum = 0;
    ss->looks = 0;
    ss->lock_stat = 0;
    ss->power = 1;
    ss->rate = (double)ss->sps;
    lockdet_reset(&ss->lock);
    farrow_reset(&ss->interp);
}

void emit(symsync *ss)
{
    kn_tlm *t = ss->tlm;
    if (!t) return;
    kn_tlm_emit(t, (uint32_t)ss->tlm_ids[0], ss->timing_error);
    kn_tlm_emit(t, (uint32_t)ss->tlm_ids[1], (double)ss->phase_inc / (double)ss->nominal_inc - 1.0);
    kn_tlm_emit(t, (uint32_t)ss->tlm_ids[2], ss->rate);
    kn_tlm_emit(t, (uint32_t)ss->tlm_ids[3], ss->lock_stat);
    kn_tlm_emit(t, (uint32_t)ss->tlm_ids[4], ss->lock.locked ? 1.0 : 0.0);
}

// One symbol strobe with the interpolated symbol sample y: detector, loop, rate and lock.
void symbol_update(symsync *ss, kn_cf32 y)
{
    const kn_cf32 pv = ss->prev_sym, m = ss->mid;
    double raw;
    if (ss->ted == SYMSYNC_TED_SIGN)
        raw = ((double)sgn(y.real()) - sgn(pv.real())) * m.real() + ((double)sgn(y.imag()) - sgn(pv.imag())) * m.imag();
    else
        raw = (y.real() - pv.real()) * m.real() + (y.imag() - pv.imag()) * m.imag();
    const double P = (double)(y.real() * y.real() + y.imag() * y.imag());
    // The power average takes no non-finite strobe and grows by at most about double per
    // symbol, so one spike cannot hold the loop's gain down for long while a stronger
    // signal is followed within a few symbols.
    if (std::isfinite(P)) {
        const double cap = SYMSYNC_POWER_JUMP * ss->power + 1e-4;
        ss->power += 0.01 * ((P < cap ? P : cap) - ss->power);
    }
    double e = raw / (ss->power + 1e-6);
    // A detector value out of range (or not a number) is not fed to the loop: the strobe
    // counts as one without error.
    if (!(std::fabs(e) <= SYMSYNC_MAX_ERROR)) e = 0.0;
    ss->timing_error = e;
    ss->lf.integ += ss->lf.ki * e;
    const double f = 1.0 + ss->lf.kp * e + ss->lf.integ;
    ss->phase_inc = scaled_increment(ss->nominal_inc, f);
    const double sps = (double)ss->sps;
    ss->rate += 0.02 * (std::fmin(std::fmax(sps / f, 0.5 * sps), 1.5 * sps) - ss->rate);
    const double Q = (double)(m.real() * m.real() + m.imag() * m.imag());
    lockdet_look(&ss->lock, 2.0 * (P - Q) / (P + Q + 1e-12), &ss->lock_sum, &ss->looks, ss->n_looks, &ss->lock_stat);
    ss->prev_sym = y;
}

// Autocorrelation of the pulse at t symbols.
double pulse_acf(int32_t pulse, double beta, double t)
{
    if (pulse == 0) return std::fmax(0.0, 1.0 - std::fabs(t));
    if (std::fabs(t) < 1e-9) return 1.0;
    if (beta > 0 && std::fabs(std::fabs(t) - 1.0 / (2.0 * beta)) < 1e-9) return beta / 2.0 * std::sin(PI / (2.0 * beta));
    return std::sin(PI * t) / (PI * t) * std::cos(PI * beta * t) / (1.0 - 4.0 * beta * beta * t * t);
}
} // namespace

KN_API void symsync_init(symsync *ss, uint64_t sps, int32_t order, int32_t ted, double bn, double zeta)
{
    std::memset(ss, 0, sizeof *ss);
    ss->sps = sps ? sps : 1;
    ss->interp.order = order;
    ss->ted = ted;
    ss->bn = bn;
    ss->zeta = zeta;
    ss->nominal_inc = nominal_increment(ss->sps);
    loop_filter_init(&ss->lf, bn, zeta, 1.0);
    symsync_configure_lock(ss, 0.35, 10.0, 0.001, 0.9);
    restart(ss);
}

KN_API symsync *symsync_create(uint64_t sps, int32_t order, int32_t ted, double bn, double zeta)
{
    symsync *ss = (symsync *)std::malloc(sizeof(symsync));
    if (ss) symsync_init(ss, sps, order, ted, bn, zeta);
    return ss;
}

KN_API void symsync_destroy(symsync *ss) { std::free(ss); }
KN_API void symsync_reset(symsync *ss) { restart(ss); }

KN_API void symsync_configure(symsync *ss, double bn, double zeta)
{
    ss->bn = bn;
    ss->zeta = zeta;
    loop_filter_configure(&ss->lf, bn, zeta, 1.0);
}

KN_API void symsync_set_bn(symsync *ss, double bn) { symsync_configure(ss, bn, ss->zeta); }
KN_API double symsync_get_bn(const symsync *ss) { return ss->bn; }

KN_API void symsync_configure_lock_raw(symsync *ss, double up_thresh, double down_thresh, uint64_t n_looks,
                                       uint32_t n_up, uint32_t n_down)
{
    ss->lock_sum = 0;
    ss->looks = 0;
    ss->n_looks = n_looks ? n_looks : 1;
    lockdet_configure(&ss->lock, up_thresh, down_thresh, n_up, n_down);
}

KN_API int32_t symsync_configure_lock(symsync *ss, double beta, double snr_db, double pfa, double pd)
{
    if (!(pfa > 0 && pfa < 1 && pd > 0 && pd < 1 && pfa < pd)) return KN_EREJECT;
    const double d = (0.26 + 0.6 * beta) * (1.0 - std::exp(-0.275 * std::pow(10.0, snr_db / 10.0)));
    const int n = det_dwell_gauss(d, 1.343, pd, pfa);
    if (n <= 0) return KN_EREJECT;
    const double T = det_threshold_gauss(d, pd, pfa);
    symsync_configure_lock_raw(ss, T, T, (uint64_t)n, 1, 8);
    return KN_OK;
}

KN_API uint64_t symsync_steps(symsync *ss, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    uint64_t written = 0;
    for (uint64_t k = 0; k < n; ++k) {
        farrow_push(&ss->interp, x[k]);
        const uint32_t v = ss->phase, inc = ss->phase_inc;
        const uint32_t w = v + inc;
        ss->phase = w;
        const bool wrapped = w < v;
        if (!wrapped && v < 0x80000000u && w >= 0x80000000u)
            ss->mid = farrow_eval(&ss->interp, (float)(1.0 - ((double)w - 2147483648.0) / (double)inc));
        if (!wrapped) continue;
        const kn_cf32 y = farrow_eval(&ss->interp, (float)(1.0 - (double)w / (double)inc));
        if (!ss->primed) {
            ss->prev_sym = y;
            ss->primed = 1;
            continue;
        }
        symbol_update(ss, y);
        if (written < cap) out[written++] = y;
        emit(ss);
    }
    return written;
}

KN_API uint64_t symsync_steps_max_out(void) { return 0; }

KN_API double symsync_get_timing_error(const symsync *ss) { return ss->timing_error; }
KN_API double symsync_get_rate(const symsync *ss) { return ss->rate; }
KN_API double symsync_get_lock_stat(const symsync *ss) { return ss->lock_stat; }
KN_API int32_t symsync_get_locked(const symsync *ss) { return ss->lock.locked; }

KN_API int32_t symsync_set_telemetry(symsync *ss, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    static const char *const suffixes[5] = {".e", ".freq", ".rate", ".lock", ".locked"};
    return kn_tlm_attach(ss->tlm, ss->tlm_ids, tlm, prefix, "sync", suffixes, decim);
}

KN_API void symsync_tlm_flush(symsync *ss) { emit(ss); }

KN_API uint64_t symsync_state_bytes(const symsync *) { return SYNC_BLOB; }

KN_API void symsync_get_state(const symsync *ss, uint8_t *out)
{
    uint8_t *p = kn_blob_write_header(out, SYNC_TAG, SYNC_VERSION, SYNC_BLOB);
    std::memcpy(p, ss, SYNC_IMAGE);
    std::memset(p + offsetof(symsync, reserved0), 0, sizeof ss->reserved0);
    std::memset(p + offsetof(symsync, reserved1), 0, sizeof ss->reserved1);
    std::memset(p + offsetof(symsync, reserved2), 0, sizeof ss->reserved2);
    std::memset(p + SYNC_IMAGE, 0, SYNC_BLOB - KN_BLOB_HDR - SYNC_IMAGE);
}

KN_API int32_t symsync_set_state(symsync *ss, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, SYNC_TAG, SYNC_VERSION, SYNC_BLOB) != KN_OK) return KN_EREJECT;
    std::memcpy(ss, blob + KN_BLOB_HDR, SYNC_IMAGE);
    return KN_OK;
}

KN_API double symsync_s_curve(int32_t ted, int32_t pulse, uint64_t span, double beta, double tau)
{
    if (pulse != 0 && pulse != 1) return NAN;
    if (ted == SYMSYNC_TED_SIGN) return pulse_acf(pulse, beta, tau - 0.5) - pulse_acf(pulse, beta, tau + 0.5);
    // Terms i = -span-2 ... span+2, the bound formed without overflow for any span. The
    // triangle's terms vanish unless |tau - i - 1/2| < 1, so only its support is summed:
    // the span of a rectangle pulse sets no bank size and may be anything.
    const int64_t cap = (int64_t)1 << 62;
    const int64_t half = span > (uint64_t)cap ? cap : (int64_t)span + 2;
    int64_t lo = -half, hi = half;
    if (pulse == 0) {
        if (!std::isfinite(tau)) return NAN;
        const double f = std::floor(tau);
        if (f - 2.0 > (double)half || f + 2.0 < -(double)half) return 0.0;
        lo = (int64_t)std::fmax(f - 2.0, (double)lo);
        hi = (int64_t)std::fmin(f + 2.0, (double)hi);
    }
    double s = 0;
    for (int64_t k = lo; k <= hi; ++k) {
        const double i = (double)k;
        s += (pulse_acf(pulse, beta, tau - i) - pulse_acf(pulse, beta, tau - i - 1.0)) *
             pulse_acf(pulse, beta, tau - i - 0.5);
    }
    return s;
}

KN_API double symsync_ted_slope(int32_t ted, int32_t pulse, uint64_t span, double beta)
{
    return std::fabs(symsync_s_curve(ted, pulse, span, beta, 1e-4) - symsync_s_curve(ted, pulse, span, beta, -1e-4)) *
           5000.0;
}
