"""Spectrum of a synthetic spread signal: a BPSK-spread carrier with Doppler in noise,
transformed with kelvane's FFT engine; prints the strongest bins and the occupied band."""
import numpy as np

from kelvane import spectral


def mseq127():
    # x^7 + x^6 + 1 maximal-length sequence, chips 0/1
    reg = [1] * 7
    out = []
    for _ in range(127):
        out.append(reg[-1])
        fb = reg[6] ^ reg[5]
        reg = [fb] + reg[:-1]
    return np.array(out, dtype=np.uint8)


def main():
    rng = np.random.default_rng(1)
    spc = 4
    code = 1.0 - 2.0 * mseq127()
    chips = np.tile(np.repeat(code, spc), 17)
    n = 8192
    t = np.arange(n)
    f0 = 0.05  # cycles per sample
    x = chips[:n] * np.exp(2j * np.pi * f0 * t)
    x = (x + 0.5 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)

    with spectral.FFT(n) as fft:
        bins = fft.execute_cf32(x)
    p = np.abs(bins) ** 2
    freqs = np.fft.fftfreq(n)
    top = np.argsort(p)[::-1][:5]
    print("n = %d, carrier at %.4f cycles/sample" % (n, f0))
    for k in top:
        print("  bin %5d  f = %+.5f  power = %.1f dB" % (k, freqs[k], 10 * np.log10(p[k])))
    order = np.argsort(freqs)
    cum = np.cumsum(p[order]) / p.sum()
    lo, hi = freqs[order][np.searchsorted(cum, 0.005)], freqs[order][np.searchsorted(cum, 0.995)]
    print("99%% of the power lies in [%+.4f, %+.4f] cycles/sample" % (lo, hi))


if __name__ == "__main__":
    main()
