// Internal header: included by the library's own sources only, nothing in it is exported.
// Chip index of a code position held in double.
#pragma once

#include <cmath>
#include <cstdint>

// The whole part of pos kept inside [0, len - 1]: a position that has run past the code
// reads its last chip, a negative or undefined one (NaN from a corrupt stream) its first.
inline uint64_t kn_chip_index(double pos, uint64_t len)
{
    const double k = std::floor(pos);
    if (!(k >= 0.0)) return 0;
    if (k >= (double)(len - 1)) return len - 1;
    return (uint64_t)k;
}
