#include "ber/det.h"

#include <cmath>

// Least n >= 1 with p^n <= target. Counts that no finite n reaches, or that do not fit
// an int (p within a few 1e-9 of 1), give 2147483647.
int det_verify_count(double p, double target)
{
    if (p <= 0 || p <= target) return 1;
    if (p >= 1 || target <= 0) return 2147483647;
    const double v = std::ceil(std::log(target) / std::log(p) - 1e-9);
    if (!(v <= 2147483647.0)) return 2147483647; // also NaN
    if (v < 1) return 1;
    return (int)v;
}
