"""Chip-clock offsets and design values drawn on purpose: the draws of receiver_sweep.py with
some of their values pinned, to read the corners that the general sweep visits seldom.

Every draw is receiver_sweep's draw k of the seed, then overridden: `--sf` fixes the code
length (random chips when the length is no register's), `--ppm A` draws the clock offset
uniformly within +-A ppm (or `--ppm-abs A` fixes |offset| = A with a random sign), `--above D`
puts the period SNR D dB above the order's floor, `--m` and `--pps` fix those, and `--design
LO HI` draws the design offset in [LO, HI] dB.

    python3 -P bench/clock_sweep.py --sf 4095 --ppm-abs 10 --above 6 --m 2 --draws 12 --jobs 3
    python3 -P bench/clock_sweep.py --sf 4095 --ppm-abs 10 --above 6 --symbols 10000 --budget 2e8
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver_sweep as rs  # noqa: E402


def pinned(a, k):
    c = rs.draw_config(a.seed, k)
    g = np.random.default_rng([a.seed, k, 0xC10C])
    if a.sf:
        c["sf"] = a.sf
        deg = a.sf.bit_length() if a.sf & (a.sf + 1) == 0 else 0
        if c["kind"] == "gold" and deg not in rs.GOLD_PAIRS or c["kind"] == "mseq" and deg not in rs.M_SEQ:
            c["kind"] = "random"
        c["spc"] = min(c["spc"], max(2, rs.MAX_PERIOD // a.sf))
    if a.m:
        c["m"] = a.m
    if a.pps:
        c["pps"] = a.pps
    if a.above is not None:
        c["psnr"] = rs.FLOOR_DB[c["m"]] + a.above
    if a.ppm_abs is not None:
        c["ppm"] = float(a.ppm_abs * (1 if g.random() < 0.5 else -1))
    elif a.ppm is not None:
        c["ppm"] = float(g.uniform(-a.ppm, a.ppm))
    if a.design:
        c["design"] = float(g.uniform(a.design[0], a.design[1]))
    c["delay"] = float(g.uniform(0.0, c["sf"] * c["spc"] * c["pps"]))
    return c


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--draws", type=int, default=12)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--draw", type=int, default=None)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--sf", type=int, default=0)
    ap.add_argument("--m", type=int, default=0)
    ap.add_argument("--pps", type=int, default=0)
    ap.add_argument("--above", type=float, default=None)
    ap.add_argument("--ppm", type=float, default=None)
    ap.add_argument("--ppm-abs", type=float, default=None)
    ap.add_argument("--design", type=float, nargs=2, default=None)
    ap.add_argument("--symbols", type=int, default=2000)
    ap.add_argument("--budget", type=float, default=2e7)
    ap.add_argument("--receiver", action="append", default=[])
    ap.add_argument("--top", type=int, default=40)
    ap.add_argument("--timeout", type=float, default=600.0)
    a = ap.parse_args(argv)
    pins = [f"--seed {a.seed}"] + [f"--{k.replace('_', '-')} {v}" for k, v in
                                   (("sf", a.sf), ("m", a.m), ("pps", a.pps)) if v]
    pins += [f"--{k.replace('_', '-')} {v:g}" for k, v in (("above", a.above), ("ppm", a.ppm), ("ppm_abs", a.ppm_abs))
             if v is not None]
    pins += [f"--design {a.design[0]:g} {a.design[1]:g}"] if a.design else []
    pins += [f"--symbols {a.symbols}"] if a.symbols != 2000 else []
    pins += [f"--budget {a.budget:g}"] if a.budget != 2e7 else []
    rs.command = lambda c, *_: f"python bench/clock_sweep.py {' '.join(pins)} --draw {c['draw']}"
    receivers = tuple(a.receiver) or rs.RECEIVERS
    defaults = argparse.Namespace(symbols=a.symbols, budget=a.budget)
    ks = [a.draw] if a.draw is not None else range(a.first, a.first + a.draws)
    cfgs = [pinned(a, k) for k in ks]
    results = rs.run_all(cfgs, a.symbols, a.budget, max(1, min(3, a.jobs)), receivers, a.timeout, a.draw is None)
    if a.draw is not None:
        rs.detail(results[0])
    print(" ".join(sys.argv[1:]))
    rs.table(results, a.symbols, a.budget, defaults, a.top)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
