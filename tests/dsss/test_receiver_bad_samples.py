"""One bad sample (a spike of 1e2 or 1e4, a NaN, an infinity) while the despreader and the
DSSS receivers track: their decisions agree with the clean run's again within a stated
number of symbols, they keep producing symbols and tracking, end with the clean run's
lock flags, and their read-backs stay finite."""
from functools import lru_cache

import numpy as np
import pytest

from kelvane import dsss
from support.dsss_link import link
from support.kn_bad import BAD, BAD_IDS, Case, assert_recovers, clean_run, decide, spread_periods, truth_errors


def despreader_case():
    spc = 4
    code, x, data = spread_periods(800, spc, f=2e-5)
    return Case(lambda: dsss.Despreader(code, sps=spc, init_chip=3.2, init_norm_freq=1.5e-5),
                lambda d, x: d.steps(x), lambda d: [d.norm_freq, d.code_phase, d.code_rate, d.lock_metric],
                x, data, 300 * len(code) * spc + 17, lambda d: [d.carrier_locked, d.code_locked])


def receiver_case(kind):
    lk = link(m=2, n_sym=900, doppler=-4000.0, delay=1234.4, seed=3)
    kw = dict(chip_rate=lk.chip_rate, symbol_rate=lk.symbol_rate, spc=lk.spc, m=2, cn0_dbhz=lk.cn0 - 3)
    if kind == "DsssReceiver":
        make = lambda: dsss.DsssReceiver(lk.code, doppler_uncertainty=5000.0, **kw)  # noqa: E731
    else:
        make = lambda: dsss.AsyncDsssReceiver(lk.code, doppler_uncertainty=5000.0, **kw)  # noqa: E731
    # The bad sample falls while tracking, after the loops have settled; the lock that the
    # receivers report is their tracking state (and the asynchronous one's symbol lock).
    locks = (lambda r: [r.tracking]) if kind == "DsssReceiver" else (lambda r: [r.tracking, r.locked, r.code_locked])
    return Case(make, lambda r, x: r.steps(x), lambda r: [r.norm_freq, r.chip_phase, r.code_rate, r.lock],
                lk.x, lk.data, int(len(lk.x) * 0.6), locks)


BUILD = {"Despreader": despreader_case, "DsssReceiver": lambda: receiver_case("DsssReceiver"),
         "AsyncDsssReceiver": lambda: receiver_case("AsyncDsssReceiver")}


@lru_cache(maxsize=None)
def case(name):
    c = BUILD[name]()
    return c, clean_run(c)


# Symbols (code periods for the despreader) after the bad sample by which the decisions
# agree with the clean run's again.
WITHIN = [("Despreader", 2), ("DsssReceiver", 4), ("AsyncDsssReceiver", 4)]


@pytest.mark.parametrize("name", list(BUILD))
def test_clean_runs_decide_the_sent_symbols(name):
    c, clean = case(name)
    assert truth_errors(clean[0], c.truth, c.m) == 0
    assert all(clean[1])


@pytest.mark.parametrize("value", BAD, ids=BAD_IDS)
@pytest.mark.parametrize("name,within", WITHIN)
def test_one_bad_sample_is_recovered_from(name, within, value):
    c, clean = case(name)
    assert_recovers(c, clean, value, within)


@lru_cache(maxsize=None)
def quiet_link(pps):
    """A clean 31-chip two-point link with little noise (0.05 a sample)."""
    lk = link(m=2, n_sym=6000 // pps, doppler=1500.0, delay=1234.4, cn0=200.0, seed=1, periods_per_symbol=pps)
    rng = np.random.default_rng(5)
    noise = 0.05 * (rng.standard_normal(lk.x.size) + 1j * rng.standard_normal(lk.x.size))
    return lk, (lk.x + noise).astype(np.complex64)


def run_quiet(kind, pps, x):
    lk, _ = quiet_link(pps)
    r = getattr(dsss, kind)(lk.code, chip_rate=lk.chip_rate, symbol_rate=lk.symbol_rate, spc=lk.spc, m=2,
                            cn0_dbhz=50.0, doppler_uncertainty=5000.0)
    return decide(np.concatenate([r.steps(x[i:i + 5000]) for i in range(0, x.size, 5000)]), 2)


# A spike far above the link (1e6 on a unit link, soon after the hit) once carried the
# amplitude scale and the loops off: DsssReceiver's symbols came out random from there
# (3790 of 7873 wrong), and a 1e4 spike slipped symbols. One sample may cost the symbol it
# falls in, never a slip.
@pytest.mark.parametrize("kind", ["DsssReceiver", "AsyncDsssReceiver"])
@pytest.mark.parametrize("pps", [1, 8])
@pytest.mark.parametrize("value", [1e4, 1e6, -3e5j])
@pytest.mark.parametrize("where", [0.01, 0.1, 0.6])
def test_one_spike_costs_no_slip(kind, pps, value, where):
    _, x = quiet_link(pps)
    clean = run_quiet(kind, pps, x)
    hit = x.copy()
    hit[int(where * x.size)] = value
    got = run_quiet(kind, pps, hit)
    assert got.size == clean.size
    assert np.count_nonzero(got != clean) <= 1
