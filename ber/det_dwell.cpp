/*
 * Linear search for the shortest coherent dwell that reaches pd at pfa.
 */
#include "ber/det.h"

int det_dwell(int nmax, double amp, double pd, double pfa)
{
    const double T = det_threshold(pfa);
    for (int n = 1; n <= nmax; ++n)
        if (det_pd(n, amp, T) >= pd) return n;
    return -1;
}
