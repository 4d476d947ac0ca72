// Kaiser's empirical beta for a stopband attenuation.
#include "resample/resamp.h"

#include <cmath>

KN_API double kaiser_beta(double a)
{
    if (a > 50) return 0.1102 * (a - 8.7);
    if (a >= 21 && a <= 50) return 0.5842 * std::pow(a - 21, 0.4) + 0.07886 * (a - 21);
    return 0;
}
