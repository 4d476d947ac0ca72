"""An `out` that overlaps the input at an offset (or an earlier result passed back in) gives
the same samples, and leaves the same state, as separate arrays do."""
import numpy as np
import pytest

from kelvane import dsss, resample

from support.acq_oracle import m_sequence_127

MSEQ = m_sequence_127()
L = 3000


def signal(n, seed=5):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


# (factory, call(obj, x, out), samples `out` must hold)
CALLS = {
    "Farrow.delay": (lambda: resample.Farrow(), lambda o, x, out: o.delay(x, 0.3, out=out), L),
    "Resampler.execute": (lambda: resample.Resampler(1.7), lambda o, x, out: o.execute(x, out=out), 65536),
    "RateConverter.execute": (lambda: resample.RateConverter(1.3), lambda o, x, out: o.execute(x, out=out), None),
    "BurstDespreader.steps": (lambda: dsss.BurstDespreader(MSEQ), lambda o, x, out: o.steps(x, out=out), L),
}


@pytest.mark.parametrize("offset", [3, -3, 0])
@pytest.mark.parametrize("name", CALLS)
def test_overlapping_out_matches_separate_arrays(name, offset):
    make, call, need = CALLS[name]
    a, b = make(), make()
    need = need or max(L, b.execute_max_out())
    x = signal(L)
    want = [call(b, x, np.empty(need, np.complex64)).copy() for _ in range(2)]
    for i in range(2):
        # x and out in one buffer, out starting `offset` samples after x (before it when negative)
        buf = np.zeros(need + L + 8, np.complex64)
        xs, os_ = (0, offset) if offset >= 0 else (-offset, 0)
        buf[xs:xs + L] = x
        got = call(a, buf[xs:xs + L], buf[os_:os_ + need])
        np.testing.assert_array_equal(got, want[i])
    assert a.get_state() == b.get_state()


@pytest.mark.parametrize("name", ["Farrow.delay", "Resampler.execute"])
def test_a_result_passed_back_in_matches_a_copy(name):
    make, call, _ = CALLS[name]
    a, b = make(), make()
    y = call(a, signal(L), None)
    z = call(b, signal(L), None).copy()
    np.testing.assert_array_equal(call(a, y, None), call(b, z, None))
