// Rate converter: block and per-sample execution, queries and the state blob. Planning and
// building the cascade live in RateConverter_build.cpp, the matched form's settings in
// RateConverter_matched.cpp.
#include "resample/RateConverter.h"
#include "resample/RateConverter_stages.h"

#include <cmath>
#include <cstdio>
#include <new>

namespace {
constexpr char RCVT_TAG[4] = {'R', 'C', 'V', 'T'};
constexpr uint16_t RCVT_VERSION = 2;

// Grows the two scratch buffers between stages so that each holds n samples. They only grow: a
// capacity of n or more is reused as it is. Otherwise both are freed first, so their old contents
// are lost, which is harmless because they only carry samples within one call.
bool grow_work(RateConverter *rc, uint64_t n)
{
    if (rc->work_cap >= n) return true;
    rc_free_work(rc);
    uint64_t bytes;
    // Rejects a byte count that overflows n * sizeof(kn_cf32) or exceeds KN_MAX_BYTES before any
    // allocation is attempted.
    if (!kn_mul_ok(n, sizeof(kn_cf32), &bytes) || bytes > KN_MAX_BYTES) return false;
    rc->work_a = static_cast<kn_cf32 *>(std::malloc(bytes));
    rc->work_b = static_cast<kn_cf32 *>(std::malloc(bytes));
    // Both buffers must exist; if either allocation fails, both are released and the call reports
    // failure.
    if (!rc->work_a || !rc->work_b) {
        rc_free_work(rc);
        return false;
    }
    rc->work_cap = n;
    return true;
}

// One stage in its block form.
uint64_t run_stage(int32_t kind, void *s, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t cap)
{
    switch (kind) {
    case RC_STAGE_HB: return hbdecim_execute(static_cast<hbdecim *>(s), x, n, y, cap);
    // A CIC stage decimates first. Its optional compensator then filters the k decimated outputs
    // in place in y, and it runs only when the CIC produced at least one output.
    case RC_STAGE_CIC: {
        rc_cic_stage *c = static_cast<rc_cic_stage *>(s);
        const uint64_t k = cic_decimate(c->c, x, n, y, cap);
        if (c->comp && k) fir_execute(c->comp, y, k, y);
        return k;
    }
    case RC_STAGE_RESAMP: return resamp_execute(static_cast<resamp *>(s), x, n, y, cap);
    // Unknown stage kinds produce no output.
    default: return 0;
    }
}

// Runs every stage but the last into the work buffers (grown to n first); returns the
// samples reaching the last stage through *in, or false when the buffers cannot grow.
bool run_front(RateConverter *rc, const kn_cf32 *x, uint64_t n, const kn_cf32 **in, uint64_t *m)
{
    if (!grow_work(rc, n)) return false;
    const kn_cf32 *src = x;
    uint64_t k = n;
    for (int32_t i = 0; i + 1 < rc->num_stages; ++i) {
        // Stages alternate between the two buffers, so a stage never reads and writes the same
        // buffer. With three stages, stage 0 goes x→work_a, stage 1 goes work_a→work_b, and the
        // last stage reads work_b.
        kn_cf32 *dst = (i % 2 == 0) ? rc->work_a : rc->work_b;
        k = run_stage(rc->kinds[i], rc->stages[i], src, k, dst, rc->work_cap);
        src = dst;
    }
    *in = src;
    *m = k;
    return true;
}

uint64_t execute_blocks(RateConverter *rc, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity)
{
    const kn_cf32 *in;
    uint64_t m;
    // A failed buffer growth yields 0 outputs with no stage run.
    if (!run_front(rc, x, n, &in, &m)) return 0;
    const int32_t last = rc->num_stages - 1;
    return run_stage(rc->kinds[last], rc->stages[last], in, m, y, capacity);
}

// Rejects zero, negative, NaN and infinite rates.
bool valid_rate(double rate) { return rate > 0.0 && std::isfinite(rate); }

uint64_t bound_plus_two(double v)
{
    const double t = std::trunc(v);
    // 0x1p64 is 2^64. The largest double below it is 2^64 - 2048, so the cast plus 2 cannot wrap.
    return t >= 0x1p64 ? UINT64_MAX : (uint64_t)t + 2;  // saturates instead of wrapping
}

uint64_t stage_blob_bytes(int32_t kind, const void *s)
{
    switch (kind) {
    case RC_STAGE_HB: return hbdecim_state_bytes(static_cast<const hbdecim *>(s));
    case RC_STAGE_CIC: {
        const rc_cic_stage *c = static_cast<const rc_cic_stage *>(s);
        return cic_state_bytes(c->c) + (c->comp ? fir_state_bytes(c->comp) : 0);
    }
    case RC_STAGE_RESAMP: return resamp_state_bytes(static_cast<const resamp *>(s));
    default: return 0;
    }
}
}  // namespace

