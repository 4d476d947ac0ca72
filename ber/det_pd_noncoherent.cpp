#include "ber/det.h"

#include <cmath>

// K looks of n coherent samples each; 2 n K is formed in double (it reaches 1e10).
double det_pd_noncoherent(int n, int K, double amp, double T)
{
    return marcum_q(K, std::sqrt(2.0 * (double)n * (double)K) * amp, T);
}
