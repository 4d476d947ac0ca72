"""One bad sample near a burst: where the receiver puts the window and whether the frame passes.

Each draw: a 63 x 4 m-sequence preamble, a random 32-chip data code, 4 samples per chip, 256
payload bits at Eb/N0 20 dB with a random Doppler of +-3 kHz and phase, in complex white
noise, one sample replaced by NaN, inf, 1e3, 1e4 or 3e38 (real, imaginary or negative) 1-3000
samples before the preamble or anywhere in the data; pushed in random blocks of 1-40000
samples into a DsssBurstReceiver sized at the true C/N0 (pfa 1e-3, pd 0.9). Prints every
window near the burst that does not start within one sample of it or fails its CRC (windows
of noise alarms show here too: rerun a seed with --clean to see them without the bad sample),
then the counts.

    python -P bench/burst_spikes.py [--draws 100] [--seed 0] [--clean]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from kelvane import dsss  # noqa: E402
from support.burst_frames import BARKER13, frame_samples  # noqa: E402
from support.kn_sync import mseq  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--draws", type=int, default=100)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--clean", action="store_true", help="leave the bad sample out")
    a = ap.parse_args()
    acq = mseq(6, (6, 5))
    reps, spc, ld, nbits = 4, 4, 32, 256
    rng = np.random.default_rng(5)
    dcode = rng.integers(0, 2, ld).astype(np.uint8)
    pay = rng.integers(0, 2, nbits).astype(np.uint8)
    b = frame_samples(acq, reps, dcode, BARKER13, pay, spc)
    F, fs, pre = 13 + nbits + 16, spc * 1e6, len(acq) * reps * spc
    sigma = np.sqrt(ld * spc / 10 ** 2.0 / 2)
    s0 = 20000
    good = odd = 0
    for seed in range(a.seed, a.seed + a.draws):
        r2 = np.random.default_rng(seed)
        x = sigma * (r2.standard_normal(len(b) + 40000) + 1j * r2.standard_normal(len(b) + 40000))
        x[s0:s0 + len(b)] += b * np.exp(2j * np.pi * r2.uniform(-3000, 3000) / fs * np.arange(len(b))
                                        + 1j * r2.uniform(0, 2 * np.pi))
        x = x.astype(np.complex64)
        val = [np.nan, np.inf, 1e3, 1e4, 3e38][r2.integers(0, 5)] * [1, 1j, -1][r2.integers(0, 3)]
        off = int(r2.integers(-3000, -1)) if r2.random() < 0.5 else int(r2.integers(pre, len(b)))
        if not a.clean:
            with np.errstate(invalid="ignore"):
                x[s0 + off] = val
        rx = dsss.DsssBurstReceiver(acq, dcode, BARKER13, reps=reps, spc=spc, frame_syms=F, pfa=1e-3, pd=0.9,
                                    cn0_dbhz=20.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=5000.0)
        pos = 0
        while pos < len(x):
            k = int(r2.integers(1, 40000))
            rx.push(x[pos:pos + k])
            pos += k
            for e in rx.events():
                d = int(e["preamble_start"]) - s0
                if abs(d) >= len(b):
                    continue
                valid = e.tobytes()[64]  # the record's CRC flag byte
                if abs(d) <= 1 and valid:
                    good += 1
                else:
                    odd += 1
                    print(f"seed {seed}: value {val} at {off:+d}: window at {d:+d}, crc {valid}")
    print(f"{a.draws} bursts: {good} windows within one sample with a passing CRC, {odd} other windows near them")


if __name__ == "__main__":
    main()
