/*
 * Max-log soft demapping of M-PSK symbols: for each symbol, a bit's value is the squared distance
 * to the nearest point whose label has that bit 1, minus the distance to the nearest point with it
 * 0, divided by n0. Positive values favour 0.
 */
#include <cfloat>

#include "sync/mpsk_core.h"

KN_API uint64_t mpsk_soft_demap(const kn_cf32 *y, uint64_t n, float *llrs, uint64_t cap, int M,
                                float n0)
{
    const int b = mpsk_bits_per_symbol(M);
    uint64_t total;
    // Nothing is written and 0 is returned for an unknown order, for n0 not above 0 or NaN, when n
    // b overflows, or when cap is below n b.
    if (b == 0 || !(n0 > 0.0f) || !kn_mul_ok(n, (uint64_t)b, &total) || cap < total) return 0;
    float pr[8], pi[8];
    for (int v = 0; v < M; ++v) {
        // The tables are indexed by label, and graydec turns the label into its position, so bit j
        // of v is bit j of the label.
        kn_cf32 p = kn_mpsk_point(kn_mpsk_graydec((unsigned)v), M);
        pr[v] = p.real();
        pi[v] = p.imag();
    }
    const float inv = 1.0f / n0;
    float *o = llrs;
    for (uint64_t i = 0; i < n; ++i) {
        const float yr = y[i].real(), yi = y[i].imag();
        float d[8];
        for (int v = 0; v < M; ++v) {
            float dr = yr - pr[v], di = yi - pi[v];
            d[v] = dr * dr + di * di;
        }
        for (int j = 0; j < b; ++j) {
            float d0 = FLT_MAX, d1 = FLT_MAX;
            for (int v = 0; v < M; ++v) {
                if ((v >> j) & 1) d1 = d[v] < d1 ? d[v] : d1;
                else d0 = d[v] < d0 ? d[v] : d0;
            }
            *o++ = (d1 - d0) * inv;
        }
    }
    return total;
}
