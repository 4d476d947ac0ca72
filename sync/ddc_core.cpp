// Complex-input down-converter: oscillator mixing, then the rate converter; block,
// block-with-control and push forms, and the "DDC_" blob (rate check, oscillator,
// converter).
#include "sync/ddc.h"
#include "sync/ddc_mix.h"

#include <cstdlib>

namespace {
// Combines an oscillator and a rate converter into a complex down-converter. Block calls mix the
// whole input into a scratch buffer made for the call and hand it to the converter, while push
// calls mix one sample and feed it straight in. The oscillator phase and the converter state
// persist across calls, so block and push calls can be interleaved on one record. The state blob
// holds the converter rate followed by the oscillator's and the converter's own blobs, and a
// restore checks the rate first.
constexpr char DDC_TAG[4] = {'D', 'D', 'C', '_'};
constexpr uint16_t DDC_VERSION = 1;

// build takes ownership of conv and destroys it on any failure, so callers pass a create call's
// result directly. A null conv means the converter refused its parameters.
ddc *build(double norm_freq, RateConverter *conv)
{
    if (!conv) return nullptr;
    ddc *d = (ddc *)std::calloc(1, sizeof(ddc));
    lo *o = lo_create(norm_freq);
    if (!d || !o) {
        std::free(d);
        lo_destroy(o);
        RateConverter_destroy(conv);
        return nullptr;
    }
    d->osc = o;
    d->conv = conv;
    // The narrow flag is cached once, so its read-back does not query the converter.
    d->narrow = (uint32_t)RateConverter_get_narrow_pulse(conv);
    return d;
}
} // namespace

KN_API ddc *ddc_create(double norm_freq, double rate)
{
    // Comparisons with NaN are false, so this test rejects NaN as well as zero and negative rates.
    if (!(rate > 0)) return nullptr;
    return build(norm_freq, RateConverter_create(0, rate));
}

KN_API ddc *ddc_create_matched(int32_t pulse, uint64_t span, uint64_t num_phases, double norm_freq, double rate,
                               double beta, double pulse_sps)
{
    if (!(rate > 0) || pulse == RC_PULSE_NONE) return nullptr;
    return build(norm_freq, RateConverter_create_matched(1, (uint32_t)pulse, span, num_phases, rate, beta, pulse_sps));
}

KN_API void ddc_destroy(ddc *d)
{
    if (!d) return;
    lo_destroy(d->osc);
    RateConverter_destroy(d->conv);
    std::free(d);
}

KN_API void ddc_reset(ddc *d)
{
    lo_reset(d->osc);
    RateConverter_reset(d->conv);
}

KN_API double ddc_get_norm_freq(const ddc *d) { return lo_get_norm_freq(d->osc); }
KN_API void ddc_set_norm_freq(ddc *d, double norm_freq) { lo_set_norm_freq(d->osc, norm_freq); }
KN_API double ddc_get_rate(const ddc *d) { return RateConverter_get_rate(d->conv); }
KN_API double ddc_get_bank_sps(const ddc *d) { return RateConverter_get_bank_sps(d->conv); }
KN_API int32_t ddc_get_clipped(const ddc *d) { return RateConverter_get_clipped(d->conv); }
KN_API uint32_t ddc_get_narrow_pulse(const ddc *d) { return d->narrow; }

KN_API int32_t ddc_set_telemetry(ddc *d, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    return RateConverter_set_telemetry(d->conv, tlm, prefix, decim);
}

KN_API uint64_t ddc_execute_ctrl(ddc *d, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity,
                                 double conv_dev, double osc_dev)
{
    if (n == 0) return 0;
    kn_cf32 *mixed = ddc_scratch(n);
    // Allocation failure returns before the oscillator moves, so the call changes nothing.
    if (!mixed) return 0;
    // The oscillator advances over all n samples even when the converter drops outputs beyond
    // capacity.
    ddc_mix_block(d->osc, x, n, mixed, osc_dev);
    const uint64_t m = RateConverter_execute_ctrl(d->conv, mixed, n, y, capacity, conv_dev);
    std::free(mixed);
    return m;
}

