"""Randomised sweep of the continuous receivers over their configuration space.

Every draw takes one link configuration from the seed: code kind (Gold, m-sequence or random
chips) and length (31 to 4095), samples per chip (2 to 8, at most 16384 samples per code
period), code periods per symbol (1 to 20), M (2, 4, 8), period SNR from the order's floor
(0 / 3 / 6 dB) to 6 dB above it, chip rate, Doppler uniform within the search uncertainty,
a fractional delay, a chip clock offset (within +-3 ppm, or +-10 ppm at 6 dB above the floor),
a design C/N0 from 6 dB below to 3 dB above the true one, and the block sizes the stream is
fed in. The stream is built here in NumPy (rectangular chips integrated over each sample, the
chip clock running at the offset rate, unit-power signal in complex noise) and has a fixed
length, fixed before any receiver sees it. It is fed to DsssReceiver, AsyncDsssReceiver and,
for BPSK, a Despreader seeded with the true code phase and Doppler (a check of the link).

Each receiver is scored on its own output:
- SER: decisions after the first 300 code periods' worth of symbols out (at least 50), against the data at the symbol offset and M-PSK
  rotation that fit best, and the gap in dB to coherent M-PSK theory at that SER (a bound
  "<" when no symbol was wrong);
- out: the symbols it returned, as a fraction of those sent after the block in which it left
  the search (less the few still in the demodulator at the stream's end);
- run: the longest run of wrong decisions and the most errors in any 100 symbols; the lock
  is lost where a run reaches 100 (a rotation slip) or a window of 100 holds half the errors
  of chance or more (decisions that no longer follow the data).
The table lists the draws worst first, each with the command that reproduces it alone.

    python3 -P bench/receiver_sweep.py --seed 1 --draws 300 --jobs 4
    python3 -P bench/receiver_sweep.py --seed 1 --draw 17          # one draw, in detail
    python3 -P bench/receiver_sweep.py --regime longsym --seed 1 --draws 100 --jobs 3   # long BPSK symbols
"""
import argparse
import json
import math
import multiprocessing as mp
import os
import sys
import time

import numpy as np

from kelvane import ber, dsss

FLOOR_DB = {2: 0.0, 4: 3.0, 8: 6.0}
MAX_PERIOD = 16384          # samples per code period
SETTLE_PERIODS = 300        # code periods out before scoring starts (see settle_symbols)
LEAD_PERIODS = 400          # code periods of room for the search at the floor
WINDOW = 100                # symbols of the worst-window column; a run this long is a lost lock
TAIL = 12                   # symbols still inside the demodulator when the stream ends
MIN_COUNTED = 120           # symbols scored at least, whatever the sample budget
PFA = 1e-6

# Preferred pairs (feedback exponents of two Fibonacci registers) whose sum gives Gold codes,
# and one primitive polynomial per degree for m-sequences.
GOLD_PAIRS = {5: ([5, 2], [5, 4, 3, 2]), 6: ([6, 1], [6, 5, 2, 1]), 7: ([7, 3], [7, 3, 2, 1]),
              9: ([9, 4], [9, 6, 4, 3]), 10: ([10, 3], [10, 8, 3, 2]), 11: ([11, 2], [11, 8, 5, 2])}
M_SEQ = {5: [5, 2], 6: [6, 1], 7: [7, 3], 8: [8, 6, 5, 4], 9: [9, 4], 10: [10, 3], 11: [11, 2],
         12: [12, 6, 4, 1]}


def lfsr(taps, degree, seed=1):
    """One period of a Fibonacci register's output; taps are feedback exponents."""
    reg = [(seed >> i) & 1 for i in range(degree)]
    out = np.empty((1 << degree) - 1, np.uint8)
    for i in range(out.size):
        out[i] = reg[-1]
        fb = 0
        for t in taps:
            fb ^= reg[t - 1]
        reg = [fb] + reg[:-1]
    return out


