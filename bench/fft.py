"""spectral.FFT against pyFFTW (FFTW_MEASURE plans) and scipy.fft on the same arrays.

    python -P bench/fft.py [--quick]

Every figure is the median of interleaved rounds in this one process, each round the median
per-call time of batches of calls. spectral and pyFFTW write into the same preallocated,
64-byte aligned output; scipy.fft allocates its result (it has no `out`). Ratios are
ours / peer (below 1 is faster).

Warm-up: an engine starts on an estimated plan; once its transforms have run about as long
as measuring takes (max(0.2 s, min(n log2 n us, 200 runs))) a measured plan is made on the
planner's worker thread and put in force at a later call. Each size is first run for 1.5x
that and then until the measured plan is in force, so the figures are those of the measured
plan; the warm-up time is printed. pyFFTW's FFTW_MEASURE planning time is printed beside it.

Targets: cf32 and cf64 at n = 2^10..2^22 at most 1.05x pyFFTW and 0.9x scipy.fft; at n = 64
the per-call time within 0.1 us of pyFFTW's call, and passing `out` by keyword within 40 ns
of passing it by position. --quick stops at 2^16.

    python -P bench/fft.py --switch [--sizes 16,17,20]

The switch to the measured plan, per size and precision: a fresh engine is called back to back
until its measured plan has been in use for a second; printed are the median call of the
estimated plan, the slowest call over the whole run and over the five calls around the swap,
both as ratios to that median (target: at most 2x), the median call of the measured plan, and
the longest a second Python thread (waking every millisecond) waited for the interpreter
lock. The control is a second engine of the same size and as many calls, which starts on the
measured plan and never switches: its worst call shows the machine's own jitter.
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import scipy.fft

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kn_bench import Row, clock, interleaved, per_call, table  # noqa: E402

from kelvane import spectral  # noqa: E402

try:
    import pyfftw
except ImportError:  # the peer is optional; its rows are left out
    pyfftw = None

NAMES = {np.complex64: "cf32", np.complex128: "cf64"}


def aligned(n, dt):
    if pyfftw is not None:
        return pyfftw.empty_aligned(n, dtype=dt, n=64)
    return np.empty(n, dt)


def warm_up(fn, n, cap=60.0):
    """Runs fn for 1.5x the engine's measuring budget and then until its measured plan is in
    force (the measurement runs on the planner's worker thread), at most cap seconds more;
    returns the seconds it took."""
    swaps = _swaps()
    start = swaps()
    t = per_call(fn, 0.02)
    budget = max(0.2, min(1e-6 * n * math.log2(n), 200 * t))
    t0 = clock()
    w0 = time.perf_counter()
    while clock() - t0 < 1.5 * budget + 0.05 or (swaps() == start and time.perf_counter() - w0 < cap):
        fn()
    return time.perf_counter() - w0


def size_rows(n, dt, rounds, budget, log):
    rng = np.random.default_rng(n)
    x = aligned(n, dt)
    x[:] = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    out = aligned(n, dt)
    eng = spectral.FFT(n, -1)
    ours = eng.execute_cf32 if dt == np.complex64 else eng.execute_cf64
    fns = {"ours": lambda: ours(x, out)}
    t_warm = warm_up(fns["ours"], n)
    note = "warm-up %.1f s" % t_warm
    if pyfftw is not None:
        t0 = time.perf_counter()
        plan = pyfftw.FFTW(x, out, direction="FFTW_FORWARD", flags=("FFTW_MEASURE",), threads=1)
        note += ", pyFFTW planning %.1f s" % (time.perf_counter() - t0)
        x[:] = rng.standard_normal(n) + 1j * rng.standard_normal(n)  # measuring overwrote it
        fns["pyfftw"] = plan
    fns["scipy"] = lambda: scipy.fft.fft(x)
    t = interleaved(fns, rounds, budget)
    eng.destroy()
    name = "fft " + NAMES[dt]
    rows = []
    if pyfftw is not None:
        rows.append(Row(name, "n=%d" % n, t["ours"], "pyFFTW MEASURE", t["pyfftw"], 1.05,
                        note if n >= 1 << 10 else ""))
    rows.append(Row(name, "n=%d" % n, t["ours"], "scipy.fft", t["scipy"], 0.9))
    log(table(rows))
    return rows


def creation_rows(sizes, budget):
    """Construction of an engine (both precisions' plans) against pyFFTW's cheapest plan."""
    rows = []
    for n in sizes:
        created = []
        t_ours = per_call(lambda: created.append(spectral.FFT(n)), budget)
        for e in created:
            e.destroy()
        if pyfftw is not None:
            a, b = aligned(n, np.complex64), aligned(n, np.complex64)
            t_peer = per_call(lambda: pyfftw.FFTW(a, b, flags=("FFTW_ESTIMATE",)), budget)
            rows.append(Row("fft create", "n=%d" % n, t_ours, "pyFFTW ESTIMATE plan", t_peer))
        else:
            x = np.ones(n, np.complex64)
            rows.append(Row("fft create", "n=%d" % n, t_ours, "one scipy.fft call", per_call(lambda: scipy.fft.fft(x), budget)))
    return rows


def rows(quick=False, log=print):
    top = 16 if quick else 22
    rounds, budget = (3, 0.03) if quick else (5, 0.1)
    if pyfftw is None:
        log("pyFFTW is not installed (pip install pyfftw): its rows are left out")
    out = []
    for dt in (np.complex64, np.complex128):
        # n = 64: the per-call overhead, target within 0.1 us of pyFFTW's call
        x, o = aligned(64, dt), aligned(64, dt)
        x[:] = 1
        e = spectral.FFT(64)
        ours = e.execute_cf32 if dt == np.complex64 else e.execute_cf64
        fns = {"ours": lambda: ours(x, o), "ours kw": lambda: ours(x, out=o)}
        warm_up(fns["ours"], 64)
        if pyfftw is not None:
            fns["pyfftw"] = pyfftw.FFTW(x, o, flags=("FFTW_MEASURE",), threads=1)
        t = interleaved(fns, rounds, budget)
        if pyfftw is not None:
            out.append(Row("fft " + NAMES[dt], "n=64 per call", t["ours"], "pyFFTW MEASURE", t["pyfftw"],
                           (t["pyfftw"] + 1e-7) / t["pyfftw"], "%+.3f us" % ((t["ours"] - t["pyfftw"]) * 1e6)))
        # the keyword form of the same call: within 40 ns of the positional one
        out.append(Row("fft " + NAMES[dt], "n=64 per call, out= keyword", t["ours kw"], "out by position",
                       t["ours"], (t["ours"] + 4e-8) / t["ours"], "%+.0f ns" % ((t["ours kw"] - t["ours"]) * 1e9)))
        e.destroy()
        for k in range(10, top + 1):
            out += size_rows(1 << k, dt, rounds, budget, log)
    out += creation_rows([64, 1024, 4096, 65536], budget)
    return out


def _swaps():
    import ctypes
    # PyDLL keeps the interpreter lock across the call: a CDLL call after every execute would
    # hand the lock back and forth so often that the ticker thread of _calls never got it.
    f = ctypes.PyDLL(spectral.__file__).kn_fft_measured_swaps
    f.restype = ctypes.c_uint64
    return f


def _calls(run, x, out, until, limit):
    """Per-call wall times of run(x, out) and the swap count after each, until until(times,
    swaps) or limit seconds; plus the longest wait of a second thread for the interpreter
    lock meanwhile."""
    import threading

    swaps = _swaps()
    gaps, stop = [0.0], threading.Event()

    def ticker():  # wakes every millisecond: the longest it waited beyond that
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gaps[0] = max(gaps[0], now - last - 0.001)
            last = now

    th = threading.Thread(target=ticker)
    th.start()
    times, counts = [], []
    t_start = time.perf_counter()
    while time.perf_counter() - t_start < limit and not until(times, counts):
        t0 = time.perf_counter()
        run(x, out)
        times.append(time.perf_counter() - t0)
        counts.append(swaps())
    stop.set()
    th.join()
    return np.array(times), np.array(counts), gaps[0]


def switch_row(n, dt, settle=1.0, limit=90.0):
    """One fresh engine across its switch to the measured plan, then (the control) a second
    engine of the same size, which starts on the measured plan and never switches, for as
    many calls: the worst call of each against the median call of the estimated plan."""
    rng = np.random.default_rng(n)
    x = aligned(n, dt)
    x[:] = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    out = aligned(n, dt)
    want = np.fft.fft(x.astype(np.complex128))
    name = "execute_cf32" if dt == np.complex64 else "execute_cf64"
    eng = spectral.FFT(n, -1)
    start = _swaps()()
    done = {}

    def switched(times, counts):
        if counts and counts[-1] > start and "at" not in done:
            done["at"], done["t"] = len(times) - 1, time.perf_counter()
        return "at" in done and time.perf_counter() - done["t"] > settle

    times, counts, gap = _calls(getattr(eng, name), x, out, switched, limit)
    err = float(np.max(np.abs(out - want)) / np.max(np.abs(want)))
    eng.destroy()
    ctl = spectral.FFT(n, -1)
    ctimes, _, cgap = _calls(getattr(ctl, name), x, out, lambda t, c: len(t) >= len(times), limit)
    ctl.destroy()
    at = done.get("at", len(times))
    before = float(np.median(times[:max(at, 1)]))
    around = times[max(at - 2, 0):at + 3]
    return dict(n=n, dt=NAMES[dt], calls=len(times), switched="at" in done, before=before,
                worst=float(times.max()), around=float(around.max()) if len(around) else 0.0,
                after=float(np.median(times[at:])) if at < len(times) else float("nan"),
                ctl_median=float(np.median(ctimes)), ctl_worst=float(ctimes.max()), gap=gap, ctl_gap=cgap, err=err)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="sizes up to 2^16, shorter timing")
    ap.add_argument("--switch", action="store_true", help="per-call times across the measured-plan switch")
    ap.add_argument("--sizes", default="16,17,20", help="log2 sizes for --switch")
    a = ap.parse_args()
    if a.switch:
        head = ("n", "prec", "calls", "est. us", "worst/est", "swap/est", "measured us", "GIL gap ms",
                "control worst/est", "control GIL gap ms", "max err")
        print(" | ".join(head))
        for k in map(int, a.sizes.split(",")):
            for dt in (np.complex64, np.complex128):
                r = switch_row(1 << k, dt)
                print("2^%d | %s | %d%s | %.1f | %.2f | %.2f | %.1f | %.1f | %.2f | %.1f | %.1e" % (
                    k, r["dt"], r["calls"], "" if r["switched"] else " (no switch)", r["before"] * 1e6,
                    r["worst"] / r["before"], r["around"] / r["before"], r["after"] * 1e6, r["gap"] * 1e3,
                    r["ctl_worst"] / r["before"], r["ctl_gap"] * 1e3, r["err"]), flush=True)
        return
    r = rows(a.quick, log=lambda s: None)
    print(table(r))


if __name__ == "__main__":
    main()
