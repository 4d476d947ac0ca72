"""BER meter scoring and alignment cost, side by side with a NumPy peer; marcum_q per call.

    python -P bench/bench_ber.py [--n N] [--repeat R]

Scoring: `BerMeter.score` on N QPSK symbols in noise against a vectorised NumPy counter of
the same decisions (symbol and Gray-bit errors, marker skip), as Msymbols/s and the ratio.
Alignment: `BerMeter.align` on the default marker search (256 symbols, +-200 lags) and on
the widest span (+-1023 lags, 8 occurrences). marcum_q: the C++ micro-benchmark
bench/bench_marcum_q.cpp, compiled here against ber/marcum_q.cpp when g++ is present.
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from kelvane import ber

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from kn_bench import best  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def numpy_score(rx, truth, phase, n_marker):
    # Same decisions as the meter at lag 0: nearest point after removing pi/4 + phase.
    ang = np.arctan2(rx.imag.astype(np.float64), rx.real.astype(np.float64))
    u = np.round((ang - np.pi / 4 - phase) * (4 / (2 * np.pi))).astype(np.int64)
    d = np.mod(u, 4)
    keep = np.arange(len(rx)) >= n_marker
    t = truth.astype(np.int64)
    gd, gt = d ^ (d >> 1), t ^ (t >> 1)
    x = (gd ^ gt)[keep]
    errors = np.count_nonzero((d != t)[keep])
    bit_errors = int(np.count_nonzero(x & 1) + np.count_nonzero(x & 2))
    return errors, bit_errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1 << 21)
    ap.add_argument("--repeat", type=int, default=7)
    a = ap.parse_args()
    n = a.n
    rng = np.random.default_rng(0)
    truth = rng.integers(0, 4, n).astype(np.uint8)
    rx = np.exp(1j * (np.pi / 2 * truth + np.pi / 4 + 0.3))
    rx = (rx + 0.3 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)

    m = ber.BerMeter()
    m.set_truth(truth)
    t_align = best(lambda: m.align(rx[:4096]), a.repeat)
    assert m.align_ok == 1
    t_score = best(lambda: m.score(rx, 0, n), a.repeat)
    m.reset()
    m.score(rx, 0, n)
    t_np = best(lambda: numpy_score(rx, truth, m.phase, 256), a.repeat)
    assert numpy_score(rx, truth, m.phase, 256) == (m.errors, m.bit_errors)
    print(f"BerMeter.score  {n / t_score / 1e6:9.1f} Msymbols/s  {t_score / n * 1e9:6.2f} ns/symbol")
    print(f"numpy peer      {n / t_np / 1e6:9.1f} Msymbols/s  {t_np / n * 1e9:6.2f} ns/symbol")
    print(f"ratio           {t_np / t_score:9.1f} x")
    print(f"BerMeter.align  default search (256 symbols, +-200 lags): {t_align * 1e3:8.3f} ms")
    t_wide = best(lambda: m.align(rx[:20000], t0=1100, n_marker=256, period=2048, lag_span=1023), a.repeat)
    print(f"BerMeter.align  +-1023 lags, {m.align_occurrences} occurrences of 256:        {t_wide * 1e3:8.3f} ms")
    m.destroy()

    cxx = shutil.which("g++")
    if not cxx:
        print("marcum_q: g++ not found, micro-benchmark skipped")
        return
    with tempfile.TemporaryDirectory() as d:
        exe = pathlib.Path(d) / "bench_marcum_q"
        subprocess.run([cxx, "-O2", "-std=c++20", "-ffp-contract=off", f"-I{ROOT}",
                        str(ROOT / "bench" / "bench_marcum_q.cpp"), str(ROOT / "ber" / "marcum_q.cpp"),
                        "-o", str(exe)], check=True)
        subprocess.run([str(exe)], check=True)


if __name__ == "__main__":
    main()
