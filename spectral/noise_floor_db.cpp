// Median noise floor of a dB spectrum.
#include "spectral/spectrum_util.h"

#include <algorithm>
#include <cstdlib>

// Returns the median of the n dB values, averaging the two middle ones when n is even; it sorts a
// copy, and returns 0 for empty input or a failed allocation.
KN_API double noise_floor_db(const float *db, uint64_t n)
{
    if (n == 0) return 0.0;
    float *s = (float *)kn_calloc(n, sizeof(float));
    if (!s) return 0.0;
    std::copy(db, db + n, s);
    const uint64_t m = n / 2;
    std::nth_element(s, s + m, s + n);
    double med = s[m];
    if (n % 2 == 0) med = ((double)*std::max_element(s, s + m) + med) / 2.0;
    free(s);
    return med;
}
