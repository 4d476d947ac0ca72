// Real-input down-converter: the real-to-complex halfband (a quarter-rate shift and
// decimation by 2), oscillator mixing at the decimated rate, then the rate converter at
// twice the overall rate; the "DDCR" blob (rate check, halfband, oscillator, converter).
#include "sync/ddc.h"
#include "sync/ddc_mix.h"

#include <cstdlib>

namespace {
// Builds a real-input down-converter from three owned stages in series. A real-to-complex halfband
// comes first, then an oscillator running at the halfband's output rate, then a rate converter set
// to twice the overall rate, since the halfband has already halved the rate. Block calls decimate
// into one scratch buffer, mix it in place and pass it to the converter. Push calls feed one real
// sample and stop early when the halfband holds it. The state blob is the overall rate followed by
// the halfband, oscillator and converter blobs, and get and set walk the same offsets.
constexpr char DDCR_TAG[4] = {'D', 'D', 'C', 'R'};
constexpr uint16_t DDCR_VERSION = 1;

ddcr *build(double norm_freq, double rate, RateConverter *conv)
{
    // As in the complex form, conv is owned from here on and destroyed on any failure.
    if (!conv) return nullptr;
    ddcr *d = (ddcr *)std::calloc(1, sizeof(ddcr));
    lo *o = lo_create(norm_freq);
    hbdecim_r2c *hb = hbdecim_r2c_create(KN_HB_FIR_LEN, KN_HB_FIR);
    if (!d || !o || !hb) {
        std::free(d);
        lo_destroy(o);
        hbdecim_r2c_destroy(hb);
        RateConverter_destroy(conv);
        return nullptr;
    }
    d->hb = hb;
    d->osc = o;
    d->conv = conv;
    // The overall rate is stored because the converter holds twice this value.
    d->rate = rate;
    d->narrow = (uint32_t)RateConverter_get_narrow_pulse(conv);
    return d;
}

// The open interval keeps the converter's doubled rate below 1. NaN fails both comparisons.
bool rate_ok(double rate) { return rate > 0 && rate < 0.5; }

// Halfband, then mixing in place: the decimated block, or null with m = 0 when nothing
// came out (or the scratch could not be had, in which case nothing has changed).
kn_cf32 *decimate_and_mix(ddcr *d, const float *x, uint64_t n, double osc_dev, uint64_t *m)
{
    *m = 0;
    // Room for the halfband's output is about half the input plus slack; for example, n = 7 gives
    // 5.
    const uint64_t room = n / 2 + 2;
    kn_cf32 *buf = ddc_scratch(room);
    if (!buf) return nullptr;
    *m = hbdecim_r2c_execute(d->hb, x, n, buf, room);
    // With m = 0 the phase moves by zero steps, so a block the halfband fully absorbs leaves the
    // oscillator unchanged.
    ddc_mix_block(d->osc, buf, *m, buf, osc_dev);
    return buf;
}
} // namespace

KN_API ddcr *ddcr_create(double norm_freq, double rate)
{
    if (!rate_ok(rate)) return nullptr;
    // For example, rate 0.1 outputs per real input becomes 0.2 per halfband output sample.
    return build(norm_freq, rate, RateConverter_create(0, 2.0 * rate));
}

KN_API ddcr *ddcr_create_matched(int32_t pulse, uint64_t span, uint64_t num_phases, double norm_freq, double rate,
                                 double beta, double pulse_sps)
{
    if (!rate_ok(rate) || pulse == RC_PULSE_NONE) return nullptr;
    return build(norm_freq, rate,
                 RateConverter_create_matched(1, (uint32_t)pulse, span, num_phases, 2.0 * rate, beta, pulse_sps));
}

KN_API void ddcr_destroy(ddcr *d)
{
    if (!d) return;
    hbdecim_r2c_destroy(d->hb);
    lo_destroy(d->osc);
    RateConverter_destroy(d->conv);
    std::free(d);
}

KN_API void ddcr_reset(ddcr *d)
{
    hbdecim_r2c_reset(d->hb);
    lo_reset(d->osc);
    RateConverter_reset(d->conv);
}

KN_API double ddcr_get_norm_freq(const ddcr *d) { return lo_get_norm_freq(d->osc); }
KN_API void ddcr_set_norm_freq(ddcr *d, double norm_freq) { lo_set_norm_freq(d->osc, norm_freq); }
KN_API double ddcr_get_rate(const ddcr *d) { return d->rate; }
KN_API double ddcr_get_bank_sps(const ddcr *d) { return RateConverter_get_bank_sps(d->conv); }
KN_API int32_t ddcr_get_clipped(const ddcr *d) { return RateConverter_get_clipped(d->conv); }
KN_API uint32_t ddcr_get_narrow_pulse(const ddcr *d) { return d->narrow; }

KN_API int32_t ddcr_set_telemetry(ddcr *d, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    return RateConverter_set_telemetry(d->conv, tlm, prefix, decim);
}

