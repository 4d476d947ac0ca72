"""Matched rate converter: validation, plans, pulse banks, symbol recovery, the AGC option
and its telemetry (library functions of the dsss shared object)."""
import ctypes as C
import math

import numpy as np
import pytest

from support.kn_rcvt import (PULSE_IANDD, PULSE_RRC, agc_of, ciccomp, execute, execute_ctrl, get_state, labels, push,
                     rc, set_state, terminal)
from support.kn_resample import bank_of
from support.kn_sync import tlm_ptr

rng = np.random.default_rng(23)


def create(compensate=0, pulse=PULSE_RRC, span=8, num_phases=256, rate=1.0, beta=0.35, pulse_sps=2.0):
    return rc.RateConverter_create_matched(compensate, pulse, span, num_phases, rate, beta, pulse_sps)


@pytest.fixture
def make():
    objs = []

    def build(**kw):
        r = create(**kw)
        assert r, "create returned null"
        objs.append(r)
        return r

    yield build
    for r in objs:
        rc.RateConverter_destroy(r)


def rrc(tau, beta):
    """Root-raised-cosine pulse of unit symbol period (peak 1 - beta + 4 beta / pi)."""
    out = []
    for t in np.atleast_1d(np.asarray(tau, float)):
        if abs(t) < 1e-9:
            out.append(1 - beta + 4 * beta / np.pi)
        elif beta > 0 and abs(abs(t) - 1 / (4 * beta)) < 1e-9:
            a = np.pi / (4 * beta)
            out.append(beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(a) + (1 - 2 / np.pi) * np.cos(a)))
        else:
            out.append((np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta)))
                       / (np.pi * t * (1 - (4 * beta * t) ** 2)))
    return np.array(out)


def shaped(symbols, sps, beta, span=8):
    """Symbols shaped by the RRC pulse at an integer number of samples per symbol."""
    h = rrc(np.arange(-span * sps, span * sps + 1) / sps, beta)
    up = np.zeros(len(symbols) * sps, complex)
    up[::sps] = symbols
    return np.convolve(up, h).astype(np.complex64)


def qpsk(n):
    return (rng.choice([1, -1], n) + 1j * rng.choice([1, -1], n)) / np.sqrt(2)


