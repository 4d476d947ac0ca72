// M-PSK mapping of symbol labels to circle points.
#include "sync/mpsk_core.h"

KN_API uint64_t mpsk_map(const uint8_t *labels, uint64_t n, kn_cf32 *out, int M)
{
    if (!kn_mpsk_valid(M)) return 0;
    kn_cf32 pts[8];
    for (int v = 0; v < M; ++v) pts[v] = kn_mpsk_point(kn_mpsk_graydec((unsigned)v), M);
    for (uint64_t i = 0; i < n; ++i) out[i] = pts[labels[i] & (M - 1)];
    return n;
}
