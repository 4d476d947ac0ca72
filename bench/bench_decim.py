"""Decimator speed, side by side in one run: the halfband decimators (cf32, real-to-complex,
Q15) with the standard 19-entry branch and the CIC decimator, each against SciPy's
polyphase up-fir-down on the same filter (the CIC against its boxcar-cascade filter of
4R - 3 taps), on 2^20 input samples.

Reports nanoseconds per input sample and the speed-up over the peer.

Run: python -P bench/bench_decim.py
"""
import ctypes as C
import os
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path[:0] = [TESTS, os.path.join(TESTS, "resample")]
from kn_bench import best  # noqa: E402
from support.kn_decim import KN_HB_FIR, cic, hb, i16p, q15, r2c  # noqa: E402
from support.kn_sync import f32p, ptr  # noqa: E402
from test_halfband import full_halfband  # noqa: E402

N = 1 << 20
rng = np.random.default_rng(5)
xc = (0.5 * (rng.standard_normal(N) + 1j * rng.standard_normal(N))).astype(np.complex64)
xr = rng.standard_normal(N).astype(np.float32)
xi = rng.integers(-20000, 20000, 2 * N).astype(np.int16)
yc = np.zeros(N, np.complex64)
yi = np.zeros(2 * N, np.int16)
g = full_halfband(KN_HB_FIR)[0].astype(np.float32)


def row(name, ours, peer):
    print(f"{name:<28} {ours * 1e9 / N:8.2f} ns/sample   peer {peer * 1e9 / N:8.2f} ns/sample   x{peer / ours:6.1f}")


def main():
    d = hb.hbdecim_create(19, ptr(KN_HB_FIR, f32p))
    row("hbdecim (cf32, 19)", best(lambda: hb.hbdecim_execute(d, xc.ctypes.data, N, yc.ctypes.data, N)),
        best(lambda: signal.upfirdn(g, xc, 1, 2)))
    hb.hbdecim_destroy(d)

    d = r2c.hbdecim_r2c_create(19, ptr(KN_HB_FIR, f32p))
    mix = ((-1j) ** np.arange(N)).astype(np.complex64)
    row("hbdecim_r2c (f32, 19)", best(lambda: r2c.hbdecim_r2c_execute(d, ptr(xr, f32p), N, yc.ctypes.data, N)),
        best(lambda: signal.upfirdn(2 * g, xr * mix, 1, 2)))
    r2c.hbdecim_r2c_destroy(d)

    d = q15.hbdecim_q15_create(19, ptr(KN_HB_FIR, f32p))
    gi = np.round(g * 32768).astype(np.int64)
    row("hbdecim_q15 (ci16, 19)", best(lambda: q15.hbdecim_q15_execute(d, ptr(xi, i16p), N, ptr(yi, i16p), N)),
        best(lambda: [signal.upfirdn(gi, xi[c::2].astype(np.int64), 1, 2) for c in (0, 1)]))
    q15.hbdecim_q15_destroy(d)

    for R in (8, 64):
        c = cic.cic_create(R)
        box = np.ones(R, np.float32) / R
        taps = box
        for _ in range(3):
            taps = np.convolve(taps, box)
        row(f"cic (R = {R})", best(lambda: cic.cic_decimate(c, xc.ctypes.data, N, yc.ctypes.data, N)),
            best(lambda: signal.upfirdn(taps, xc, 1, R)))
        cic.cic_destroy(c)


if __name__ == "__main__":
    main()