def recover(y, symbols, sps):
    """Best sampling phase and symbol delay of y against the symbols: (gain, EVM in dB)."""
    best = None
    n = len(symbols)
    for o in range(sps):
        z = y[o::sps].astype(complex)
        for d in range(0, min(len(z) - n // 2, 60)):
            seg = z[d:d + n // 2]
            ref = symbols[:len(seg)]
            g = np.vdot(ref, seg) / np.vdot(ref, ref)
            evm = np.mean(np.abs(seg - g * ref) ** 2) / np.mean(np.abs(g * ref) ** 2)
            if best is None or evm < best[1]:
                best = (g, evm)
    return best[0], 10 * np.log10(best[1])


# ---- validation and plans ------------------------------------------------------------------
@pytest.mark.parametrize("bad", [
    dict(num_phases=1), dict(num_phases=3), dict(num_phases=0), dict(num_phases=1000), dict(beta=1.5),
    dict(beta=-0.1), dict(beta=math.nan), dict(span=0), dict(pulse=2), dict(pulse=7), dict(pulse_sps=0.0),
    dict(pulse_sps=-2.0), dict(pulse_sps=math.nan), dict(rate=0.0), dict(rate=-1.0), dict(rate=math.nan),
    dict(rate=math.inf),
])
def test_invalid_parameters_are_refused(bad):
    assert not create(**bad)


@pytest.mark.parametrize("kw", [
    dict(span=2 ** 62), dict(span=2 ** 40, num_phases=2 ** 40), dict(pulse_sps=1e300), dict(rate=1e-300),
])
def test_bank_too_large_to_build_is_refused(kw):
    assert not create(**kw)


@pytest.mark.parametrize("rate,compensate,pulse,plan", [
    (1.0, 0, PULSE_RRC, ["Resampler(1,rrc)"]),
    (2.0, 1, PULSE_RRC, ["Resampler(2,rrc)"]),
    (0.8, 0, PULSE_IANDD, ["Resampler(0.8,iandd)"]),
    (0.5, 0, PULSE_RRC, ["HalfbandDecimator", "Resampler(1,rrc)"]),
    (0.25, 0, PULSE_RRC, ["HalfbandDecimator", "HalfbandDecimator", "Resampler(1,rrc)"]),
    (1 / 8, 1, PULSE_RRC, ["CIC(8)", "Resampler(1,rrc)"]),
    (1 / 128, 0, PULSE_IANDD, ["CIC(128)", "Resampler(1,iandd)"]),
    (0.1, 1, PULSE_RRC, ["CIC(8)", "Resampler(0.8,rrc)"]),
    (1 / (16 * (1 - 1e-7)), 0, PULSE_RRC, ["CIC(16)", "Resampler(1,rrc)"]),
    (1 / 4096, 0, PULSE_RRC, ["CIC(2048)", "Resampler(0.5,rrc)"]),
])
def test_plan(make, rate, compensate, pulse, plan):
    r = make(rate=rate, compensate=compensate, pulse=pulse)
    assert labels(r) == plan
    assert rc.RateConverter_num_bank_shape(r) == 2


# ---- terminal bank --------------------------------------------------------------------------
@pytest.mark.parametrize("rate,compensate,taps", [(0.5, 0, 34), (1 / 128, 0, 34), (1 / 128, 1, 40), (0.5, 1, 34),
                                                  (1.0, 1, 34)])
def test_rrc_bank_size(make, rate, compensate, taps):
    r = make(rate=rate, compensate=compensate, num_phases=64)
    assert rc.RateConverter_bank_shape_value(r, 1) == taps
    assert rc.RateConverter_bank_shape_value(r, 0) == 64
    assert rc.RateConverter_get_bank_sps(r) == 2.0


@pytest.mark.parametrize("rate,pulse_sps,beta", [(1.0, 2.0, 0.35), (0.8, 2.0, 0.5), (0.5, 3.0, 0.0),
                                                 (2.0, 8.0, 0.25), (1.0, 2.0, 1.0)])
def test_rrc_bank_values(make, rate, pulse_sps, beta):
    span, P = 4, 16
    r = make(rate=rate, pulse_sps=pulse_sps, beta=beta, span=span, num_phases=P)
    bank = bank_of(terminal(r))
    S = terminal(r).contents.rate
    sps = pulse_sps / S
    t = bank.shape[1] - 1
    E = np.sum(rrc(span - np.arange(t + 1) / sps, beta) ** 2)
    for j in range(P):
        want = rrc(span - j / (P * sps) - np.arange(t + 1) / sps, beta) / E
        np.testing.assert_allclose(bank[j], want, rtol=1e-5, atol=2e-7)
    assert r.contents.pulse_energy == pytest.approx(E, rel=1e-12)
    assert rc.RateConverter_agc_ref_db(r) == pytest.approx(10 * np.log10(E / sps), abs=1e-9)
    assert rc.RateConverter_get_bank_sps(r) == sps


def test_compensated_bank_is_the_pulse_convolved_with_the_compensator(make):
    r = make(rate=1 / 16, compensate=1, span=3, num_phases=8)
    bank = bank_of(terminal(r))
    c = ciccomp(16)
    k = np.arange(bank.shape[1] - 6)  # the pulse samples; the compensator adds 6 taps
    E = np.sum(rrc(3 - k / 2.0, 0.35) ** 2)
    for j in range(8):
        want = np.convolve(rrc(3 - j / 16 - k / 2.0, 0.35), c) / E
        np.testing.assert_allclose(bank[j], want, rtol=1e-5, atol=2e-7)


def test_rectangle_bank(make):
    r = make(pulse=PULSE_IANDD, pulse_sps=2.0, rate=1.0, num_phases=4)
    bank = bank_of(terminal(r))
    assert bank.shape == (4, 4) and np.count_nonzero(bank[0]) == 2
    assert rc.RateConverter_get_narrow_pulse(r) == 1
    assert r.contents.pulse_energy == 2.0 and rc.RateConverter_agc_ref_db(r) == 0.0
    np.testing.assert_array_equal(bank[0], [0, 0.5, 0.5, 0])
    # Arm j is the window moved by j/4 of a sample: its edge taps share the sample that the
    # symbol's edge splits (not the whole-sample window moved by one sample).
    for j in range(1, 4):
        np.testing.assert_array_equal(bank[j], [j / 8, 0.5, 0.5 - j / 8, 0])


@pytest.mark.parametrize("pulse,pulse_sps,narrow", [(PULSE_IANDD, 2.0, 1), (PULSE_IANDD, 3.99, 1),
                                                    (PULSE_IANDD, 4.0, 0), (PULSE_RRC, 2.0, 0)])
def test_narrow_pulse(make, pulse, pulse_sps, narrow):
    assert rc.RateConverter_get_narrow_pulse(make(pulse=pulse, pulse_sps=pulse_sps)) == narrow


# ---- symbols through the matched filter ----------------------------------------------------
@pytest.mark.parametrize("rate,compensate", [(1.0, 0), (0.8, 0), (0.5, 0), (0.25, 0), (1 / 8, 1), (0.1, 1)])
def test_rrc_symbols_come_out_at_unit_amplitude(make, rate, compensate):
    """Shaped by the same pulse, each symbol peaks at its own value and the neighbours'
    contributions vanish there (the pulse pair is Nyquist)."""
    sps_in = int(round(16 / rate))
    syms = qpsk(240)
    x = 0.5 * shaped(syms, sps_in, 0.35)
    r = make(rate=rate, compensate=compensate, pulse_sps=16.0, num_phases=256)
    g, evm = recover(execute(r, x), syms, 16)  # sampled within 1/32 symbol of the peak
    assert abs(g) == pytest.approx(0.5, rel=0.02)
    assert evm < -25


def test_folded_compensator_corrects_the_cic_droop(make):
    syms = qpsk(240)
    x = 0.5 * shaped(syms, 32, 0.35)
    out = {}
    for comp in (0, 1):
        r = make(rate=1 / 16, compensate=comp, pulse_sps=2.0, num_phases=256)
        out[comp] = recover(execute(r, x), syms, 2)
    assert out[1][1] < out[0][1] - 3 and abs(out[1][0]) == pytest.approx(0.5, rel=0.02)


def test_execute_is_the_control_port_at_zero_deviation(make):
    x = 0.5 * shaped(qpsk(100), 4, 0.35)
    for rate in (0.5, 2.0):
        assert np.array_equal(execute(make(rate=rate), x), execute_ctrl(make(rate=rate), x, 0.0))
    r = make(rate=1.0)
    assert len(execute_ctrl(r, x, 0.01)) == pytest.approx(len(x) * 1.01, abs=2)


# ---- AGC ------------------------------------------------------------------------------------
def test_agc_is_refused_on_a_plain_converter():
    r = rc.RateConverter_create(0, 0.5)
    try:
        assert rc.RateConverter_enable_agc(r, 0.01, 1.0) == -4 and not r.contents.agc
    finally:
        rc.RateConverter_destroy(r)


@pytest.mark.parametrize("bw,alpha", [(0.0, 1.0), (-1.0, 1.0), (math.nan, 1.0), (0.01, 0.0), (0.01, 1.5),
                                      (0.01, math.nan), (math.inf, 1.0)])
def test_invalid_agc_settings_change_nothing(make, bw, alpha):
    r = make()
    assert rc.RateConverter_enable_agc(r, 0.02, 0.5) == 0
    first = r.contents.agc
    assert rc.RateConverter_enable_agc(r, bw, alpha) == -4
    assert r.contents.agc == first and (r.contents.agc_bw, r.contents.agc_alpha) == (0.02, 0.5)


def test_agc_settings(make):
    r = make(rate=0.5, pulse_sps=4.0)
    assert rc.RateConverter_agc_gain_db(r) == 0.0
    assert rc.RateConverter_enable_agc(r, 0.04, 1.0) == 0
    g = agc_of(r)
    assert g.step == 0.01 and g.alpha == 1.0 and g.update_period == 8
    assert g.ref_db == rc.RateConverter_agc_ref_db(r) == pytest.approx(0.0, abs=0.01)


@pytest.mark.parametrize("level", [0.1, 0.3, 3.0])
def test_agc_levels_the_symbols(make, level):
    syms = qpsk(1000)
    x = (level * shaped(syms, 16, 0.35)).astype(np.complex64)
    r = make(rate=0.5, pulse_sps=8.0)
    # smoothed over many samples: the level of single samples of a shaped signal dips
    # deep at its zero crossings
    assert rc.RateConverter_enable_agc(r, 0.02, 0.002) == 0
    y = execute(r, x)
    assert rc.RateConverter_agc_gain_db(r) == pytest.approx(-20 * np.log10(level), abs=0.5)
    g, evm = recover(y[4000:], syms[500:], 8)
    assert abs(g) == pytest.approx(1.0, rel=0.05) and evm < -20


def test_agc_updates_every_eight_terminal_samples(make):
    r = make(rate=1.0, pulse=PULSE_IANDD, pulse_sps=4.0)
    assert rc.RateConverter_enable_agc(r, 0.05, 1.0) == 0
    gains, used = [], []
    for _ in range(40):
        _, tap, valid = push(r, 0.1, 0.0, tap=True)
        assert valid == 1
        used.append(abs(complex(tap)) / abs(np.complex64(0.1)))
        gains.append(agc_of(r).gain_db)
    changed = [i + 1 for i in range(1, 40) if gains[i] != gains[i - 1]]
    assert changed == [8, 16, 24, 32, 40] and gains[6] == 0.0
    switched = [i + 1 for i in range(1, 40) if used[i] != used[i - 1]]
    assert switched == [9, 17, 25, 33]  # the sample after each update


@pytest.mark.parametrize("rate", [1.0, 0.5, 1 / 8])
def test_push_matches_block_control_port_with_agc(make, rate):
    x = (0.2 * shaped(qpsk(80), int(4 / rate), 0.35)).astype(np.complex64)
    a = make(rate=rate, pulse_sps=4.0, compensate=1)
    b = make(rate=rate, pulse_sps=4.0, compensate=1)
    for r in (a, b):
        assert rc.RateConverter_enable_agc(r, 0.03, 0.5) == 0
    whole = execute_ctrl(a, x, 0.002)
    assert np.array_equal(np.concatenate([push(b, s, 0.002) for s in x]), whole)
    assert get_state(a) == get_state(b)


def test_new_rate_rebuilds_the_agc_for_the_new_bank(make):
    r = make(rate=1.0, pulse=PULSE_IANDD, pulse_sps=2.0)
    assert rc.RateConverter_enable_agc(r, 0.02, 1.0) == 0
    execute(r, np.full(400, 0.1, np.complex64))
    assert rc.RateConverter_agc_gain_db(r) != 0.0
    assert rc.RateConverter_agc_ref_db(r) == 0.0
    # Terminal at 0.8: 2.5 samples a symbol, two whole samples and half of the third in the pulse.
    rc.RateConverter_set_rate(r, 0.8)
    assert labels(r) == ["Resampler(0.8,iandd)"]
    assert rc.RateConverter_agc_ref_db(r) == pytest.approx(10 * math.log10(2.25 / 2.5), abs=1e-12)
    g = agc_of(r)
    assert g.gain_db == 0.0 and g.ref_db == rc.RateConverter_agc_ref_db(r) and g.step == 0.02 / 2.5


def test_failed_rebuild_outputs_nothing_until_a_good_rate(make):
    r = make(rate=1.0)
    assert rc.RateConverter_enable_agc(r, 0.02, 1.0) == 0
    execute(r, np.full(100, 0.3, np.complex64))
    agc_before = bytes(agc_of(r))
    rc.RateConverter_set_rate(r, 1e-300)  # the matched bank would be astronomically long
    assert rc.RateConverter_num_stages(r) == 0 and labels(r) == []
    assert len(execute(r, np.ones(100))) == 0 and len(push(r, 1.0, 0.0)) == 0
    assert bytes(agc_of(r)) == agc_before  # the AGC is left as it was
    assert rc.RateConverter_state_bytes(r) == 16 + 120
    rc.RateConverter_set_rate(r, 0.5)
    assert labels(r) == ["HalfbandDecimator", "Resampler(1,rrc)"] and agc_of(r).gain_db == 0.0
    assert len(execute(r, np.ones(100))) == 50


# ---- telemetry -------------------------------------------------------------------------------
def test_telemetry_through_the_agc(make, tlm):
    r = make(rate=1.0)
    t = tlm()
    assert rc.RateConverter_set_telemetry(r, tlm_ptr(t), None, 1) == 0
    assert t.probes == []  # nothing to register without an AGC
    assert rc.RateConverter_enable_agc(r, 0.02, 1.0) == 0  # attaches itself with the stored values
    assert t.probes == ["agc.gain_db", "agc.level_db"]
    execute(r, np.full(80, 0.1, np.complex64))
    recs = t.read()
    assert len(recs) == 20 and list(recs["id"][:4]) == [0, 1, 0, 1]
    assert recs["value"][-2] == np.float32(agc_of(r).gain_db)


def test_telemetry_prefix_and_detach(make, tlm):
    r = make(rate=0.5)
    assert rc.RateConverter_enable_agc(r, 0.02, 1.0) == 0
    t = tlm()
    long_prefix = b"demod.channel_seven.timing.agc_x"
    assert rc.RateConverter_set_telemetry(r, tlm_ptr(t), long_prefix, 2) == -4  # both names cut alike
    assert r.contents.prefix == long_prefix[:31]
    assert rc.RateConverter_set_telemetry(r, tlm_ptr(t), b"rx", 2) == 0
    assert t.probes[-2:] == ["rx.gain_db", "rx.level_db"] and r.contents.decim == 2
    execute(r, np.full(64, 0.1, np.complex64))  # 4 updates at the terminal stage, every second kept
    assert t.avail == 4
    assert rc.RateConverter_set_telemetry(r, None, None, 1) == 0
    assert not r.contents.tlm and not agc_of(r).tlm
    execute(r, np.full(64, 0.1, np.complex64))
    assert t.avail == 4


# ---- state ----------------------------------------------------------------------------------
@pytest.mark.parametrize("rate,compensate", [(1.0, 0), (0.5, 1), (1 / 8, 1), (0.1, 0)])
def test_state_round_trip_with_agc(make, rate, compensate):
    x = (0.2 * shaped(qpsk(120), int(round(4 / rate)), 0.35)).astype(np.complex64)
    a = make(rate=rate, compensate=compensate, pulse_sps=4.0)
    b = make(rate=rate, compensate=compensate, pulse_sps=4.0)
    for r in (a, b):
        assert rc.RateConverter_enable_agc(r, 0.03, 0.5) == 0
    half = len(x) // 2 + 3
    execute(a, x[:half])
    blob = get_state(a)
    assert blob[-120:-116] == b"AGC " and len(blob) == rc.RateConverter_state_bytes(a)
    assert set_state(b, blob) == 0
    assert np.array_equal(execute(b, x[half:]), execute(a, x[half:]))
    plain = make(rate=rate, compensate=compensate, pulse_sps=4.0)  # no AGC: another length
    assert set_state(plain, blob) == -4


def test_altered_agc_part_is_refused(make):
    a = make(rate=0.5)
    assert rc.RateConverter_enable_agc(a, 0.03, 0.5) == 0
    blob = bytearray(get_state(a))
    blob[-120] = ord("X")
    assert set_state(a, bytes(blob)) == -4
