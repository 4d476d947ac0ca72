// 1-D streaming correlation detector.
#include "spectral/detector_impl.h"

using namespace kn_det_detail;

namespace {
// Ops binds the generic detector routines to the 1-D correlator. kLastBytes is 8 + 3 * 4 = 20, one
// uint64 lag and three floats, matching put_last.
struct Ops {
    static constexpr char kTag[4] = {'D', 'E', 'T', '1'};
    static constexpr uint64_t kLastBytes = 8 + 3 * 4;
    static uint64_t exec(corr_state_t *c, const kn_cf32 *f, uint64_t n, kn_cf32 *out, uint64_t cap)
    {
        return corr_execute(c, f, n, out, cap);
    }
    // For 1-D the peak's correlation index is itself the lag.
    static void store(detector *d, const Peak &p) { d->last = {p.index, p.mag, p.noise, p.stat}; }
    static uint64_t corr_bytes(const corr_state_t *c) { return corr_state_bytes(c); }
    static void corr_get(const corr_state_t *c, uint8_t *p) { corr_get_state(c, p); }
    static int corr_check(const corr_state_t *c, const uint8_t *p) { return corr_check_state(c, p); }
    static void corr_set(corr_state_t *c, const uint8_t *p) { corr_set_state(c, p); }
    static void put_last(kn_wr &w, const det_result_t &r)
    {
        // The write order here and the read order in get_last must stay the same.
        w.put(r.lag).put(r.peak_mag).put(r.noise_est).put(r.test_stat);
    }
    static void get_last(kn_rd &rd, det_result_t &r)
    {
        rd.get(r.lag).get(r.peak_mag).get(r.noise_est).get(r.test_stat);
    }
};
} // namespace

KN_API detector *detector_create(const kn_cf32 *ref, uint64_t n, uint64_t dwell, uint64_t noise_lo,
                                 uint64_t noise_hi, int noise_mode, float threshold, int nthreads)
{
    // A zero frame length is refused before anything is allocated.
    if (n == 0) return nullptr;
    // calloc zeroes every field, so detector_destroy can clean up after a partial setup.
    detector *d = (detector *)calloc(1, sizeof(detector));
    if (!d) return nullptr;
    // The correlator is built with n_out 0, so each correlation holds n values, the length of the
    // result buffers. Any failing step destroys the partial detector.
    if (!init_common(d, n, noise_lo, noise_hi, noise_mode, threshold) ||
        !(d->corr = corr_create(ref, n, dwell, nthreads, 0)) || !init_buffers(d)) {
        detector_destroy(d);
        return nullptr;
    }
    return d;
}

KN_API void detector_destroy(detector *d)
{
    if (!d) return;
    corr_destroy(d->corr);
    free_common(d);
}

KN_API void detector_reset(detector *d) { reset(d, corr_reset); }

KN_API void detector_set_ref(detector *d, const kn_cf32 *ref)
{
    // The reset comes first, so staged samples and accumulated frames from the old reference are
    // dropped.
    detector_reset(d);
    corr_set_ref(d->corr, ref);
}

KN_API void detector_set_threshold(detector *d, float threshold) { d->threshold = threshold; }

KN_API uint64_t detector_push(detector *d, const kn_cf32 *x, uint64_t len, det_result_t *results, uint64_t max)
{
    return push<Ops>(d, x, len, results, max);
}

KN_API uint64_t detector_state_bytes(const detector *d) { return state_bytes<Ops>(d); }
KN_API void detector_get_state(const detector *d, uint8_t *out) { get_state<Ops>(d, out); }
KN_API int detector_set_state(detector *d, const uint8_t *blob) { return set_state<Ops>(d, blob); }
