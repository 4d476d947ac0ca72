#include "ber/ber_theory.h"

#include <cmath>

// EVM of unit symbols with phases spread uniformly over one decision sector.
double ber_evm_scatter_floor_db(int m)
{
    const int M = m > 2 ? m : 2;
    const double th = M_PI / M;
    return 10.0 * std::log10(2.0 - 2.0 * std::sin(th) / th);
}
