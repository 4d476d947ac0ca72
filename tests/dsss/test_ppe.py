"""Polynomial-phase estimator: sizing, estimates of clean and noisy chirps against the
Cramer-Rao bound, input-length limits and the estimate record."""
import numpy as np
import pytest

from kelvane import dsss

PPE = dsss.PolynomialPhaseEstimator


def chirp(n, f, r, phase=0.0):
    i = np.arange(n, dtype=np.float64)
    return np.exp(1j * (2 * np.pi * (f * i + 0.5 * r * i * i) + phase))


def crlb(n, sigma2):
    """Bound on the standard deviations of (frequency, rate) of a unit chirp in complex
    noise of variance sigma2, unknown phase, time counted from the first sample."""
    i = np.arange(n, dtype=np.float64)
    J = np.stack([np.ones(n), 2 * np.pi * i, np.pi * i * i])
    cov = np.linalg.inv((2.0 / sigma2) * J @ J.T)
    return np.sqrt(cov[1, 1]), np.sqrt(cov[2, 2])


@pytest.mark.parametrize("max_len, max_rate, nfft, n_rate", [
    (4, 0.0, 16, 1),
    (5, 0.0, 32, 1),
    (512, 0.0, 2048, 1),
    (513, 0.0, 4096, 1),
    (512, 5e-5, 2048, 53),       # c = trunc(4 * 5e-5 * 512^2) = 52, even
    (512, 5.1e-5, 2048, 55),     # c = 53, odd
    (512, 1e-9, 2048, 3),        # c <= 1 still searches -max_rate, 0, +max_rate
    (512, 1.0, 2048, 8193),      # capped
])
def test_sizing(max_len, max_rate, nfft, n_rate):
    p = PPE(max_len, max_rate)
    assert (p.max_len, p.nfft, p.n_rate, p.max_rate) == (max_len, nfft, n_rate, max_rate)


@pytest.mark.parametrize("max_len, max_rate, exc, text", [
    (3, 0.0, ValueError, "max_len must be >= 4, got 3"), (0, 0.0, ValueError, "max_len must be >= 4, got 0"),
    (512, -1e-6, ValueError, "max_rate must be a finite number >= 0, got -1e-06"),
    (512, float("nan"), ValueError, "max_rate must be a finite number >= 0, got nan"),
    (512, float("inf"), ValueError, "max_rate must be a finite number >= 0, got inf"),
    # buffers no memory holds: refused before planning
    (2**62, 0.0, MemoryError, "PolynomialPhaseEstimator would need about"),
    (2**39, 0.0, MemoryError, "PolynomialPhaseEstimator would need about"),
])
def test_creation_refused(max_len, max_rate, exc, text):
    with pytest.raises(exc) as e:
        PPE(max_len, max_rate)
    assert str(e.value).startswith(text)


def test_reference_chirp():
    e = PPE(max_len=512, max_rate=5e-5).estimate(chirp(512, 0.05, 1e-5).astype(np.complex64))
    # the frequency at sample 0, not the mean frequency left by the nearest hypothesis
    # (0.0501, half a rate step off times n/2)
    assert e.freq_norm == pytest.approx(0.05, abs=2e-5)
    assert e.rate_norm == pytest.approx(1e-5, rel=0.01)


@pytest.mark.parametrize("k", [0, 5, 13, 26])
@pytest.mark.parametrize("f", [-0.31, 0.0, 0.1234, 0.4])
def test_clean_chirp_on_grid(k, f):
    # A rate on the hypothesis grid leaves only the frequency refinement's error, a small
    # part of one bin; the rate comes out to a small part of one step.
    p = PPE(256, 1e-4)
    step = 2e-4 / (p.n_rate - 1)
    r = k * step - 1e-4
    e = p.estimate(chirp(256, f, r, phase=0.7).astype(np.complex64))
    assert abs(e.freq_norm - f) < 0.01 / p.nfft
    assert abs(e.rate_norm - r) < 0.01 * step
    assert e.snr_db > 60


