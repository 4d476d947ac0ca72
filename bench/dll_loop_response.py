"""Delay-locked loop transient on a clean spread signal: measured, not asserted.

    python -P bench/dll_loop_response.py [--periods N]

For a few code lengths and both update forms, the loop starts on the integer chip of a
signal that is off by a fraction of a chip (and optionally runs at a slightly different
chip rate). Printed per case: the oscillation period of the code-phase error (periods
between sign changes, doubled), the ratio of successive error peaks, the largest error
over the last third of the run, whether the code lock holds at the end, and the linear
model's damping for comparison: one-segment gains K1 = kp g, K2 = ki g L, segmented
gains K1 = kp g / spc, K2 = ki g / spc, g = 1.31 the discriminator slope, damping
K1 / (2 sqrt K2).
"""
import argparse
import math
import pathlib
import sys

import numpy as np

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path[:0] = [str(TESTS), str(TESTS / "sync")]
from test_dll import Dll, mseq  # noqa: E402

CASES = [  # (degree, taps, spc, segments, bn, start, rate)
    (5, (5, 3), 8, 1, 0.002, 0.3, 1.0),
    (7, (7, 6), 4, 1, 0.002, 0.3, 1.0),
    (10, (10, 7), 4, 1, 0.002, 0.3, 1.0),
    (10, (10, 7), 4, 1, 0.002, 0.0, 1 + 1e-5),
    (5, (5, 3), 8, 4, 0.002, 0.3, 1.0),
    (7, (7, 6), 4, 4, 0.02, 0.3, 1.0),
    (10, (10, 7), 4, 4, 0.02, 0.3, 1 + 1e-5),
]


def gains(bn, zeta):
    wn = 8 * zeta * bn / (4 * zeta * zeta + 1)
    d = 4 + 4 * zeta * wn + wn * wn
    return 8 * zeta * wn / d, 4 * wn * wn / d


def run(deg, taps, spc, segments, bn, start, rate, periods):
    code = mseq(deg, taps)
    L = len(code)
    P = spc * L
    d = Dll(code, spc, segments=segments, chip_phase=math.floor(start), bn=bn, zeta=0.707)
    err = np.empty(periods)
    for k in range(periods):
        pos = start + (np.arange(k * P, (k + 1) * P) + 0.5) * rate / spc
        d.steps((1.0 - 2.0 * code[np.floor(pos).astype(np.int64) % L]).astype(np.complex64))
        err[k] = (d.code_phase - (start + (k + 1) * P * rate / spc) + L / 2) % L - L / 2
    locked = d.locked
    d.close()
    return L, err, locked


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--periods", type=int, default=3000)
    a = ap.parse_args()
    print(f"{'L':>5} {'spc':>3} {'S':>2} {'bn':>6} {'rate-1':>7}  {'osc.period':>10} {'peak ratio':>10} "
          f"{'max|e| end':>10} {'locked':>6}  {'model zeta':>10}")
    for deg, taps, spc, S, bn, start, rate in CASES:
        L, e, locked = run(deg, taps, spc, S, bn, start, rate, a.periods)
        s = np.signbit(e[:a.periods // 2])
        flips = np.flatnonzero(s[1:] != s[:-1])
        osc = 2 * np.mean(np.diff(flips)) if len(flips) > 2 else float("nan")
        peaks = [np.abs(e[flips[i]:flips[i + 1]]).max() for i in range(min(len(flips) - 1, 6))]
        ratio = np.mean(np.array(peaks[1:]) / np.array(peaks[:-1])) if len(peaks) > 2 else float("nan")
        kp, ki = gains(bn, 0.707)
        k1, k2 = (kp * 1.31, ki * 1.31 * L) if S == 1 else (kp * 1.31 / spc, ki * 1.31 / spc)
        print(f"{L:5d} {spc:3d} {S:2d} {bn:6.3f} {rate - 1:7.0e}  {osc:10.1f} {ratio:10.2f} "
              f"{np.abs(e[-a.periods // 3:]).max():10.3f} {locked:6d}  {k1 / (2 * math.sqrt(k2)):10.3f}")


if __name__ == "__main__":
    main()
