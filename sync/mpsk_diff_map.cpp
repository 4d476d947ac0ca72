#include "sync/mpsk_core.h"

// Each label advances the circle position by its Gray-decoded value, from position 0; no
// reference symbol is emitted.
KN_API uint64_t mpsk_diff_map(const uint8_t *labels, uint64_t n, kn_cf32 *out, int M)
{
    if (!kn_mpsk_valid(M)) return 0;
    kn_cf32 pts[8];
    for (int k = 0; k < M; ++k) pts[k] = kn_mpsk_point((unsigned)k, M);
    unsigned k = 0;
    for (uint64_t i = 0; i < n; ++i) {
        k = (k + kn_mpsk_graydec(labels[i] & (unsigned)(M - 1))) & (unsigned)(M - 1);
        out[i] = pts[k];
    }
    return n;
}
