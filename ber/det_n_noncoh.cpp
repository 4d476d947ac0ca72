#include "ber/det.h"

namespace {
bool reaches(int n, int K, double amp, double pd, double pfa)
{
    return det_pd_noncoherent(n, K, amp, det_threshold_noncoherent(K, pfa)) >= pd;
}
} // namespace

// Least K in 1..Kmax whose non-coherent Pd, at that K's own threshold, reaches pd.
int det_n_noncoh(int n, int Kmax, double amp, double pd, double pfa)
{
    if (Kmax < 1) return -1;
    if (!reaches(n, Kmax, amp, pd, pfa)) return -1;
    int lo = 1, hi = Kmax;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (reaches(n, mid, amp, pd, pfa)) {
            if (hi - lo < 2) break; // mid == lo reaches: lo is the answer
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}
