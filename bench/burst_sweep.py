"""Burst chain over random frame shapes: detection against pd_predicted, CRC pass against
coherent BPSK theory, noise-level and frequency errors, and the demodulation time.

Each shape is drawn from the seed: data code 8-256 chips, 2-8 samples per chip, a preamble
of 15-1023 chips (m-sequences) repeated 1-16 times, 8-4096 payload bits behind a 13-symbol
Barker sync word and a CRC-16, a Doppler uncertainty of 5 or 20 kHz, a chirp-rate span of 0
or 10 kHz/s - 1 MHz/s, and an Eb/N0. Its bursts get a uniform Doppler in the uncertainty, a
uniform chirp in the span, a random phase and a band-limited fractional delay, at random gaps
of at least the receiver's min_gap in complex white noise; the stream is pushed in random
blocks of 1-40000 samples into a DsssBurstReceiver sized at the true C/N0 (pfa 1e-3, pd 0.9).
A burst is detected when an event starts within one sample of it.

Per shape: detection rate and the capture's pd_predicted; CRC pass over detected bursts
(sync, payload and CRC equal to what was sent) and the theory (1 - Q(sqrt(2 Eb/N0)))^(bits
+ 16); est_n0 of a BurstDemod run on each detected window against the true noise level
(mean and median ratio); the 95th-percentile errors of est_freq_hz (at the preamble's start)
and est_rate_hz; and that BurstDemod's CPU time per burst over the burst's duration (the
rate search runs when the span is not 0). Rows are sorted worst first, each with the command
that reruns it alone.

Run: python -P bench/burst_sweep.py [--seed S] [--shapes N] [--bursts B] [--only I [I ...]]
     [--ebn0 E] [--shape la=..,reps=..,ld=..,spc=..,bits=..,unc=..,max_rate_hz=..,ebn0=..] [--flat] [--windows]
     [--streams K] [--prior-error F] [--ppe]
"""
import argparse
import math
import os
import sys
import time
import warnings

import numpy as np

from kelvane import dsss

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from burst_sensitivity import crc16  # noqa: E402

CHIP_RATE = 1e6
BARKER13 = np.array([0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0], np.uint8)
MSEQ_TAPS = {15: (4, 3), 31: (5, 3), 63: (6, 5), 127: (7, 6), 255: (8, 6, 5, 4), 511: (9, 5), 1023: (10, 7)}


def m_sequence(n):
    """The n-chip maximal-length sequence of the Fibonacci register with the taps above."""
    taps = MSEQ_TAPS[n]
    deg = taps[0]
    s = [1] + [0] * (deg - 1)
    out = []
    for _ in range(n):
        out.append(s[-1])
        fb = 0
        for t in taps:
            fb ^= s[t - 1]
        s = [fb] + s[:-1]
    return np.array(out, np.uint8)


def frame_bits(rng, payload_bits):
    pay = rng.integers(0, 2, payload_bits).astype(np.uint8)
    c = crc16(pay)
    return np.concatenate([BARKER13, pay, [(c >> (15 - k)) & 1 for k in range(16)]]).astype(np.uint8)


def draw_shape(rng, ebn0=None):
    la = int(rng.choice(list(MSEQ_TAPS)))
    reps = int(rng.integers(1, 17))
    ld = int(round(math.exp(rng.uniform(math.log(8), math.log(256)))))
    spc = int(rng.integers(2, 9))
    bits = int(round(math.exp(rng.uniform(math.log(8), math.log(4096)))))
    unc = float(rng.choice([5e3, 20e3]))
    rate = 0.0 if rng.random() < 0.3 else float(math.exp(rng.uniform(math.log(1e4), math.log(1e6))))
    e = float(rng.uniform(6.0, 12.0)) if ebn0 is None else ebn0
    return dict(la=la, reps=reps, ld=ld, spc=spc, bits=bits, unc=unc, max_rate_hz=rate, ebn0=e)


def describe(s):
    return (f"{s['la']}x{s['reps']} L{s['ld']} spc{s['spc']} {s['bits']}b +-{s['unc'] / 1e3:g}kHz "
            f"rate{s['max_rate_hz'] / 1e3:.3g}k {s['ebn0']:.1f}dB")


def fractional_delay(x, tau):
    """x delayed by tau samples (band-limited: a linear phase on its spectrum)."""
    n = len(x)
    X = np.fft.fft(x)
    f = np.fft.fftfreq(n)
    return np.fft.ifft(X * np.exp(-2j * np.pi * f * tau))


