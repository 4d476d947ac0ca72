#include "sync/mpsk_core.h"

// The label of each symbol is the Gray code of its position step from the previous symbol
// (position 0 before the first).
KN_API uint64_t mpsk_diff_demap(const kn_cf32 *x, uint64_t n, uint8_t *out, int M)
{
    if (!kn_mpsk_valid(M)) return 0;
    unsigned prev = 0;
    for (uint64_t i = 0; i < n; ++i) {
        unsigned k = kn_mpsk_decide_pos(x[i], M);
        out[i] = (uint8_t)kn_mpsk_gray((k - prev) & (unsigned)(M - 1));
        prev = k;
    }
    return n;
}
