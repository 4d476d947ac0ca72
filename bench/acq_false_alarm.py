"""False alarms of every acquisition search form on noise alone, against the design pfa.

    python -P bench/acq_false_alarm.py [--minutes 10] [--jobs 3] [--only NAME]

Each form is an engine built as a user would (mean noise reference, pfa 1e-3 per decision,
pd 0.9) and fed complex white noise for the given minutes of stream time at its own sample
rate (1 Mchip/s). A decision is one search frame, or the `n_noncoh` frames that one
non-coherent decision combines. Printed per form: decisions, false alarms, the rate with its
exact (Clopper-Pearson) 95 % interval, and whether the design pfa lies inside or above it
(a form fails only when the whole interval lies above the design).
"""
import argparse
import math
import multiprocessing as mp
import sys
import time
import warnings

import numpy as np
from scipy import stats

CHIP_RATE, PFA = 1e6, 1e-3


def code(sf, seed):
    return np.random.default_rng(seed).integers(0, 2, sf).astype(np.uint8)


# name, kind, sf, spc, reps, cn0, unc, pinned (doppler_bins, n_noncoh) or None
FORMS = [
    ("burst depth 1", "burst", 127, 2, 8, 60.0, 0.0, None),
    ("burst 63x4 +-5 kHz", "burst", 63, 4, 4, 49.0, 5e3, None),
    ("burst 31x8 +-5 kHz (narrowed rows)", "burst", 31, 4, 8, 49.0, 5e3, None),
    ("burst 127x8 all rows", "burst", 127, 2, 8, 42.0, 0.0, None),
    ("burst tiled, depth 1", "burst", 31, 4, 1, 70.0, 20e3, None),
    ("burst tiled, deep", "burst", 31, 4, 8, 55.0, 20e3, None),
    ("burst pinned 4 x 2 looks", "burst", 127, 2, 8, 50.0, 0.0, (4, 2)),
    ("continuous one look", "continuous", 1023, 2, 1, 60.0, 0.0, None),
    ("continuous 4 looks", "continuous", 1023, 2, 1, 60.0, 0.0, (1, 4)),
    ("continuous tiled", "continuous", 127, 2, 1, 60.0, 20e3, None),
    ("continuous tiled, two-period frames", "continuous", 511, 2, 1, 55.0, 5e3, None),
]


def make(form):
    from kelvane import dsss
    name, kind, sf, spc, reps, cn0, unc, pin = form
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind == "burst":
            e = dsss.BurstAcquisition(code(sf, sf), reps=reps, spc=spc, chip_rate=CHIP_RATE, cn0_dbhz=cn0,
                                      doppler_uncertainty=unc, pfa=PFA)
        else:
            e = dsss.Acquisition(code(sf, sf), spc=spc, chip_rate=CHIP_RATE, cn0_dbhz=cn0, doppler_uncertainty=unc,
                                 pfa=PFA)
        if pin:
            e.configure_search_raw(*pin)
    return e


def run(args):
    form, minutes, seed = args
    e = make(form)
    spc = form[3]
    fs = CHIP_RATE * spc
    total = int(minutes * 60 * fs)
    rng = np.random.default_rng(seed)
    block = 1 << 20
    alarms = 0
    t0 = time.time()
    for start in range(0, total, block):
        n = min(block, total - start)
        x = np.empty(n, np.complex64)
        x.real = rng.standard_normal(n, np.float32)
        x.imag = rng.standard_normal(n, np.float32)
        x *= np.float32(1 / math.sqrt(2))
        hits = e.push(x)
        assert len(hits) < 64
        alarms += len(hits)
    frames = total // hop_of(e)  # the samples of an unfinished frame wait in the ring
    decisions = frames // e.n_noncoh
    return form[0], decisions, alarms, time.time() - t0


def hop_of(e):
    """Samples per search frame, from the engine's read-backs: one window's depth from its
    Doppler resolution; a tiled search one period per frame, or, deep, 2 J rows a window."""
    N, W = e.code_bins, e.doppler_bins
    rows = (e.noise_hi + 1) // N
    if e.doppler_res_hz < CHIP_RATE / e.sf * 0.999:
        return round(CHIP_RATE / (e.sf * e.doppler_res_hz)) * N
    return N if rows in (W, 2 * W + 1) else rows // (2 * W) * N


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--only", default=None)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args(argv)
    forms = [f for f in FORMS if a.only is None or a.only in f[0]]
    with mp.Pool(a.jobs) as pool:
        out = pool.map(run, [(f, a.minutes, a.seed + i) for i, f in enumerate(forms)])
    print("%-40s %11s %8s %10s %23s  %s" % ("form", "decisions", "alarms", "rate", "95% interval", "design pfa"))
    bad = 0
    for name, n, k, dt in out:
        lo, hi = stats.beta.ppf(0.025, k, n - k + 1) if k else 0.0, stats.beta.ppf(0.975, k + 1, n - k)
        verdict = "above" if lo > PFA else "inside" if hi >= PFA else "below"
        bad += verdict == "above"
        print("%-40s %11d %8d %10.3e   [%.3e, %.3e]  %s (%.0f s)" % (name, n, k, k / n, lo, hi, verdict, dt))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
