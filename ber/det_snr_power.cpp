/*
 * Squares det_snr's amplitude into a power ratio; NaN and +inf pass through.
 */
#include "ber/det.h"

double det_snr_power(int n, double pd, double pfa)
{
    const double a = det_snr(n, pd, pfa);
    return a * a;
}