def make_code(kind, n, g):
    if kind == "gold":
        deg = n.bit_length()
        a, b = GOLD_PAIRS[deg]
        return lfsr(a, deg) ^ np.roll(lfsr(b, deg), int(g.integers(0, n)))
    if kind == "mseq":
        deg = n.bit_length()
        return np.roll(lfsr(M_SEQ[deg], deg), int(g.integers(0, n)))
    return g.integers(0, 2, n).astype(np.uint8)


def draw_config(seed, k, regime="all"):
    """The configuration of draw k of a seed (independent of how many draws are run). With
    regime "longsym", the draw is then narrowed to long BPSK symbols (see long_symbols)."""
    if regime == "longsym":
        return long_symbols(draw_config(seed, k))
    g = np.random.default_rng([seed, k])
    kind = ("gold", "mseq", "random")[int(g.integers(0, 3))]
    if kind == "gold":
        sf = (1 << int(g.choice(list(GOLD_PAIRS)))) - 1
    elif kind == "mseq":
        sf = (1 << int(g.integers(5, 13))) - 1
    else:
        sf = int(round(math.exp(g.uniform(math.log(31), math.log(4095)))))
    spc = int(g.integers(2, min(8, MAX_PERIOD // sf) + 1))
    pps = int(g.integers(1, 21))
    m = int(g.choice([2, 4, 8]))
    high = bool(g.random() < 0.2)          # a draw at 6 dB above the floor with a wide clock offset
    step = 6.0 if high else float(g.uniform(0.0, 6.0))
    ppm = float(g.uniform(-10.0, 10.0) if high else g.uniform(-3.0, 3.0))
    chip_rate = float(math.exp(g.uniform(math.log(2e5), math.log(1e7))))
    period_hz = chip_rate / sf                          # one search window
    uncertainty = float(period_hz * g.uniform(0.5, 8.0))
    doppler = float(g.uniform(-uncertainty, uncertainty))
    design = float(g.uniform(-6.0, 3.0))
    return dict(seed=seed, draw=k, kind=kind, sf=sf, spc=spc, pps=pps, m=m, psnr=FLOOR_DB[m] + step, ppm=ppm,
                chip_rate=chip_rate, uncertainty=uncertainty, doppler=doppler, design=design,
                delay=float(g.uniform(0.0, sf * spc * pps)), phase=float(g.uniform(0, 2 * math.pi)),
                stream_seed=int(g.integers(0, 2**63)), code_seed=int(g.integers(0, 2**63)),
                block_max=float(g.uniform(0.5, 6.0)))


LONG_LEAD_PERIODS = 1500     # room for the search at a period SNR down to -6 dB
LONG_ESN0_DB = 7.0           # the least Es/N0 of the long-symbol draws


def long_symbols(c):
    """A draw narrowed to the long-symbol regime: BPSK, 4 to 20 code periods per symbol, a period
    SNR from max(-6 dB, the one at an Es/N0 of 7 dB) to 4 dB above it, the chip clock within
    +-3 ppm, a new delay, and room for a longer search; the code, spc, rates, Doppler, design
    offset and blocks stay those of the draw."""
    g = np.random.default_rng([c["seed"], c["draw"], 8])
    pps = int(g.integers(4, 21))
    low = max(-6.0, LONG_ESN0_DB - 10 * math.log10(pps))
    psnr = float(g.uniform(low, low + 4.0))
    return dict(c, regime="longsym", pps=pps, m=2, psnr=psnr, ppm=float(g.uniform(-3.0, 3.0)),
                delay=float(g.uniform(0.0, c["sf"] * c["spc"] * pps)), lead=LONG_LEAD_PERIODS)


class Stream:
    """The received samples of one configuration, drawn block by block: M-PSK data, whole code
    periods per symbol, chips on a clock `ppm` off the nominal rate, rectangular chips
    integrated over each sample, delay, carrier offset and complex noise."""

    def __init__(self, c, code, n_sym):
        self.code = 1.0 - 2.0 * code.astype(np.float64)
        self.sf, self.spc, self.pps, self.m = c["sf"], c["spc"], c["pps"], c["m"]
        self.rng = np.random.default_rng(c["stream_seed"])
        self.fs = c["chip_rate"] * self.spc
        self.rate = (1.0 + 1e-6 * c["ppm"]) / self.spc       # chips per sample
        self.delay, self.cyc, self.phase = c["delay"], c["doppler"] / self.fs, c["phase"]
        self.chips_per_symbol = self.sf * self.pps
        # data[0] is the symbol in flight at sample 0 (its start lies before the stream)
        self.before = int(math.ceil(self.delay * self.rate / self.chips_per_symbol))
        self.data = self.rng.integers(0, self.m, n_sym + self.before + 2)
        self.points = np.exp(2j * np.pi * np.arange(self.m) / self.m)
        self.n = int(self.delay + n_sym * self.chips_per_symbol / self.rate)
        cn0 = c["psnr"] - 10 * math.log10(self.sf / c["chip_rate"])
        self.sigma = math.sqrt(self.fs * 10 ** (-cn0 / 10) / 2)
        self.at = 0

    def chip_at(self, k):
        return (k - self.delay) * self.rate

    def symbols_before(self, k):
        """Symbols whose span ended at or before sample k."""
        return int(math.floor(self.chip_at(k) / self.chips_per_symbol)) + self.before

    def block(self, n):
        n = min(n, self.n - self.at)
        k = np.arange(self.at, self.at + n, dtype=np.float64)
        c0 = self.chip_at(k)
        ca = np.floor(c0).astype(np.int64)
        c1 = c0 + self.rate
        cb = np.floor(c1).astype(np.int64)
        # a sample that straddles a chip edge holds the time-weighted mix of both chips
        after = np.where(cb > ca, (c1 - cb) / self.rate, 0.0).astype(np.float32)
        first = int(ca[0]) if n else 0
        chips = np.arange(first, int(cb[-1]) + 1 if n else first, dtype=np.int64)
        value = (self.points[self.data[chips // self.chips_per_symbol + self.before]]
                 * self.code[chips % self.sf]).astype(np.complex64)
        s = value[ca - first] * (1.0 - after) + value[cb - first] * after
        turn = (2 * np.pi * ((self.cyc * k) % 1.0) + self.phase).astype(np.float32)
        s *= np.cos(turn) + 1j * np.sin(turn)
        s.real += self.sigma * self.rng.standard_normal(n, dtype=np.float32)
        s.imag += self.sigma * self.rng.standard_normal(n, dtype=np.float32)
        self.at += n
        return s.astype(np.complex64, copy=False)


def decisions(y, m):
    """Nearest point of the receivers' constellation: BPSK and 8-PSK on the axes, QPSK on the
    diagonals."""
    grid = np.pi / 4 if m == 4 else 0.0
    return np.round((np.angle(y) - grid) * m / (2 * np.pi)).astype(np.int64) % m


def align(d, data, m):
    """(offset, rotation) that best fit decisions d against data[offset:offset + len(d)]."""
    n = len(d)
    if len(data) < n:
        data = np.concatenate([data, np.zeros(n - len(data), np.int64)])
    size = 1 << int(math.ceil(math.log2(len(data) + n)))
    zd = np.exp(2j * np.pi * d / m)
    zt = np.exp(2j * np.pi * data / m)
    corr = np.fft.ifft(np.fft.fft(zt, size) * np.conj(np.fft.fft(zd, size)))[:len(data) - n + 1]
    offset = int(np.argmax(np.abs(corr)))
    ref = data[offset:offset + n]
    rot = min(range(m), key=lambda r: int(np.count_nonzero((d + r) % m != ref)))
    return offset, rot


def longest_run(wrong):
    if not wrong.any():
        return 0
    edges = np.flatnonzero(np.diff(np.concatenate(([0], wrong.astype(np.int8), [0]))))
    return int(np.max(edges[1::2] - edges[::2]))


def gap_of(m, esn0_db, ser):
    """Es/N0 less the Es/N0 at which coherent theory reaches `ser` (inf past chance)."""
    if ser >= 0.9 * (m - 1) / m:
        return math.inf
    return esn0_db - ber.ber_esn0_db_for_ser(m, ser)


def gap_db(m, esn0_db, errors, n, meter):
    """(gap at the measured SER, gap at the lower end of its 99 % interval): the second is the
    one a fault is judged by, so that a few errors at a tiny theory SER are not a fault. With
    no error the first is a bound at about the 95 % upper end."""
    if n == 0:
        return math.inf, math.inf
    point = gap_of(m, esn0_db, errors / n if errors else 3.0 / n)
    lo = meter.interval(errors, n).lo
    return point, (gap_of(m, esn0_db, lo) if lo > 0 else -math.inf)


def score(y, st, m, hit_sym, esn0_db, settle):
    """Scores of one receiver's output against the stream it saw."""
    sent = st.symbols_before(st.n)
    counted = max(0, sent - hit_sym - TAIL)
    r = dict(m=m, out=len(y), counted=counted, frac=min(1.0, len(y) / counted) if counted else 0.0)
    if len(y) <= settle + 20:
        r.update(n=0, errors=0, ser=float("nan"), gap=math.inf, gap_lo=math.inf, bound=False, run=0, worst=0)
        return r
    d = decisions(y[settle:], m)
    # the output starts within a few symbols of the hit (or earlier, for a receiver that keeps
    # what it held); search the whole of the data sent
    data = st.data[:sent + st.before + 2]
    offset, rot = align(d, data, m)
    ref = data[offset:offset + len(d)]
    wrong = ((d[:len(ref)] + rot) % m) != ref
    errors = int(np.count_nonzero(wrong))
    c = np.concatenate(([0], np.cumsum(wrong)))
    worst = int(np.max(c[WINDOW:] - c[:-WINDOW])) if len(wrong) >= WINDOW else errors
    with ber.BerMeter(m=2) as meter:
        gap, gap_lo = gap_db(m, esn0_db, errors, len(wrong), meter)
    r.update(n=len(wrong), errors=errors, ser=errors / len(wrong), gap=gap, gap_lo=gap_lo, bound=errors == 0,
             run=longest_run(wrong), worst=worst)
    return r


class Rx:
    """A receiver under test with its push and its state read-back."""

    def __init__(self, name, c, code, st):
        self.name, self.parts, self.hit = name, [], None
        sr = c["chip_rate"] / (c["sf"] * c["pps"])
        cn0 = c["psnr"] - 10 * math.log10(c["sf"] / c["chip_rate"])
        if name == "Despreader":
            init_chip = (-st.delay * st.rate) % c["sf"]
            self.obj = dsss.Despreader(code, sps=c["spc"], init_norm_freq=c["doppler"] / st.fs, init_chip=init_chip,
                                       periods_per_bit=c["pps"])
            self.hit = 0
            self.push = lambda x: (1.0 - 2.0 * self.obj.bits(x)).astype(np.complex64)
            self.found = lambda: True
            return
        kind = getattr(dsss, name)
        self.obj = kind(code, chip_rate=c["chip_rate"], symbol_rate=sr, spc=c["spc"], m=c["m"],
                        cn0_dbhz=cn0 + c["design"], pfa=PFA, doppler_uncertainty=c["uncertainty"])
        self.push = self.obj.steps
        if name == "AsyncDsssReceiver":
            self.found = lambda: bool(self.obj.tracking or self.obj.refining)
        else:
            self.found = lambda: bool(self.obj.tracking)

    def feed(self, x, start):
        y = self.push(x)
        if len(y):
            self.parts.append(np.array(y, copy=True))
        if self.hit is None and self.found():
            self.hit = start + len(x)       # the hit lies within this block; count from its end

    def output(self):
        self.obj.destroy()
        return np.concatenate(self.parts) if self.parts else np.zeros(0, np.complex64)


RECEIVERS = ("DsssReceiver", "AsyncDsssReceiver", "Despreader")


def settle_symbols(pps):
    """Symbols out before scoring starts: 300 periods' worth, at least 50 symbols."""
    return max(50, -(-SETTLE_PERIODS // pps))


def stream_symbols(c, symbols, budget):
    """Symbols of the stream: room for the search, the settling, then the counted ones, as
    many as asked within the sample budget, but never fewer than MIN_COUNTED."""
    per_symbol = c["sf"] * c["spc"] * c["pps"]
    lead = -(-c.get("lead", LEAD_PERIODS) // c["pps"]) + settle_symbols(c["pps"])
    counted = min(symbols, max(MIN_COUNTED, int(budget // per_symbol) - lead))
    return lead + counted


def run_draw(c, symbols, budget, receivers=RECEIVERS):
    t0 = time.time()
    code = make_code(c["kind"], c["sf"], np.random.default_rng(c["code_seed"]))
    n_sym = stream_symbols(c, symbols, budget)
    st = Stream(c, code, n_sym)
    esn0_db = c["psnr"] + 10 * math.log10(c["pps"])
    names = [r for r in receivers if r != "Despreader" or c["m"] == 2]
    rxs, res = [], {}
    for name in names:
        try:
            rxs.append(Rx(name, c, code, st))
        except Exception as e:               # a refused configuration is a result too
            res[name] = dict(error=f"{type(e).__name__}: {e}")
    g = np.random.default_rng(c["stream_seed"] ^ 0x5EED)
    per_symbol = c["sf"] * c["spc"] * c["pps"]
    top = max(64, int(c["block_max"] * per_symbol))
    while st.at < st.n:
        start = st.at
        x = st.block(int(g.integers(1, top + 1)))
        for r in rxs:
            r.feed(x, start)
    for r in rxs:
        y = r.output()
        hit = r.hit if r.hit is not None else st.n
        res[r.name] = score(y, st, c["m"], st.symbols_before(hit) if r.hit is not None else st.symbols_before(st.n),
                            esn0_db, settle_symbols(c["pps"]))
        res[r.name]["hit_s"] = hit / st.fs if r.hit is not None else math.nan
    return dict(config=c, esn0=esn0_db, theory=ber.ber_theory_ser(c["m"], 10 ** (esn0_db / 10)),
                samples=st.n, symbols=n_sym, results=res, seconds=time.time() - t0)


def limit(c):
    """The known limit: 8-PSK with one period per symbol at 6 dB."""
    return c["m"] == 8 and c["pps"] == 1 and c["psnr"] < 7.0


def lost_lock(r):
    return r["run"] >= WINDOW or r["worst"] >= 0.5 * WINDOW * (r["m"] - 1) / r["m"]


def verdict(r):
    """Faults of one receiver's result, empty when it meets the targets."""
    if "error" in r:
        return ["error"]
    out = []
    if r["n"] == 0:
        return ["no symbols"]
    if r["gap_lo"] > 2.0:
        out.append("gap")
    if r["frac"] < 0.98:
        out.append("out")
    if lost_lock(r):
        out.append("lock")
    return out


def badness(r):
    if "error" in r:
        return 1e4
    if r["n"] == 0:
        return 1e3
    b = max(-20.0, min(r["gap_lo"], 60.0))
    b += 100.0 * lost_lock(r) + 100.0 * max(0.0, 0.98 - r["frac"])
    return b


def _child(c, symbols, budget, receivers, conn):
    try:
        conn.send(run_draw(c, symbols, budget, receivers))
    except BaseException as e:  # noqa: BLE001 - the parent reports it
        conn.send(dict(config=c, failure=f"{type(e).__name__}: {e}"))
    conn.close()


def run_all(cfgs, symbols, budget, jobs, receivers, timeout, progress):
    """Each draw in its own process (a crash or a hang stays a result), at most `jobs` at once."""
    ctx = mp.get_context("fork")
    pending, running, done = list(cfgs), [], []
    while pending or running:
        while pending and len(running) < jobs:
            c = pending.pop(0)
            a, b = ctx.Pipe(duplex=False)
            p = ctx.Process(target=_child, args=(c, symbols, budget, receivers, b))
            p.start()
            b.close()
            running.append((p, a, c, time.time()))
        still = []
        for p, a, c, t in running:
            if a.poll():
                try:
                    done.append(a.recv())
                except EOFError:
                    done.append(dict(config=c, failure=f"process ended with exit code {p.exitcode}"))
                p.join()
            elif not p.is_alive():
                p.join()
                done.append(dict(config=c, failure=f"process ended with exit code {p.exitcode}"))
            elif time.time() - t > timeout:
                p.kill()
                p.join()
                done.append(dict(config=c, failure=f"no result after {timeout:.0f} s"))
            else:
                still.append((p, a, c, t))
                continue
            if progress:
                print(f"  draw {done[-1]['config']['draw']} done ({len(done)}/{len(cfgs)})", file=sys.stderr,
                      flush=True)
        running = still
        if running:
            time.sleep(0.05)
    return done


def command(c, symbols, budget, defaults):
    extra = "" if symbols == defaults.symbols else f" --symbols {symbols}"
    extra += "" if budget == defaults.budget else f" --budget {budget:g}"
    extra += f" --regime {c['regime']}" if "regime" in c else ""
    return f"python bench/receiver_sweep.py --seed {c['seed']} --draw {c['draw']}{extra}"


def describe(c):
    return (f"{c['kind']} {c['sf']} / spc {c['spc']} / {c['pps']} per sym / M {c['m']}"
            f"{' (limit)' if limit(c) else ''}")


def cell(r):
    if r is None:
        return "-"
    if "error" in r:
        return r["error"][:40]
    if r["n"] == 0:
        return f"too few to score ({r['out']} out)" if r["out"] else "no symbols"
    gap = "lost" if not math.isfinite(r["gap"]) else (f"<{r['gap']:.1f}" if r["bound"] else f"{r['gap']:.1f}")
    return f"{r['ser']:.2e} / {gap} / {100 * r['frac']:.0f} % / {r['run']} / {r['worst']}"


def table(results, symbols, budget, defaults, top):
    rows = []
    for d in results:
        c = d["config"]
        if "failure" in d:
            rows.append((1e5, d))
            continue
        rs = [d["results"][n] for n in ("DsssReceiver", "AsyncDsssReceiver") if n in d["results"]]
        rows.append((max(badness(r) for r in rs) if rs else 0.0, d))
    rows.sort(key=lambda t: -t[0])
    print("| draw | link | P | period SNR dB | Es/N0 dB | clock ppm | design dB | Doppler / window | theory SER "
          "| DsssReceiver | AsyncDsssReceiver | Despreader | command |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for _, d in rows[:top]:
        c = d["config"]
        if "failure" in d:
            print(f"| {c['draw']} | {describe(c)} | {c['sf'] * c['spc']} | {c['psnr']:.1f} | | {c['ppm']:+.1f} "
                  f"| {c['design']:+.1f} | | | {d['failure']} | | | `{command(c, symbols, budget, defaults)}` |")
            continue
        rs = d["results"]
        print(f"| {c['draw']} | {describe(c)} | {c['sf'] * c['spc']} | {c['psnr']:.1f} | {d['esn0']:.1f} "
              f"| {c['ppm']:+.1f} | {c['design']:+.1f} | {c['doppler'] * c['sf'] / c['chip_rate']:+.2f} "
              f"| {d['theory']:.1e} | {cell(rs.get('DsssReceiver'))} | {cell(rs.get('AsyncDsssReceiver'))} "
              f"| {cell(rs.get('Despreader'))} | `{command(c, symbols, budget, defaults)}` |")
    print()
    print("Cells: SER / gap to theory dB / symbols out of those counted / longest run of wrong decisions "
          f"/ most errors in {WINDOW}.")
    print()
    print("| receiver | draws | meet all | gap > 2 dB | out < 98 % | lost lock | too few to score or error | "
          "worst gap dB (draw) |")
    print("|---|---|---|---|---|---|---|---|")
    for name in RECEIVERS:
        got = [(d["config"], d["results"][name]) for d in results if "results" in d and name in d["results"]]
        if not got:
            continue
        faults = [(c, verdict(r)) for c, r in got if not limit(c)]
        worst = max(((r["gap"] if "gap" in r else math.inf), c["draw"]) for c, r in got if not limit(c)) \
            if faults else (math.nan, -1)
        print(f"| {name} | {len(faults)} | {sum(not f for _, f in faults)} | {sum('gap' in f for _, f in faults)} "
              f"| {sum('out' in f for _, f in faults)} | {sum('lock' in f for _, f in faults)} "
              f"| {sum(('no symbols' in f) or ('error' in f) for _, f in faults)} | {worst[0]:.1f} ({worst[1]}) |")
    fails = sum("failure" in d for d in results)
    if fails:
        print(f"\n{fails} draws crashed or timed out (listed first above).")
    print("\nDraws marked (limit) (8-PSK, one period per symbol, below 7 dB) are left out of the summary.")


def detail(d):
    c = d["config"]
    print("configuration:", {k: (round(v, 6) if isinstance(v, float) else v) for k, v in c.items()})
    if "failure" in d:
        print("failure:", d["failure"])
        return
    print(f"stream: {d['symbols']} symbols, {d['samples']} samples, Es/N0 {d['esn0']:.2f} dB, "
          f"theory SER {d['theory']:.3e}, {d['seconds']:.1f} s")
    for name, r in d["results"].items():
        if "error" in r:
            print(f"  {name}: {r['error']}")
            continue
        print(f"  {name}: hit at {r['hit_s']:.3f} s, {r['out']} out of {r['counted']} counted ({100 * r['frac']:.1f} %), "
              f"{r['errors']} errors in {r['n']} scored, SER {r['ser']:.3e}, gap {r['gap']:.2f} dB"
              f"{' (bound)' if r['bound'] else ''}, longest wrong run {r['run']}, worst {WINDOW} {r['worst']}, "
              f"faults: {', '.join(verdict(r)) or 'none'}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--draws", type=int, default=60)
    ap.add_argument("--first", type=int, default=0, help="index of the first draw")
    ap.add_argument("--draw", type=int, default=None, help="run this one draw and print its detail")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1), help="processes (at most 4)")
    ap.add_argument("--symbols", type=int, default=2000, help="symbols counted per stream, within the budget")
    ap.add_argument("--budget", type=float, default=2e7, help="samples per stream (the counted symbols shrink "
                    "to fit, but never below %d)" % MIN_COUNTED)
    ap.add_argument("--receiver", action="append", default=[], help="only this receiver; repeatable")
    ap.add_argument("--top", type=int, default=40, help="rows of the table")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds before a draw counts as hung")
    ap.add_argument("--regime", default="all", choices=("all", "longsym"),
                    help="all: the whole space; longsym: BPSK at 4-20 periods per symbol, Es/N0 from 7 dB, "
                    "period SNR from -6 dB")
    ap.add_argument("--json", default="", help="also write every draw's configuration and scores to this file")
    a = ap.parse_args(argv)
    defaults = ap.parse_args([])
    receivers = tuple(a.receiver) or RECEIVERS
    jobs = max(1, min(4, a.jobs))
    if a.draw is not None:
        c = draw_config(a.seed, a.draw, a.regime)
        d = run_all([c], a.symbols, a.budget, 1, receivers, a.timeout, False)[0]
        detail(d)
        table([d], a.symbols, a.budget, defaults, 1)
        return 0
    cfgs = [draw_config(a.seed, k, a.regime) for k in range(a.first, a.first + a.draws)]
    t0 = time.time()
    results = run_all(cfgs, a.symbols, a.budget, jobs, receivers, a.timeout, True)
    print(f"seed {a.seed}, draws {a.first}..{a.first + a.draws - 1}, {time.time() - t0:.0f} s with {jobs} processes, "
          f"kelvane from {os.path.dirname(dsss.__file__)}")
    print()
    table(results, a.symbols, a.budget, defaults, a.top)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(sorted(results, key=lambda d: d["config"]["draw"]), f, default=float, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
