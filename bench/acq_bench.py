"""Acquisition search speed against a padded parallel-code-phase search on pyFFTW.

    python -P bench/acq_bench.py [--quick]

Configuration: codes of 127 to 4095 chips (and 1000, whose 2000-sample period has small
prime factors only) at 2 samples per chip and 1.023 Mchip/s, one look, and a Doppler
uncertainty of 0 (one window), 2 native spans (three windows) or 5 (eleven windows of
chip_rate / sf Hz) on either side.

The peer is the search as a user would write it on pyFFTW (FFTW_MEASURE plans, single
precision, one thread), padded to a power of two: per code period (frame) the period twice
over, zero-padded to the power of two M >= 2 N - 1, one forward transform, the products with
every window's precomputed conjugate spectrum of the replica rotated to that window's
Doppler, one batched inverse transform, the magnitudes of lags 0..N-1, their peak and mean.
Without pyFFTW (pip install pyfftw) the same search runs on numpy.fft, and the table says so.
The engine does the same work per frame (its transforms are of a length of its own choosing).

Before timing a code length, a one-window engine runs until the plan layer has measured its
transforms (a search that runs for a while gets measured plans; the planner keeps them for
every later engine of that length). Also timed: the engine's FFT floor, the transforms it performs per frame alone (one forward
and one inverse per window, on the same plan layer), and the one-window search against the
same engine's three-window search. Figures are medians of interleaved rounds; ratios are
ours / peer. Targets: at most 0.6x the padded search, at most 1.15x the FFT floor, and one
window at most the cost of three.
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
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from kn_bench import Row, best, main_of, table  # noqa: E402
from support.acq_oracle import window_length  # noqa: E402  (the engine's rule, mirrored)

from kelvane import dsss  # noqa: E402

try:
    import pyfftw
except ImportError:  # the peer falls back to numpy.fft
    pyfftw = None

CHIP_RATE, SPC = 1.023e6, 2
PEER = "pyFFTW padded search" if pyfftw else "numpy.fft padded search (no pyFFTW)"


def replica(code):
    return np.repeat(np.where(code & 1, -1.0, 1.0), SPC).astype(np.complex64)


def pow2_at_least(n):
    M = 1
    while M < n:
        M <<= 1
    return M


class PaddedSearch:
    """Parallel code-phase search over W windows of one code-period bin, each period
    correlated over a power-of-two transform (the period twice, zero-padded)."""

    def __init__(self, code, W):
        self.N = N = len(code) * SPC
        self.M = M = pow2_at_least(2 * N - 1)
        n = np.arange(N)
        shifts = [k if k <= (W - 1) // 2 else k - W for k in range(W)]
        R = np.zeros((W, M), np.complex128)
        for k, s in enumerate(shifts):
            R[k, :N] = replica(code) * np.exp(2j * np.pi * s * n / N)
        empty = pyfftw.empty_aligned if pyfftw else (lambda shape, dtype: np.empty(shape, dtype))
        self.R = empty((W, M), np.complex64)
        self.R[:] = np.conj(np.fft.fft(R, axis=1))
        self.Z, self.X = empty(M, np.complex64), empty(M, np.complex64)
        self.Y, self.out = empty((W, M), np.complex64), empty((W, M), np.complex64)
        self.Z[:] = 0
        if pyfftw:
            self.fwd = pyfftw.FFTW(self.Z, self.X, flags=("FFTW_MEASURE",), threads=1)
            self.inv = pyfftw.FFTW(self.Y, self.out, axes=(1,), direction="FFTW_BACKWARD",
                                   flags=("FFTW_MEASURE",), threads=1)

    def frame(self, x):
        N = self.N
        self.Z[:N] = x
        self.Z[N:2 * N] = x
        if pyfftw:
            self.fwd.execute()
            np.multiply(self.R, self.X, out=self.Y)
            self.inv.execute()
            m = np.abs(self.out[:, :N])
        else:
            m = np.abs(np.fft.ifft(self.R * np.fft.fft(self.Z), axis=1)[:, :N])
        return m.max(), m.mean()

    def run(self, x):
        N = self.N
        return [self.frame(x[f * N:(f + 1) * N]) for f in range(len(x) // N)]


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


def warm_up(code, x, log, limit=8.0):
    """Runs a one-window engine until the plan layer has put measured plans in force for its
    two period transforms (the measured-swap count grows by two) or `limit` seconds pass.
    The planner keeps what it measured, so every engine and floor of that length made
    afterwards starts on measured plans: the figures are those of a search that has run for
    a while, against a peer whose plans are measured too."""
    swaps = C.CDLL(dsss.__file__).kn_fft_measured_swaps
    swaps.restype = C.c_uint64
    e, start = engine_of(code, 1), swaps()
    t0 = time.perf_counter()
    while swaps() < start + 2 and time.perf_counter() - t0 < limit:
        e.reset()
        e.push(x)
    e.destroy()
    if swaps() < start + 2:
        log("%d chips: plans not measured after %.0f s" % (len(code), limit))


def engine_of(code, windows):
    """A one-look engine whose search tiles `windows` windows."""
    widths = {1: 0.0, 3: 1.0, 11: 5.0}[windows]  # in windows of chip_rate / sf Hz
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        e = dsss.Acquisition(code, spc=SPC, chip_rate=CHIP_RATE, cn0_dbhz=70.0,
                             doppler_uncertainty=widths * CHIP_RATE / len(code))
    assert e.n_noncoh == 1 and e.doppler_bins == windows, (e.n_noncoh, e.doppler_bins)
    return e


def rows(quick=False, log=print):
    rng = np.random.default_rng(0)
    out = []
    rounds = 3 if quick else 7
    for sf in (127, 255, 511, 1000, 1023, 2047, 4095):
        code = rng.integers(0, 2, sf).astype(np.uint8)
        N = sf * SPC
        frames = max(20, 200000 // N)
        x = ((rng.standard_normal(frames * N) + 1j * rng.standard_normal(frames * N)) / math.sqrt(2)).astype(np.complex64)
        peer_frames = max(10, frames // 4)
        warm_up(code, x, log)
        times = {}
        for W in (1, 3, 11):
            e = engine_of(code, W)
            peer = PaddedSearch(code, W)

            def engine():
                e.reset()
                e.push(x)

            t_e, t_p = [], []
            for _ in range(rounds):
                t_e.append(best(engine, 3) / frames)
                t_p.append(best(lambda: peer.run(x[:peer_frames * N]), 2) / peer_frames)
            times[W] = statistics.median(t_e), statistics.median(t_p)
            e.destroy()
        floor, release, M = fft_floor(N, 11, frames)
        t_f = statistics.median([floor() / frames for _ in range(rounds)])
        release()
        rr = []
        for W in (1, 3, 11):
            te, tp = times[W]
            case = "%d chips, %d-sample frames, %d window%s" % (sf, N, W, "s" if W > 1 else "")
            rr.append(Row("acquisition per frame", case, te, PEER, tp, 0.6,
                          "peer transforms of %d" % pow2_at_least(2 * N - 1)))
        rr.append(Row("acquisition per frame", "%d chips, one window" % sf, times[1][0],
                      "its own three-window search", times[3][0], 1.0))
        rr.append(Row("acquisition per frame", "%d chips, 11 windows" % sf, times[11][0], "its own FFT floor", t_f,
                      1.15, "transforms of %d" % M))
        log(table(rr))
        out += rr
    return out


if __name__ == "__main__":
    main_of(rows, "fewer rounds")
