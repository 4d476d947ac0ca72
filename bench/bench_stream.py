"""Streaming-kernel speed, side by side in one run, for every SIMD variant the CPU runs.

    python -P bench/bench_stream.py [--repeat R] [--variants generic,avx2,avx512]

- FIR, 64 real taps (and 64 complex taps) on 2^20 cf32 samples: ns per tap per sample,
  against scipy.signal.lfilter(h, 1, x) on the same complex64 block (ratio ours/peer,
  below 1 is faster).
- Polyphase resampler, built-in bank (19 taps): ns per tap per output at rates 2, 1.37
  (direct form) and 0.73 (transposed form), and the interpolation fill; against
  scipy.signal.resample_poly at rate 2 on the same block.
- Matched rate converter (RRC, span 8, pulse_sps 2, 32 arms; 34 taps per arm) at rates 1
  and 0.5: ns per output sample.
- Mixing (down-converter oscillator times input, rate 1 plain converter bypassed by
  timing `lo_steps` and `ddc_execute`), Msamples/s against NumPy exp(1j*phase)*x.

Every kernel variant is forced in turn through the exported hook `kn_simd_force`; the
variant the library picks by itself is marked with '*'.
"""
import argparse
import ctypes as C
import pathlib
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from kn_bench import best  # noqa: E402
from support.kn_ctypes import fn  # noqa: E402

U64, D, P, I32 = C.c_uint64, C.c_double, C.c_void_p, C.c_int32
NAMES = {"generic": 0, "avx2": 1, "avx512": 2}


def api(mod):
    try:
        return {"force": fn(mod, "kn_simd_force", I32, I32), "variant": fn(mod, "kn_simd_variant", I32)}
    except AttributeError:  # a build without run-time dispatch: one row per kernel
        return {"force": lambda v: v, "variant": lambda: 0}


def ptr(a):
    return a.ctypes.data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--variants", default="generic,avx2,avx512")
    a = ap.parse_args()
    R = a.repeat
    m = "dsss"
    simd = api(m)
    auto = simd["variant"]()
    fir_create_real = fn(m, "fir_create_real", P, P, U64)
    fir_create = fn(m, "fir_create", P, P, U64)
    fir_execute = fn(m, "fir_execute", U64, P, P, U64, P)
    fir_destroy = fn(m, "fir_destroy", None, P)
    rs_create = fn(m, "resamp_create", P, D)
    rs_execute = fn(m, "resamp_execute", U64, P, P, U64, P, U64)
    rs_fill = fn(m, "resamp_interp_fill", U64, P, P, P, U64)
    rs_needed = fn(m, "resamp_interp_inputs_needed", U64, P, U64)
    rs_reset = fn(m, "resamp_reset", None, P)
    rs_destroy = fn(m, "resamp_destroy", None, P)
    rc_matched = fn(m, "RateConverter_create_matched", P, I32, C.c_uint32, U64, U64, D, D, D)
    rc_execute = fn(m, "RateConverter_execute", U64, P, P, U64, P, U64)
    rc_destroy = fn(m, "RateConverter_destroy", None, P)
    lo_create = fn(m, "lo_create", P, D)
    lo_steps = fn(m, "lo_steps", U64, P, U64, P, U64)
    lo_destroy = fn(m, "lo_destroy", None, P)
    ddc_create = fn(m, "ddc_create", P, D, D)
    ddc_execute = fn(m, "ddc_execute", U64, P, P, U64, P, U64)
    ddc_destroy = fn(m, "ddc_destroy", None, P)

    N = 1 << 20
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    y = np.zeros(4 * N, np.complex64)
    h = rng.standard_normal(64).astype(np.float32)
    hc = (rng.standard_normal(64) + 1j * rng.standard_normal(64)).astype(np.complex64)
    t_lf = best(lambda: signal.lfilter(h, 1.0, x), R)
    t_lfc = best(lambda: signal.lfilter(hc, 1.0, x), R)
    up = signal.resample_poly(x, 2, 1, window=("kaiser", 5.65326))  # warm
    t_rp = best(lambda: signal.resample_poly(x, 2, 1, window=("kaiser", 5.65326)), R)
    ph = (np.arange(N) * 0.0123).astype(np.float64)
    t_np_mix = best(lambda: (np.exp(2j * np.pi * ph).astype(np.complex64) * x), R)
    del up

    variants = [v for v in a.variants.split(",") if v in NAMES]
    rows = []
    for v in variants:
        if simd["force"](NAMES[v]) != NAMES[v]:
            print(f"{v}: not available on this CPU")
            continue
        tag = v + ("*" if NAMES[v] == auto else "")
        f = fir_create_real(ptr(h), 64)
        t = best(lambda: fir_execute(f, ptr(x), N, ptr(y)), R)
        fir_destroy(f)
        rows.append((tag, "FIR 64 real taps", t * 1e9 / (N * 64), "ns/tap/sample", t / t_lf, "lfilter"))
        f = fir_create(ptr(hc), 64)
        t = best(lambda: fir_execute(f, ptr(x), N, ptr(y)), R)
        fir_destroy(f)
        rows.append((tag, "FIR 64 complex taps", t * 1e9 / (N * 64), "ns/tap/sample", t / t_lfc, "lfilter"))
        for rate in (2.0, 1.37, 0.73):
            r = rs_create(rate)
            outs = [0]

            def run():
                rs_reset(r)
                outs[0] = rs_execute(r, ptr(x), N, ptr(y), 4 * N)

            t = best(run, R)
            rs_destroy(r)
            ratio = t / t_rp if rate == 2.0 else float("nan")
            rows.append((tag, f"resampler rate {rate}", t * 1e9 / (outs[0] * 19), "ns/tap/output", ratio,
                         "resample_poly" if rate == 2.0 else ""))
        r = rs_create(1.37)
        nout = int(N * 1.3)
        need = rs_needed(r, nout)
        assert need <= N
        t = best(lambda: (rs_reset(r), rs_fill(r, ptr(x), ptr(y), nout)), R)
        rs_destroy(r)
        rows.append((tag, "resampler fill 1.37", t * 1e9 / (nout * 19), "ns/tap/output", float("nan"), ""))
        for rate in (1.0, 0.5):
            rc = rc_matched(0, 1, 8, 32, rate, 0.35, 2.0)
            outs = [0]

            def run():
                outs[0] = rc_execute(rc, ptr(x), N, ptr(y), 4 * N)

            t = best(run, R)
            rc_destroy(rc)
            rows.append((tag, f"matched converter rate {rate}", t * 1e9 / outs[0], "ns/output", float("nan"), ""))
        o = lo_create(0.0123)
        t = best(lambda: lo_steps(o, N, ptr(y), N), R)
        lo_destroy(o)
        rows.append((tag, "lo_steps", N / t / 1e6, "Msamples/s", float("nan"), ""))
        d = ddc_create(-0.0123, 1.0)
        t = best(lambda: ddc_execute(d, ptr(x), N, ptr(y), 4 * N), R)
        ddc_destroy(d)
        rows.append((tag, "ddc_execute (mix, rate 1)", N / t / 1e6, "Msamples/s", t / t_np_mix, "numpy exp*x"))
    simd["force"](-1)
    print(f"{'variant':<9} {'kernel':<30} {'value':>9} {'unit':<15} {'ours/peer':>9}  peer")
    for tag, name, val, unit, ratio, peer in rows:
        rs = f"{ratio:9.2f}" if ratio == ratio else " " * 9
        print(f"{tag:<9} {name:<30} {val:9.3f} {unit:<15} {rs}  {peer}")


if __name__ == "__main__":
    main()