class Shape:
    def __init__(self, s, seed):
        self.s, self.seed = s, seed
        code_rng = np.random.default_rng(seed)
        self.acq = m_sequence(s["la"])
        self.dcode = code_rng.integers(0, 2, s["ld"]).astype(np.uint8)
        self.F = len(BARKER13) + s["bits"] + 16
        self.spc = s["spc"]
        self.fs = CHIP_RATE * self.spc
        self.ls = s["ld"] * self.spc
        self.burst_len = self.spc * (s["la"] * s["reps"] + s["ld"] * self.F)
        ebn0 = 10 ** (s["ebn0"] / 10)
        self.sigma2 = self.ls / ebn0              # complex noise power per sample (unit chips)
        self.n0_true = 1.0 / ebn0                 # the normalised symbols' noise level
        self.cn0 = s["ebn0"] + 10 * math.log10(CHIP_RATE / s["ld"])
        self.max_rate = s["max_rate_hz"] / self.fs ** 2
        self.flat = bool(s.get("flat", False))    # bursts without chirp, the rate search still on

    def receiver(self):
        s = self.s
        with warnings.catch_warnings():  # the rows tell pd_predicted
            warnings.simplefilter("ignore")
            return dsss.DsssBurstReceiver(self.acq, self.dcode, BARKER13, reps=s["reps"], spc=self.spc,
                                          chip_rate=CHIP_RATE, frame_syms=self.F, cn0_dbhz=self.cn0,
                                          doppler_uncertainty=s["unc"], pfa=1e-3, pd=0.9, max_rate=self.max_rate)

    def capture(self):
        s = self.s
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return dsss.BurstCapture(self.acq, burst_len=self.burst_len, reps=s["reps"], spc=self.spc,
                                     chip_rate=CHIP_RATE, cn0_dbhz=self.cn0, doppler_uncertainty=s["unc"],
                                     pfa=1e-3, pd=0.9)

    def demod(self):
        s = self.s
        d = dsss.BurstDemod(self.dcode, spc=self.spc, chip_rate=CHIP_RATE, max_rate=self.max_rate,
                            frame_syms=self.F)
        d.set_preamble(self.acq, s["reps"])
        d.set_sync(BARKER13)
        return d

    def chips(self, bits):
        data = (np.repeat(bits, self.s["ld"]) ^ np.tile(self.dcode, self.F)).astype(np.uint8)
        return 1.0 - 2.0 * np.concatenate([np.tile(self.acq, self.s["reps"]), data])

    def stream(self, rng, bursts, min_gap):
        """Noise with `bursts` bursts; the stream and the truth of each burst."""
        s = self.s
        gap_lo = max(min_gap, 200)
        truth, pieces, pos = [], [], 0
        lead = int(rng.integers(gap_lo, gap_lo + 5000))
        pieces.append(np.zeros(lead, complex))
        pos = lead
        for _ in range(bursts):
            bits = frame_bits(rng, s["bits"])
            sig = np.repeat(self.chips(bits), self.spc).astype(complex)
            tau = rng.random()
            pad = 64
            y = fractional_delay(np.concatenate([np.zeros(pad), sig, np.zeros(pad)]), tau)
            t = np.arange(len(y)) - pad - tau           # time since the burst's first instant
            f = rng.uniform(-s["unc"], s["unc"]) / self.fs
            r = rng.uniform(-self.max_rate, self.max_rate) if self.max_rate and not self.flat else 0.0
            y = y * np.exp(1j * (2 * np.pi * (f * t + 0.5 * r * t * t) + rng.uniform(0, 2 * np.pi)))
            start = pos + pad + tau
            truth.append(dict(start=start, bits=bits, f=f, r=r))
            pieces.append(y)
            pos += len(y)
            gap = int(rng.integers(gap_lo, gap_lo + 5000))
            pieces.append(np.zeros(gap, complex))
            pos += gap
        x = np.concatenate(pieces)
        x += math.sqrt(self.sigma2 / 2) * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))
        return x.astype(np.complex64), truth


