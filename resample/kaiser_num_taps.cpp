// Taps per row of a polyphase Kaiser bank, from Kaiser's length formula for the band
// edges pb/P and sb/P of the whole prototype.
#include "resample/resamp.h"

#include <cmath>

KN_API uint32_t kaiser_num_taps(int32_t num_phases, double atten_db, double pb, double sb)
{
    if (num_phases <= 0) return 0;
    // Band edges in the wrong order (or NaN) have no design.
    if (!(pb < sb)) return 0;
    const double len = (atten_db - 8) * 0.06965205386953845 / (sb - pb) * num_phases + 1;
    if (std::isnan(len)) return 0;
    // A length below one (attenuation under 8 dB) is the shortest prototype; one that no
    // 64-bit count holds has no design either.
    if (len >= 18446744073709551616.0) return 0;
    const uint64_t n = (len > 0 ? (uint64_t)len : 0) | 1;
    const uint64_t taps = n / (uint64_t)num_phases + 1;
    return taps > 0xFFFFFFFFu ? 0 : (uint32_t)taps;
}
