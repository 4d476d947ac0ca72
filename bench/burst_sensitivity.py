"""Burst chain sensitivity: frame detection and CRC pass against Eb/N0, and false events on
noise, for the DSSS burst receiver.

Frames: a 13-symbol Barker sync word, 32 payload bits and their CRC-16/CCITT-FALSE (61
symbols), each spread by a 16-chip data code, behind 4 repetitions of a 63-chip
maximal-length preamble code; 2 samples per chip at 1 Mcps. Bursts sit at random fractional delays with random
carrier phase and a random Doppler in +-doppler_uncertainty, 3000 to 9000 samples apart, in
complex white noise; the stream is pushed in random block sizes. Each receiver is built
with the true C/N0 (Eb/N0 + 10 log10 of the bit rate), pfa 1e-3 and pd 0.9.

Per Eb/N0 and Doppler uncertainty the table gives the capture's doppler_bins (the coherent
depth, or the Doppler windows when the search is tiled), its pd_predicted, the measured detection (a window starting within one sample of the
burst), the CRC pass rate over all bursts and over the detected ones, and coherent BPSK
theory for the 48 bits the CRC covers, (1 - Q(sqrt(2 Eb/N0)))^48; the same receiver on
bursts at 0 Hz gives the reference for decoding across the Doppler range. Then the false events per
hour of noise-only input (windows emitted, and of those the ones whose CRC passed).

Run: python -P bench/burst_sensitivity.py [--quick] [--bursts N] [--seconds S]
(--quick: 200 bursts per point and 60 s of noise, under a minute; default 1000 bursts and
600 s.)
"""
import argparse
import math
import warnings

import numpy as np

from kelvane import dsss

CHIP_RATE, SPC, REPS = 1e6, 2, 4
FS = CHIP_RATE * SPC


def m_sequence_63():
    """The 63-chip maximal-length sequence of x^6 + x^5 + 1 (periodic sidelobes all -1)."""
    s, out = [1, 0, 0, 0, 0, 0], []
    for _ in range(63):
        out.append(s[-1])
        s = [s[5] ^ s[4]] + s[:-1]
    return np.array(out, np.uint8)


_rng = np.random.default_rng(2024)
ACQ = m_sequence_63()
DCODE = _rng.integers(0, 2, 16).astype(np.uint8)
SYNC = np.array([0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0], np.uint8)
PAYLOAD_BITS = 32
F = len(SYNC) + PAYLOAD_BITS + 16
SYM_SAMPLES = len(DCODE) * SPC
BURST_LEN = SPC * (len(ACQ) * REPS + len(DCODE) * F)
BIT_RATE = CHIP_RATE / len(DCODE)


def crc16(bits):
    reg = 0xFFFF
    for b in bits:
        t = reg ^ (int(b) << 15)
        reg = (reg << 1) & 0xFFFF
        if t & 0x8000:
            reg ^= 0x1021
    return reg


def frame(rng):
    """Frame bits (sync, payload, CRC) and the burst's chips (+1/-1, one per chip)."""
    pay = rng.integers(0, 2, PAYLOAD_BITS).astype(np.uint8)
    c = crc16(pay)
    bits = np.concatenate([SYNC, pay, [(c >> (15 - k)) & 1 for k in range(16)]]).astype(np.uint8)
    data = (np.repeat(bits, len(DCODE)) ^ np.tile(DCODE, F)).astype(np.uint8)
    chips = np.concatenate([np.tile(ACQ, REPS), data])
    return bits, 1.0 - 2.0 * chips


def sigma(ebn0_db):
    """Noise standard deviation per component for unit-amplitude chips."""
    return math.sqrt(SYM_SAMPLES / (2.0 * 10 ** (ebn0_db / 10)))


def cn0_dbhz(ebn0_db):
    return ebn0_db + 10 * math.log10(BIT_RATE)


def receiver(cn0, unc):
    with warnings.catch_warnings():  # a sweep down to where the search cannot reach pd
        warnings.simplefilter("ignore")
        return dsss.DsssBurstReceiver(ACQ, DCODE, SYNC, reps=REPS, spc=SPC, chip_rate=CHIP_RATE, frame_syms=F,
                                      cn0_dbhz=cn0, doppler_uncertainty=unc, pfa=1e-3, pd=0.9)


def capture(cn0, unc):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return dsss.BurstCapture(ACQ, burst_len=BURST_LEN, reps=REPS, spc=SPC, chip_rate=CHIP_RATE, cn0_dbhz=cn0,
                                 doppler_uncertainty=unc, pfa=1e-3, pd=0.9)


