#include "ber/ber_theory.h"

#include <cmath>

// Coherent M-PSK symbol error rate: exact for BPSK, the nearest-neighbour bound 2Q(sqrt E)
// for QPSK, and the 8-PSK bound 2Q(sqrt(2E) sin(pi/8)) for every other order.
double ber_theory_ser(int m, double esn0)
{
    if (esn0 <= 0) return m < 3 ? 0.5 : 1.0 - 1.0 / m;
    if (m < 3) return ber_qfunc(std::sqrt(2 * esn0));
    if (m == 4) return 2 * ber_qfunc(std::sqrt(esn0));
    return 2 * ber_qfunc(std::sqrt(2 * esn0) * 0.3826834323650898);
}
