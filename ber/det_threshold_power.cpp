#include "ber/det.h"

#include <cmath>

// Single-look power threshold; pfa is taken as it comes (0 gives +inf).
double det_threshold_power(double pfa) { return -std::log(pfa); }
