"""Streaming-kernel speed for every SIMD variant the CPU runs, side by side in one run.

    python -P bench/bench_stream.py [--rounds R] [--variants generic,avx2,avx512] [--only NAME]

Each case is timed in interleaved rounds (every variant, forced in turn through the
exported hook `kn_simd_force`, and the peer once per round) and reported as the median
over the rounds; the variant the library detects is marked with '*', and the row "auto"
runs with nothing forced (kernels that measure their variants at first use take theirs). Ratios are
ours over the peer's time (below 1 is faster).

- FIR, 64 real taps and 64 complex taps on 2^20 cf32 samples, in ns per tap per sample,
  against scipy.signal.lfilter(h, 1, x) on the same complex64 block.
- Polyphase resampler, built-in bank (19 taps), in ns per tap per output: rates 2 and 1.37
  (direct form), 0.73 (transposed form) and the interpolation fill; rate 2 against
  scipy.signal.resample_poly(x, 2, 1) on the same block.
- Matched rate converter (RRC, span 8, pulse_sps 2, 32 arms) at rates 1 and 0.5, in ns
  per output.
- Mixing: `ddc_execute` with a plain converter at rate 0.5 (oscillator mixing, then a
  halfband) less `RateConverter_execute` of the same converter, in blocks of 2^16, in ns
  per sample, against NumPy's x * exp(2j*pi*f*n) in complex64; the oscillator alone
  (`lo_steps`) against NumPy's exp(2j*pi*f*n).
- Halfband decimators (19-entry branch), cf32 and real-to-complex, in ns per input sample,
  against scipy.signal.upfirdn with the full 37-tap halfband, down 2.
"""
import argparse
import ctypes as C
import pathlib
import statistics
import sys
import time

import numpy as np
from scipy import signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support.kn_ctypes import fn  # noqa: E402

U64, D, P, I32 = C.c_uint64, C.c_double, C.c_void_p, C.c_int32
NAMES = {"generic": 0, "avx2": 1, "avx512": 2, "auto": -1}
M = "dsss"
N = 1 << 20


def f(name, res, *args):
    return fn(M, name, res, *args)


def once(g):
    t0 = time.perf_counter()
    g()
    return time.perf_counter() - t0


def ptr(a):
    return a.ctypes.data


