"""Detection of the continuous search at a fixed Doppler, per dwell and per pair of dwells.

    python -P bench/acq_fixed_doppler.py --seed 57 --draw 208 [--periods 20000]

The link is one draw of bench/receiver_sweep.py (its code, samples per chip, chip rate, C/N0,
delay, uncertainty and clock), its data held still (200 code periods per symbol), at Dopplers
0, 0.2, .. 1 of the uncertainty. An Acquisition is built as the receivers size it (pfa 1e-6,
pd 0.9), once at the true C/N0 and once at the draw's design, and fed the stream; a dwell counts
as found when it hits within 2 chips of the true code phase. A continuous receiver's Doppler does
not move, so the rate at each Doppler, not the mean over them, is what a link sees.
"""
import argparse
import math
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver_sweep as rs  # noqa: E402

from kelvane import dsss  # noqa: E402


def rates(c, code, cn0, periods):
    P = c["sf"] * c["spc"]
    st = rs.Stream(c, code, periods // c["pps"] + 1)
    x = st.block(st.n)[:periods * P]
    e = dsss.Acquisition(code, spc=c["spc"], chip_rate=c["chip_rate"], cn0_dbhz=cn0,
                         doppler_uncertainty=c["uncertainty"], pfa=1e-6, pd=0.9)
    L = e.n_noncoh
    hits = []
    for a in range(0, len(x), 20 * P):
        hits += e.push(x[a:a + 20 * P])
    found = set()
    for h in hits:
        d = (st.delay - h[6] - h[1]) % P
        if min(d, P - d) < 2 * c["spc"]:
            found.add(h[6] // (L * P) - 1)
    dwells = len(x) // (L * P)
    pairs = sum(1 for p in range(dwells // 2) if {2 * p, 2 * p + 1} & found) / (dwells // 2)
    return e, len(found) / dwells, pairs, dwells


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=57)
    ap.add_argument("--draw", type=int, default=208)
    ap.add_argument("--periods", type=int, default=20000)
    a = ap.parse_args()
    warnings.simplefilter("ignore")
    c0 = rs.draw_config(a.seed, a.draw)
    code = rs.make_code(c0["kind"], c0["sf"], np.random.default_rng(c0["code_seed"]))
    cn0 = c0["psnr"] - 10 * math.log10(c0["sf"] / c0["chip_rate"])
    print(f"seed {a.seed} draw {a.draw}: {c0['kind']} {c0['sf']} chips, spc {c0['spc']}, uncertainty "
          f"{c0['uncertainty']:.0f} Hz, span {0.5 * c0['chip_rate'] / c0['sf']:.0f} Hz; per dwell / per pair")
    for off in (0.0, c0["design"]):
        cells = []
        for frac in (0.0, 0.2, 0.4, 0.5, 0.6, 0.8, 1.0):
            dop = frac * c0["uncertainty"]
            e, dwell, pair, dwells = rates(dict(c0, pps=200, doppler=dop), code, cn0 + off, a.periods)
            cells.append(f"{dop:.0f} Hz {dwell:.2f} / {pair:.2f}")
        print(f"design {off:+.1f} dB ({e.n_noncoh} looks, pd_predicted {e.pd_predicted:.2f}, {dwells} dwells): "
              + ", ".join(cells))


if __name__ == "__main__":
    main()