KN_API uint64_t ddcr_execute_ctrl(ddcr *d, const float *x, uint64_t n, kn_cf32 *y, uint64_t capacity,
                                  double conv_dev, double osc_dev)
{
    if (n == 0) return 0;
    uint64_t m;
    kn_cf32 *buf = decimate_and_mix(d, x, n, osc_dev, &m);
    // When the halfband yields nothing, the converter is skipped. The buffer is still freed, and
    // that free is a no-op if it was null.
    const uint64_t out = m ? RateConverter_execute_ctrl(d->conv, buf, m, y, capacity, conv_dev) : 0;
    std::free(buf);
    return out;
}

KN_API uint64_t ddcr_execute(ddcr *d, const float *x, uint64_t n, kn_cf32 *y, uint64_t capacity)
{
    if (n == 0) return 0;
    uint64_t m;
    kn_cf32 *buf = decimate_and_mix(d, x, n, 0.0, &m);
    const uint64_t out = m ? RateConverter_execute(d->conv, buf, m, y, capacity) : 0;
    std::free(buf);
    return out;
}

KN_API uint64_t ddcr_execute_ctrl_push_tap2(ddcr *d, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                                            int32_t *mixed_valid, kn_cf32 *tap, int32_t *tap_valid, float x,
                                            double conv_dev, double osc_dev)
{
    kn_cf32 s;
    // One real sample goes in, with room for one decimated sample out.
    if (hbdecim_r2c_execute(d->hb, &x, 1, &s, 1) == 0) {
        if (mixed_valid) *mixed_valid = 0;
        if (tap_valid) *tap_valid = 0;
        // When the halfband holds the sample, neither the oscillator nor the converter is touched,
        // so they advance only on halfband outputs.
        return 0;
    }
    return ddc_push_mixed(d->osc, d->conv, y, capacity, mixed, mixed_valid, tap, tap_valid, s, conv_dev, osc_dev);
}

KN_API uint64_t ddcr_execute_ctrl_push_tap(ddcr *d, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                                           int32_t *mixed_valid, float x, double conv_dev, double osc_dev)
{
    return ddcr_execute_ctrl_push_tap2(d, y, capacity, mixed, mixed_valid, nullptr, nullptr, x, conv_dev, osc_dev);
}

KN_API uint64_t ddcr_execute_ctrl_push(ddcr *d, kn_cf32 *y, uint64_t capacity, float x, double conv_dev,
                                       double osc_dev)
{
    return ddcr_execute_ctrl_push_tap2(d, y, capacity, nullptr, nullptr, nullptr, nullptr, x, conv_dev, osc_dev);
}

// The block forms give no bound from n; callers size y from the rate.
KN_API uint64_t ddcr_execute_max_out(const ddcr *, uint64_t) { return 0; }
KN_API uint64_t ddcr_execute_ctrl_max_out(const ddcr *, uint64_t) { return 0; }
// The overall rate is below 0.5, so this returns 3.
KN_API uint64_t ddcr_execute_ctrl_push_max_out(const ddcr *d) { return ddc_push_bound(d->rate); }

KN_API uint64_t ddcr_state_bytes(const ddcr *d)
{
    return KN_BLOB_HDR + 8 + hbdecim_r2c_state_bytes(d->hb) + lo_state_bytes(d->osc) +
           RateConverter_state_bytes(d->conv);
}

KN_API void ddcr_get_state(const ddcr *d, uint8_t *out)
{
    uint8_t *p = kn_blob_write_header(out, DDCR_TAG, DDCR_VERSION, ddcr_state_bytes(d));
    p = kn_put<double>(p, d->rate);
    hbdecim_r2c_get_state(d->hb, p);
    // Step past the halfband blob to where the oscillator blob begins.
    p += hbdecim_r2c_state_bytes(d->hb);
    lo_get_state(d->osc, p);
    RateConverter_get_state(d->conv, p + lo_state_bytes(d->osc));
}

KN_API int32_t ddcr_set_state(ddcr *d, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, DDCR_TAG, DDCR_VERSION, ddcr_state_bytes(d)) != KN_OK) return KN_EREJECT;
    const uint8_t *p = blob + KN_BLOB_HDR;
    // This compares against the stored overall rate, not the converter's doubled rate, before
    // restoring anything.
    if (kn_load<double>(p) != d->rate) return KN_EREJECT;
    p += 8;
    // The stages are restored in blob order: halfband, then oscillator, then converter. A refusal
    // at one stage leaves the earlier stages already restored.
    if (hbdecim_r2c_set_state(d->hb, p) != KN_OK) return KN_EREJECT;
    p += hbdecim_r2c_state_bytes(d->hb);
    if (lo_set_state(d->osc, p) != KN_OK) return KN_EREJECT;
    return RateConverter_set_state(d->conv, p + lo_state_bytes(d->osc)) == KN_OK ? KN_OK : KN_EREJECT;
}

KN_API uint64_t ddcr_run(ddcr *d, const uint8_t *blob_in, uint8_t *blob_out, const float *x, uint64_t n, kn_cf32 *y,
                         uint64_t capacity)
{
    // A refused blob_in returns 0 without processing the block or writing blob_out.
    if (blob_in && ddcr_set_state(d, blob_in) != KN_OK) return 0;
    const uint64_t m = ddcr_execute(d, x, n, y, capacity);
    if (blob_out) ddcr_get_state(d, blob_out);
    return m;
}
