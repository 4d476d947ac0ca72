#include "ber/ber_theory.h"

// First symbol j from which the flag stays high for `sustain` symbols and at least
// min_frac of the remaining symbols are high; -1 when there is none. One pass: the high
// run from j is known until j passes its end, and the high count of the suffix shrinks
// as j advances.
int32_t ber_lock_symbol(const uint8_t *flags, uint64_t len, uint64_t sustain, double min_frac)
{
    if (!flags || len == 0) return -1;
    uint64_t high = 0;
    for (uint64_t i = 0; i < len; ++i) high += flags[i] != 0;
    if (high == 0) return -1;
    if (sustain == 0) sustain = 200;
    if (min_frac <= 0) min_frac = 0.9;
    uint64_t run_end = 0; // first index >= j whose flag is low (or len)
    for (uint64_t j = 0; j < len; ++j) {
        if (len - j < sustain) return -1;
        if (run_end <= j) {
            run_end = j;
            while (run_end < len && flags[run_end]) ++run_end;
        }
        if (run_end - j >= sustain && (double)high >= min_frac * (double)(len - j)) return (int32_t)j;
        high -= flags[j] != 0;
    }
    return -1;
}