def run_shape(s, seed, bursts, budget=4_000_000, windows=False, streams=1, prior_error=0.0):
    """One shape's row. windows: the demodulator on every burst's own window (its start
    rounded, the true Doppler as the prior) instead of the receiver's detections; CRC pass
    is then the demodulator's. streams: independent streams of the shape pooled into the row
    (the first is the one a single stream gives). prior_error: with windows, the prior is off
    by up to that share of the capture's Doppler bin (uniform), as a detection's would be."""
    sh = Shape(s, seed)
    d = sh.demod()
    nb_all, n_found, ok_all = 0, 0, 0
    n0, ferr, rerr, tdem = [], [], [], []
    for k in range(streams):
        rng = np.random.default_rng(seed + 1 + 7919 * k)
        rx = sh.receiver()
        nb = max(3, min(bursts, budget // max(sh.burst_len, 1)))
        x, truth = sh.stream(rng, nb, rx.min_gap)
        events, off = [], 0
        while off < len(x) and not windows:
            b = int(rng.integers(1, 40001))
            rx.push(x[off:off + b])
            ev, llrs = rx.events(), rx.llrs()
            flags = ev.view(np.uint8).reshape(-1, 72)[:, 64] if len(ev) else []
            for i, e in enumerate(ev):
                hard = (llrs[i * sh.F:(i + 1) * sh.F] < 0).astype(np.uint8) if len(llrs) >= (i + 1) * sh.F else None
                events.append((int(e["preamble_start"]), float(e["doppler_hz_est"]), int(flags[i]), hard))
            off += b
        found, ok = {}, set()
        for start, dop, valid, hard in events:
            near = [i for i, t in enumerate(truth) if abs(start - t["start"]) <= 1.0]
            if not near or near[0] in found:
                continue
            found[near[0]] = (start, dop)
            if valid and hard is not None and np.array_equal(hard, truth[near[0]]["bits"]):
                ok.add(near[0])
        if windows:
            res = sh.capture().doppler_res_hz if prior_error else 0.0
            off_rng = np.random.default_rng(seed + 2 + 7919 * k)
            found = {i: (int(round(t["start"])), t["f"] * sh.fs + (off_rng.uniform(-1, 1) * prior_error * res
                                                                  if prior_error else 0.0))
                     for i, t in enumerate(truth)}
        for i, (start, dop) in found.items():
            t = truth[i]
            win = x[start:start + sh.burst_len]
            d.set_prior(dop / sh.fs, 0)
            c0 = time.thread_time()
            bits = d.demod(win)
            tdem.append(time.thread_time() - c0)
            if windows and len(bits) == sh.F and np.array_equal(bits, t["bits"]):
                ok.add(i)
            if d.n_symbols == 0 or len(d.llrs()) == 0:
                continue
            n0.append(d.est_n0 / sh.n0_true)
            dt = start - t["start"]                     # the window's start in the burst's time
            ferr.append(abs(d.est_freq_hz - (t["f"] + t["r"] * dt) * sh.fs))
            rerr.append(abs(d.est_rate_hz - t["r"] * sh.fs ** 2))
        nb_all += nb
        n_found += len(found)
        ok_all += len(ok)
    cap = sh.capture()
    p = 0.5 * math.erfc(math.sqrt(10 ** (s["ebn0"] / 10)))
    dur = sh.burst_len / sh.fs
    return dict(
        n=nb_all, det=n_found / nb_all, pd=cap.pd_predicted, bins=cap.doppler_bins,
        crc=(ok_all / n_found) if n_found else float("nan"), theory=(1 - p) ** (s["bits"] + 16),
        n0_mean=float(np.mean(n0)) if n0 else float("nan"), n0_med=float(np.median(n0)) if n0 else float("nan"),
        f95=float(np.percentile(ferr, 95)) if ferr else float("nan"),
        r95=float(np.percentile(rerr, 95)) if rerr else float("nan"),
        tratio=(max(tdem) / dur) if tdem else float("nan"), dur=dur)


def badness(r):
    """How far a row is from what it should be (0 when all is well): detection short of
    pd_predicted, CRC pass of the detected bursts short of theory, the mean noise level off
    by more than 10 %, demodulation slower than half the burst's duration. What a row could
    not measure (no burst detected) does not count."""
    def v(x):
        return x if math.isfinite(x) else None
    b = max(0.0, (r["pd"] - 0.05) - r["det"])
    if v(r["crc"]) is not None:
        b += max(0.0, r["theory"] - 0.05 - r["crc"])
    if v(r["n0_mean"]) is not None:
        b += max(0.0, abs(r["n0_mean"] - 1.0) - 0.1)
    if v(r["tratio"]) is not None:
        b += max(0.0, r["tratio"] - 0.5)
    return b


def ppe_times():
    """CPU time of PolynomialPhaseEstimator(1 << 16, 0.001).estimate on 100 samples and on
    the full 65536, and how long after a Ctrl-C the full estimate gives up."""
    import os
    import signal
    import threading
    rng = np.random.default_rng(1)
    p = dsss.PolynomialPhaseEstimator(1 << 16, 0.001)
    for n in (100, 1 << 16):
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        c0 = time.thread_time()
        p.estimate(x)
        print(f"estimate over {n} samples: {time.thread_time() - c0:.4f} s CPU")
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    t0 = time.monotonic()
    try:
        p.estimate(x)
        print("not interrupted")
    except KeyboardInterrupt:
        print(f"KeyboardInterrupt {time.monotonic() - t0 - 0.3:.3f} s after the signal")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--shapes", type=int, default=60)
    ap.add_argument("--bursts", type=int, default=12)
    ap.add_argument("--only", type=int, nargs="*")
    ap.add_argument("--ebn0", type=float, help="every shape at this Eb/N0 instead of a drawn one")
    ap.add_argument("--shape", help="one given shape instead of drawn ones, e.g. "
                    "la=127,reps=2,ld=64,spc=4,bits=1024,unc=20000,max_rate_hz=50000,ebn0=10")
    ap.add_argument("--ppe", action="store_true", help="the polynomial-phase estimator's times instead")
    ap.add_argument("--flat", action="store_true", help="bursts without chirp (the receivers still search the rate)")
    ap.add_argument("--windows", action="store_true", help="demodulate every burst at its own window instead of "
                    "the receiver's detections")
    ap.add_argument("--streams", type=int, default=1, help="independent streams pooled into each row")
    ap.add_argument("--prior-error", type=float, default=0.0, help="with --windows: the prior off by up to this "
                    "share of the capture's Doppler bin")
    a = ap.parse_args()
    if a.ppe:
        return ppe_times()
    draw = np.random.default_rng(a.seed)
    if a.shape:
        kv = dict(item.split("=") for item in a.shape.split(","))
        shapes = [{k: (int(v) if k in ("la", "reps", "ld", "spc", "bits") else float(v)) for k, v in kv.items()}]
        a.shapes = 1
    else:
        shapes = [draw_shape(draw, a.ebn0) for _ in range(a.shapes)]
    idx = a.only if a.only else range(a.shapes)
    for sh in shapes:
        sh["flat"] = a.flat
    rows = []
    for i in idx:
        s = shapes[i]
        r = run_shape(s, 1000 * a.seed + i, a.bursts, windows=a.windows, streams=a.streams,
                      prior_error=a.prior_error)
        rows.append((badness(r), i, s, r))
        print(f"  shape {i}: {describe(s)} done", file=sys.stderr, flush=True)
    rows.sort(key=lambda t: -t[0])
    print(f"seed {a.seed}, {len(rows)} shapes, up to {a.bursts} bursts each (fewer for long bursts)\n")
    print("| # | shape | bursts | bins | pd_pred | detected | CRC/det | theory | n0 mean | n0 med | "
          "f95 Hz | rate95 Hz/s | demod/dur | badness |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for b, i, s, r in rows:
        print(f"| {i} | {describe(s)} | {r['n']} | {r['bins']} | {r['pd']:.3f} | {r['det']:.3f} | {r['crc']:.3f} | "
              f"{r['theory']:.3f} | {r['n0_mean']:.3f} | {r['n0_med']:.3f} | {r['f95']:.3g} | {r['r95']:.3g} | "
              f"{r['tratio']:.3f} | {b:.3f} |")
    print("\nworst cases, each rerun alone:")
    extra = (f" --ebn0 {a.ebn0}" if a.ebn0 is not None else "") + (" --flat" if a.flat else "") + (" --windows" if a.windows else "")
    extra += f" --streams {a.streams}" if a.streams != 1 else ""
    extra += f" --prior-error {a.prior_error:g}" if a.prior_error else ""
    for b, i, s, r in rows[:8]:
        if b > 0:
            print(f"  python -P bench/burst_sweep.py --seed {a.seed} --shapes {a.shapes} --bursts {a.bursts}"
                  f"{extra} --only {i}    # {describe(s)}")


if __name__ == "__main__":
    main()