KN_API RateConverter *RateConverter_create(int32_t compensate, double rate)
{
    // An invalid rate returns null before anything is allocated. A null from rc_new is passed
    // through, and a failed plan destroys the partial converter.
    if (!valid_rate(rate)) return nullptr;
    RateConverter *rc = rc_new(compensate, rate, RC_PULSE_NONE);
    if (rc && !rc_plan_and_build(rc)) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    return rc;
}

KN_API void RateConverter_destroy(RateConverter *rc) { rc_free(rc); }

KN_API void RateConverter_reset(RateConverter *rc)
{
    // Clears the history of every stage, and of a CIC stage's compensator. The rate, the stage
    // layout and the AGC settings are kept.
    for (int32_t i = 0; i < rc->num_stages; ++i) {
        void *s = rc->stages[i];
        switch (rc->kinds[i]) {
        case RC_STAGE_HB: hbdecim_reset(static_cast<hbdecim *>(s)); break;
        case RC_STAGE_CIC:
            cic_reset(static_cast<rc_cic_stage *>(s)->c);
            if (static_cast<rc_cic_stage *>(s)->comp) fir_reset(static_cast<rc_cic_stage *>(s)->comp);
            break;
        case RC_STAGE_RESAMP: resamp_reset(static_cast<resamp *>(s)); break;
        default: break;
        }
    }
    if (rc->agc_obj) agc_reset(rc->agc_obj);
}

KN_API uint64_t RateConverter_execute(RateConverter *rc, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity)
{
    // A null x is accepted only with n == 0. A converter left without stages, for example by a
    // failed set_rate, produces nothing.
    if (!rc->num_stages || (!x && n)) return 0;
    // A null y is treated as zero capacity, so no stage writes to it.
    if (!y) capacity = 0;
    // Matched converters take the control path with zero deviation, so their AGC still runs on
    // plain execution.
    if (rc->pulse != RC_PULSE_NONE) return RateConverter_execute_ctrl(rc, x, n, y, capacity, 0.0);
    return execute_blocks(rc, x, n, y, capacity);
}

KN_API uint64_t RateConverter_execute_ctrl(RateConverter *rc, const kn_cf32 *x, uint64_t n, kn_cf32 *y,
                                           uint64_t capacity, double deviation)
{
    if (!rc->num_stages || (!x && n)) return 0;
    if (!y) capacity = 0;
    const int32_t last = rc->num_stages - 1;
    // Without a terminal resampler the deviation has no effect and the block path is used.
    if (rc->kinds[last] != RC_STAGE_RESAMP) return execute_blocks(rc, x, n, y, capacity);
    const kn_cf32 *in;
    uint64_t m;
    if (!run_front(rc, x, n, &in, &m)) return 0;
    resamp *r = static_cast<resamp *>(rc->stages[last]);
    // Without an AGC, every sample leaving the front goes to the resampler with one constant
    // deviation.
    if (!rc->agc_obj) return resamp_execute_ctrl_const(r, in, m, deviation, y, capacity);
    // With the AGC: chunks whose outputs surely fit go through the block port after their
    // AGC steps; otherwise one input at a time, so the AGC steps only the inputs taken.
    constexpr uint64_t CHUNK = 256;
    kn_cf32 buf[CHUNK];
    uint64_t written = 0;
    for (uint64_t i = 0; i < m && written < capacity;) {
        // per is the resampler's bound on the outputs of one pushed input, and 0 means no usable
        // bound. The test divides rather than multiplying to avoid overflow. For example, with per
        // = 2, 300 slots left and c = 256, 300 / 256 = 1 < 2, so the per-sample path is taken.
        const uint64_t c = m - i < CHUNK ? m - i : CHUNK, per = resamp_ctrl_push_bound(r, deviation);
        if (per && per <= (capacity - written) / c) {
            for (uint64_t k = 0; k < c; ++k) buf[k] = agc_step(rc->agc_obj, in[i + k]);
            written += resamp_execute_ctrl_const(r, buf, c, deviation, y + written, capacity - written);
            i += c;
            continue;
        }
        const kn_cf32 s = agc_step(rc->agc_obj, in[i++]);
        written += resamp_execute_ctrl_push(r, y + written, capacity - written, s, deviation);
    }
    return written;
}

