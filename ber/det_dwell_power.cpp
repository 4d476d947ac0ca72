/*
 * Shortest power-detector dwell reaching pd, scanning n upward against threshold -ln pfa.
 */
#include "ber/det.h"

#include <cmath>

int det_dwell_power(int nmax, double snr, double pd, double pfa)
{
    const double T = -std::log(pfa);
    for (int n = 1; n <= nmax; ++n)
        if (det_pd_power(n, snr, T) >= pd) return n;
    return -1;
}
