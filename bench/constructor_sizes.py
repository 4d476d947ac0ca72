"""Time and memory of constructions at sizes beyond use, and of seeded draws of acquisition
configurations (slowest accepted first).

    python -P bench/constructor_sizes.py cases     # one child per case, wall time and max RSS
    python -P bench/constructor_sizes.py sweep     # 24 seeded Acquisition draws
"""
import resource
import subprocess
import sys
import time
import warnings

import numpy as np

from kelvane import dsss

CASES = {
    "adr": "dsss.AsyncDsssReceiver(code(31), chip_rate=2**32+1, symbol_rate=1000, spc=2, "
           "doppler_uncertainty=200, segments=1, sps=4)",
    "acq": "dsss.Acquisition(code(1023), spc=2**20)",
    "bcap": "dsss.BurstCapture(code(31), spc=2**30)",
    "rx": "dsss.DsssReceiver(code(2**20))",
    "rxsteps": "dsss.DsssReceiver(code(2**20)).steps(np.zeros(2**21, np.complex64))",
}


def code(n, rng=np.random.default_rng(1)):
    return rng.integers(0, 2, n).astype(np.uint8)


def one(name):
    t = time.time()
    try:
        eval(CASES[name])
        r = "accepted"
    except Exception as e:
        r = f"{type(e).__name__}: {e}"
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e6
    print(f"{name}: {time.time() - t:.3f} s, max RSS {rss:.2f} GB: {r}")


def sweep():
    rng = np.random.default_rng(20261216)
    warnings.simplefilter("ignore")
    rows = []
    for _ in range(24):
        sf, spc, unc = int(2 ** rng.uniform(4, 17)), int(rng.choice([1, 2, 4, 8])), float(10 ** rng.uniform(0, 4))
        c = rng.integers(0, 2, sf).astype(np.uint8)
        t = time.time()
        try:
            dsss.Acquisition(c, spc=spc, doppler_uncertainty=min(unc, 0.4e6 * spc), cn0_dbhz=50.0).destroy()
            r = "accepted"
        except Exception as e:
            r = f"{type(e).__name__}: {str(e)[:90]}"
        rows.append((time.time() - t, sf, spc, unc, r))
    for dt, sf, spc, unc, r in sorted(rows, reverse=True):
        print(f"{dt:7.3f} s  sf={sf:6d} spc={spc} unc={unc:8.1f}  {r}")


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else "cases"
    if what == "sweep":
        sweep()
    elif what in CASES:
        one(what)
    else:
        for name in CASES:
            try:
                subprocess.run([sys.executable, "-P", __file__, name], timeout=120)
            except subprocess.TimeoutExpired:
                print(f"{name}: still running after 120 s")
