"""Symbol error rate of the continuous receivers against C/N0, next to coherent M-PSK theory.

For each receiver (DsssReceiver, AsyncDsssReceiver, Despreader) and each link configuration
(code length, samples per chip, code periods per symbol, M), NumPy links (Gold code, unit-power
signal in complex noise at the stated C/N0) are searched, tracked and demodulated: each point
runs `--cases` links, each with its own seed, Doppler (uniform within five search windows
either side) and fractional delay (uniform over a symbol); `--fixed` runs the one link of
earlier tables instead (Doppler 3.48 windows, half a window off the grid; delay 1234
samples). Symbol errors are counted after SETTLE symbols at the symbol offset and phase
rotation that fit best. Each row gives
the period SNR, Es/N0, the measured SER with its BerMeter interval, the theory and the
implementation loss (Es/N0 less the Es/N0 at which theory reaches the measured SER) and the
most errors in any 100 symbols (a loss of lock shows there; `--count 10000` for long runs); each
point draws its stream block by block until its settling and counted symbols are out (a
receiver's search and refine hold come first), within a cap on its length; the
summary gives, per receiver and configuration, the loss at the point whose SER lies
nearest 1e-3. The Despreader is seeded with the true code phase and Doppler (it has no
search) and decides one bit per data symbol.

    python3 -P bench/receiver_sensitivity.py           # the full table
    python3 -P bench/receiver_sensitivity.py --quick   # fewer configurations and symbols
"""
import argparse
import math
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support.acq_oracle import lfsr  # noqa: E402
from support.dsss_link import LinkStream, best_alignment, decisions, gold31  # noqa: E402

from kelvane import ber, dsss  # noqa: E402

SETTLE = 300
# Lowest period SNR at which each order must meet theory within 2 dB.
FLOOR_DB = {2: 0.0, 4: 3.0, 8: 6.0}


def gold(n):
    if n == 31:
        return gold31()
    if n == 127:
        return lfsr([7, 3], 7, 127) ^ np.roll(lfsr([7, 3, 2, 1], 7, 127), 3)
    return lfsr([3, 10], 10, 1023) ^ np.roll(lfsr([2, 3, 6, 8, 9, 10], 10, 1023), 3)


def chip_rate(sf):
    return 1.023e6 if sf == 1023 else 1e6


WINDOW = 100  # symbols per window of the worst-window column (a loss of lock shows there)


# The stream ends at its counted symbols, or after this many code periods past the symbols
# wanted (search and refine hold included: eight points at one period per symbol hold for
# up to about 16k periods near their floor), or at this many samples.
MAX_HOLD_PERIODS = 20000
MAX_SAMPLES = 1e8
BLOCK = 1 << 20


def make_receiver(kind, lk, pps, cn0):
    """The receiver and its push: samples in, symbols out."""
    if kind is dsss.Despreader:
        fs = lk.spc * lk.chip_rate
        d = kind(lk.code, sps=lk.spc, init_norm_freq=lk.doppler / fs, init_chip=(-lk.delay / lk.spc) % len(lk.code),
                 periods_per_bit=pps)
        return d, lambda x: (1.0 - 2.0 * d.bits(x)).astype(np.complex64)
    r = kind(lk.code, chip_rate=lk.chip_rate, symbol_rate=lk.symbol_rate, spc=lk.spc, m=lk.m, cn0_dbhz=min(cn0, 45.0),
             pfa=1e-6, doppler_uncertainty=abs(lk.doppler) * 1.5 + 2000.0)
    return r, r.steps


def link_case(sf, spc, pps, seed, fixed):
    """(Doppler Hz, delay samples) of one link: drawn from the seed, or the fixed case."""
    window = chip_rate(sf) / sf
    if fixed:
        return 0.48 * window + 3 * window, 1234.0  # half a window off the search grid
    g = np.random.default_rng(1000 + seed)
    return float(g.uniform(-5, 5) * window), float(g.uniform(0, sf * spc * pps))


def measure(kind, sf, spc, pps, m, psnr_db, count, seed, doppler, delay):
    """(C/N0, Es/N0, errors, counted symbols, most errors in a window of WINDOW symbols) of
    one link; the stream is drawn block by block until the settling and counted symbols
    are out."""
    rate = chip_rate(sf)
    T = sf / rate
    cn0 = psnr_db - 10 * math.log10(T)
    want = SETTLE + count
    max_sym = int(min(want + MAX_HOLD_PERIODS / pps, MAX_SAMPLES / (sf * spc * pps)))
    lk = LinkStream(m=m, max_sym=max_sym, doppler=doppler, delay=delay, cn0=cn0, seed=seed, code=gold(sf), spc=spc,
                    chip_rate=rate, periods_per_symbol=pps)
    obj, push = make_receiver(kind, lk, pps, cn0)
    parts, got = [], 0
    with obj:
        while got < want and lk.at < lk.n:
            y = push(lk.block(BLOCK))
            parts.append(y)
            got += len(y)
    esn0_db = cn0 - 10 * math.log10(lk.symbol_rate)
    y = np.concatenate(parts)[:want]
    if len(y) <= SETTLE + 50:
        return cn0, esn0_db, 0, 0, 0
    # The last symbol out lies within a few of the last one fully sent.
    end = min(len(lk.data), lk.symbols_sent() + 4)
    lo = max(0, end - got - 64)
    errors, offset, rot = best_alignment(y, lk.data[lo:end], m, SETTLE)
    d = decisions(y, m)[SETTLE:]
    wrong = ((d + rot) % m != lk.data[lo + offset + SETTLE:lo + offset + len(y)]).astype(np.int64)
    c = np.concatenate(([0], np.cumsum(wrong)))
    worst = int(np.max(c[WINDOW:] - c[:-WINDOW])) if len(wrong) >= WINDOW else int(c[-1])
    return cn0, esn0_db, errors, len(y) - SETTLE, worst


