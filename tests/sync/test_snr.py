"""Data-aided and M2M4 SNR estimators and their sliding-window series."""
import ctypes
import math

import numpy as np
import pytest
from scipy import stats

from support.kn_ctypes import fn

c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
u8 = np.ctypeslib.ndpointer(np.uint8, flags="C_CONTIGUOUS")
f64 = np.ctypeslib.ndpointer(np.float64, flags="C_CONTIGUOUS")
U64 = ctypes.c_uint64

_da = fn("dsss", "snr_data_aided_db", ctypes.c_double, c64, U64, u8, U64)
_m2m4 = fn("dsss", "snr_m2m4_db", ctypes.c_double, c64, U64)
_da_series = fn("dsss", "snr_data_aided_db_series", None, c64, U64, u8, U64, U64, f64)
_m2m4_series = fn("dsss", "snr_m2m4_db_series", None, c64, U64, U64, f64)


def c(x):
    return np.ascontiguousarray(x, dtype=np.complex64)


def b(bits):
    return np.ascontiguousarray(bits, dtype=np.uint8)


def da(x, bits):
    x, bits = c(x), b(bits)
    return _da(x, len(x), bits, len(bits))


def m2m4(x):
    x = c(x)
    return _m2m4(x, len(x))


def ref_da(x, bits):
    """Per-window reference of the data-aided estimator."""
    if len(x) == 0:
        return math.nan
    s = np.where(bits & 1, -1.0, 1.0)
    re, im = s * x.real.astype(np.float64), s * x.imag.astype(np.float64)
    A = re.mean()
    P = np.mean((re - A) ** 2 + im ** 2)
    return 10 * math.log10(A * A / P) if P > 0 else math.nan


def ref_m2m4(x):
    p = np.abs(x.astype(np.complex128)) ** 2
    M2, M4 = p.mean(), (p * p).mean()
    S = math.sqrt(max(2 * M2 * M2 - M4, 0.0))
    return math.inf if M2 <= S else 10 * math.log10(S / (M2 - S))


def bpsk(rng, m, snr_db):
    bits = rng.integers(0, 2, m).astype(np.uint8)
    sigma = math.sqrt(10 ** (-snr_db / 10))  # E|noise|^2 = 1/rho, unit amplitude
    noise = sigma / math.sqrt(2) * (rng.standard_normal(m) + 1j * rng.standard_normal(m))
    return c((1 - 2.0 * bits) + noise), bits


def test_noiseless_and_degenerate_inputs():
    bits = np.array([0, 1, 1, 0, 1], np.uint8)
    clean = 1 - 2.0 * bits
    assert math.isnan(da(clean, bits))          # P = 0: not a number, never +inf
    assert math.isnan(da([], []))
    assert math.isnan(da(clean, bits[:0]))      # m = min(n, nbits) = 0
    noisy = clean + 1e-3j * np.array([1, -1, 1, 1, -1])
    assert 50 < da(noisy, bits) < 70
    assert m2m4(np.tile([1, -1j, -1, 1j, 1j], 9)) == math.inf   # constant modulus: S = M2
    assert math.isnan(m2m4([])) and math.isnan(m2m4(np.zeros(8)))


def test_data_aided_uses_first_min_n_nbits_samples():
    rng = np.random.default_rng(0)
    x, bits = bpsk(rng, 40, 6.0)
    junk = c(np.concatenate([x, 100 * np.ones(10)]))
    assert da(junk[:40], bits) == pytest.approx(ref_da(x, bits), rel=1e-12)
    assert da(junk, bits) == da(x, bits)                 # nbits shorter than n
    assert da(x, np.concatenate([bits, [1, 1]])) == da(x, bits)


def test_m2m4_of_pure_noise_is_very_low():
    rng = np.random.default_rng(1)
    x = rng.standard_normal(100000) + 1j * rng.standard_normal(100000)
    assert m2m4(x) < -10


@pytest.mark.parametrize("snr_db", [0.0, 5.0, 10.0])
def test_data_aided_follows_noncentral_f(snr_db):
    # (2m - 1) * rho_hat ~ F'(1, 2m - 1, 2 m rho) for BPSK in circular complex noise.
    rng = np.random.default_rng(int(snr_db) + 100)
    m, trials = 16, 3000
    rho = 10 ** (snr_db / 10)
    est = np.empty(trials)
    for t in range(trials):
        x, bits = bpsk(rng, m, snr_db)
        est[t] = 10 ** (da(x, bits) / 10)
    dist = stats.ncf(1, 2 * m - 1, 2 * m * rho, scale=1 / (2 * m - 1))
    assert stats.kstest(est, dist.cdf).pvalue > 1e-3
    # The bias is the positive (2 m rho + 1) / (2m - 3) - rho of the theory, not zero.
    mean_th = (2 * m * rho + 1) / (2 * m - 3)
    assert abs(est.mean() - mean_th) < 4 * dist.std() / math.sqrt(trials)
    assert mean_th > rho * 1.05


@pytest.mark.parametrize("snr_db", [0.0, 10.0, 20.0])
def test_m2m4_asymptotically_unbiased(snr_db):
    rng = np.random.default_rng(int(snr_db) + 200)
    n, trials = 20000, 20
    est = []
    for _ in range(trials):
        sym = np.exp(1j * (np.pi / 4 + np.pi / 2 * rng.integers(0, 4, n)))
        sigma = math.sqrt(10 ** (-snr_db / 10) / 2)
        x = sym + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
        est.append(m2m4(x))
        assert est[-1] == pytest.approx(ref_m2m4(c(x)), abs=1e-9)
    assert abs(np.mean(est) - snr_db) < 0.2


def windows(n, win):
    h, w = win // 2, win | 1
    return [(max(0, k - h), min(n, k - h + w)) for k in range(n)]


@pytest.mark.parametrize("win", [0, 1, 4, 5, 8, 30, 1000, 2**64 - 1])
def test_series_against_per_window_reference(win):
    rng = np.random.default_rng(win % 1000)
    n = 23
    x, bits = bpsk(rng, n, 8.0)
    out = np.full(n, -1.0)
    _m2m4_series(x, n, win, out)
    want = [ref_m2m4(x[lo:hi]) for lo, hi in windows(n, win)]
    np.testing.assert_allclose(out, want, rtol=1e-9)
    # Data-aided series over min(n, nbits) samples, NaN tail after it.
    nb = 17
    out = np.full(n, -1.0)
    _da_series(x, n, bits[:nb].copy(), nb, win, out)
    want = [ref_da(x[lo:hi], bits[lo:hi]) for lo, hi in windows(nb, win)]
    np.testing.assert_allclose(out[:nb], want, rtol=1e-9)
    assert np.isnan(out[nb:]).all()


def test_series_window_of_five_for_win_4_and_5():
    rng = np.random.default_rng(7)
    x = c(rng.standard_normal(12) + 1j * rng.standard_normal(12))
    a, b5 = np.empty(12), np.empty(12)
    _m2m4_series(x, 12, 4, a)
    _m2m4_series(x, 12, 5, b5)
    np.testing.assert_array_equal(a, b5)
    assert a[6] == pytest.approx(ref_m2m4(x[4:9]), rel=1e-12)


def test_series_with_no_samples_writes_nothing():
    out = np.full(3, 5.0)
    x = np.zeros(3, np.complex64)
    _m2m4_series(x, 0, 5, out)
    _da_series(x, 0, np.zeros(3, np.uint8), 3, 5, out)
    assert (out == 5.0).all()
    _da_series(x, 3, np.zeros(3, np.uint8), 0, 5, out)   # no bits: every entry NaN
    assert np.isnan(out).all()
