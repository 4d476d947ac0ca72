"""Per-burst detection of the burst acquisition engine against its pd_predicted.

    python -P bench/burst_acq_detection.py [--seed S] [--shapes K] [--bursts B] [--ebn0 0,5,10]
                                           [--unc 5000,20000] [--jobs J]
    python -P bench/burst_acq_detection.py --case SF,REPS,L,SPC,UNC,EBN0[,J] [--bursts B]

Each shape is drawn from a seed: an m-sequence preamble of 15-1023 chips (2^k - 1, a random
tap set and start) repeated 1-16 times, a data code of 8-256 chips, 2-8 samples per chip, a Doppler uncertainty of +-5 or
+-20 kHz, 1 Mchip/s. The engine is sized at the true C/N0 (Eb/N0 of the data bits plus
10 log10 of the bit rate), pfa 1e-3, pd 0.9. Bursts sit at random places in one noise
stream, far enough apart that no frame sees two: preamble then spread random data, a
random fractional delay (chips integrated over each sample), a Doppler uniform in the
uncertainty, a random carrier phase. A burst is detected when a hit lies on its code phase
(within 1.5 samples) from a frame that overlaps it, with a Doppler within 1.5 native
half-spans of the truth (an alias is a whole span off). Printed per point: the design,
pd_predicted, the detection rate with its 95 % interval, and the shortfall; the worst
points last, each with the command that reproduces it. A trailing J in --case pins the
coherent depth with configure_search_raw(J, 1). --unc runs every shape at each uncertainty
given instead of its drawn one; --jobs runs the points in that many processes.
"""
import argparse
import math
import multiprocessing
import os
import sys
import warnings

import numpy as np
from scipy import stats

from kelvane import dsss

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support.acq_oracle import chips_sampled as chips_at, lfsr  # noqa: E402

CHIP_RATE = 1e6


# Feedback taps of maximal-length shift registers, by degree.
MSEQ_TAPS = {4: [4, 3], 5: [5, 3], 6: [6, 5], 7: [7, 6], 8: [8, 6, 5, 4], 9: [9, 5], 10: [10, 7]}


def m_sequence(degree, rng):
    """An m-sequence of 2^degree - 1 chips from a random non-zero start."""
    return lfsr(MSEQ_TAPS[degree], degree, 2 ** degree - 1, seed=int(rng.integers(1, 2 ** degree)))


