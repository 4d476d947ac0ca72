#include "ber/ber_theory.h"

#include <cmath>

// Coherent Gray-coded bit error rate. A non-positive Es/N0 reads as 0 (0.5 up to QPSK)
// rather than the square root of a negative number.
double ber_theory_ber(int m, double esn0)
{
    static const int bits[7] = {1, 1, 2, 1, 1, 1, 3}; // m = 2 .. 8
    const int k = (m >= 2 && m <= 8) ? bits[m - 2] : 1;
    if (m <= 4) return esn0 <= 0 ? 0.5 : ber_qfunc(std::sqrt(2 * esn0 / k));
    return ber_theory_ser(m, esn0) / k;
}