KN_API uint64_t RateConverter_execute_ctrl_push_tap(RateConverter *rc, kn_cf32 *y, uint64_t capacity, kn_cf32 *tap,
                                                    int32_t *tap_valid, kn_cf32 x, double deviation)
{
    // Cleared first, so every early return leaves tap_valid at 0.
    if (tap_valid) *tap_valid = 0;
    // Zero capacity or a null y returns before any stage runs, so the input sample is not
    // consumed.
    if (!rc->num_stages || !capacity || !y) return 0;
    kn_cf32 s = x;
    const int32_t last = rc->num_stages - 1;
    for (int32_t i = 0; i < last; ++i) {
        kn_cf32 o;
        // Each front stage gets one input and room for one output. A return of 0 means a
        // decimating stage absorbed the sample, so later stages are not touched and the tap stays
        // invalid.
        if (!run_stage(rc->kinds[i], rc->stages[i], &s, 1, &o, 1)) return 0;  // absorbed
        s = o;
    }
    // The tap reports the sample entering the terminal stage, after the AGC when one exists.
    if (rc->kinds[last] == RC_STAGE_RESAMP) {
        if (rc->agc_obj) s = agc_step(rc->agc_obj, s);
        if (tap) *tap = s;
        if (tap_valid) *tap_valid = 1;
        return resamp_execute_ctrl_push(static_cast<resamp *>(rc->stages[last]), y, capacity, s, deviation);
    }
    if (tap) *tap = s;
    if (tap_valid) *tap_valid = 1;
    return run_stage(rc->kinds[last], rc->stages[last], &s, 1, y, capacity);
}

KN_API uint64_t RateConverter_execute_ctrl_push(RateConverter *rc, kn_cf32 *y, uint64_t capacity, kn_cf32 x,
                                                double deviation)
{
    return RateConverter_execute_ctrl_push_tap(rc, y, capacity, nullptr, nullptr, x, deviation);
}

KN_API uint64_t RateConverter_convert(int32_t compensate, const kn_cf32 *x, uint64_t n, kn_cf32 *y,
                                      uint64_t capacity, double rate)
{
    // One-shot form: build, one execute into capacity, destroy, so no filter state carries over
    // between calls.
    RateConverter *rc = RateConverter_create(compensate, rate);
    if (!rc) return 0;
    const uint64_t k = RateConverter_execute(rc, x, n, y, capacity);
    RateConverter_destroy(rc);
    return k;
}

// Bounds for one block of 65536 inputs and for one pushed input.
KN_API uint64_t RateConverter_execute_max_out(const RateConverter *rc)
{
    // For rate ≤ 1, 65536 inputs give at most 65536 outputs plus 2 slack. Otherwise the bound is
    // trunc(65536 * rate) + 2. For example, rate 1.5 gives 98304 + 2 = 98306.
    return rc->rate <= 1.0 ? 65538 : bound_plus_two(65536.0 * rc->rate);
}

KN_API uint64_t RateConverter_execute_ctrl_max_out(const RateConverter *) { return 0; }

KN_API uint64_t RateConverter_execute_ctrl_push_max_out(const RateConverter *rc)
{
    // Same rule for one input: rate ≤ 1 gives 1 + 2 = 3, and rate 2.5 gives 2 + 2 = 4.
    return rc->rate <= 1.0 ? 3 : bound_plus_two(rc->rate);
}

