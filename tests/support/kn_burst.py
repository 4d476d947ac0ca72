"""NumPy builders of BPSK DSSS bursts and their chip streams."""
import numpy as np


def pm(chips):
    """Chip bytes (low bit; 1 meaning -1) as +-1.0."""
    return 1.0 - 2.0 * (np.asarray(chips, np.uint8) & 1)


def spread(bits, code, spc):
    """Samples of BPSK symbols (bit 0 -> +1) spread by code at spc samples per chip."""
    sym = pm(bits)
    return np.repeat((sym[:, None] * pm(code)[None, :]).ravel(), spc)


def preamble(code, reps, spc):
    return np.repeat(np.tile(pm(code), reps), spc)


def rotate(x, f=0.0, rate=0.0, phase=0.0, t0=0):
    """x * exp(j(2 pi (f t + rate t^2 / 2) + phase)), t counted from sample t0."""
    t = np.arange(len(x), dtype=np.float64) - t0
    return x * np.exp(1j * (2 * np.pi * (f * t + 0.5 * rate * t * t) + phase))


def noise(rng, n, sigma2):
    """Complex white noise of total variance sigma2 per sample."""
    return np.sqrt(sigma2 / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))


def c64(x):
    return np.ascontiguousarray(x, dtype=np.complex64)