def cases():
    """(name, unit, scale, setup, peer name) with setup() -> (run, teardown, peer or None);
    scale turns seconds into the unit."""
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    xr = rng.standard_normal(N).astype(np.float32)
    y = np.zeros(4 * N, np.complex64)
    h = rng.standard_normal(64).astype(np.float32)
    hc = (rng.standard_normal(64) + 1j * rng.standard_normal(64)).astype(np.complex64)
    fir_real, fir_cplx = f("fir_create_real", P, P, U64), f("fir_create", P, P, U64)
    fir_exec, fir_free = f("fir_execute", U64, P, P, U64, P), f("fir_destroy", None, P)
    rs_create, rs_free = f("resamp_create", P, D), f("resamp_destroy", None, P)
    rs_exec, rs_reset = f("resamp_execute", U64, P, P, U64, P, U64), f("resamp_reset", None, P)
    rs_fill, rs_need = f("resamp_interp_fill", U64, P, P, P, U64), f("resamp_interp_inputs_needed", U64, P, U64)
    rc_plain = f("RateConverter_create", P, I32, D)
    rc_matched = f("RateConverter_create_matched", P, I32, C.c_uint32, U64, U64, D, D, D)
    rc_exec, rc_free = f("RateConverter_execute", U64, P, P, U64, P, U64), f("RateConverter_destroy", None, P)
    ddc_create, ddc_exec = f("ddc_create", P, D, D), f("ddc_execute", U64, P, P, U64, P, U64)
    ddc_free = f("ddc_destroy", None, P)
    lo_create, lo_steps, lo_destroy = f("lo_create", P, D), f("lo_steps", U64, P, U64, P, U64), f("lo_destroy", None, P)
    hb_create, hb_exec = f("hbdecim_create", P, U64, P), f("hbdecim_execute", U64, P, P, U64, P, U64)
    hb_free = f("hbdecim_destroy", None, P)
    r2c_create, r2c_exec = f("hbdecim_r2c_create", P, U64, P), f("hbdecim_r2c_execute", U64, P, P, U64, P, U64)
    r2c_free = f("hbdecim_r2c_destroy", None, P)
    hb_taps = np.float32([0.001579053234308958, -0.004675773438066244, 0.010443178936839104,
                          -0.020174624398350716, 0.035798925906419754, -0.06086637079715729,
                          0.10411340743303299, -0.19753780961036682, 0.6316009163856506])
    hb_taps = np.concatenate((hb_taps, hb_taps[::-1], [0])).astype(np.float32)
    full = np.zeros(37)
    full[18] = 0.5
    full[1:36:2] = 0.5 * hb_taps[:18]

    def fir_case(cplx):
        def setup():
            o = fir_cplx(ptr(hc), 64) if cplx else fir_real(ptr(h), 64)
            peer = (lambda: signal.lfilter(hc if cplx else h, 1.0, x))
            return (lambda: fir_exec(o, ptr(x), N, ptr(y))), (lambda: fir_free(o)), peer
        return setup

    outs = {}

    def rs_case(rate, fill=False):
        def setup():
            o = rs_create(rate)
            n_out = int(N * 1.3)
            if fill:
                assert rs_need(o, n_out) <= N
                run = (lambda: (rs_reset(o), rs_fill(o, ptr(x), ptr(y), n_out)))
                outs[rate, fill] = n_out
            else:
                def run():
                    rs_reset(o)
                    outs[rate, fill] = rs_exec(o, ptr(x), N, ptr(y), 4 * N)
            peer = (lambda: signal.resample_poly(x, 2, 1)) if rate == 2.0 and not fill else None
            return run, (lambda: rs_free(o)), peer
        return setup

    def matched(rate):
        def setup():
            o = rc_matched(0, 1, 8, 32, rate, 0.35, 2.0)

            def run():
                outs["m", rate] = rc_exec(o, ptr(x), N, ptr(y), 4 * N)
            return run, (lambda: rc_free(o)), None
        return setup

    B = 1 << 16  # mixing blocks: the down-converter's per-call scratch stays in the heap

    def mixing():
        d = ddc_create(-0.0123, 0.5)
        r = rc_plain(0, 0.5)
        ph = np.arange(N) * -0.0123

        def run():
            t_ddc = once(lambda: [ddc_exec(d, ptr(x) + 8 * k, B, ptr(y), 4 * B) for k in range(0, N, B)])
            t_rc = once(lambda: [rc_exec(r, ptr(x) + 8 * k, B, ptr(y), 4 * B) for k in range(0, N, B)])
            return t_ddc - t_rc

        def peer():
            return x * np.exp(2j * np.pi * ph).astype(np.complex64)

        return run, (lambda: (ddc_free(d), rc_free(r))), peer

    def oscillator():
        o = lo_create(0.0123)
        ph = np.arange(B) * 0.0123
        run = (lambda: [lo_steps(o, B, ptr(y), B) for _ in range(0, N, B)])
        peer = (lambda: [np.exp(2j * np.pi * ph).astype(np.complex64) for _ in range(0, N, B)])
        return run, (lambda: lo_destroy(o)), peer

    mixing.timed = True

    def halfband(real):
        def setup():
            o = r2c_create(19, ptr(hb_taps)) if real else hb_create(19, ptr(hb_taps))
            src = xr if real else x
            run = (lambda: (r2c_exec if real else hb_exec)(o, ptr(src), N, ptr(y), N))
            peer = (lambda: signal.upfirdn(full, src, 1, 2))
            return run, (lambda: (r2c_free if real else hb_free)(o)), peer
        return setup

    return [
        ("FIR 64 real taps", "ns/tap/sample", lambda t: t * 1e9 / (N * 64), fir_case(False), "lfilter"),
        ("FIR 64 complex taps", "ns/tap/sample", lambda t: t * 1e9 / (N * 64), fir_case(True), "lfilter"),
        ("resampler rate 2", "ns/tap/output", lambda t: t * 1e9 / (outs[2.0, False] * 19), rs_case(2.0),
         "resample_poly"),
        ("resampler rate 1.37", "ns/tap/output", lambda t: t * 1e9 / (outs[1.37, False] * 19), rs_case(1.37), ""),
        ("resampler rate 0.73", "ns/tap/output", lambda t: t * 1e9 / (outs[0.73, False] * 19), rs_case(0.73), ""),
        ("resampler fill 1.37", "ns/tap/output", lambda t: t * 1e9 / (outs[1.37, True] * 19), rs_case(1.37, True),
         ""),
        ("matched converter rate 1", "ns/output", lambda t: t * 1e9 / outs["m", 1.0], matched(1.0), ""),
        ("matched converter rate 0.5", "ns/output", lambda t: t * 1e9 / outs["m", 0.5], matched(0.5), ""),
        ("mixing (ddc less converter)", "ns/sample", lambda t: t * 1e9 / N, mixing, "numpy x*exp"),
        ("oscillator lo_steps", "ns/sample", lambda t: t * 1e9 / N, oscillator, "numpy exp"),
        ("halfband cf32", "ns/sample", lambda t: t * 1e9 / N, halfband(False), "upfirdn"),
        ("halfband real-to-complex", "ns/sample", lambda t: t * 1e9 / N, halfband(True), "upfirdn"),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--variants", default="generic,avx2,avx512")
    ap.add_argument("--only", default="", help="run the cases whose name contains this text")
    a = ap.parse_args()
    try:
        force = f("kn_simd_force", I32, I32)
        auto = f("kn_simd_variant", I32)()
        variants = [v for v in a.variants.split(",") if force(NAMES[v]) == NAMES[v]]
        force(-1)
        if a.variants == ap.get_default("variants"):
            variants.append("auto")  # nothing forced: each kernel's own pick
    except AttributeError:  # a build without run-time dispatch: one row per case
        NAMES["build"] = auto = -2
        variants = ["build"]

        def force(v):
            return v
    table = cases()
    print(f"{'kernel':<30} {'variant':<9} {'value':>9} {'unit':<14} {'ours/peer':>9}  peer")
    for name, unit, scale, setup, peer_name in table:
        if a.only and a.only not in name:
            continue
        run, teardown, peer = setup()
        timed = getattr(setup, "timed", False)
        times = {v: [] for v in variants}
        peer_t = []
        run()  # warm-up
        for _ in range(a.rounds):
            for v in variants:
                force(NAMES[v])
                times[v].append(run() if timed else once(run))
            force(-1)
            if peer is not None:
                peer_t.append(once(peer))
        teardown()
        tp = statistics.median(peer_t) if peer_t else None
        for v in variants:
            t = statistics.median(times[v])
            tag = v + ("*" if NAMES[v] == auto else "")
            ratio = f"{t / tp:9.2f}" if tp else " " * 9
            print(f"{name:<30} {tag:<9} {scale(t):9.3f} {unit:<14} {ratio}  {peer_name if tp else ''}")


if __name__ == "__main__":
    main()
