/*
 * Hard demapping: each point's nearest circle position, Gray-coded, becomes its label byte.
 */
#include "sync/mpsk_core.h"

KN_API uint64_t mpsk_demap(const kn_cf32 *x, uint64_t n, uint8_t *out, int M)
{
    if (!kn_mpsk_valid(M)) return 0;
    for (uint64_t i = 0; i < n; ++i) out[i] = (uint8_t)kn_mpsk_gray(kn_mpsk_decide_pos(x[i], M));
    return n;
}