def push_all(r, x, rng):
    """Pushes x in random blocks; the events of every push with their frames' hard bits."""
    out, off = [], 0
    while off < len(x):
        k = int(rng.integers(100, 20000))
        r.push(x[off:off + k])
        ev, llrs = r.events(), r.llrs()
        flags = ev.view(np.uint8).reshape(-1, 72)[:, 64] if len(ev) else []
        for i, e in enumerate(ev):
            hard = (llrs[i * F:(i + 1) * F] < 0).astype(np.uint8) if len(llrs) >= (i + 1) * F else None
            out.append((int(e["preamble_start"]), int(flags[i]), hard))
        off += k
    return out


def run_point(ebn0, unc, bursts, seed, doppler=None):
    rng = np.random.default_rng(seed)
    s = sigma(ebn0)
    starts, pos = [], float(rng.integers(3000, 9000)) + rng.random()
    for _ in range(bursts):
        starts.append(pos)
        pos += BURST_LEN + int(rng.integers(3000, 9000)) + rng.random()
    n = int(pos) + 1
    x = s * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    truth = []
    for st in starts:
        bits, chips = frame(rng)
        k = np.arange(math.ceil(st), math.ceil(st) + BURST_LEN)
        tau = k - st  # samples since the burst's first instant
        f = rng.uniform(-unc, unc) if doppler is None else doppler
        x[k] += chips[np.minimum((tau // SPC).astype(int), len(chips) - 1)] * \
            np.exp(1j * (2 * np.pi * f * tau / FS + rng.uniform(0, 2 * np.pi)))
        truth.append(bits)
    r = receiver(cn0_dbhz(ebn0), unc)
    events = push_all(r, x.astype(np.complex64), rng)
    found, ok = set(), set()
    for start, valid, hard in events:
        near = [i for i, st in enumerate(starts) if abs(start - st) <= 1.0]
        if not near or near[0] in found:
            continue
        found.add(near[0])
        if valid and hard is not None and np.array_equal(hard, truth[near[0]]):
            ok.add(near[0])
    return len(found) / bursts, len(ok) / bursts, (len(ok) / len(found) if found else float("nan"))


def frame_theory(ebn0):
    p = 0.5 * math.erfc(math.sqrt(10 ** (ebn0 / 10)))
    return (1 - p) ** (PAYLOAD_BITS + 16)


def false_events(seconds, unc, ebn0_design, seed):
    rng = np.random.default_rng(seed)
    r = receiver(cn0_dbhz(ebn0_design), unc)
    block = int(FS)  # one second at a time
    events = valid = 0
    for _ in range(int(seconds)):
        x = ((rng.standard_normal(block) + 1j * rng.standard_normal(block)) / math.sqrt(2)).astype(np.complex64)
        r.push(x)
        ev = r.events()
        events += len(ev)
        if len(ev):
            valid += int(ev.view(np.uint8).reshape(-1, 72)[:, 64].sum())
    return events * 3600.0 / seconds, valid * 3600.0 / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--bursts", type=int)
    ap.add_argument("--seconds", type=float)
    a = ap.parse_args()
    bursts = a.bursts or (200 if a.quick else 1000)
    seconds = a.seconds or (60 if a.quick else 600)
    print(f"{bursts} bursts per point; frame {F} symbols, preamble {REPS} x {len(ACQ)} chips, "
          f"data code {len(DCODE)} chips, spc {SPC}, {CHIP_RATE / 1e6:g} Mcps\n")
    for unc in (5000.0, 20000.0):
        print(f"doppler_uncertainty {unc / 1e3:g} kHz")
        print("| Eb/N0 dB | bins | pd_predicted | detected | CRC pass | CRC pass / detected | "
              "at 0 Hz: detected | CRC pass / detected | BPSK theory |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for ebn0 in range(0, 11):
            c = capture(cn0_dbhz(ebn0), unc)
            det, ok, cond = run_point(ebn0, unc, bursts, seed=100 * ebn0 + int(unc))
            det0, _, cond0 = run_point(ebn0, unc, bursts, seed=100 * ebn0 + int(unc) + 1, doppler=0.0)
            print(f"| {ebn0} | {c.doppler_bins} | {c.pd_predicted:.3f} | {det:.3f} | {ok:.3f} | {cond:.3f} | "
                  f"{det0:.3f} | {cond0:.3f} | {frame_theory(ebn0):.3f} |")
        print()
    print(f"false events on {seconds:g} s of noise (receiver designed for Eb/N0 4 dB)")
    print("| doppler_uncertainty | windows per hour | CRC-valid windows per hour |")
    print("|---:|---:|---:|")
    for unc in (5000.0, 20000.0):
        ev, va = false_events(seconds, unc, 4.0, seed=7)
        print(f"| {unc / 1e3:g} kHz | {ev:.0f} | {va:.1f} |")


if __name__ == "__main__":
    main()
