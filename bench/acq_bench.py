"""Acquisition search speed, side by side in one run.

Configuration: a 1023-chip Gold code at 2 samples per chip (2.046 Msps), Doppler
uncertainty +-5 kHz (11 windows of 1 kHz), one look (cn0 50 dB-Hz) and 8 looks (40 dB-Hz).

Reports, per configuration:
- the engine's time per code period (frame) against a straightforward NumPy search of the
  same grid (per Doppler bin: carrier wipe, FFT, multiply by the conjugate replica
  spectrum, inverse FFT, magnitude; then peak and mean): the speed-up;
- the same against the search most often written, with 500 Hz Doppler steps (21 bins);
- the engine's time per frame against the time of the transforms it performs (1 forward
  and 11 inverse transforms of 2046 points on the same single-precision plans): the ratio;
- the create time.

Run: python -P bench/acq_bench.py
"""
import ctypes as C
import math
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq_oracle import gold_1023, replica  # noqa: E402
from kn_bench import best  # noqa: E402

from kelvane import dsss  # noqa: E402

CHIP_RATE, SPC, UNC = 1.023e6, 2, 5000.0
CODE = gold_1023()
N = len(CODE) * SPC


def numpy_search(x, looks, W, half_bins=False):
    """The plain parallel code-phase search: one carrier wipe and FFT-multiply-IFFT per
    Doppler bin (bins one code-period bin apart, or half that with half_bins)."""
    R = np.conj(np.fft.fft(replica(CODE, SPC))).astype(np.complex64)
    n = np.arange(N)
    step = 0.5 if half_bins else 1.0
    wipes = [np.exp(-2j * np.pi * step * (k - W // 2) * n / N).astype(np.complex64) for k in range(W)]
    out = []
    acc = np.zeros((W, N), np.float32)
    for f in range(len(x) // N):
        frame = x[f * N:(f + 1) * N]
        for k in range(W):
            acc[k] += np.abs(np.fft.ifft(np.fft.fft(frame * wipes[k]) * R)) ** 2
        if (f + 1) % looks == 0:
            out.append((acc.max(), acc.mean()))
            acc[:] = 0
    return out


def fft_floor(frames, W):
    """Seconds per frame of the transforms the engine performs: one forward transform of
    the code period and one batched inverse over the W window rows, on the same
    single-precision plans (reached through the module's exported plan layer)."""
    lib = C.CDLL(dsss.__file__)
    plan = lib.pocketfft_plan_rows_cf32
    plan.restype, plan.argtypes = C.c_void_p, [C.c_uint64, C.c_uint64, C.c_void_p, C.c_int]
    exe = lib.pocketfft_execute_batch
    exe.argtypes = [C.c_void_p]
    destroy = lib.pocketfft_destroy_batch
    destroy.argtypes = [C.c_void_p]
    a = np.ones(N + 64, np.complex64)
    b = np.ones(W * N + 64, np.complex64)
    # 64-byte aligned views, as the engine's buffers are
    a = a[(-a.ctypes.data % 64) // 8:][:N]
    b = b[(-b.ctypes.data % 64) // 8:][:W * N]
    fwd, inv = plan(N, 1, a.ctypes.data, -1), plan(N, W, b.ctypes.data, 1)

    def transforms():
        for _ in range(frames):
            exe(fwd)
            exe(inv)

    t = best(transforms) / frames
    destroy(fwd)
    destroy(inv)
    return t


def main():
    rng = np.random.default_rng(0)
    frames = 400
    x = ((rng.standard_normal(frames * N) + 1j * rng.standard_normal(frames * N)) / math.sqrt(2)).astype(np.complex64)
    for looks, cn0 in ((1, 50.0), (8, 40.0)):
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            e = dsss.Acquisition(CODE, spc=SPC, chip_rate=CHIP_RATE, cn0_dbhz=cn0, doppler_uncertainty=UNC)
        t_create = time.perf_counter() - t0
        W = e.doppler_bins
        assert e.n_noncoh == looks and W == 11, (e.n_noncoh, W)

        def engine():
            e.reset()
            for i in range(0, len(x), 50 * N):
                e.push(x[i:i + 50 * N])

        t_engine = best(engine) / frames
        np_frames = 40 if looks == 1 else 48
        t_numpy = best(lambda: numpy_search(x[:np_frames * N], looks, W), repeat=3) / np_frames
        t_fft = fft_floor(frames, W)
        print(f"{looks} look(s), {W} windows, {N}-sample frames")
        print(f"  engine        {t_engine * 1e6:9.1f} us/frame")
        t_numpy21 = best(lambda: numpy_search(x[:np_frames * N], looks, 21, half_bins=True), repeat=3) / np_frames
        print(f"  numpy search  {t_numpy * 1e6:9.1f} us/frame   speed-up {t_numpy / t_engine:6.1f}x   (same 11 bins)")
        print(f"  numpy search  {t_numpy21 * 1e6:9.1f} us/frame   speed-up {t_numpy21 / t_engine:6.1f}x   "
              "(21 bins of 500 Hz, the usual step for a 1 ms dwell)")
        print(f"  FFT floor     {t_fft * 1e6:9.1f} us/frame   engine / FFTs {t_engine / t_fft:5.2f}")
        print(f"  create        {t_create * 1e3:9.2f} ms")


if __name__ == "__main__":
    main()
