// Timing loop over a matched rate converter's last stage, the stand-alone rate
// synchroniser around it, probes and the "RSLP" and "RATS" blobs.
#include "sync/ratesync_core.h"

#include <cstdlib>

#include "sync/symsync.h"

namespace {
constexpr char RSLP_TAG[4] = {'R', 'S', 'L', 'P'};
constexpr uint16_t RSLP_VERSION = 2;
constexpr char RATS_TAG[4] = {'R', 'A', 'T', 'S'};
constexpr uint16_t RATS_VERSION = 2;

// The record holds five history entries: half a symbol of at most eight outputs.
constexpr uint64_t MAX_M_OUT = 8;

// v & (v - 1) clears the lowest set bit, so it is zero only for powers of two: 64 passes, 48 (48 &
// 47 = 32) fails, and 0 and 1 are excluded by v > 1.
bool power_of_two_above_one(uint64_t v) { return v > 1 && (v & (v - 1)) == 0; }
} // namespace

KN_API void ratesync_loop_init(ratesync_loop *l, uint64_t m_out, int32_t ted, double sps, double bn, double zeta)
{
    // Zeroing first leaves telemetry detached, no bound stage and zero stage taps, so warmup is 1
    // until a cascade is set.
    std::memset(l, 0, sizeof *l);
    // The history holds half a symbol of at most eight outputs, so m_out is clamped: 0 becomes 1
    // and anything above 8 becomes 8.
    l->m_out = m_out == 0 ? 1 : (m_out > MAX_M_OUT ? MAX_M_OUT : m_out);
    l->ted = ted;
    l->sps = sps;
    l->bn = bn;
    l->zeta = zeta;
    // The detector gain stays 1 until ratesync_loop_bind_cascade finds a positive slope for the
    // pulse.
    l->ted_gain = 1.0;
    loop_filter_init(&l->lf, bn, zeta, 1.0);
    l->n_looks = 133;
    lockdet_init(&l->lock, 0.311, 0.311, 1, 8);
    // Reset must come after the fields above, since it takes rate from sps and warmup from
    // stage_taps.
    ratesync_loop_reset(l);
}

KN_API void ratesync_loop_reset(ratesync_loop *l)
{
    // Only the running state is cleared; the filter gains, thresholds, parameters and bound stage
    // stay, and rate returns to sps.
    l->lf.integ = 0;
    l->ctrl = 0;
    l->timing_error = 0;
    l->primed = 0;
    l->out_count = 0;
    for (kn_cf32 &h : l->hist) h = 0;
    l->hist_fill = 0;
    l->prev_sym = 0;
    l->lock_sum = 0;
    l->looks = 0;
    l->lock_stat = 0;
    l->rate = l->sps;
    lockdet_reset(&l->lock);
    l->warmup = l->stage_taps + 1;
}

// The stage pointer is cleared here, so ratesync_loop_bind_cascade must assign its stage after
// this call, not before.
KN_API void ratesync_loop_set_cascade(ratesync_loop *l, uint64_t taps, double rate)
{
    l->stage_taps = taps;
    l->warmup = taps + 1;
    l->stage = nullptr;
    l->stage_rate = rate;
}

KN_API void ratesync_loop_bind_cascade(ratesync_loop *l, RateConverter *conv)
{
    resamp *stage = nullptr;
    // A stage is used only when the converter's last stage is a resampler; otherwise the taps and
    // rate are 0 and no stage is bound.
    if (conv && conv->num_stages > 0 && conv->kinds[conv->num_stages - 1] == RC_STAGE_RESAMP)
        stage = static_cast<resamp *>(conv->stages[conv->num_stages - 1]);
    ratesync_loop_set_cascade(l, stage ? resamp_get_num_taps(stage) : 0, stage ? resamp_get_rate(stage) : 0.0);
    l->stage = stage;
    // Dividing by the detector's slope for this pulse normalises its output. A non-positive slope,
    // or no pulse, leaves the previous gain.
    if (conv && conv->pulse != RC_PULSE_NONE) {
        const double slope = symsync_ted_slope(l->ted, conv->pulse, conv->span, conv->beta);
        if (slope > 0) l->ted_gain = 1.0 / slope;
    }
}

KN_API void ratesync_loop_configure(ratesync_loop *l, double bn, double zeta)
{
    // Negative bandwidth, non-positive damping and NaN fail this test, and the loop is left
    // unchanged.
    if (!(bn >= 0 && zeta > 0)) return;
    l->bn = bn;
    l->zeta = zeta;
    loop_filter_init(&l->lf, bn, zeta, 1.0);
}

