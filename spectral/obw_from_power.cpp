// Occupied bandwidth from per-bin linear powers.
#include "spectral/spectrum_util.h"

KN_API double obw_from_power(const double *p, uint64_t n, double span, double fraction)
{
    return kn_obw([p](uint64_t i) { return p[i]; }, n, span, fraction);
}
