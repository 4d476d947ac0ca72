"""Constructors refuse what they cannot build before they build it: a parameter outside its
range by name (ValueError), an object larger than the machine's memory (MemoryError) and a
search too large to run (ValueError naming its size). None of these cases may allocate or
plan anything first: before, each ran for seconds to minutes and took gigabytes."""
import numpy as np
import pytest

from kelvane import dsss, resample, spectral

RNG = np.random.default_rng(5)


def code(n):
    return RNG.integers(0, 2, n).astype(np.uint8)


MEMORY = r"^%s would need about \S+ GB, more than this machine's \S+ GB of memory$"
SEARCH = r"^%s: a search over .* operations a frame, more than 1e9; use a shorter code"

TOO_LARGE = {
    "async receiver at 2^32 chips/s": (
        lambda: dsss.AsyncDsssReceiver(code(31), chip_rate=2**32 + 1, symbol_rate=1000, spc=2,
                                       doppler_uncertainty=200, segments=1, sps=4),
        MemoryError, MEMORY % "AsyncDsssReceiver"),
    "acquisition at 2^20 samples a chip": (lambda: dsss.Acquisition(code(1023), spc=2**20),
                                           ValueError, SEARCH % "Acquisition"),
    "burst capture at 2^30 samples a chip": (lambda: dsss.BurstCapture(code(31), spc=2**30),
                                             ValueError, SEARCH % "BurstCapture"),
    "receiver of a 2^20-chip code": (lambda: dsss.DsssReceiver(code(2**20)), ValueError, SEARCH % "DsssReceiver"),
    "burst receiver at 2^26 samples a chip": (
        lambda: dsss.DsssBurstReceiver(code(63), code(31), code(13), spc=2**26),
        ValueError, SEARCH % "DsssBurstReceiver"),
    "fft of 2^40": (lambda: spectral.FFT(2**40), MemoryError, MEMORY % "FFT"),
    "psd of 2^38": (lambda: spectral.PSD(2**38), MemoryError, MEMORY % "PSD"),
    "corr padded to 2^40": (lambda: spectral.Corr(np.ones(4, np.complex64), n_out=2**40), MemoryError,
                            MEMORY % "Corr"),
    "corr2d padded to 2^20 x 2^20": (lambda: spectral.Corr2D(np.ones((2, 2), np.complex64), ny_out=2**20,
                                                             nx_out=2**20), MemoryError, MEMORY % "Corr2D"),
    "matched converter of 2^40 arms": (lambda: resample.MatchedRateConverter(num_phases=2**40), MemoryError,
                                       MEMORY % "MatchedRateConverter"),
    "despreader at 2^40 samples a chip": (lambda: dsss.Despreader(code(31), sps=2**40), MemoryError,
                                          MEMORY % "Despreader"),
    "estimator of 2^40 samples": (lambda: dsss.PolynomialPhaseEstimator(2**40), MemoryError,
                                  MEMORY % "PolynomialPhaseEstimator"),
}


@pytest.mark.parametrize("make, exc, text", TOO_LARGE.values(), ids=TOO_LARGE.keys())
def test_sizes_beyond_use_are_refused_first(make, exc, text):
    with pytest.raises(exc, match=text):
        make()


def test_large_but_usable_searches_are_built():
    # a 2^14-chip code over +-100 Hz: a few hundred Doppler rows, well inside the limits
    r = dsss.DsssReceiver(code(2**14), doppler_uncertainty=100.0)
    assert r.steps(np.zeros(2**15, np.complex64)).size == 0


# Parameters the library would refuse (or turn into a dead object) are refused by name.
BAD = {
    "despreader zeta": (lambda: dsss.Despreader(code(31), zeta=0.0), "zeta must be a finite number > 0, got 0"),
    "despreader sps": (lambda: dsss.Despreader(code(31), sps=0), "sps must be >= 1, got 0"),
    "despreader bandwidth": (lambda: dsss.Despreader(code(31), bn_carrier=float("nan")),
                             "bn_carrier must be a finite number >= 0, got nan"),
    "despreader start": (lambda: dsss.Despreader(code(31), init_norm_freq=float("inf")),
                         "init_norm_freq must be a finite number, got inf"),
    "receiver order": (lambda: dsss.DsssReceiver(code(31), m=3), ": m must be 2, 4 or 8, got 3"),
    "receiver sps": (lambda: dsss.DsssReceiver(code(31), sps=1), ": sps must be >= 2, got 1"),
    "burst capture length": (lambda: dsss.BurstCapture(code(31), burst_len=0), ": burst_len must be >= 1, got 0"),
    "fft sign": (lambda: spectral.FFT(8, sign=0), "sign must be -1 (forward) or +1 (inverse), got 0"),
    # counts parsed as unsigned show the negative value given, not its wrapped form
    "negative psd length": (lambda: spectral.PSD(n=-1), "n must be >= 2, got -1"),
    "negative acquisition spc": (lambda: dsss.Acquisition(code(31), spc=-1), "spc must be >= 1, got -1"),
    "negative burst reps": (lambda: dsss.BurstAcquisition(code(31), reps=-2), "reps must be >= 1, got -2"),
    "negative corr2d dwell": (lambda: spectral.Corr2D(np.ones((2, 2), np.complex64), dwell=-1),
                              "dwell must be >= 1, got -1"),
    "resampler rate": (lambda: resample.Resampler(rate=float("nan")), "rate must be a finite number > 0, got nan"),
    "matched beta": (lambda: resample.MatchedRateConverter(beta=-0.1), ": beta must lie in [0, 1], got -0.1"),
}


@pytest.mark.parametrize("make, text", BAD.values(), ids=BAD.keys())
def test_parameters_are_refused_by_name(make, text):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value).endswith(text) or str(e.value) == text


def test_resampler_rate_setter_refuses_what_the_constructor_does():
    r = resample.Resampler(1.5)
    with pytest.raises(ValueError, match=r"^rate must be a finite number > 0, got -2$"):
        r.rate = -2.0
    assert r.rate == 1.5


@pytest.mark.parametrize("call, want", [
    (lambda: resample.Resampler(1.0).execute(np.ones(4)), "complex64"),
    (lambda: spectral.FFT(4).execute_cf64(np.ones(4, np.complex256)), "complex128"),
    (lambda: spectral.kaiser_enbw(np.ones(4)), "float32"),
    (lambda: dsss.Acquisition(np.ones(4, np.int64)), "uint8"),
])
def test_a_refused_cast_says_how_to_convert(call, want):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith("Cannot cast array data from dtype(")
    assert str(e.value).endswith(f": expected {want} data; convert it with x.astype(np.{want})")
