#include "ber/ber_theory.h"

#include <cmath>

// Es/N0 in dB at which theory gives the measured SER, by 200 bisections on [-10, 40] dB.
// A SER of 0 reads -10 (as does any SER at or above the -10 dB value); for M = 2, 4, 8 the
// theory underflows to 0 near 28.6, 31.7 and 37.0 dB, so 40 is returned only for SERs
// no larger than that underflowed value.
double ber_esn0_db_for_ser(int m, double ser)
{
    if (!(ser > 0) || ser >= ber_theory_ser(m, 0.1)) return -10.0;
    if (ser <= ber_theory_ser(m, 10000.0)) return 40.0;
    double lo = -10.0, hi = 40.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        if (ser < ber_theory_ser(m, std::pow(10.0, mid / 10)))
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}
