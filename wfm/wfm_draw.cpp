// Deterministic per-instance draws.
#include "wfm/wfm_draw.h"

KN_API double wfm_draw_range(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint64_t source,
                             uint32_t salt, double lo, double hi)
{
    const uint64_t u = wfm_draw_hash(seed, pass, instance, segment, source, salt) >> 11;
    const double scale = (hi - lo) * 0x1p-53;
    return (double)u * scale + lo;
}

KN_API uint64_t wfm_draw_samples(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint32_t salt,
                                 uint64_t lo, uint64_t hi)
{
    const double v = wfm_draw_range(seed, pass, instance, segment, 0, salt, (double)lo, (double)hi) + 0.5;
    if (!(v < 18446744073709551616.0)) return UINT64_MAX;
    return (uint64_t)v;
}
