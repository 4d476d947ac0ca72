// 2-D streaming correlation detector.
#include "spectral/detector2d_core.h"
#include "spectral/detector_impl.h"

using namespace kn_det_detail;

namespace {
// Ops adapts the generic detector routines from detector_impl.h (push, state_bytes, get_state,
// set_state) to the 2-D correlator. exec runs frames, store turns a found peak into a result, the
// corr_* members forward the nested correlator state, and put_last/get_last carry the last result
// in the blob.
struct Ops {
    static constexpr char kTag[4] = {'D', 'E', 'T', '2'};
    // 28 bytes: two uint64 values (row, col) and three floats, the fields put_last writes.
    static constexpr uint64_t kLastBytes = 16 + 3 * 4;
    static uint64_t exec(corr2d *c, const kn_cf32 *f, uint64_t n, kn_cf32 *out, uint64_t cap)
    {
        return corr2d_execute(c, f, n, out, cap);
    }
    static void store(detector2d *d, const Peak &p)
    {
        // The peak index is flat and row-major, so row = index / nx and col = index % nx. With nx
        // = 128, index 300 gives row 2, col 44.
        d->last = {p.index / d->nx, p.index % d->nx, p.mag, p.noise, p.stat};
    }
    static uint64_t corr_bytes(const corr2d *c) { return corr2d_state_bytes(c); }
    static void corr_get(const corr2d *c, uint8_t *p) { corr2d_get_state(c, p); }
    static int corr_check(const corr2d *c, const uint8_t *p) { return corr2d_check_state(c, p); }
    static void corr_set(corr2d *c, const uint8_t *p) { corr2d_set_state(c, p); }
    static void put_last(kn_wr &w, const det_result2d_t &r)
    {
        // The write order here and the read order in get_last must stay the same, or a restored
        // last result is scrambled.
        w.put(r.row).put(r.col).put(r.peak_mag).put(r.noise_est).put(r.test_stat);
    }
    static void get_last(kn_rd &rd, det_result2d_t &r)
    {
        rd.get(r.row).get(r.col).get(r.peak_mag).get(r.noise_est).get(r.test_stat);
    }
};
} // namespace

KN_API detector2d *detector2d_create(const kn_cf32 *ref, uint64_t ny, uint64_t nx, uint64_t dwell,
                                     uint64_t noise_lo, uint64_t noise_hi, int noise_mode, float threshold,
                                     int nthreads)
{
    uint64_t n;
    // The product ny*nx must fit in a uint64 and be non-zero; either failure returns null before
    // allocation.
    if (!kn_mul_ok(ny, nx, &n) || n == 0) return nullptr;
    // calloc leaves every pointer null, so detector2d_destroy can run on a detector whose setup
    // stopped partway.
    detector2d *d = (detector2d *)calloc(1, sizeof(detector2d));
    if (!d) return nullptr;
    d->ny = ny;
    d->nx = nx;
    // The steps run in order: common fields, then a correlator with outputs 0, 0 (no
    // interpolation, so one correlation holds ny*nx cells), then the buffers. Any failure tears
    // down what was built.
    if (!init_common(d, n, noise_lo, noise_hi, noise_mode, threshold) ||
        !(d->corr = corr2d_create(ref, ny, nx, dwell, nthreads, 0, 0)) || !init_buffers(d)) {
        detector2d_destroy(d);
        return nullptr;
    }
    return d;
}

KN_API void detector2d_destroy(detector2d *d)
{
    if (!d) return;
    corr2d_destroy(d->corr);
    free_common(d);
}

KN_API void detector2d_reset(detector2d *d) { reset(d, corr2d_reset); }

KN_API int detector2d_set_ref(detector2d *d, const kn_cf32 *ref)
{
    // The reset comes first, so samples staged and frames accumulated for the old reference are
    // not correlated against the new one.
    detector2d_reset(d);
    return corr2d_set_ref(d->corr, ref);
}

KN_API void detector2d_set_threshold(detector2d *d, float threshold) { d->threshold = threshold; }

KN_API uint64_t detector2d_push(detector2d *d, const kn_cf32 *x, uint64_t len, det_result2d_t *results,
                                uint64_t max)
{
    return push<Ops>(d, x, len, results, max);
}

KN_API uint64_t detector2d_state_bytes(const detector2d *d) { return state_bytes<Ops>(d); }
KN_API void detector2d_get_state(const detector2d *d, uint8_t *out) { get_state<Ops>(d, out); }
KN_API int detector2d_set_state(detector2d *d, const uint8_t *blob) { return set_state<Ops>(d, blob); }
