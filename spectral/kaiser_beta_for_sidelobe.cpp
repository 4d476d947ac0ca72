// Kaiser shape parameter for a spectral-window sidelobe level in dB.
#include "spectral/spectrum_util.h"

#include <cmath>

KN_API double kaiser_beta_for_sidelobe(double a)
{
    if (a > 60.0) return 0.12438 * (a + 6.3);
    if (a > 13.26) return 0.76609 * std::pow(a - 13.26, 0.4) + 0.09834 * (a - 13.26);
    return 0.0;
}
