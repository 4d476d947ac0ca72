"""spectral.FFT / FFT2D against numpy.fft, scipy.fft and pyFFTW on the same arrays.

    python -P bench/fft.py [--quick]

Every figure is the median per-call time of repeated calls in this one process; spectral
and pyFFTW write into a preallocated output (numpy.fft too, through its `out`), scipy.fft
allocates its result. Ratios are ours / peer (below 1 is faster). Targets checked at the end:
  - cf32, n = 4096..65536 (powers of two): <= 0.5 x scipy.fft.fft and <= 1.25 x a pyFFTW call;
  - per call at n = 64: within 1.5 us of pyFFTW's call.
Also printed: construction time of an FFT engine against one transform (planner cost).
"""
import argparse
import statistics
import time

import numpy as np
import scipy.fft

from kelvane import spectral

try:
    import pyfftw
except ImportError:  # the peer is optional; its columns are left out
    pyfftw = None


def per_call(fn, budget):
    """Median per-call seconds over batches sized so that a batch takes ~1 ms."""
    fn()
    t0 = time.perf_counter()
    k = 0
    while time.perf_counter() - t0 < 2e-3:
        fn()
        k += 1
    batch = max(1, k // 2)
    samples = []
    end = time.perf_counter() + budget
    while len(samples) < 7 or (time.perf_counter() < end and len(samples) < 200):
        t0 = time.perf_counter_ns()
        for _ in range(batch):
            fn()
        samples.append((time.perf_counter_ns() - t0) / batch * 1e-9)
    return statistics.median(samples)


def aligned(shape, dt):
    if pyfftw is not None:
        return pyfftw.empty_aligned(shape, dtype=dt, n=64)
    return np.empty(shape, dt)


def contenders(shape, dt, sign=-1):
    """name -> callable, all on the same input and output arrays."""
    rng = np.random.default_rng(sum(shape))
    x = aligned(shape, dt)
    x[...] = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    out = aligned(shape, dt)
    flat_out = out.reshape(-1)
    two_d = len(shape) == 2
    eng = spectral.FFT2D(*shape, sign) if two_d else spectral.FFT(shape[0], sign)
    ours = eng.execute_cf32 if dt == np.complex64 else eng.execute_cf64
    np_fn = np.fft.fft2 if two_d else np.fft.fft
    sp_fn = scipy.fft.fft2 if two_d else scipy.fft.fft
    c = {
        "spectral": lambda: ours(x, flat_out),
        "numpy": lambda: np_fn(x, out=out),
        "scipy": lambda: sp_fn(x),
    }
    if pyfftw is not None:
        axes = (0, 1) if two_d else (0,)
        plan = pyfftw.FFTW(x, out, axes=axes, direction="FFTW_FORWARD", flags=("FFTW_MEASURE",), threads=1)
        c["pyfftw()"] = plan                  # the Python call (checks, then execute)
        c["pyfftw.execute"] = plan.execute    # bare execute, no checks
    return c, eng


def table(title, shapes, dt, budget, results):
    names = ["spectral", "numpy", "scipy"] + (["pyfftw()", "pyfftw.execute"] if pyfftw else [])
    print("\n" + title)
    head = "%-10s" % "size" + "".join("%16s" % n for n in names) + "%12s%12s%12s" % ("/numpy", "/scipy", "/pyfftw()")
    print(head + ("%12s" % "/execute" if pyfftw else ""))
    for shape in shapes:
        c, eng = contenders(shape, dt)
        t = {n: per_call(c[n], budget) for n in names}
        eng.destroy()
        results[(dt, shape)] = t
        label = "x".join(map(str, shape))
        line = "%-10s" % label + "".join("%13.2f us" % (t[n] * 1e6) for n in names)
        line += "%12.2f%12.2f" % (t["spectral"] / t["numpy"], t["spectral"] / t["scipy"])
        if pyfftw:
            line += "%12.2f%12.2f" % (t["spectral"] / t["pyfftw()"], t["spectral"] / t["pyfftw.execute"])
        print(line)


def planner_cost(sizes, budget):
    print("\nrepeated construction of spectral.FFT(n) (both precisions' plans; the planner reuses what it"
          " learnt from the first) against one cf32 transform")
    print("%-10s%16s%16s%12s" % ("n", "create", "transform", "ratio"))
    for n in sizes:
        x = np.ones(n, np.complex64)
        out = np.empty(n, np.complex64)
        created = []

        def make():
            created.append(spectral.FFT(n))

        t_make = per_call(make, budget / 4)
        for e in created:
            e.destroy()
        e = spectral.FFT(n)
        t_run = per_call(lambda: e.execute_cf32(x, out), budget / 4)
        e.destroy()
        print("%-10d%13.1f us%13.2f us%12.0f" % (n, t_make * 1e6, t_run * 1e6, t_make / t_run))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="shorter timing budget per figure")
    a = ap.parse_args()
    budget = 0.05 if a.quick else 0.3
    if pyfftw is None:
        print("pyFFTW is not installed: its columns are left out")
    pow2 = [1 << k for k in range(12, 17)]
    res = {}
    table("1-D complex64", [(64,), (256,), (1024,), (1000,)] + [(n,) for n in pow2], np.complex64, budget, res)
    table("1-D complex128", [(64,), (1024,), (1000,), (4096,), (65536,)], np.complex128, budget, res)
    shapes2 = [(64, 64), (48, 48), (10, 64), (256, 256)]
    table("2-D complex64", shapes2, np.complex64, budget, res)
    table("2-D complex128", shapes2, np.complex128, budget, res)
    planner_cost([64, 1024, 1000, 4096, 65536], budget)

    print("\ntargets")
    for n in pow2:
        t = res[(np.complex64, (n,))]
        ok_s = t["spectral"] <= 0.5 * t["scipy"]
        line = "cf32 n=%-6d  vs scipy %.2f (<= 0.50 %s)" % (n, t["spectral"] / t["scipy"], "met" if ok_s else "MISSED")
        if pyfftw:
            r = t["spectral"] / t["pyfftw()"]
            line += "   vs pyfftw() %.2f (<= 1.25 %s)" % (r, "met" if r <= 1.25 else "MISSED")
        print(line)
    if pyfftw:
        t = res[(np.complex64, (64,))]
        d = (t["spectral"] - t["pyfftw()"]) * 1e6
        print("per call at n=64: spectral %.2f us, pyfftw() %.2f us, difference %+.2f us (<= 1.5 %s)"
              % (t["spectral"] * 1e6, t["pyfftw()"] * 1e6, d, "met" if d <= 1.5 else "MISSED"))


if __name__ == "__main__":
    main()
