"""Acquisition search speed against the standard NumPy parallel-code-phase search.

    python -P bench/acq_bench.py [--quick]

Configuration: codes of 127 to 4095 chips at 2 samples per chip and 1.023 Mchip/s, one look,
a Doppler uncertainty of 5 native spans on either side, so 11 windows of chip_rate / sf Hz.

The peer is the search written with NumPy as usual: per code period (frame) one forward
FFT, the spectrum shifted by each window's Doppler bin and multiplied by the conjugate
replica spectrum, one inverse FFT per window (all windows in one batched call), the
magnitudes, their peak and mean. The engine does the same work per frame (its windows
reach the same correlations through transforms of a length of its own choosing).

Also timed: the engine's FFT floor, the transforms it performs per frame alone (one
forward and one inverse per window, on the same plan layer). Figures
are medians of interleaved rounds; ratios are ours / peer.
Targets: at most 0.6x the NumPy search and at most 1.15x the FFT floor.
"""
import ctypes as C
import math
import os
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kn_bench import Row, best, main_of, table  # noqa: E402

from kelvane import dsss  # noqa: E402

CHIP_RATE, SPC = 1.023e6, 2


def replica(code):
    return np.repeat(np.where(code & 1, -1.0, 1.0), SPC).astype(np.complex64)


def numpy_search(x, code, W):
    """One-FFT parallel code-phase search over W Doppler windows of one code-period bin."""
    N = len(code) * SPC
    R = np.conj(np.fft.fft(replica(code)))
    shifts = np.array([k if k <= (W - 1) // 2 else k - W for k in range(W)])
    idx = (np.arange(N)[None, :] + shifts[:, None]) % N
    out = []
    for f in range(len(x) // N):
        X = np.fft.fft(x[f * N:(f + 1) * N])
        m = np.abs(np.fft.ifft(X[idx] * R, axis=1))
        out.append((m.max(), m.mean()))
    return out


def window_length(N):
    """The engine's window transform length (the rule in dsss/acq_core.cpp)."""
    p, n, f = 1, N, 2
    while f * f <= n:
        while n % f == 0:
            p, n = f, n // f
        f += 1
    if max(p, n) <= 13:
        return N
    M = 1
    while M < 2 * N - 1:
        M <<= 1
    return M


def aligned_rows(rows, M):
    """rows x M complex64 whose rows start 64 bytes apart or a multiple of that, as the engine's
    window rows do (the planner picks its widest vector kernels only on aligned arrays)."""
    stride = (M + 7) & ~7
    raw = np.ones(rows * stride + 8, np.complex64)
    skip = (-raw.ctypes.data % 64) // 8
    return raw[skip:skip + rows * stride].reshape(rows, stride)[:, :M]


def fft_floor(N, W, frames):
    """Seconds per frame of the engine's transforms alone, through the exported plan layer:
    one forward and W inverse single-row transforms of M points, out of place, as the engine
    runs them. They are called through ctypes, so the cost of as many calls of a 1-point
    transform is measured alongside and subtracted."""
    lib = C.CDLL(dsss.__file__)
    plan = lib.pocketfft_plan_rows_oop_cf32
    plan.restype, plan.argtypes = C.c_void_p, [C.c_uint64, C.c_uint64, C.c_void_p, C.c_void_p, C.c_int]
    exe = lib.pocketfft_execute_batch
    exe.argtypes = [C.c_void_p]
    destroy = lib.pocketfft_destroy_batch
    destroy.argtypes = [C.c_void_p]
    M = window_length(N)
    bufs = aligned_rows(4, M)
    fwd = plan(M, 1, bufs[0].ctypes.data, bufs[1].ctypes.data, -1)
    inv = plan(M, 1, bufs[2].ctypes.data, bufs[0].ctypes.data, 1)
    one = plan(1, 1, bufs[3].ctypes.data, bufs[3, 1:].ctypes.data, 1)

    def run(f, g, keep=bufs):  # the plans run on bufs: keep them alive
        for _ in range(frames):
            exe(f)
            for _ in range(W):
                exe(g)

    def floor():
        return best(lambda: run(fwd, inv), 3) - best(lambda: run(one, one), 3)

    return floor, lambda: [destroy(p) for p in (fwd, inv, one)], M


def rows(quick=False, log=print):
    rng = np.random.default_rng(0)
    out = []
    rounds = 3 if quick else 7
    for sf in (127, 255, 511, 1023, 2047, 4095):
        code = rng.integers(0, 2, sf).astype(np.uint8)
        N = sf * SPC
        unc = 5.0 * CHIP_RATE / sf
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = time.perf_counter()
            e = dsss.Acquisition(code, spc=SPC, chip_rate=CHIP_RATE, cn0_dbhz=70.0, doppler_uncertainty=unc)
            t_create = time.perf_counter() - t0
        W = e.doppler_bins
        assert e.n_noncoh == 1 and W == 11, (e.n_noncoh, W)
        frames = max(20, 200000 // N)
        x = ((rng.standard_normal(frames * N) + 1j * rng.standard_normal(frames * N)) / math.sqrt(2)).astype(np.complex64)
        np_frames = max(10, frames // 4)

        def engine():
            e.reset()
            e.push(x)

        floor, release, M = fft_floor(N, W, frames)
        t_e, t_np, t_f = [], [], []
        for _ in range(rounds):
            t_e.append(best(engine, 3) / frames)
            t_np.append(best(lambda: numpy_search(x[:np_frames * N], code, W), 2) / np_frames)
            t_f.append(floor() / frames)
        release()
        te, tn, tf = (statistics.median(v) for v in (t_e, t_np, t_f))
        case = "%d chips, %d-sample frames, %d windows" % (sf, N, W)
        note = "transforms of %d, create %.1f ms" % (M, t_create * 1e3)
        rr = [Row("acquisition per frame", case, te, "NumPy one-FFT search", tn, 0.6, note),
              Row("acquisition per frame", case, te, "its own FFT floor", tf, 1.15)]
        log(table(rr))
        out += rr
        e.destroy()
    return out


if __name__ == "__main__":
    main_of(rows, "fewer rounds")