def loss_db(m, esn0_db, ser):
    if ser <= 0:
        return float("nan")
    return esn0_db - ber.ber_esn0_db_for_ser(m, ser)


def configs(quick):
    if quick:
        return [(31, 2, 8, 2), (127, 4, 4, 2), (1023, 2, 1, 2), (127, 2, 20, 2), (1023, 2, 1, 4), (127, 2, 1, 8)]
    out = []
    for sf in (31, 127, 1023):
        for spc in (2, 4):
            for pps in (1, 4, 20):
                for m in (2, 4, 8):
                    if sf == 1023 and pps == 20:
                        continue  # tens of seconds of signal per point
                    out.append((sf, spc, pps, m))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--m", type=int, default=0, help="only this modulation order")
    ap.add_argument("--receiver", action="append", default=[],
                    help="only this receiver (DsssReceiver, AsyncDsssReceiver, Despreader); repeatable")
    ap.add_argument("--count", type=int, default=0,
                    help="symbols counted per point after the settling ones (default 2700, 1700 with --quick); "
                         "10000 shows whether lock holds")
    ap.add_argument("--cases", type=int, default=1, help="links per point, each with its own Doppler and delay")
    ap.add_argument("--fixed", action="store_true", help="one link per point at the fixed Doppler and delay")
    a = ap.parse_args()
    cases = 1 if a.fixed else max(1, a.cases)
    count = a.count or (1700 if a.quick else 2700)
    kinds = [k for k in (dsss.DsssReceiver, dsss.AsyncDsssReceiver, dsss.Despreader)
             if not a.receiver or k.__name__ in a.receiver]
    meter = ber.BerMeter(m=2)
    summary = []
    print("| receiver | code | spc | per symbol | M | C/N0 dB-Hz | period SNR dB | Es/N0 dB | symbols | errors "
          f"| SER [99 % interval] | theory | loss dB | most errors in {WINDOW} |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for sf, spc, pps, m in configs(a.quick):
        if a.m and m != a.m:
            continue
        steps = (0.0, 3.0) if a.quick else (0.0, 2.0, 4.0)
        for kind in kinds:
            if kind is dsss.Despreader and m != 2:
                continue
            points = []
            for k, step in enumerate(steps):
                psnr = FLOOR_DB[m] + step
                errors = n = worst = 0
                for c in range(cases):
                    seed = 11 + k + 100 * c
                    doppler, delay = link_case(sf, spc, pps, seed, a.fixed)
                    cn0, esn0, e, ni, w = measure(kind, sf, spc, pps, m, psnr, count, seed, doppler, delay)
                    errors, n, worst = errors + e, n + ni, max(worst, w)
                th = ber.ber_theory_ser(m, 10 ** (esn0 / 10))
                if n == 0:
                    print(f"| {kind.__name__} | {sf} | {spc} | {pps} | {m} | {cn0:.1f} | {psnr:.1f} | {esn0:.1f} "
                          f"| 0 | - | no symbols | {th:.2e} | - | - |", flush=True)
                    continue
                iv = meter.interval(errors, n)
                ser = errors / n
                lo = loss_db(m, esn0, ser)
                points.append((ser, lo))
                print(f"| {kind.__name__} | {sf} | {spc} | {pps} | {m} | {cn0:.1f} | {psnr:.1f} | {esn0:.1f} | {n} "
                      f"| {errors} | {ser:.2e} [{iv.lo:.1e}, {iv.hi:.1e}] | {th:.2e} | "
                      f"{'-' if math.isnan(lo) else f'{lo:.1f}'} | {worst} |", flush=True)
            valid = [p for p in points if not math.isnan(p[1])]
            near = min(valid, key=lambda p: abs(math.log10(p[0]) + 3)) if valid else None
            summary.append((kind.__name__, sf, spc, pps, m, near))
    print()
    print("| receiver | code | spc | per symbol | M | loss dB at the SER nearest 1e-3 (SER) |")
    print("|---|---|---|---|---|---|")
    for name, sf, spc, pps, m, near in summary:
        cell = "no errors or no symbols" if near is None else f"{near[1]:.1f} ({near[0]:.1e})"
        print(f"| {name} | {sf} | {spc} | {pps} | {m} | {cell} |")
    meter.destroy()


if __name__ == "__main__":
    main()
