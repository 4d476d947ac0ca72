#include "ber/ber_theory.h"

// Settling budget of the timing and carrier loops: five time constants 1/bn each, twice.
// A budget beyond the u64 range saturates.
uint64_t ber_settle_syms(double bn_t, double bn_c)
{
    double s = 0;
    if (bn_t > 0) s += 5 / bn_t;
    if (bn_c > 0) s += 5 / bn_c;
    const double v = 2 * s;
    if (!(v < 18446744073709551616.0)) return UINT64_MAX;
    return (uint64_t)v;
}
