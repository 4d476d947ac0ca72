#include "ber/det.h"

#include <cmath>

// Coherent sum of n samples: non-centrality sqrt(2n) amp (formed in double: 2n may not
// fit an int).
double det_pd(int n, double amp, double T) { return marcum_q(1, std::sqrt(2.0 * (double)n) * amp, T); }