KN_API uint64_t ddc_execute(ddc *d, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity)
{
    if (n == 0) return 0;
    kn_cf32 *mixed = ddc_scratch(n);
    if (!mixed) return 0;
    ddc_mix_block(d->osc, x, n, mixed, 0.0);
    const uint64_t m = RateConverter_execute(d->conv, mixed, n, y, capacity);
    std::free(mixed);
    return m;
}

KN_API uint64_t ddc_execute_ctrl_push_tap2(ddc *d, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                                           int32_t *mixed_valid, kn_cf32 *tap, int32_t *tap_valid, kn_cf32 x,
                                           double conv_dev, double osc_dev)
{
    return ddc_push_mixed(d->osc, d->conv, y, capacity, mixed, mixed_valid, tap, tap_valid, x, conv_dev, osc_dev);
}

KN_API uint64_t ddc_execute_ctrl_push_tap(ddc *d, kn_cf32 *y, uint64_t capacity, kn_cf32 *mixed,
                                          int32_t *mixed_valid, kn_cf32 x, double conv_dev, double osc_dev)
{
    return ddc_push_mixed(d->osc, d->conv, y, capacity, mixed, mixed_valid, nullptr, nullptr, x, conv_dev, osc_dev);
}

KN_API uint64_t ddc_execute_ctrl_push(ddc *d, kn_cf32 *y, uint64_t capacity, kn_cf32 x, double conv_dev,
                                      double osc_dev)
{
    return ddc_push_mixed(d->osc, d->conv, y, capacity, nullptr, nullptr, nullptr, nullptr, x, conv_dev, osc_dev);
}

KN_API uint64_t ddc_execute_max_out(const ddc *, uint64_t n) { return n; }
KN_API uint64_t ddc_execute_ctrl_max_out(const ddc *, uint64_t n) { return n; }
// For example, rate 2.5 gives 4 and rate 0.8 gives 3.
KN_API uint64_t ddc_execute_ctrl_push_max_out(const ddc *d) { return ddc_push_bound(d->conv->rate); }

KN_API uint64_t ddc_state_bytes(const ddc *d)
{
    // The 8 bytes hold the converter rate as a double, checked on restore.
    return KN_BLOB_HDR + 8 + lo_state_bytes(d->osc) + RateConverter_state_bytes(d->conv);
}

KN_API void ddc_get_state(const ddc *d, uint8_t *out)
{
    uint8_t *p = kn_blob_write_header(out, DDC_TAG, DDC_VERSION, ddc_state_bytes(d));
    p = kn_put<double>(p, RateConverter_get_rate(d->conv));
    lo_get_state(d->osc, p);
    // The converter blob starts right after the oscillator blob, at an offset of lo_state_bytes.
    RateConverter_get_state(d->conv, p + lo_state_bytes(d->osc));
}

KN_API int32_t ddc_set_state(ddc *d, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, DDC_TAG, DDC_VERSION, ddc_state_bytes(d)) != KN_OK) return KN_EREJECT;
    const uint8_t *p = blob + KN_BLOB_HDR;
    // The rate is compared exactly before any nested restore, so a mismatch leaves both stages as
    // they were.
    if (kn_load<double>(p) != RateConverter_get_rate(d->conv)) return KN_EREJECT;
    p += 8;
    if (lo_set_state(d->osc, p) != KN_OK) return KN_EREJECT;
    return RateConverter_set_state(d->conv, p + lo_state_bytes(d->osc)) == KN_OK ? KN_OK : KN_EREJECT;
}

KN_API uint64_t ddc_run(ddc *d, const uint8_t *blob_in, uint8_t *blob_out, const kn_cf32 *x, uint64_t n, kn_cf32 *y,
                        uint64_t capacity)
{
    // blob_out is written even when nothing was processed, such as for n = 0 or a failed scratch
    // allocation.
    if (blob_in && ddc_set_state(d, blob_in) != KN_OK) return 0;
    const uint64_t m = ddc_execute(d, x, n, y, capacity);
    if (blob_out) ddc_get_state(d, blob_out);
    return m;
}
