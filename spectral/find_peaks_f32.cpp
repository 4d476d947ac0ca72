// Peak finder over a DC-centred dB spectrum with three-point parabolic refinement.
#include "spectral/spectrum_util.h"

#include <algorithm>
#include <cstdlib>

KN_API uint64_t find_peaks_f32(const float *db, uint64_t n, uint64_t n_peaks, kn_peak_t *out, float min_db)
{
    if (n <= 2 || n_peaks == 0) return 0;
    // Two local maxima are never adjacent, so n/2 + 1 records hold them all.
    const uint64_t room = n / 2 + 1;
    kn_peak_t *cand = (kn_peak_t *)kn_calloc(room, sizeof(kn_peak_t));
    if (!cand) return 0;
    // Bin i maps to i - n/2, so DC sits at the centre: for n = 8, bin 4 is 0 and bin 1 is -3.
    const int64_t half = (int64_t)(n / 2);
    const float inv_n = 1.0f / (float)n;
    uint64_t count = 0;
    for (uint64_t i = 1; i + 1 < n && count < room; ++i) {
        const float v = db[i], l = db[i - 1], r = db[i + 1];
        // A plateau reports only its leftmost bin, since the left neighbour must be strictly
        // lower.
        if (!(v > min_db && v > l && v >= r)) continue;
        const float den = l - 2.0f * v + r;
        float p = 0.0f;
        // Vertex of the parabola through the three points, clamped to half a bin; l = -10, v = 0,
        // r = -6 give p = 0.125 and a refined level of 0.125 dB.
        if (den != 0.0f) p = std::clamp(0.5f * (l - r) / den, -0.5f, 0.5f);
        cand[count].freq_norm = ((float)((int64_t)i - half) + p) * inv_n;
        cand[count].db = v + 0.25f * (r - l) * p;
        ++count;
    }
    std::sort(cand, cand + count, [](const kn_peak_t &a, const kn_peak_t &b) { return a.db > b.db; });
    const uint64_t k = std::min(n_peaks, count);
    std::copy(cand, cand + k, out);
    free(cand);
    return k;
}