KN_API void ratesync_loop_configure_lock_raw(ratesync_loop *l, double up_thresh, double down_thresh,
                                             uint64_t n_looks, uint32_t n_up, uint32_t n_down)
{
    // n_looks 0 becomes 1, and the lock average and detector restart so that statistics from the
    // old settings are not judged by the new thresholds.
    l->n_looks = n_looks ? n_looks : 1;
    lockdet_init(&l->lock, up_thresh, down_thresh, n_up, n_down);
    l->lock_sum = 0;
    l->looks = 0;
    l->lock_stat = 0;
    lockdet_reset(&l->lock);
}

KN_API int32_t ratesync_loop_set_telemetry(ratesync_loop *l, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    // The suffix order sets the order of tlm_ids, which ratesync_loop_emit relies on.
    static const char *const suffixes[6] = {".e", ".ctrl", ".rate", ".lock", ".locked", ".mu"};
    return kn_tlm_attach(l->tlm, l->tlm_ids, tlm, prefix, "sync", suffixes, decim);
}

KN_API void ratesync_loop_tlm_flush(ratesync_loop *l) { ratesync_loop_emit(l); }

KN_API uint64_t ratesync_loop_state_bytes(const ratesync_loop *) { return RSLP_BLOB; }

KN_API void ratesync_loop_get_state(const ratesync_loop *l, uint8_t *out)
{
    // The field order here must match ratesync_loop_set_state exactly; primed is stored as a
    // 64-bit 0 or 1, and the filter's blob follows at w.p.
    kn_wr w{kn_blob_write_header(out, RSLP_TAG, RSLP_VERSION, RSLP_BLOB)};
    w.put(l->ctrl).put(l->timing_error).put(l->rate).put(l->lock_sum).put(l->lock_stat);
    w.put<uint64_t>(l->primed ? 1 : 0).put(l->warmup).put(l->out_count).put(l->hist_fill).put(l->looks);
    w.bytes(l->hist, sizeof l->hist).bytes(&l->prev_sym, sizeof l->prev_sym);
    w.put(l->lock.count).put(l->lock.locked);
    loop_filter_get_state(&l->lf, w.p);
}

