"""Oscillator generation and Costas loop cost, side by side with a NumPy peer.

    python -P bench/bench_sync.py [--block N] [--repeat R]

Prints Msamples/s and ns/sample for `lo_steps` against
`numpy.exp(1j * phase).astype(complex64)` on the same block, and the Costas loop's
per-sample cost at a few periods.
"""
import argparse
import ctypes as C
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from kelvane.telemetry import Telemetry  # noqa: E402
from kn_bench import best  # noqa: E402
from support.kn_sync import costas, f32p, lo, ptr, tlm_ptr  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--block", type=int, default=65536)
    ap.add_argument("--repeat", type=int, default=50)
    a = ap.parse_args()
    n = a.block

    o = lo.lo_create(0.0123456)
    out = np.empty(n, np.complex64)
    op = ptr(out, f32p)
    phase = 2 * np.pi * 0.0123456 * np.arange(n)
    t_lo = best(lambda: lo.lo_steps(o, n, op, n), a.repeat)
    t_np = best(lambda: np.exp(1j * phase).astype(np.complex64), a.repeat)
    print(f"lo_steps        {n / t_lo / 1e6:9.1f} Msamples/s  {t_lo / n * 1e9:6.2f} ns/sample")
    print(f"numpy exp peer  {n / t_np / 1e6:9.1f} Msamples/s  {t_np / n * 1e9:6.2f} ns/sample")
    print(f"ratio           {t_np / t_lo:9.1f} x")
    lo.lo_destroy(o)

    rng = np.random.default_rng(0)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    xp = ptr(x, f32p)
    for period in (1, 16, 1023, 4096):
        c = costas.costas_create(period, 0.01, 0.707, 0.01, 0.03)
        res = np.empty(n // period + 1, np.complex64)
        rp = ptr(res, f32p)
        t = best(lambda: costas.costas_steps(c, xp, n, rp, len(res)), a.repeat)
        print(f"costas_steps    period {period:5d}  {t / n * 1e9:6.2f} ns/sample")
        costas.costas_destroy(c)

    # Emission cost: period 1 runs four probes per sample; the ring is drained between runs.
    c = costas.costas_create(1, 0.01, 0.707, 0.01, 0.03)
    res = np.empty(n, np.complex64)
    rp = ptr(res, f32p)
    base = best(lambda: costas.costas_steps(c, xp, n, rp, n), a.repeat)
    with Telemetry(1 << 22) as t:
        for decim in (1, 1000):
            costas.costas_set_telemetry(c, tlm_ptr(t), None, decim)
            times = []
            for _ in range(a.repeat):
                t.read()
                t0 = time.perf_counter()
                costas.costas_steps(c, xp, n, rp, n)
                times.append(time.perf_counter() - t0)
            extra = (min(times) - base) / (4 * n) * 1e9
            print(f"telemetry emit  decim {decim:5d}  {extra:6.2f} ns/emission (dropped {t.dropped})")
        costas.costas_set_telemetry(c, None, None, 1)
    costas.costas_destroy(c)


if __name__ == "__main__":
    main()