KN_API void RateConverter_set_rate(RateConverter *rc, double rate)
{
    // An invalid rate leaves the converter unchanged.
    if (!valid_rate(rate)) return;
    // Stages and buffers are torn down before replanning. If the build fails, the converter has no
    // stages and execute returns 0. The AGC is rebuilt only after a successful build.
    rc_destroy_stages(rc);
    rc_free_work(rc);
    rc->rate = rate;
    if (rc_plan_and_build(rc) && rc->agc_obj) rc_rebuild_agc(rc);
}

KN_API double RateConverter_get_rate(const RateConverter *rc) { return rc->rate; }
KN_API int32_t RateConverter_num_stages(const RateConverter *rc) { return rc->num_stages; }
KN_API int32_t RateConverter_get_narrow_pulse(const RateConverter *rc) { return rc->narrow_pulse; }

KN_API int32_t RateConverter_get_clipped(const RateConverter *rc)
{
    // Reports 1 as soon as any CIC stage's clip flag is set.
    for (int32_t i = 0; i < rc->num_stages; ++i)
        if (rc->kinds[i] == RC_STAGE_CIC && static_cast<const rc_cic_stage *>(rc->stages[i])->c->clip) return 1;
    return 0;
}

KN_API double RateConverter_gain(const RateConverter *rc)
{
    // The product of the stage DC gains. A CIC without a compensator counts as 1, and the AGC is
    // not included.
    double g = 1.0;
    for (int32_t i = 0; i < rc->num_stages; ++i) {
        const void *s = rc->stages[i];
        switch (rc->kinds[i]) {
        case RC_STAGE_HB: g *= hbdecim_dc_gain(static_cast<const hbdecim *>(s)); break;
        case RC_STAGE_CIC: {
            const fir *comp = static_cast<const rc_cic_stage *>(s)->comp;
            g *= comp ? 1.0 * fir_dc_gain(comp) : 1.0;
            break;
        }
        case RC_STAGE_RESAMP: g *= resamp_dc_gain(static_cast<const resamp *>(s)); break;
        default: break;
        }
    }
    return g;
}

KN_API uint64_t RateConverter_num_bank_shape(const RateConverter *rc)
{
    // Two shape values exist only when the last stage is a resampler.
    return rc->num_stages && rc->kinds[rc->num_stages - 1] == RC_STAGE_RESAMP ? 2 : 0;
}

KN_API uint64_t RateConverter_bank_shape_value(const RateConverter *rc, uint64_t which)
{
    if (!RateConverter_num_bank_shape(rc)) return 0;
    const resamp *r = static_cast<const resamp *>(rc->stages[rc->num_stages - 1]);
    // which 0 gives the phase count, and any other value gives the tap count.
    return which ? resamp_get_num_taps(r) : resamp_get_num_phases(r);
}

KN_API int32_t RateConverter_stage_label(const RateConverter *rc, int32_t index, char *buf, uint64_t size)
{
    if (index < 0 || index >= rc->num_stages) return 0;
    // With a null buffer the size becomes 0, and snprintf then writes nothing. The return is 1 for
    // any valid index, even when the label is truncated.
    if (!buf) size = 0;
    const void *s = rc->stages[index];
    switch (rc->kinds[index]) {
    case RC_STAGE_CIC: {
        const rc_cic_stage *c = static_cast<const rc_cic_stage *>(s);
        std::snprintf(buf, size, c->compensate ? "CIC(%d)+FIR" : "CIC(%d)", (int)c->R);
        break;
    }
    case RC_STAGE_RESAMP: {
        const double r = resamp_get_rate(static_cast<const resamp *>(s));
        // Only the last stage of a matched converter carries the pulse name.
        if (rc->pulse != RC_PULSE_NONE && index == rc->num_stages - 1)
            std::snprintf(buf, size, rc->pulse == RC_PULSE_RRC ? "Resampler(%g,rrc)" : "Resampler(%g,iandd)", r);
        else
            std::snprintf(buf, size, "Resampler(%g)", r);
        break;
    }
    case RC_STAGE_HB: std::snprintf(buf, size, "HalfbandDecimator"); break;
    default: std::snprintf(buf, size, "Unknown"); break;
    }
    return 1;
}

