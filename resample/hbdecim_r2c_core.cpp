// Real-to-complex halfband decimator: quarter-rate down-shift and 2:1 decimation.
#include "resample/hbdecim_r2c.h"
#include "resample/hb_pairs.h"

namespace {
// Tag that hb_write_blob writes into the blob header and that hb_read_blob requires back.
constexpr char HBR2_TAG[4] = {'H', 'B', 'R', '2'};

// (re, im) of a pair before the output sign; the taps carry (-1)^k, so with symmetric
// taps the differences equal the full dot products of the antisymmetric taps.
inline kn_cf32 r2c_output(const hbdecim_r2c *d)
{
    // Even n: the FIR branch over ring_a gives the real part and ring_b's centre sample gives the
    // imaginary part; odd n swaps both roles. With n = 4 the loop pairs a[0] with a[3] and a[1]
    // with a[2]; with n = 5 it pairs b[1] with b[4] and b[2] with b[3].
    const uint64_t n = d->num_taps, m = d->centre;
    const float *t = d->taps;
    float fir = 0;
    if (d->even) {
        const float *a = d->ring_a + d->idx_a;
        for (uint64_t k = 0; k < m; ++k) fir += t[k] * (a[k] - a[n - 1 - k]);
        return {fir, d->sign * 0.5f * d->ring_b[d->idx_b + m]};
    }
    const float *b = d->ring_b + d->idx_b;
    for (uint64_t k = 0; k < m; ++k) fir += t[k] * (b[k + 1] - b[n - 1 - k]);
    return {d->sign * 0.5f * d->ring_a[d->idx_a + m], fir};
}
} // namespace

KN_API hbdecim_r2c *hbdecim_r2c_create(uint64_t n, const float *taps)
{
    hbdecim_r2c *d = hb_alloc<hbdecim_r2c, float>(n, taps);
    if (!d) return nullptr;
    // n = 6 (mod 4 is 2) gives +1; n = 8 (mod 4 is 0) gives -1.
    d->sign = (n % 4 == 1 || n % 4 == 2) ? 1.0f : -1.0f;
    for (uint64_t k = 0; k < n; ++k) d->taps[k] = (k % 2 ? -0.5f : 0.5f) * taps[k];
    return d;
}

KN_API void hbdecim_r2c_destroy(hbdecim_r2c *d) { hb_destroy(d); }

KN_API void hbdecim_r2c_reset(hbdecim_r2c *d)
{
    hb_clear<hbdecim_r2c, float>(d);
    d->toggle = 0;
}

namespace {
inline kn_cf32 r2c_signed(hbdecim_r2c *d, kn_cf32 v)
{
    // Called once per output in output order, so the sign keeps alternating across pairs, batches
    // and calls; the factor 2 restores the 0.5 folded into the taps and the delay branch.
    const float g = d->toggle ? -2.0f : 2.0f;
    d->toggle ^= 1u;
    return g * v;
}

// Pushes P pairs and writes their outputs.
void r2c_pairs(hbdecim_r2c *d, const float *x, uint64_t P, kn_cf32 *y)
{
    if (P < 4) {
        for (uint64_t p = 0; p < P; ++p) {
            hb_push_pairs(d, x + 2 * p, 1);
            y[p] = r2c_signed(d, r2c_output(d));
        }
        return;
    }
    hb_fill_lines(d, x, P);
    const uint64_t m = d->centre;
    // Same branch choice as r2c_output: even n filters line_a and delays line_b.
    const float *fir = d->even ? d->line_a : d->line_b, *del = d->even ? d->line_b : d->line_a;
    alignas(16) float acc[HB_BATCH];
    hb_fir_pick<true>(fir, 1, d->num_taps, d->even ? 0 : 1, d->taps, m, (P + 15) & ~15ull, acc);
    for (uint64_t p = 0; p < P; ++p) {
        const uint64_t q = P - 1 - p;
        const float dl = d->sign * 0.5f * del[q + m];
        y[p] = r2c_signed(d, d->even ? kn_cf32(acc[q], dl) : kn_cf32(dl, acc[q]));
    }
    // The rings advance only after every output of the batch has been read from the lines.
    hb_push_lines(d, P);
}
} // namespace

KN_API uint64_t hbdecim_r2c_execute(hbdecim_r2c *d, const float *x, uint64_t n_in, kn_cf32 *y, uint64_t cap)
{
    return hb_run_pairs(d, x, n_in, y, cap, [d](const float *in, uint64_t pairs, kn_cf32 *out) {
        for (uint64_t P; pairs; in += 2 * P, out += P, pairs -= P) {
            P = pairs < HB_BATCH ? pairs : HB_BATCH;
            r2c_pairs(d, in, P, out);
        }
    });
}

KN_API double hbdecim_r2c_get_rate(const hbdecim_r2c *) { return 0.5; }

KN_API uint64_t hbdecim_r2c_get_num_taps(const hbdecim_r2c *d) { return d->num_taps; }

// Two rings of 2 * size floats take 16 * size bytes; the header and scalar fields take 44, the
// toggle being the four bytes at offset 40. Size 32 gives 556 bytes.
KN_API uint64_t hbdecim_r2c_state_bytes(const hbdecim_r2c *d) { return 16 * d->size + 44; }

KN_API void hbdecim_r2c_get_state(const hbdecim_r2c *d, uint8_t *out)
{
    hb_write_blob<hbdecim_r2c, float>(d, out, HBR2_TAG, hbdecim_r2c_state_bytes(d), d->toggle);
}

KN_API int hbdecim_r2c_set_state(hbdecim_r2c *d, const uint8_t *blob)
{
    // The sign toggle, like the pending flag, is 0 or 1 in every blob this object writes.
    if (blob && kn_load<uint32_t>(blob + 40) > 1) return KN_EREJECT;
    return hb_read_blob<hbdecim_r2c, float>(d, blob, HBR2_TAG, hbdecim_r2c_state_bytes(d), d->toggle);
}
