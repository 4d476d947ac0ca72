#include "ber/det.h"

#include <cmath>

// Single-look envelope threshold; pfa is taken as it comes (0 gives +inf).
double det_threshold(double pfa) { return std::sqrt(-2.0 * std::log(pfa)); }