KN_API int32_t ratesync_loop_set_state(ratesync_loop *l, const uint8_t *blob)
{
    // A header mismatch returns before any field is touched. After it, the fields are assigned in
    // order, and a refusal of the filter blob is returned with everything before it already
    // restored.
    if (kn_blob_check_header(blob, RSLP_TAG, RSLP_VERSION, RSLP_BLOB) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(l->ctrl).get(l->timing_error).get(l->rate).get(l->lock_sum).get(l->lock_stat);
    // Only the low bit is kept, so primed stays 0 or 1 whatever the stored word holds.
    l->primed = (uint32_t)(r.get<uint64_t>() & 1);
    r.get(l->warmup).get(l->out_count).get(l->hist_fill).get(l->looks);
    r.bytes(l->hist, sizeof l->hist).bytes(&l->prev_sym, sizeof l->prev_sym);
    r.get(l->lock.count).get(l->lock.locked);
    return loop_filter_set_state(&l->lf, r.p);
}

// ---- stand-alone rate synchroniser ----------------------------------------------------

KN_API ratesync *ratesync_create(uint32_t pulse, uint64_t span, uint64_t m_out, uint64_t num_phases, int32_t ted,
                                 double sps, double beta, double bn, double zeta)
{
    // Each test is written so that NaN fails it, as a comparison with NaN is false.
    if (!(beta >= 0 && beta <= 1)) return nullptr;
    if (m_out % 2 != 0 || m_out < 2 || m_out > MAX_M_OUT) return nullptr;
    if (span == 0 || !power_of_two_above_one(num_phases)) return nullptr;
    // A loop designed from an infinite bandwidth or damping has no finite gains.
    if (!(bn >= 0 && zeta > 0 && std::isfinite(bn) && std::isfinite(zeta))) return nullptr;
    // sps must be at least m_out, so the converter rate m_out / sps is at most 1: sps 10 and m_out
    // 2 give 0.2, that is two outputs per symbol.
    if (pulse > 1 || (ted != 0 && ted != 1) || !(sps >= (double)m_out)) return nullptr;
    ratesync *r = (ratesync *)std::calloc(1, sizeof(ratesync));
    if (!r) return nullptr;
    r->conv = RateConverter_create_matched(1, pulse, span, num_phases, (double)m_out / sps, beta, (double)m_out);
    if (!r->conv) {
        std::free(r);
        return nullptr;
    }
    r->pulse = pulse;
    r->beta = beta;
    r->span = span;
    r->num_phases = num_phases;
    // Init must come before bind, since its memset would otherwise erase the bound stage and the
    // detector gain.
    ratesync_loop_init(&r->loop, m_out, ted, sps, bn, zeta);
    ratesync_loop_bind_cascade(&r->loop, r->conv);
    return r;
}

KN_API void ratesync_destroy(ratesync *r)
{
    if (!r) return;
    RateConverter_destroy(r->conv);
    std::free(r);
}

KN_API void ratesync_reset(ratesync *r)
{
    // The converter and the loop are reset together, so the loop's history never describes samples
    // the converter has dropped.
    RateConverter_reset(r->conv);
    ratesync_loop_reset(&r->loop);
}

KN_API uint64_t ratesync_steps(ratesync *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    ratesync_loop *l = &r->loop;
    uint64_t written = 0;
    // Input stops being consumed once cap symbols are written; the return value counts symbols,
    // not input samples used.
    for (uint64_t i = 0; i < n && written < cap; ++i) {
        kn_cf32 buf[4];
        // Each sample is pushed with the loop's current control, and up to four converter outputs
        // come back. If more than one is a strobe, the later one overwrites the same slot, so at
        // most one symbol is counted per input sample.
        const uint64_t k = RateConverter_execute_ctrl_push(r->conv, buf, 4, x[i], l->ctrl);
        bool symbol = false;
        for (uint64_t j = 0; j < k; ++j) {
            if (!ratesync_loop_output(l, buf[j])) continue;
            out[written] = buf[j];
            symbol = true;
        }
        if (symbol) {
            // Probes are emitted once per counted symbol, after all of that sample's outputs have
            // updated the loop.
            ratesync_loop_emit(l);
            ++written;
        }
    }
    return written;
}

// 0 means the output is sized by the input length: at most one symbol per input sample.
KN_API uint64_t ratesync_steps_max_out(void) { return 0; }

KN_API void ratesync_configure(ratesync *r, double bn, double zeta) { ratesync_loop_configure(&r->loop, bn, zeta); }
// Only the bandwidth changes; the current damping is passed back in.
KN_API void ratesync_set_bn(ratesync *r, double bn) { ratesync_loop_configure(&r->loop, bn, r->loop.zeta); }
KN_API double ratesync_get_bn(const ratesync *r) { return r->loop.bn; }

KN_API void ratesync_configure_lock_raw(ratesync *r, double up_thresh, double down_thresh, uint64_t n_looks,
                                        uint32_t n_up, uint32_t n_down)
{
    ratesync_loop_configure_lock_raw(&r->loop, up_thresh, down_thresh, n_looks, n_up, n_down);
}

KN_API int32_t ratesync_set_telemetry(ratesync *r, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    return ratesync_loop_set_telemetry(&r->loop, tlm, prefix, decim);
}

KN_API double ratesync_get_timing_error(const ratesync *r) { return r->loop.timing_error; }
KN_API double ratesync_get_rate(const ratesync *r) { return r->loop.rate; }
KN_API double ratesync_get_ctrl(const ratesync *r) { return r->loop.ctrl; }
KN_API double ratesync_get_lock_stat(const ratesync *r) { return r->loop.lock_stat; }
KN_API int32_t ratesync_get_locked(const ratesync *r) { return r->loop.lock.locked; }
// The converter's flag is normalised to 0 or 1.
KN_API int32_t ratesync_get_clipped(const ratesync *r) { return RateConverter_get_clipped(r->conv) ? 1 : 0; }

KN_API uint64_t ratesync_state_bytes(const ratesync *r)
{
    // The size depends on the converter's own blob, so blobs are only exchangeable between
    // synchronisers whose converters agree.
    return KN_BLOB_HDR + RateConverter_state_bytes(r->conv) + RSLP_BLOB;
}

KN_API void ratesync_get_state(const ratesync *r, uint8_t *out)
{
    uint8_t *p = kn_blob_write_header(out, RATS_TAG, RATS_VERSION, ratesync_state_bytes(r));
    RateConverter_get_state(r->conv, p);
    // The loop's blob starts right after the converter's, at an offset that only this converter
    // can tell.
    ratesync_loop_get_state(&r->loop, p + RateConverter_state_bytes(r->conv));
}

KN_API int32_t ratesync_set_state(ratesync *r, const uint8_t *blob)
{
    // The header is checked against this object's own size, so a blob of another size is refused
    // before any change. The converter is restored before the loop, so a loop refusal leaves the
    // converter already restored.
    if (kn_blob_check_header(blob, RATS_TAG, RATS_VERSION, ratesync_state_bytes(r)) != KN_OK) return KN_EREJECT;
    const uint8_t *p = blob + KN_BLOB_HDR;
    const int32_t rc = RateConverter_set_state(r->conv, p);
    if (rc != KN_OK) return rc;
    return ratesync_loop_set_state(&r->loop, p + RateConverter_state_bytes(r->conv));
}