@pytest.mark.parametrize("snr_db", [0.0, 10.0, 20.0])
def test_noisy_chirps_within_bounds(snr_db):
    # Errors stay within a few times the Cramer-Rao deviation (the window costs some
    # efficiency) plus the rate grid's own granularity, which the frequency at sample 0
    # inherits through the interpolated rate (a fraction of a step times n/2).
    rng = np.random.default_rng(int(snr_db) + 11)
    n, max_rate = 256, 1e-4
    p = PPE(n, max_rate)
    step = 2 * max_rate / (p.n_rate - 1)
    sigma2 = 10 ** (-snr_db / 10)
    sd_f, sd_r = crlb(n, sigma2)
    ef, er = [], []
    for _ in range(40):
        f, r = rng.uniform(-0.3, 0.3), rng.uniform(-0.5, 0.5) * max_rate
        x = chirp(n, f, r, rng.uniform(0, 2 * np.pi))
        x += np.sqrt(sigma2 / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
        e = p.estimate(x.astype(np.complex64))
        ef.append(e.freq_norm - f)
        er.append(e.rate_norm - r)
    ef, er = np.abs(ef), np.abs(er)
    assert ef.max() < 8 * sd_f + 0.5 * step * n / 2
    assert er.max() < 8 * sd_r + 0.5 * step
    assert np.sqrt(np.mean(ef**2)) < 3 * sd_f + 0.5 * step * n / 2


@pytest.mark.parametrize("n, accepted", [(3, False), (4, True), (64, True), (65, False)])
def test_input_length_limits(n, accepted):
    e = PPE(64, 0.0).estimate(chirp(n, 0.1, 0.0).astype(np.complex64))
    if accepted:
        assert e.freq_norm == pytest.approx(0.1, abs=0.01)
    else:
        assert tuple(e) == (0.0, 0.0, 0.0)


def test_without_rate_search_rate_is_exactly_zero():
    e = PPE(128, 0.0).estimate(chirp(128, -0.2, 3e-5).astype(np.complex64))
    assert e.rate_norm == 0.0


def test_dc_input():
    e = PPE(100, 1e-4).estimate(np.full(100, 0.5 + 0.5j, np.complex64))
    assert e.freq_norm == 0.0
    assert e.rate_norm == pytest.approx(0.0, abs=1e-12)
    assert e.snr_db > 60


@pytest.mark.parametrize("max_rate, x", [
    (1e300, np.ones(64, np.complex64)),
    (1.7e308, np.ones(64, np.complex64)),                  # twice it overflows
    (1e300, chirp(64, 0.1, 3e-3).astype(np.complex64)),
    (3.0, chirp(64, -0.2, 0.5).astype(np.complex64)),
])
def test_huge_rate_spans_give_finite_estimates(max_rate, x):
    # Rates 2 cycles per sample squared apart give the same phases on the sample grid: the
    # de-chirp folds them, so the phases stay finite, and the estimate lies in the span.
    e = PPE(64, max_rate).estimate(x)
    assert all(np.isfinite(v) for v in e)
    assert -0.5 <= e.freq_norm < 0.5 and abs(e.rate_norm) <= max_rate and e.snr_db > 20


@pytest.mark.parametrize("bad", [np.nan, np.inf, complex(0, np.nan)])
def test_non_finite_samples_propagate(bad):
    x = chirp(64, 0.1, 0.0).astype(np.complex64)
    x[10] = bad
    e = PPE(64, 1e-4).estimate(x)
    assert all(np.isnan(v) for v in e)


def test_calls_are_independent():
    p = PPE(128, 1e-4)
    a = chirp(128, 0.2, 2e-5).astype(np.complex64)
    first = p.estimate(a)
    p.estimate(chirp(100, -0.4, -4e-5).astype(np.complex64))
    assert p.estimate(a) == first


def test_estimate_record():
    p = PPE(64)
    e = p.estimate(chirp(64, 0.125, 0.0).astype(np.complex64))
    t = type(e)
    assert t.__module__ + "." + t.__name__ == "kelvane.dsss.PolynomialPhaseEstimate"
    assert len(e) == 3 and e.n_fields == 3
    assert (e.freq_norm, e.rate_norm, e.snr_db) == (e[0], e[1], e[2])
    assert all(type(v) is float for v in e)
    assert type(p.estimate([1, 1j, -1, -1j])) is t   # one cached type, lists convert


@pytest.mark.parametrize("call, exc", [
    (lambda p: p.estimate(x=np.zeros(8, np.complex64)), TypeError),       # positional only
    (lambda p: p.estimate(), TypeError),
    (lambda p: p.estimate(np.zeros(8, np.complex128)), TypeError),        # unsafe cast
])
def test_estimate_arguments(call, exc):
    with pytest.raises(exc):
        call(PPE(16))


@pytest.mark.parametrize("max_len, max_rate, n", [(1 << 16, 1e-3, 100), (4096, 2e-4, 333), (700, 0.0, 64),
                                                  (1000, 5e-3, 999)])
def test_estimate_follows_the_input_length(max_len, max_rate, n):
    # An estimate over n samples searches the grid of an estimator built for n, whatever
    # max_len: the same result as that estimator's, at its cost.
    rng = np.random.default_rng(n)
    x = (chirp(n, 0.07, 0.3 * max_rate) + 0.5 * (rng.standard_normal(n) + 1j * rng.standard_normal(n)))
    x = x.astype(np.complex64)
    assert PPE(max_len, max_rate).estimate(x) == PPE(n, max_rate).estimate(x)


def full_grid_rate(x, max_rate):
    """Rate of the strongest hypothesis of the whole grid (the peak bin of each zero-padded,
    Kaiser-windowed, de-chirped spectrum), and the grid step."""
    p = PPE(len(x), max_rate)
    n, i = len(x), np.arange(len(x), dtype=np.float64)
    step = 2 * max_rate / (p.n_rate - 1)
    w = np.kaiser(n, 0.5842 * 29 ** 0.4 + 0.07886 * 29)
    rates = np.arange(p.n_rate) * step - max_rate
    levels = [np.abs(np.fft.fft(x * w * np.exp(-1j * np.pi * r * i * i), p.nfft)).max() for r in rates]
    return rates[int(np.argmax(levels))], step


@pytest.mark.parametrize("seed", range(8))
def test_large_grids_find_the_whole_grid_peak(seed):
    # Hundreds of rate hypotheses: the coarse-to-fine search lands on the hypothesis the
    # whole grid would pick, for chirps anywhere in the span down to 0 dB per sample.
    rng = np.random.default_rng(seed)
    n, max_rate = int(rng.integers(150, 300)), float(rng.uniform(1e-3, 4e-3))
    x = chirp(n, rng.uniform(-0.5, 0.5), rng.uniform(-max_rate, max_rate), rng.uniform(0, 6))
    x = (x + np.sqrt(0.5) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    want, step = full_grid_rate(x.astype(np.complex128), max_rate)
    assert PPE(n, max_rate).n_rate > 100
    assert abs(PPE(n, max_rate).estimate(x).rate_norm - want) <= step


@pytest.mark.parametrize("n", [41, 80])
def test_tone_a_hair_above_half_a_bin(n):
    # Two bins whose powers differ by a few roundings have one dB level: the peak between
    # them is still a maximum, refined to the tone, not dropped for a NaN estimate.
    p = PPE(n)
    for d in np.linspace(0.0, 1.5e-5, 31):
        f = (2.5 + d) / p.nfft
        e = p.estimate((chirp(n, f, 0.0) * (100 + 30j)).astype(np.complex64))
        assert abs(e.freq_norm - f) < 1e-4 / p.nfft, d
