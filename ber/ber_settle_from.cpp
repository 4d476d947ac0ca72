#include "ber/ber_theory.h"

// First symbol of the measurement window: the budget, or a later timing lock, or a
// carrier lock later still. Locks <= 0 (never locked) are ignored.
uint64_t ber_settle_from(uint64_t budget, int timing, int carrier)
{
    uint64_t start = budget;
    if (timing > 0 && (uint64_t)timing >= start) start = (uint64_t)timing;
    if (carrier > 0 && (uint64_t)carrier > start) start = (uint64_t)carrier;
    return start;
}
