// Fractional delay of a block at one constant fraction.
#include "resample/farrow.h"

#include <new>

namespace {
constexpr char FRRW_TAG[4] = {'F', 'R', 'R', 'W'};
constexpr uint16_t FRRW_VERSION = 1;
// The 32 bytes are the four line slots as eight floats, and the 4 bytes are the int32 order.
constexpr uint64_t FRRW_BLOB = KN_BLOB_HDR + 32 + 4;
}  // namespace

KN_API farrow *farrow_create(int32_t order)
{
    // Value-initialisation zeroes the delay line, so the first outputs are interpolated against
    // zeros.
    farrow *f = new (std::nothrow) farrow{};
    if (f) f->order = order;
    return f;
}

KN_API void farrow_destroy(farrow *f) { delete f; }

KN_API void farrow_reset(farrow *f)
{
    for (kn_cf32 &v : f->line) v = kn_cf32(0.0f, 0.0f);
}

// Output i is the input interpolated at i - 2 + mu; the first two outputs are the line's
// filling transient.
KN_API uint64_t farrow_delay(farrow *f, const kn_cf32 *x, uint64_t n, kn_cf32 *y, uint64_t capacity, double mu)
{
    // A null x or y returns 0 before any sample is pushed, so the line stays untouched.
    const uint64_t m = n < capacity ? n : capacity;
    if (!x || !y) return 0;
    const float mf = (float)mu;
    // Each sample is pushed before evaluating, so x[i] is the newest slot; with mu = 0 output i
    // equals line[1], that is x[i - 2].
    for (uint64_t i = 0; i < m; ++i) {
        farrow_push(f, x[i]);
        y[i] = farrow_eval(f, mf);
    }
    return m;
}

KN_API uint64_t farrow_delay_max_out(const farrow *) { return 0; }

KN_API int32_t farrow_get_group_delay(const farrow *) { return 2; }

KN_API uint64_t farrow_state_bytes(const farrow *) { return FRRW_BLOB; }

KN_API void farrow_get_state(const farrow *f, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, FRRW_TAG, FRRW_VERSION, FRRW_BLOB)};
    // Slots go oldest first, real then imaginary, the same order farrow_set_state reads them back.
    for (const kn_cf32 &v : f->line) w.put(v.real()).put(v.imag());
    w.put(f->order);
}

KN_API int32_t farrow_set_state(farrow *f, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, FRRW_TAG, FRRW_VERSION, FRRW_BLOB) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    for (kn_cf32 &v : f->line) {
        // Both reads sit in one declaration, so re is read before im.
        const float re = r.get<float>(), im = r.get<float>();
        v = kn_cf32(re, im);
    }
    // Any value is accepted; those other than 0 and 1 evaluate as cubic.
    r.get(f->order);
    return KN_OK;
}