// The label in a buffer private to the calling thread, valid until its next call.
KN_API const char *RateConverter_stages_value(const RateConverter *rc, uint64_t index)
{
    // 64 bytes: longer labels are truncated.
    static thread_local char label[64];
    if (index >= (uint64_t)rc->num_stages) return nullptr;
    RateConverter_stage_label(rc, (int32_t)index, label, sizeof label);
    return label;
}

KN_API uint64_t RateConverter_state_bytes(const RateConverter *rc)
{
    // This total is both written into the header and demanded by set_state. A blob from a
    // converter with a different stage layout or AGC presence is therefore rejected at the header.
    uint64_t n = KN_BLOB_HDR;
    for (int32_t i = 0; i < rc->num_stages; ++i) n += stage_blob_bytes(rc->kinds[i], rc->stages[i]);
    if (rc->agc_obj) n += agc_state_bytes(rc->agc_obj);
    return n;
}

// Header, then each stage's own blob in stage order (a CIC stage's compensator after
// its CIC), then the AGC's.
KN_API void RateConverter_get_state(const RateConverter *rc, uint8_t *out)
{
    uint8_t *p = kn_blob_write_header(out, RCVT_TAG, RCVT_VERSION, RateConverter_state_bytes(rc));
    for (int32_t i = 0; i < rc->num_stages; ++i) {
        const void *s = rc->stages[i];
        switch (rc->kinds[i]) {
        case RC_STAGE_HB: hbdecim_get_state(static_cast<const hbdecim *>(s), p); break;
        case RC_STAGE_CIC: {
            const rc_cic_stage *c = static_cast<const rc_cic_stage *>(s);
            cic_get_state(c->c, p);
            if (c->comp) fir_get_state(c->comp, p + cic_state_bytes(c->c));
            break;
        }
        case RC_STAGE_RESAMP: resamp_get_state(static_cast<const resamp *>(s), p); break;
        default: break;
        }
        // Advances by the same per-stage size used in state_bytes, so a CIC stage's slot covers
        // its CIC and compensator blobs.
        p += stage_blob_bytes(rc->kinds[i], s);
    }
    if (rc->agc_obj) agc_get_state(rc->agc_obj, p);
}

// Parts restored before a rejected one keep their new state.
KN_API int32_t RateConverter_set_state(RateConverter *rc, const uint8_t *blob)
{
    // The header must match this converter's own total size, not just the tag and version.
    if (kn_blob_check_header(blob, RCVT_TAG, RCVT_VERSION, RateConverter_state_bytes(rc)) != KN_OK)
        return KN_EREJECT;
    const uint8_t *p = blob + KN_BLOB_HDR;
    for (int32_t i = 0; i < rc->num_stages; ++i) {
        void *s = rc->stages[i];
        int rc_stage = KN_OK;
        switch (rc->kinds[i]) {
        case RC_STAGE_HB: rc_stage = hbdecim_set_state(static_cast<hbdecim *>(s), p); break;
        case RC_STAGE_CIC: {
            rc_cic_stage *c = static_cast<rc_cic_stage *>(s);
            rc_stage = cic_set_state(c->c, p);
            // The compensator is restored only after its CIC accepted its part.
            if (rc_stage == KN_OK && c->comp) rc_stage = fir_set_state(c->comp, p + cic_state_bytes(c->c));
            break;
        }
        case RC_STAGE_RESAMP: rc_stage = resamp_set_state(static_cast<resamp *>(s), p); break;
        default: break;
        }
        if (rc_stage != KN_OK) return KN_EREJECT;
        // The offsets mirror get_state exactly, so restore order must follow stage order.
        p += stage_blob_bytes(rc->kinds[i], s);
    }
    // The AGC blob comes last and is checked after all stages.
    if (rc->agc_obj && agc_set_state(rc->agc_obj, p) != KN_OK) return KN_EREJECT;
    return KN_OK;
}
