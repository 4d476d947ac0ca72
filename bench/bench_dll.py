"""Delay-locked loop and soft-demapper throughput, side by side with NumPy peers.

    python -P bench/bench_dll.py [--periods N] [--repeat R] [--variants generic,avx2,avx512]

`dll_steps` in Msamples/s at 2 and 4 samples per chip, one segment and four, against the
same per-sample work vectorised in NumPy (code positions from the phase accumulator, four
trapezoid-replica evaluations and four correlations per sample, without the loop
updates), for every kernel variant the CPU runs (forced in turn through `kn_simd_force`,
the detected one marked '*'); `mpsk_soft_demap` in Msymbols/s for M = 2, 4, 8 against a vectorised NumPy
max-log demapper.
"""
import argparse
import ctypes as C
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from kn_bench import best  # noqa: E402
from support.kn_ctypes import fn  # noqa: E402

c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
f32 = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
U64, D, P = C.c_uint64, C.c_double, C.c_void_p
dll_create = fn("dsss", "dll_create", P, P, U64, U64, U64, D, D, D, D)
dll_destroy = fn("dsss", "dll_destroy", None, P)
dll_steps = fn("dsss", "dll_steps", U64, P, c64, U64, c64, U64)
soft_demap = fn("dsss", "mpsk_soft_demap", U64, c64, U64, f32, U64, C.c_int, C.c_float)
VARIANTS = {"generic": 0, "avx2": 1, "avx512": 2}
try:
    simd_force = fn("dsss", "kn_simd_force", C.c_int32, C.c_int32)
    simd_variant = fn("dsss", "kn_simd_variant", C.c_int32)
except AttributeError:  # a build without run-time dispatch: the generic row only
    def simd_force(v):
        return v if v <= 0 else -4

    def simd_variant():
        return 0


def numpy_correlator(x, code, spc):
    """Prompt, early, late and noise sums of every period of x (static loop)."""
    L = len(code)
    P = spc * L
    inc = (1 << 32) // P
    k = np.arange(len(x), dtype=np.int64)
    N = ((inc // 2 + k * inc) % (1 << 32)).astype(np.float64) * L / 2**32
    sgn = 1.0 - 2.0 * code
    sums = []
    for pos in (N, N + 0.5, N - 0.5, N + 7.0):
        y = np.mod(2.0 * pos - 0.5, 2 * L)
        i = y.astype(np.int64)
        f = y - i
        r = (sgn[i >> 1] + f * (sgn[((i + 1) >> 1) % L] - sgn[i >> 1])).astype(np.float32)
        sums.append((x * r).reshape(-1, P).sum(axis=1))
    return sums


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--periods", type=int, default=400)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--variants", default="generic,avx2,avx512",
                    help="kernel variants to time, each forced in turn ('*' marks the detected one)")
    a = ap.parse_args()
    auto = simd_variant()
    rng = np.random.default_rng(0)
    code = rng.integers(0, 2, 1023).astype(np.uint8)
    print("dll_steps (code of 1023 chips)")
    for spc in (2, 4):
        period = spc * len(code)
        n = a.periods * period
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        t_np = best(lambda: numpy_correlator(x, code, spc), 3)
        for segments in (1, 4):
            for v in a.variants.split(","):
                if simd_force(VARIANTS[v]) != VARIANTS[v]:
                    continue
                d = dll_create(code.ctypes.data, len(code), spc, segments, 0.0, 0.002, 0.707, 0.5)
                out = np.zeros(a.periods * segments + 8, np.complex64)
                t = best(lambda: dll_steps(d, x, n, out, len(out)), a.repeat)
                dll_destroy(d)
                tag = v + ("*" if VARIANTS[v] == auto else "")
                print(f"  spc {spc}  segments {segments}  {tag:<8} {n / t / 1e6:8.1f} Msamples/s   "
                      f"numpy peer {n / t_np / 1e6:8.1f} Msamples/s   ratio {t_np / t:5.1f}x")
            simd_force(-1)

    print("mpsk_soft_demap")
    n = 1 << 20
    y = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    for M in (2, 4, 8):
        b = int(np.log2(M))
        llr = np.zeros(n * b, np.float32)
        k = np.array([v ^ (v >> 1) ^ (v >> 2) for v in range(M)])
        pts = np.exp(1j * (2 * np.pi * k / M + (np.pi / 4 if M == 4 else 0))).astype(np.complex64)
        masks = [((np.arange(M) >> j) & 1).astype(bool) for j in range(b)]

        def peer():
            dist = np.abs(y[:, None] - pts[None, :]) ** 2
            return np.stack([(dist[:, m].min(1) - dist[:, ~m].min(1)) for m in masks], axis=1)

        t = best(lambda: soft_demap(y, n, llr, len(llr), M, 0.5), a.repeat)
        t_np = best(peer, 3)
        print(f"  M {M}  {n / t / 1e6:8.1f} Msymbols/s   numpy peer {n / t_np / 1e6:8.1f} Msymbols/s   "
              f"ratio {t_np / t:5.1f}x")


if __name__ == "__main__":
    main()
