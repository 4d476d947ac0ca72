/*
 * Power-form detection probability: Marcum Q with both arguments turned into amplitudes.
 */
#include "ber/det.h"

#include <cmath>

double det_pd_power(int n, double snr, double T)
{
    return marcum_q(1, std::sqrt(2.0 * snr * (double)n), std::sqrt(2.0 * T));
}
