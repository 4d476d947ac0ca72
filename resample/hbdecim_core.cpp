// Halfband 2:1 decimator on cf32 samples.
#include "resample/hbdecim.h"
#include "resample/hb_pairs.h"

namespace {
constexpr char HBDC_TAG[4] = {'H', 'B', 'D', 'C'};

// One output from the rings after a pair was pushed; A[k] = ring_a[idx_a + k]. The sum
// runs from k = 0 upward in single precision.
inline kn_cf32 hb_output(const hbdecim *d)
{
    // Even n: ring A feeds the symmetric branch and ring B's sample m the 0.5 delay; odd n swaps
    // them and starts the branch one sample later in B. With n = 4 (m = 2): t0 (a0 + a3) + t1 (a1
    // + a2) + 0.5 b2.
    const uint64_t n = d->num_taps, m = d->centre;
    const float *t = d->taps;
    if (d->even) {
        const kn_cf32 *a = d->ring_a + d->idx_a;
        kn_cf32 acc = 0;
        for (uint64_t k = 0; k < m; ++k) acc += t[k] * (a[k] + a[n - 1 - k]);
        return acc + 0.5f * d->ring_b[d->idx_b + m];
    }
    const kn_cf32 *b = d->ring_b + d->idx_b;
    kn_cf32 acc = 0;
    for (uint64_t k = 0; k < m; ++k) acc += t[k] * (b[k + 1] + b[n - 1 - k]);
    return acc + 0.5f * d->ring_a[d->idx_a + m];
}
} // namespace

KN_API hbdecim *hbdecim_create(uint64_t n, const float *taps)
{
    hbdecim *d = hb_alloc<hbdecim, kn_cf32>(n, taps);
    if (d)
        for (uint64_t k = 0; k < n; ++k) d->taps[k] = taps[k] * 0.5f;
    return d;
}

KN_API void hbdecim_destroy(hbdecim *d) { hb_destroy(d); }

KN_API void hbdecim_reset(hbdecim *d) { hb_clear<hbdecim, kn_cf32>(d); }

namespace {
// Pushes P pairs and writes their outputs.
void hb_pairs(hbdecim *d, const kn_cf32 *x, uint64_t P, kn_cf32 *y)
{
    // Fewer than 4 pairs are pushed and output one at a time instead of through the lines.
    if (P < 4) {
        for (uint64_t p = 0; p < P; ++p) {
            hb_push_pairs(d, x + 2 * p, 1);
            y[p] = hb_output(d);
        }
        return;
    }
    hb_fill_lines(d, x, P);
    const uint64_t m = d->centre;
    const kn_cf32 *fir = d->even ? d->line_a : d->line_b, *del = d->even ? d->line_b : d->line_a;
    alignas(16) float acc[2 * HB_BATCH];
    // J is 2P floats rounded up to 16, e.g. P = 5 gives 16; acc holds 2 * HB_BATCH floats, enough
    // for P <= 64. lo = 1 for odd n matches the b[k + 1] of hb_output.
    hb_fir_pick<false>((const float *)fir, 2, d->num_taps, d->even ? 0 : 1, d->taps, m, (2 * P + 15) & ~15ull, acc);
    // Lines are newest first, so line index q belongs to output P - 1 - q.
    for (uint64_t q = 0; q < P; ++q) y[P - 1 - q] = kn_cf32(acc[2 * q], acc[2 * q + 1]) + 0.5f * del[q + m];
    // Rings are pushed from the lines only after the outputs are written, so y may overlay x.
    hb_push_lines(d, P);
}
} // namespace

KN_API uint64_t hbdecim_execute(hbdecim *d, const kn_cf32 *x, uint64_t n_in, kn_cf32 *y, uint64_t cap)
{
    return hb_run_pairs(d, x, n_in, y, cap, [d](const kn_cf32 *in, uint64_t pairs, kn_cf32 *out) {
        for (uint64_t P; pairs; in += 2 * P, out += P, pairs -= P) {
            P = pairs < HB_BATCH ? pairs : HB_BATCH;
            hb_pairs(d, in, P, out);
        }
    });
}

KN_API double hbdecim_get_rate(const hbdecim *) { return 0.5; }

KN_API uint64_t hbdecim_get_num_taps(const hbdecim *d) { return d->num_taps; }

KN_API double hbdecim_dc_gain(const hbdecim *d)
{
    if (d->num_taps < 2) return 0.5;
    double g = 0;
    for (uint64_t k = 0; k < d->centre; ++k) g += 2.0 * d->taps[k];  // h[k], exactly
    return g + 0.5;
}

// Two rings of 2 * size samples of 8 bytes make 32 * size; the 44 cover the header, both indices,
// the flag and the held sample.
KN_API uint64_t hbdecim_state_bytes(const hbdecim *d) { return 32 * d->size + 44; }

KN_API void hbdecim_get_state(const hbdecim *d, uint8_t *out)
{
    hb_write_blob<hbdecim, kn_cf32>(d, out, HBDC_TAG, hbdecim_state_bytes(d));
}

KN_API int hbdecim_set_state(hbdecim *d, const uint8_t *blob)
{
    return hb_read_blob<hbdecim, kn_cf32>(d, blob, HBDC_TAG, hbdecim_state_bytes(d));
}