def burst_samples(rng, pre, reps, data, spc, tail_periods):
    """Preamble of reps periods, then spread random data for tail_periods preamble periods,
    starting at a fractional delay in [0, 1) sample; returns (samples, delay)."""
    sf, L = len(pre), len(data)
    P = sf * spc
    n = (reps + tail_periods) * P + 1
    d = rng.uniform(0.0, 1.0)
    t = np.arange(n) - d
    x = np.zeros(n)
    n_pre = reps * P
    tp = t[:n_pre + 1]
    x[:n_pre + 1] = chips_at(pre, spc, tp)
    td = t[n_pre:] - reps * P
    bits = 1.0 - 2.0 * rng.integers(0, 2, int(len(td) // (L * spc)) + 2)
    sym = np.floor(np.maximum(td, 0.0) / (L * spc)).astype(np.int64)
    x[n_pre:] = chips_at(data, spc, td) * bits[sym]
    x[0] *= 1.0 - d  # the burst starts d into sample 0
    return x, d


def grid_of(e):
    """(windows, coherent depth) of a burst engine, from its surface size."""
    rows = (e.noise_hi + 1) // e.code_bins
    W = e.doppler_bins if e.doppler_res_hz >= CHIP_RATE / e.sf * 0.999 and rows >= e.doppler_bins > 1 else 1
    return W, (rows // (2 * W) if rows > W else 1)


def run_point(sf, reps, L, spc, unc, ebn0, bursts, seed, pin=None):
    rng = np.random.default_rng(seed)
    pre = m_sequence(int(round(math.log2(sf + 1))), rng) if sf + 1 & sf == 0 else rng.integers(0, 2, sf).astype(np.uint8)
    data = rng.integers(0, 2, L).astype(np.uint8)
    cn0 = ebn0 + 10 * math.log10(CHIP_RATE / L)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        e = dsss.BurstAcquisition(pre, reps=reps, spc=spc, chip_rate=CHIP_RATE, cn0_dbhz=cn0,
                                  doppler_uncertainty=unc, pfa=1e-3, pd=0.9)
        if pin:
            e.configure_search_raw(pin, 1)
    fs = CHIP_RATE * spc
    P = sf * spc
    amp = math.sqrt(10 ** (cn0 / 10) / fs)
    span = 0.5 * CHIP_RATE / sf
    frame = max(P * reps, P * 16)
    gap = 2 * frame + P * reps
    found = 0
    dop_err = []
    cursor = 0
    block = []
    truth = []
    for b in range(bursts):
        lead = gap + int(rng.integers(0, P * 4))
        x, d = burst_samples(rng, pre, reps, data, spc, reps + 2)
        f = rng.uniform(-unc, unc)
        ph = rng.uniform(0, 2 * np.pi)
        k = np.arange(len(x))
        s = amp * x * np.exp(1j * (2 * np.pi * f / fs * k + ph))
        seg = np.zeros(lead + len(s), np.complex128)
        seg[lead:] = s
        start = cursor + lead + d
        truth.append((start, f))
        block.append(seg)
        cursor += len(seg)
    sig = np.concatenate(block + [np.zeros(gap)])
    noise = (rng.standard_normal(len(sig)) + 1j * rng.standard_normal(len(sig))) / math.sqrt(2)
    xs = (sig + noise).astype(np.complex64)
    hits = []
    step = 32 * P  # at most 32 frames a push: never the 64 results that end a push early
    for i in range(0, len(xs), step):
        hits += e.push(xs[i:i + step])
    hits.sort(key=lambda h: h[6])
    res = e.doppler_res_hz
    W = e.doppler_bins
    tiled = res >= CHIP_RATE / sf * 0.999 and W > 1
    starts = np.array([t[0] for t in truth])
    used = set()
    for h in hits:
        bin_, cp, si = h[0], h[1], h[6]
        # the deciding frame's first sample: frames are whole code periods, so the hit's
        # epoch is sample_index - hop + code_phase for some hop that is a multiple of P
        at = si + cp
        i = int(np.searchsorted(starts, at)) - 1
        cands = [j for j in (i, i + 1) if 0 <= j < len(starts)]
        for j in cands:
            st = starts[j]
            off = (at - st) % P
            if min(off, P - off) > 1.5:
                continue
            if not (st - 2 * frame <= at - 0 <= st + reps * P + frame + P):
                continue
            n = W if tiled else (e.doppler_bins if e.doppler_bins else 1)
            signed = bin_ - n if bin_ > (n - 1) // 2 else bin_
            est = signed * res
            err = est - truth[j][1]
            if abs(err) > 1.5 * span:
                continue
            if j not in used:
                used.add(j)
                dop_err.append(err)
    found = len(used)
    rate = found / bursts
    lo, hi = stats.beta.ppf([0.025, 0.975], [found, found + 1], [bursts - found + 1, bursts - found])
    lo = 0.0 if found == 0 else lo
    hi = 1.0 if found == bursts else hi
    W, J = grid_of(e)
    return dict(used=used, truth=truth, W=W, J=J, res=res, pred=e.pd_predicted, rate=rate, lo=float(lo), hi=float(hi),
                falsehits=len(hits) - found)


def draw_shapes(rng, k):
    out = []
    for _ in range(k):
        sf = 2 ** int(rng.integers(4, 11)) - 1
        reps = int(rng.integers(1, 17))
        L = int(rng.integers(8, 257))
        spc = int(rng.integers(2, 9))
        unc = float(rng.choice([5e3, 20e3]))
        out.append((sf, reps, L, spc, unc))
    return out


def point(args):
    return run_point(*args)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--shapes", type=int, default=8)
    ap.add_argument("--bursts", type=int, default=300)
    ap.add_argument("--ebn0", default="0,5,10")
    ap.add_argument("--case", default=None)
    ap.add_argument("--unc", default=None, help="uncertainties (Hz) to run every shape at")
    ap.add_argument("--jobs", type=int, default=1)
    a = ap.parse_args(argv)
    if a.case:
        v = a.case.split(",")
        sf, reps, L, spc = (int(t) for t in v[:4])
        unc, ebn0 = float(v[4]), float(v[5])
        pin = int(v[6]) if len(v) > 6 else None
        r = run_point(sf, reps, L, spc, unc, ebn0, a.bursts, a.seed, pin)
        print("%d x %d chips, L %d, spc %d, +-%g Hz, %g dB: %d windows, depth %d, pd_predicted %.3f, detected %.3f "
              "[%.3f, %.3f]" % (sf, reps, L, spc, unc, ebn0, r["W"], r["J"], r["pred"], r["rate"], r["lo"], r["hi"]))
        return 0
    rng = np.random.default_rng(a.seed)
    rows = []
    print("%5s %4s %4s %3s %7s %5s %3s %3s %8s %8s %17s %7s" % ("sf", "reps", "L", "spc", "unc", "EbN0", "W", "J",
                                                               "pd_pred", "detect", "95% interval", "short"))
    pts = []
    for si, (sf, reps, L, spc, unc0) in enumerate(draw_shapes(rng, a.shapes)):
        for unc in ([float(t) for t in a.unc.split(",")] if a.unc else [unc0]):
            for ebn0 in (float(t) for t in a.ebn0.split(",")):
                seed = a.seed * 1000003 + si * 101 + int(ebn0 * 10) + (0 if unc == unc0 else 7)
                pts.append((sf, reps, L, spc, unc, ebn0, a.bursts, seed))
    # spawned, not forked: a child forked from a process whose FFT planner thread holds a lock
    # can wait on it for ever
    pool = multiprocessing.get_context("spawn").Pool(a.jobs) if a.jobs > 1 else None
    for (sf, reps, L, spc, unc, ebn0, _, seed), r in zip(pts, pool.imap(point, pts) if pool else map(point, pts)):
        short = r["pred"] - r["rate"]
        rows.append((short, sf, reps, L, spc, unc, ebn0, seed, r))
        print("%5d %4d %4d %3d %7g %5g %3d %3d %8.3f %8.3f   [%.3f, %.3f] %7.3f" % (
            sf, reps, L, spc, unc, ebn0, r["W"], r["J"], r["pred"], r["rate"], r["lo"], r["hi"], short), flush=True)
    if pool:
        pool.close()
    rows.sort(key=lambda t: -t[0])
    print("\nworst shortfalls (pd_predicted - detected):")
    for short, sf, reps, L, spc, unc, ebn0, seed, r in rows[:5]:
        print("  %.3f  python -P bench/burst_acq_detection.py --case %d,%d,%d,%d,%g,%g --seed %d --bursts %d"
              % (short, sf, reps, L, spc, unc, ebn0, seed, a.bursts))
    bad = [t for t in rows if t[0] > 0.05]
    print("points with detection below pd_predicted - 0.05: %d of %d" % (len(bad), len(rows)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
