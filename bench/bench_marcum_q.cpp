// marcum_q per call near the median of the distribution (the costly place) for a up to
// 60 and at a = 200; built and run by bench/bench_ber.py.
#include "ber/det.h"

#include <chrono>
#include <cmath>
#include <cstdio>

int main()
{
    const int orders[] = {1, 8, 256};
    const double amps[] = {0.5, 2, 5, 10, 30, 60, 200};
    volatile double sink = 0;
    std::printf("marcum_q per call (us), b at the median sqrt(2M + a^2):\n%8s", "a \\ M");
    for (int M : orders) std::printf("%10d", M);
    std::printf("\n");
    for (double a : amps) {
        std::printf("%8.1f", a);
        for (int M : orders) {
            const double b = std::sqrt(2.0 * M + a * a);
            const int reps = a > 50 ? 2000 : 20000;
            double bestt = 1e30;
            for (int r = 0; r < 5; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < reps; ++i) sink = sink + marcum_q(M, a, b + 1e-9 * i);
                const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                bestt = dt < bestt ? dt : bestt;
            }
            std::printf("%10.3f", bestt / reps * 1e6);
        }
        std::printf("\n");
    }
    return 0;
}
