#include "ber/det.h"

#include <cmath>

// 2/(N + 1) for N = 10^((b_db - a_db)/10); 1 when b_db <= a_db.
double det_ema_alpha(double a_db, double b_db)
{
    const double c = std::exp(a_db * 0.1 * 2.302585092994046);
    const double e = std::exp(b_db * 0.1 * 2.302585092994046);
    if (c >= e) return 1.0;
    return 2 * c / (c + e);
}
