"""None where a sample array is expected is refused by the shared conversion (NumPy alone would
make it one NaN sample that enters the object's state); scalars and 0-d arrays still convert."""
import warnings

import numpy as np
import pytest

from kelvane import ber, dsss, resample, spectral

from support.acq_oracle import m_sequence_127

MSEQ = m_sequence_127()
HB = np.array([0.0, 0.5, 1.0, 0.5, 0.0], np.float32)  # taps only need the halfband's shape


def quiet(make):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return make()


# (object factory, call with the sample argument x)
CALLS = {
    "FFT.execute_cf32": (lambda: spectral.FFT(8), lambda o, x: o.execute_cf32(x)),
    "Corr.execute": (lambda: spectral.Corr(np.ones(8, np.complex64)), lambda o, x: o.execute(x)),
    "CorrDetector.push": (lambda: spectral.CorrDetector(np.ones(8, np.complex64)), lambda o, x: o.push(x)),
    "PSD.accumulate": (lambda: spectral.PSD(8), lambda o, x: o.accumulate(x)),
    "Resampler.execute": (lambda: resample.Resampler(1.5), lambda o, x: o.execute(x)),
    "RateConverter.execute": (lambda: resample.RateConverter(0.7), lambda o, x: o.execute(x)),
    "Farrow.delay": (lambda: resample.Farrow(), lambda o, x: o.delay(x, 0.3)),
    "CIC.decimate": (lambda: resample.CIC(4), lambda o, x: o.decimate(x)),
    "HalfbandDecimator.execute": (lambda: resample.HalfbandDecimator(HB), lambda o, x: o.execute(x)),
    "Despreader.steps": (lambda: dsss.Despreader(MSEQ), lambda o, x: o.steps(x)),
    "Acquisition.push": (lambda: quiet(lambda: dsss.Acquisition(MSEQ)), lambda o, x: o.push(x)),
    "BurstDespreader.steps": (lambda: dsss.BurstDespreader(MSEQ), lambda o, x: o.steps(x)),
    "BurstCapture.push": (lambda: quiet(lambda: dsss.BurstCapture(MSEQ, burst_len=2048, reps=2)),
                          lambda o, x: o.push(x)),
    "BerMeter.align": (lambda: ber.BerMeter(), lambda o, x: o.align(x)),
}


@pytest.mark.parametrize("name", CALLS)
def test_none_is_refused_and_leaves_the_state(name):
    make, call = CALLS[name]
    o = make()
    before = o.get_state() if hasattr(o, "get_state") else None
    with pytest.raises(TypeError, match="got None"):
        call(o, None)
    if before is not None:
        assert o.get_state() == before


@pytest.mark.parametrize("x", [1 + 2j, np.complex64(1 + 2j), np.array(1 + 2j, np.complex64)],
                         ids=["python scalar", "numpy scalar", "0-d array"])
def test_scalars_still_convert_as_one_sample(x):
    assert len(resample.Farrow().delay(x, 0.0)) == 1
