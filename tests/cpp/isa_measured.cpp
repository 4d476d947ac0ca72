// The measured choice of a kernel's variant, with probes that report made-up times: the
// fastest variant the CPU runs is taken (the best of its rounds, ties to the wider one),
// measured once and then kept, and a forced variant goes before any measurement. Usage:
// isa_measured; prints "ok" or the first failure.
#include "common/kn_isa.h"

#include <cstdio>

namespace {

int calls[3];
const double *times;  // the probe's seconds per variant, for the current case
int slow_variant = -1;  // a variant whose first probe is 100 times slower (a busy machine)

double probe(int32_t v)
{
    const bool slow = v == slow_variant && calls[v] == 0;
    ++calls[v];
    return times[v] * (slow ? 100 : 1);
}

int failures = 0;
void expect(bool ok, const char *what)
{
    if (!ok && !failures++) std::printf("failed: %s\n", what);
}

// The variant picked with nothing forced, and how many probes it took.
int32_t pick(const double (&t)[3], int &probes)
{
    std::atomic<int32_t> choice{-1};
    calls[0] = calls[1] = calls[2] = 0;
    times = t;
    const int32_t v = kn_isa_measured(choice, probe);
    probes = calls[0] + calls[1] + calls[2];
    expect(kn_isa_measured(choice, probe) == v, "the choice is kept");
    expect(calls[0] + calls[1] + calls[2] == probes, "a kept choice probes nothing");
    return v;
}

} // namespace

int main()
{
    const int32_t top = kn_simd_detected();
    struct Case {
        double t[3];
        int32_t want[3];  // by the widest variant the CPU runs
        const char *what;
    } cases[] = {
        {{3, 1, 2}, {0, 1, 1}, "the fastest variant, not the widest"},
        {{1, 2, 3}, {0, 0, 0}, "the generic form where it is the fastest"},
        {{2, 2, 2}, {0, 1, 2}, "ties go to the wider variant"},
        {{3, 2, 1}, {0, 1, 2}, "the widest where it is the fastest"},
    };
    for (const Case &c : cases) {
        int probes = 0;
        expect(pick(c.t, probes) == c.want[top], c.what);
        expect(probes > top + 1, "every variant probed more than once");
    }
    // One slow round of the fastest variant does not lose it the choice.
    slow_variant = 1;
    int probes = 0;
    const double t[3] = {3, 1, 2};
    expect(pick(t, probes) == (top ? 1 : 0), "the best round of each variant counts");
    slow_variant = -1;
    // A forced variant is used as it stands, unmeasured.
    for (int32_t v = 0; v <= top; ++v) {
        std::atomic<int32_t> choice{-1};
        calls[0] = calls[1] = calls[2] = 0;
        expect(kn_simd_force(v) == v, "the CPU runs the variant it detected");
        expect(kn_isa_measured(choice, probe) == v, "a forced variant goes first");
        expect(calls[0] + calls[1] + calls[2] == 0 && choice.load() == -1, "nothing measured while forced");
    }
    kn_simd_force(-1);
    if (!failures) std::printf("ok\n");
    return failures ? 1 : 0;
}
