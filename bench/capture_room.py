"""Burst capture: does a push ever lose samples for room in the history?

Random capture shapes (code 7-63 chips, 1-5 repetitions, 1-4 samples a chip, windows of
200-20000 samples) drawn from a seed, each fed a stream of 40 ring capacities: bursts
0 to 2 windows (plus min_gap) apart in noise, with the data of every burst making hits that
the capture holds, pushed in random blocks of up to two ring capacities. With --release,
half of every push's windows are given back (as the burst receiver does for a frame whose
CRC fails), which queues their held hits again. Per shape: the smallest push that lost
samples against the chunk limit (ring - retain_span - P); then the shapes that lost any.

Run: python -P bench/capture_room.py [--seed N] [--shapes N] [--release]
"""
import argparse
import sys
import warnings

import numpy as np

from kelvane import dsss


def ring_of(retain):
    rcap = 1
    while rcap < 2 * retain:
        rcap *= 2
    return max(rcap, 512)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--shapes", type=int, default=25)
    ap.add_argument("--release", action="store_true")
    a = ap.parse_args()
    warnings.simplefilter("ignore", UserWarning)
    g = np.random.default_rng(a.seed)
    lost_shapes, worst = 0, None
    for _ in range(a.shapes):
        L, reps, spc, bl = int(g.integers(7, 64)), int(g.integers(1, 6)), int(g.integers(1, 5)), int(g.integers(200, 20000))
        code = g.integers(0, 2, L).astype(np.uint8)
        c = dsss.BurstCapture(code, burst_len=bl, reps=reps, spc=spc, pfa=1e-3)
        rcap = ring_of(c.retain_span)
        limit = rcap - c.retain_span - L * spc
        pre = np.tile(np.repeat(1.0 - 2.0 * (code & 1), spc), reps)
        b = np.concatenate([pre, np.repeat(g.choice([-1.0, 1.0], -(-(bl - len(pre)) // spc)), spc)[:bl - len(pre)]])
        total = 40 * rcap
        x = 0.5 * (g.standard_normal(total) + 1j * g.standard_normal(total))
        pos = int(g.integers(0, bl))
        while pos + bl < total:
            x[pos:pos + bl] += b
            pos += bl + int(g.integers(0, 2 * bl + c.min_gap + 1))
        x = x.astype(np.complex64)
        i, smallest = 0, None
        while i < total:
            n = int(g.integers(1, 2 * rcap))
            before = c.dropped
            c.push(x[i:i + n])
            if a.release:
                for k in range(len(c.events())):
                    if g.random() < 0.5:
                        c.release(k)
            if c.dropped > before:
                m = min(n, total - i)
                smallest = m if smallest is None else min(smallest, m)
            i += n
        shape = f"code {L:2d} x {reps}, spc {spc}, burst_len {bl:5d}, ring {rcap:6d}, chunk limit {limit:6d}"
        if smallest is None:
            print(f"{shape}: nothing lost")
        else:
            lost_shapes += 1
            worst = smallest / limit if worst is None else min(worst, smallest / limit)
            print(f"{shape}: smallest push that lost samples {smallest} ({smallest / limit:.3f} x chunk limit)")
    tail = "" if worst is None else f"; smallest losing push {worst:.3f} x the chunk limit"
    print(f"seed {a.seed}, release {a.release}: {lost_shapes} of {a.shapes} shapes lost samples{tail}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
