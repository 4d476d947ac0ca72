// Internal header: included by the library's own sources only, nothing in it is exported.
// SplitMix64 finaliser and golden increment: the seeding of the noise generator and the
// hash of the scene draws.
#pragma once

#include <cstdint>

constexpr uint64_t KN_GOLDEN = 0x9E3779B97F4A7C15ull;

inline uint64_t kn_splitmix_mix(uint64_t z)
{
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}
