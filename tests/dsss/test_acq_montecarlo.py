"""Monte-Carlo checks of the acquisition design (fixed seeds): detection probability at
the design C/N0 against pd_predicted, and the false-alarm rate on noise against pfa."""
import math

import numpy as np
import pytest

from kelvane import dsss

from support.acq_oracle import chips_sampled, gold_1023, m_sequence_127

MSEQ = m_sequence_127()
GOLD = gold_1023()


def frames_with_signal(rng, trials, looks, code, spc, amp):
    """One trial = `looks` consecutive code periods with its own uniform delay, Doppler
    (within +-half a bin) and carrier phase; unit complex noise."""
    sf = len(code)
    N = sf * spc
    n = looks * N
    k = np.arange(n)[None, :]
    delay = rng.uniform(0, N, trials)[:, None]
    dop = rng.uniform(-0.5, 0.5, trials)[:, None] / N
    phase = rng.uniform(0, 2 * np.pi, trials)[:, None]
    chips = chips_sampled(code, spc, k - delay)
    x = amp * chips * np.exp(1j * (2 * np.pi * dop * k + phase))
    x = x + (rng.standard_normal(x.shape) + 1j * rng.standard_normal(x.shape)) / math.sqrt(2)
    return x.astype(np.complex64), delay[:, 0]


def run_trials(e, x, hop_per_trial, per_push=32):
    """Hits keyed by trial index."""
    hits = {}
    flat = x.reshape(-1)
    step = per_push * hop_per_trial
    for i in range(0, len(flat), step):
        for r in e.push(flat[i:i + step]):
            hits[r[6] // hop_per_trial - 1] = r
    return hits


@pytest.mark.parametrize("looks, cn0", [(1, 44.0), (4, 39.5)])
def test_detection_rate_matches_prediction(looks, cn0):
    spc, chip_rate, trials = 2, 1.27e5, 1500
    # the trials carry no data: the frames stay on the trials' boundaries
    e = dsss.Acquisition(MSEQ, spc=spc, chip_rate=chip_rate, symbol_rate=0.0, cn0_dbhz=60.0)
    e.configure_search_raw(1, looks)
    # the prediction at the C/N0 of the test signal
    p = dsss.Acquisition(MSEQ, spc=spc, chip_rate=chip_rate, cn0_dbhz=cn0)
    p.configure_search_raw(1, looks)
    pd = p.pd_predicted
    assert 0.5 < pd < 0.85
    rng = np.random.default_rng(1234 + looks)
    amp = math.sqrt(10 ** (cn0 / 10) / (chip_rate * spc))
    x, delay = frames_with_signal(rng, trials, looks, MSEQ, spc, amp)
    N = 254
    hits = run_trials(e, x, looks * N)
    right = sum(1 for t, r in hits.items()
                if min((r[1] - delay[t]) % N, (delay[t] - r[1]) % N) <= 1.0)
    rate = right / trials
    sigma = math.sqrt(pd * (1 - pd) / trials)
    assert abs(rate - pd) <= 3 * sigma + 0.03, (rate, pd)


@pytest.mark.parametrize("kind, looks", [("continuous", 1), ("continuous", 4), ("burst", 1)])
def test_false_alarm_rate_on_noise(kind, looks):
    # spc 1 and a long code: independent cells, a steady mean reference. The burst gate is
    # split over the half-bin rows it searches too.
    pfa, trials = 0.05, 2400
    if kind == "continuous":
        e = dsss.Acquisition(GOLD, spc=1, chip_rate=1.023e6, cn0_dbhz=60.0, pfa=pfa)
        e.configure_search_raw(1, looks)
        hop = 1023 * looks
    else:
        e = dsss.BurstAcquisition(GOLD, reps=2, spc=1, chip_rate=1.023e6, pfa=pfa)
        hop = 2046
        trials = 1200
    rng = np.random.default_rng(99 + looks)
    n = trials * hop
    x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) / math.sqrt(2)).astype(np.complex64)
    hits = run_trials(e, x.reshape(trials, hop), hop)
    rate = len(hits) / trials
    sigma = math.sqrt(pfa * (1 - pfa) / trials)
    assert 0.5 * pfa <= rate <= pfa + 3 * sigma, rate
