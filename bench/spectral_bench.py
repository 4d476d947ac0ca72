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
from kn_bench import best  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=10)
    a = ap.parse_args()
    rng = np.random.default_rng(0)

    # PSD against welch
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

    t_ours, t_peer = best(ours, a.repeat), best(peer, a.repeat)
    print(f"PSD accumulate+psd_db  {N / t_ours / 1e6:8.1f} Msamples/s")
    print(f"scipy.signal.welch     {N / t_peer / 1e6:8.1f} Msamples/s")
    print(f"ratio                  {t_peer / t_ours:8.1f} x")

    # Corr against the NumPy FFT form
    n = 4096
    ref = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    fr = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    c = spectral.Corr(ref)
    out = np.empty(n, np.complex64)
    R = np.conj(np.fft.fft(ref))
    reps = 200
    t_ours = best(lambda: [c.execute(fr, out) for _ in range(reps)], a.repeat) / reps
    t_peer = best(lambda: [np.fft.ifft(np.fft.fft(fr) * R) for _ in range(reps)], a.repeat) / reps
    print(f"Corr.execute n=4096    {t_ours * 1e6:8.1f} us/frame")
    print(f"numpy fft correlation  {t_peer * 1e6:8.1f} us/frame")
    print(f"ratio                  {t_peer / t_ours:8.1f} x")

    # CorrDetector push throughput
    for n in (1024, 8192):
        ref = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        d = spectral.CorrDetector(ref, noise_mode="mean", threshold=1e9)
        chunk = (rng.standard_normal(32 * n) + 1j * rng.standard_normal(32 * n)).astype(np.complex64)
        t = best(lambda: d.push(chunk), a.repeat)
        print(f"CorrDetector.push n={n:<5d} {chunk.size / t / 1e6:8.1f} Msamples/s")


if __name__ == "__main__":
    main()
