"""PSD, correlator and detector throughput, side by side with NumPy/SciPy peers.

    python -P bench/spectral_bench.py [--repeat R]

- PSD.accumulate plus one psd_db readout against scipy.signal.welch on 2^20 complex64
  samples (n = 1024, Hann, no overlap);
- Corr.execute at n = 4096 against the NumPy FFT form of the same circular correlation;
- CorrDetector.push throughput in Msamples/s for n = 1024 and 8192.
"""
import argparse
import pathlib
import sys

import numpy as np
import scipy.signal

from kelvane import spectral

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from kn_bench import Row, best, table  # noqa: E402


def rows(quick=False, log=print, repeat=None):
    """PSD against welch and Corr against the NumPy FFT form, as ratio-table rows."""
    repeat = repeat or (3 if quick else 10)
    rng = np.random.default_rng(0)
    out = []
    N, n = 1 << 20, 1024
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    w = np.zeros(n, np.float32)
    spectral.hann_window(w)
    p = spectral.PSD(n)

    def ours():
        p.reset()
        p.accumulate(x)
        p.psd_db()

    def peer():
        scipy.signal.welch(x, 1.0, window=w, nperseg=n, noverlap=0, detrend=False, return_onesided=False,
                           scaling="spectrum")

    out.append(Row("psd", "2^20 cf32, n=1024 Hann", best(ours, repeat) / N, "scipy.signal.welch",
                   best(peer, repeat) / N, note="per sample"))
    n = 4096
    ref = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    fr = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    c = spectral.Corr(ref)
    res = np.empty(n, np.complex64)
    R = np.conj(np.fft.fft(ref))
    reps = 200
    t_ours = best(lambda: [c.execute(fr, res) for _ in range(reps)], repeat) / reps
    t_peer = best(lambda: [np.fft.ifft(np.fft.fft(fr) * R) for _ in range(reps)], repeat) / reps
    out.append(Row("correlation", "Corr.execute n=4096", t_ours, "NumPy fft/ifft", t_peer, note="per frame"))
    log(table(out))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=10)
    a = ap.parse_args()
    rows(repeat=a.repeat)
    rng = np.random.default_rng(0)

    # CorrDetector push throughput
    for n in (1024, 8192):
        ref = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        d = spectral.CorrDetector(ref, noise_mode="mean", threshold=1e9)
        chunk = (rng.standard_normal(32 * n) + 1j * rng.standard_normal(32 * n)).astype(np.complex64)
        t = best(lambda: d.push(chunk), a.repeat)
        print(f"CorrDetector.push n={n:<5d} {chunk.size / t / 1e6:8.1f} Msamples/s")


if __name__ == "__main__":
    main()
