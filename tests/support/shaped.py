"""Shaped PSK test signals: symbols through a raised-cosine pulse (the end-to-end
response of root-raised-cosine shaping and matched filtering), sampled at any rate and
timing offset, and the raised cosine itself as an independent oracle."""
import numpy as np


def raised_cosine(t, beta):
    """Raised-cosine pulse at t symbols (the autocorrelation of the root raised cosine)."""
    t = np.atleast_1d(np.asarray(t, float))
    with np.errstate(divide="ignore", invalid="ignore"):
        v = np.sinc(t) * np.cos(np.pi * beta * t) / (1.0 - 4.0 * beta * beta * t * t)
    if beta > 0:
        v[np.abs(np.abs(t) - 0.5 / beta) < 1e-9] = beta / 2.0 * np.sin(np.pi / (2.0 * beta))
    return v


def psk_symbols(n, m=2, seed=0):
    rng = np.random.default_rng(seed)
    return np.exp(2j * np.pi * rng.integers(0, m, n) / m + (1j * np.pi / 4 if m == 4 else 0))


def shaped(symbols, sps, tau=0.0, beta=0.35, span=12):
    """Samples of sum_k a_k rc(t - k - tau), t = index / sps symbols, as complex64."""
    n = int(len(symbols) * sps)
    t = np.arange(n) / sps - tau
    x = np.zeros(n, complex)
    for k, a in enumerate(symbols):
        lo = max(0, int((k - span + tau) * sps))
        hi = min(n, int((k + span + tau) * sps) + 1)
        if lo < hi:
            x[lo:hi] += a * raised_cosine(t[lo:hi] - k, beta)
    return x.astype(np.complex64)


def awgn(x, snr_db, seed=1):
    """Complex white noise of per-sample power 10^(-snr_db/10) added to x."""
    rng = np.random.default_rng(seed)
    s = np.sqrt(10 ** (-snr_db / 10) / 2)
    return (x + s * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))).astype(np.complex64)
