"""Frame shapes that decode: random shapes of burst_sweep.py at one Eb/N0 (20 dB unless told),
without chirp, each as a few bursts at a uniform Doppler in the uncertainty, a random phase
and fractional delay, pushed in random blocks of 1-40000 samples into a DsssBurstReceiver
sized at the true C/N0 (pfa 1e-3, pd 0.9), and one sample more at the end (the push that
drops the claims held behind the last window). With --tail T the stream instead ends T samples
after the last burst's last sample and nothing more is pushed: every burst must come out of the
pushes that complete its window. With --lone, a lone preamble (no frame behind it, 0.9 to 1.4
times the burst's amplitude, its own Doppler and phase) lies within the refine span before each
burst, at least a preamble and a period before it (the gaps grow by the refine span, so that it
lies min_gap or more past the burst before); --whole pushes the stream in one push.

A shape decodes when every burst comes out once, within a sample of its start, with its
frame's bits and a passing CRC. Each row: the shape, the capture's pd_predicted, the bursts
decoded, the windows that start at no burst, and the seconds it took; then the count of shapes
that decode.

Run: python -P bench/burst_shapes.py [--seed S] [--shapes N] [--bursts B] [--ebn0 E] [--only I ..] [-v]
     [--shape la=..,reps=..,ld=..,spc=..,bits=..,unc=..,max_rate_hz=0,ebn0=..] [--tail T] [--lone] [--whole]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import burst_sweep as bs  # noqa: E402


def add_lone_preambles(sh, rx, x, truth, rng):
    """A lone preamble within the refine span before each burst (see the module's text)."""
    s = sh.s
    pre = np.repeat(1.0 - 2.0 * np.tile(sh.acq, s["reps"]), sh.spc)
    P = len(sh.acq) * sh.spc
    x = x.astype(complex)
    for t in truth:
        st = int(t["start"])
        if rx.refine_span - P > len(pre) + P:
            p0 = st - int(rng.integers(len(pre) + P, rx.refine_span - P))
            f = rng.uniform(-s["unc"], s["unc"]) / sh.fs
            rot = np.exp(1j * (2 * np.pi * f * np.arange(len(pre)) + rng.uniform(0, 2 * np.pi)))
            x[p0:p0 + len(pre)] += rng.uniform(0.9, 1.4) * pre * rot
    return x.astype(np.complex64)


def run(s, seed, bursts, verbose, tail=None, lone=False, whole=False):
    sh = bs.Shape(s, seed)
    rng = np.random.default_rng(seed + 1)
    rx = sh.receiver()
    nb = max(2, min(bursts, 3_000_000 // sh.burst_len))
    x, truth = sh.stream(rng, nb, rx.min_gap + (rx.refine_span if lone else 0))
    if lone:
        x = add_lone_preambles(sh, rx, x, truth, rng)
    if tail is None:
        x = np.concatenate([x, np.zeros(1, np.complex64)])
    else:
        x = x[:int(np.ceil(truth[-1]["start"])) + sh.burst_len + tail]
    t0 = time.time()
    events, off = [], 0
    while off < len(x):
        k = len(x) if whole else int(rng.integers(1, 40001))
        if tail is None:
            k = min(k, len(x) - 1 - off) if off < len(x) - 1 else 1
        rx.push(x[off:off + k])
        ev, llrs = rx.events(), rx.llrs()
        flags = ev.view(np.uint8).reshape(-1, 72)[:, 64] if len(ev) else []
        for j, e in enumerate(ev):
            hard = (llrs[j * sh.F:(j + 1) * sh.F] < 0).astype(np.uint8)
            events.append((int(e["preamble_start"]), int(flags[j]), hard, float(e["refine_margin"])))
        off += k
    ok = 0
    for t in truth:
        m = [e for e in events if abs(e[0] - t["start"]) <= 1.0]
        ok += len(m) == 1 and m[0][1] == 1 and len(m[0][2]) == sh.F and np.array_equal(m[0][2], t["bits"])
    stray = sum(1 for e in events if not any(abs(e[0] - t["start"]) <= 1.0 for t in truth))
    if verbose:
        for t in truth:
            print(f"    burst at {t['start']:.1f}, {t['f'] * sh.fs:.0f} Hz")
        for e in events:
            near = min(truth, key=lambda t: abs(t["start"] - e[0]))
            print(f"    window at {e[0]} ({e[0] - near['start']:+.1f}) crc {e[1]} margin {e[3]:.3f}")
    return ok, nb, stray, sh.capture().pd_predicted, time.time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--shapes", type=int, default=200)
    ap.add_argument("--bursts", type=int, default=3)
    ap.add_argument("--ebn0", type=float, default=20.0)
    ap.add_argument("--only", type=int, nargs="*")
    ap.add_argument("--shape", help="one given shape instead of drawn ones (as burst_sweep.py --shape)")
    ap.add_argument("-v", action="store_true", help="every burst and window of a shape")
    ap.add_argument("--la", type=int, help="every drawn shape with a preamble code of this length")
    ap.add_argument("--unc", type=float, help="every drawn shape with this Doppler uncertainty (Hz)")
    ap.add_argument("--tail", type=int, help="end the stream this many samples after the last burst")
    ap.add_argument("--lone", action="store_true", help="a lone preamble within the refine span before each burst")
    ap.add_argument("--whole", action="store_true", help="the stream in one push (the last sample apart)")
    a = ap.parse_args()
    if a.shape:
        kv = dict(item.split("=") for item in a.shape.split(","))
        shapes = [{k: (int(v) if k in ("la", "reps", "ld", "spc", "bits") else float(v)) for k, v in kv.items()}]
        idx = [0]
    else:
        draw = np.random.default_rng(a.seed)
        shapes = []
        for _ in range(a.shapes):
            s = dict(bs.draw_shape(draw, a.ebn0), max_rate_hz=0.0)
            if a.la:
                s["la"] = int(draw.choice([a.la]))
            if a.unc:
                s["unc"] = a.unc
            shapes.append(s)
        idx = a.only if a.only else range(a.shapes)
    good = 0
    for i in idx:
        s = shapes[i]
        ok, nb, stray, pd, secs = run(s, 1000 * a.seed + i, a.bursts, a.v, a.tail, a.lone, a.whole)
        good += ok == nb
        print(f"{'ok ' if ok == nb else 'BAD'} {i:3d} {bs.describe(s)} pd_predicted {pd:.3f} decoded {ok}/{nb} "
              f"stray windows {stray} {secs:.1f}s", flush=True)
    print(f"{good} of {len(idx)} shapes decode")


if __name__ == "__main__":
    main()
