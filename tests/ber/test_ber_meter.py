"""BER meter and frame meter through module ber: alignment, scoring, intervals, blobs."""
import math

import numpy as np
import pytest
from scipy import stats

from kelvane import ber

GRAY8 = [0, 1, 3, 2, 6, 7, 5, 4]


def points(t, m):
    th0 = np.pi / 4 if m == 4 else 0.0
    return np.exp(1j * (2 * np.pi * np.asarray(t) / m + th0)).astype(np.complex64)


def truth_of(n, m=4, seed=0):
    return np.random.default_rng(seed).integers(0, m, n).astype(np.uint8)


@pytest.fixture
def qpsk800():
    t = truth_of(800)
    m = ber.BerMeter()
    m.set_truth(t)
    yield m, t, points(t, 4)
    m.destroy()


# ---- alignment -------------------------------------------------------------------------

def test_ideal_symbols_align_at_lag_zero(qpsk800):
    m, t, rx = qpsk800
    assert m.align(rx, n_marker=64) == 1
    assert (m.lag, m.align_ok, m.align_saturated, m.align_occurrences, m.align_slips) == (0, 1, 0, 1, 0)
    assert m.align_stat > 0 and m.align_margin_db > 0 and m.align_runner_db >= 3
    assert abs(m.phase) < 1e-6
    assert m.score(rx, 0, 800) == 736
    assert (m.errors, m.symbols, m.skipped, m.bits, m.bit_errors) == (0, 736, 64, 1472, 0)


def test_pi_rotations_are_two_bit_errors_each(qpsk800):
    m, t, rx = qpsk800
    rng = np.random.default_rng(1)
    rx = rx.copy()
    rx[rng.choice(np.arange(64, 800), 12, replace=False)] *= -1
    assert m.align(rx, n_marker=64) == 1
    m.score(rx, 0, 800)
    assert tuple(m.ser())[5:] == (12, 736) and tuple(m.ber())[5:] == (24, 1472)


@pytest.mark.parametrize("rot", [0.4, -2.0, np.pi])
def test_constellation_rotation_is_taken_from_the_peak(qpsk800, rot):
    m, t, rx = qpsk800
    assert m.align(rx * np.complex64(np.exp(1j * rot)), n_marker=64) == 1
    assert math.remainder(m.phase - rot, 2 * math.pi) == pytest.approx(0, abs=1e-5)
    assert m.score(rx * np.complex64(np.exp(1j * rot)), 0, 800) == 736 and m.errors == 0


@pytest.mark.parametrize("lag", [5, -7, 150])
def test_lag_is_detected_when_the_marker_lies_in_rx(lag):
    t = truth_of(1200, seed=2)
    full = points(t, 4)
    rx = full[lag:] if lag >= 0 else np.concatenate([np.zeros(-lag, np.complex64), full])
    with ber.BerMeter() as m:
        m.set_truth(t)
        assert m.align(rx, t0=300, n_marker=64) == 1 and m.lag == lag
        m.score(rx, 0, len(rx))
        assert m.errors == 0 and m.symbols + m.skipped == len(rx)


def test_positive_lag_needs_t0_at_least_the_lag():
    t = truth_of(800, seed=3)
    with ber.BerMeter() as m:
        m.set_truth(t)
        assert m.align(points(t, 4)[5:], t0=0, n_marker=64) == 0


@pytest.mark.parametrize("n_marker", [7, 1])
def test_short_marker_fails(qpsk800, n_marker):
    m, t, rx = qpsk800
    assert m.align(rx, n_marker=n_marker) == 0
    assert (m.align_margin_db, m.align_stat, m.lag, m.align_occurrences) == (-math.inf, 0.0, 0, 0)


def test_default_marker_is_256_symbols(qpsk800):
    m, t, rx = qpsk800
    assert m.align(rx) == 1
    m.score(rx, 0, 800)
    assert m.skipped == 256


def test_noise_alone_is_not_detected(qpsk800):
    m, t, rx = qpsk800
    rng = np.random.default_rng(4)
    noise = (rng.standard_normal(800) + 1j * rng.standard_normal(800)).astype(np.complex64)
    assert m.align(noise, n_marker=64, pfa=1e-6) == 0
    assert 0 < m.align_stat and m.align_margin_db < 0


def test_peak_on_the_span_edge_is_saturated():
    # lag_span 5000 searches +-1023 lags; the true lag is exactly +1023.
    t = truth_of(4000, seed=5)
    rx = points(t, 4)[1023:]
    with ber.BerMeter() as m:
        m.set_truth(t)
        assert m.align(rx, t0=1100, n_marker=128, lag_span=5000) == 0
        assert (m.lag, m.align_saturated, m.align_ok) == (1023, 1, 0)
        assert m.align(rx, t0=1100, n_marker=128, lag_span=1024) == 0 and m.align_saturated == 1
        assert m.align(rx, t0=1100, n_marker=128, lag_span=1000) == 0 and m.lag != 1023


@pytest.mark.parametrize("kw", [
    dict(t0=-1), dict(t0=2 ** 64 - 1), dict(t0=2 ** 64 - 200), dict(t0=780, n_marker=64),
    dict(n_marker=-1), dict(n_marker=801), dict(t0=-1, period=100, n_marker=32), dict(t0=-300, period=1),
])
def test_marker_outside_the_truth_fails_cleanly(qpsk800, kw):
    m, t, rx = qpsk800
    assert m.align(rx, **kw) == 0 and m.align_margin_db == -math.inf


def bpsk_periodic(n=1000, seed=6):
    t = truth_of(n, m=2, seed=seed)
    return t, points(t, 2)


def test_periodic_marker_combines_occurrences_and_counts_flips():
    t, rx = bpsk_periodic()
    rx = rx.copy()
    for j in (2, 5):
        rx[j * 100:j * 100 + 32] *= -1
    with ber.BerMeter(m=2) as m:
        m.set_truth(t)
        assert m.align(rx, n_marker=32, period=100) == 1
        assert (m.lag, m.align_occurrences, m.align_slips) == (0, 8, 2)
        # The marker symbols of all eight occurrences are skipped.
        assert m.score(rx, 0, 1000) == 1000 - 8 * 32 and m.skipped == 256 and m.errors == 0


def test_slips_count_the_last_occurrence_when_the_first_precedes_rx():
    # At lag 5 with t0 0 the first occurrence starts before rx[0]: occurrences 1..7 are
    # combined, and a flip in the last one is a slip.
    t, full = bpsk_periodic(seed=7)
    rx = full[5:].copy()
    rx[695:727] *= -1
    with ber.BerMeter(m=2) as m:
        m.set_truth(t)
        assert m.align(rx, n_marker=32, period=100) == 1
        assert (m.lag, m.align_occurrences, m.align_slips) == (5, 7, 1)


def test_period_shorter_than_the_marker_is_one_occurrence():
    t, rx = bpsk_periodic(seed=8)
    with ber.BerMeter(m=2) as m:
        m.set_truth(t)
        assert m.align(rx, n_marker=64, period=32) == 1 and m.align_occurrences == 1


# ---- scoring ---------------------------------------------------------------------------------

def test_score_before_any_align_uses_a_256_symbol_marker():
    t = truth_of(64, seed=9)
    with ber.BerMeter() as m:
        m.set_truth(t)
        assert m.score(points(t, 4), 0, 64) == 0 and m.skipped == 64
    t = truth_of(300, seed=9)
    with ber.BerMeter() as m:
        m.set_truth(t)
        assert m.score(points(t, 4), 0, 300) == 44 and m.errors == 0


def test_score_skips_symbols_outside_the_truth():
    t = truth_of(600, seed=10)
    full = points(t, 4)
    rx = np.concatenate([full[20:], full[:100]])   # 100 symbols beyond the truth's end
    with ber.BerMeter() as m:
        m.set_truth(t)
        assert m.align(rx, t0=100, n_marker=64) == 1 and m.lag == 20
        assert m.score(rx, 0, len(rx)) == 580 - 64
        assert m.skipped == 64 + 100


@pytest.mark.parametrize("lo, hi, want", [(0, 0, 0), (100, 50, 0), (100, 100, 0), (790, 10 ** 6, 10),
                                          (2 ** 64 - 1, 2 ** 64 - 1, 0), (0, 2 ** 64 - 1, 736)])
def test_score_window(qpsk800, lo, hi, want):
    m, t, rx = qpsk800
    m.align(rx, n_marker=64)
    assert m.score(rx, lo, hi) == want


def test_windows_count_calls_that_scored(qpsk800):
    m, t, rx = qpsk800
    m.align(rx, n_marker=64)
    for lo, hi in [(0, 64), (64, 400), (400, 400), (400, 800)]:
        m.score(rx, lo, hi)
    st = m.get_state()
    assert int.from_bytes(st[56:64], "little") == 2


@pytest.mark.parametrize("m_order, shift, bits_per_error", [
    (2, 1, 1), (4, 1, 1), (4, 2, 2), (4, 3, 1), (8, 1, 1), (8, 4, None), (8, 3, None),
])
def test_gray_bit_errors(m_order, shift, bits_per_error):
    rng = np.random.default_rng(11)
    t = rng.integers(0, m_order, 2000).astype(np.uint8)
    rx = points(t, m_order)
    rx[1000:] = points((t[1000:].astype(int) + shift) % m_order, m_order)
    gray = GRAY8 if m_order == 8 else [0, 1, 3, 2][:m_order]
    want_bits = sum(bin(gray[s] ^ gray[(s + shift) % m_order]).count("1") for s in t[1000:])
    with ber.BerMeter(m=m_order) as m:
        m.set_truth(t)
        assert m.align(rx, n_marker=256) == 1
        m.score(rx, 0, 2000)
        assert m.errors == 1000 and m.bit_errors == want_bits
        assert m.bits == m.symbols * {2: 1, 4: 2, 8: 3}[m_order]
        if bits_per_error:
            assert want_bits == 1000 * bits_per_error


def test_sector_boundaries_decide_by_rounding():
    # 8-PSK points pushed just short of / past half a sector.
    t = np.zeros(600, np.uint8)
    with ber.BerMeter(m=8) as m:
        m.set_truth(t)   # scored with the initial alignment: lag 0, phase 0, marker [0, 256)
        half = np.pi / 8
        rx = np.exp(1j * np.array([half * 0.999] * 100 + [half * 1.001] * 100 + [-half * 1.001] * 100))
        m.score(np.concatenate([np.ones(256), rx]).astype(np.complex64), 0, 556)
        assert (m.symbols, m.errors, m.bit_errors) == (300, 200, 200)


@pytest.mark.parametrize("m_order, esn0_db, theory", [
    (4, 8.0, lambda E: (stats.norm.sf(math.sqrt(E)), 1 - (1 - stats.norm.sf(math.sqrt(E))) ** 2)),
    (4, 6.0, lambda E: (stats.norm.sf(math.sqrt(E)), 1 - (1 - stats.norm.sf(math.sqrt(E))) ** 2)),
    (2, 5.0, lambda E: (stats.norm.sf(math.sqrt(2 * E)),) * 2),
])
def test_monte_carlo_awgn_contains_theory(m_order, esn0_db, theory):
    rng = np.random.default_rng(12)
    n, lag, rot = 200000, 17, 0.7
    t = rng.integers(0, m_order, n + lag).astype(np.uint8)
    E = 10 ** (esn0_db / 10)
    rx = points(t[lag:], m_order) * np.exp(1j * rot)
    rx = rx + (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * math.sqrt(1 / E / 2)
    rx = rx.astype(np.complex64)
    with ber.BerMeter(m=m_order, target_errors=1000) as m:
        m.set_truth(t)
        assert m.align(rx, t0=1000, n_marker=2048) == 1 and m.lag == lag
        m.score(rx, 0, n)
        b_th, s_th = theory(E)
        b, s = m.ber(), m.ser()
        assert b.lo < b_th < b.hi and s.lo < s_th < s.hi
        assert m.enough == 1


# ---- counters, intervals, blob -------------------------------------------------------------

def test_reset_keeps_alignment_and_truth(qpsk800):
    m, t, rx = qpsk800
    rx = rx[5:]
    m.align(rx, t0=100, n_marker=64)
    m.score(rx, 0, len(rx))
    m.reset()
    assert (m.errors, m.symbols, m.skipped, m.bits, m.bit_errors) == (0,) * 5
    assert m.lag == 5 and m.align_ok == 1
    assert m.score(rx, 0, len(rx)) == len(rx) - 64 and m.errors == 0


def test_blob_round_trip_restores_only_the_counters(qpsk800):
    m, t, rx = qpsk800
    m.align(rx, n_marker=64)
    rx2 = rx.copy()
    rx2[100:110] *= 1j
    m.score(rx2, 0, 800)
    blob = m.get_state()
    assert len(blob) == m.state_bytes() == 64 and blob[:4] == b"BERM"
    with ber.BerMeter(m=4) as other:
        other.set_state(blob)
        assert (other.errors, other.symbols, other.bit_errors, other.bits, other.skipped) == \
               (m.errors, m.symbols, m.bit_errors, m.bits, m.skipped)
        assert other.get_state() == blob and other.lag == 0 and other.align_ok == 0


def test_enough_and_interval_at_the_meter_conf():
    with ber.BerMeter(m=2, target_errors=3, conf=0.9) as m:
        t = np.zeros(300, np.uint8)
        m.set_truth(t)
        rx = np.ones(300, np.complex64)
        rx[260:263] = -1
        m.score(rx, 0, 300)
        assert (m.errors, m.enough, m.target_errors, m.conf) == (3, 1, 3, 0.9)
        iv = m.interval(3, 1000)
        assert iv.conf == 0.9 and iv.lo == pytest.approx(stats.chi2.ppf(0.05, 6) / 2000, rel=1e-10)


@pytest.mark.parametrize("kw, target, conf", [
    (dict(), 200, 0.99), (dict(target_errors=0, conf=0.0), 200, 0.99), (dict(conf=math.nan), 200, 0.99),
    (dict(m=8, target_errors=7, conf=0.5), 7, 0.5),
])
def test_meter_defaults(kw, target, conf):
    with ber.BerMeter(**kw) as m:
        assert (m.target_errors, m.conf) == (target, conf)


# ---- frame meter -----------------------------------------------------------------------------

def test_frame_add_table():
    with ber.FrameMeter() as f:
        for s, c in [(1, 1), (1, 0), (0, 0), (1, -1), (0, 1), (1, 5), (1, -9)]:
            f.add(s, c)
        assert (f.frames, f.sync_detected, f.crc_passed, f.errors) == (7, 5, 2, 3)


def test_frame_error_rate_with_target():
    with ber.FrameMeter(target_errors=4) as f:
        for i in range(20):
            f.add(1, 0 if i % 5 == 4 else 1)
            assert f.enough == (i == 19)
        r = f.fer()
        assert r.p_hat == pytest.approx(3 / 19) and r.lo < r.p_hat < r.hi
        assert (r.errors, r.symbols, r.conf) == (4, 20, 0.99)
        assert r.lo == pytest.approx(stats.chi2.ppf(0.005, 8) / 40, rel=1e-10)
        assert r.hi == pytest.approx(stats.chi2.isf(0.005, 8) / 40, rel=1e-10)


def test_frame_sync_miss_rate():
    with ber.FrameMeter(conf=0.9) as f:
        for i in range(50):
            f.add(0 if i % 10 == 9 else 1, -1)
        assert (f.sync_detected, f.errors) == (45, 5)
        r = f.sync_miss()
        assert r.p_hat == pytest.approx(4 / 49) and (r.errors, r.symbols, r.conf) == (5, 50, 0.9)


def test_frame_reset_and_blob():
    with ber.FrameMeter(target_errors=2) as f:
        for s, c in [(1, 1), (0, 0), (1, 0)]:
            f.add(s, c)
        blob = f.get_state()
        assert len(blob) == f.state_bytes() == 48 and blob[:4] == b"FRMM"
        f.reset()
        assert (f.frames, f.errors, f.enough) == (0, 0, 0)
        f.set_state(blob)
        assert (f.frames, f.sync_detected, f.crc_passed, f.errors, f.enough) == (3, 2, 1, 2, 1)


def exact_decision(z, m_order, phase=0.0):
    # round((atan2 - theta0 - phase) * M / 2pi), step by step in double, halves away from
    # zero, then mod M
    th0 = math.pi / 4 if m_order == 4 else 0.0
    v = (math.atan2(float(z.imag), float(z.real)) - th0 - phase) * m_order / (2 * math.pi)
    u = math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)
    return u % m_order


@pytest.mark.parametrize("m_order", [2, 4, 8])
def test_decisions_at_sector_boundaries_follow_atan2(m_order):
    # Symbols on and a hair beside every decision boundary, and on the axes.
    th0 = math.pi / 4 if m_order == 4 else 0.0
    ang = [th0 + (k + 0.5) * 2 * math.pi / m_order + e for k in range(m_order)
           for e in (0.0, 1e-7, -1e-7, 1e-12, -1e-12, 3e-9, -3e-9)]
    ang += [k * math.pi / 4 for k in range(8)]
    z = np.exp(1j * np.array(ang)).astype(np.complex64)
    z = np.concatenate([z, np.array([1j, -1j, -1, 1, complex(0, 0), complex(-0.0, -0.0), 1e-30 + 0j],
                                    np.complex64)])
    want = [exact_decision(x, m_order) for x in z]
    # Truth = the expected decision of each symbol: a meter that decides otherwise counts
    # errors. The first 256 symbols form the default marker and are skipped.
    t = np.concatenate([np.zeros(256, np.uint8), np.array(want, np.uint8)])
    rx = np.concatenate([np.ones(256, np.complex64), z])
    with ber.BerMeter(m=m_order) as m:
        m.set_truth(t)
        assert m.score(rx, 0, len(rx)) == len(z) and m.errors == 0


# ---- installed alignments (library level) -------------------------------------------------

def _lib():
    import ctypes as C
    from support.kn_ctypes import fn

    class Align(C.Structure):
        _fields_ = [("lag", C.c_int32), ("phase", C.c_double), ("stat", C.c_double), ("threshold", C.c_double),
                    ("margin_db", C.c_double), ("runner_db", C.c_double), ("occurrences", C.c_uint64),
                    ("slips", C.c_uint64), ("saturated", C.c_int32), ("ok", C.c_int32)]

    P, U = C.c_void_p, C.c_uint64
    return C, Align, dict(
        create=fn("ber", "ber_meter_create", P, C.c_int, U, C.c_double),
        destroy=fn("ber", "ber_meter_destroy", None, P),
        set_truth=fn("ber", "ber_meter_set_truth", C.c_int, P, P, U),
        set_align=fn("ber", "ber_meter_set_align", None, P, U, U, U, C.POINTER(Align)),
        score=fn("ber", "ber_meter_score", U, P, P, U, U, U),
        errors=fn("ber", "ber_meter_get_errors", U, P),
        skipped=fn("ber", "ber_meter_get_skipped", U, P),
    )


@pytest.mark.parametrize("lag, phase, t0, n_marker, period, occ, scored, errors", [
    (0, 0.0, 2 ** 64 - 1, 0, 0, 0, 1000, 0),             # marker beyond the truth: nothing skipped
    (0, 0.0, 0, 2 ** 64 - 1, 0, 0, 0, 0),                # marker covers everything
    (0, 0.0, 100, 10, 2 ** 63, 2 ** 63, 990, 0),         # K * period beyond u64
    (0, 0.0, 0, 10, 1, 2 ** 64 - 1, 0, 0),               # every symbol in some occurrence
    (-2 ** 31, 0.0, 0, 1, 0, 0, 0, 0),                   # every truth index negative
    (2 ** 31 - 1, 0.0, 0, 1, 0, 0, 0, 0),                # every truth index past the end
    (0, math.nan, 0, 1, 0, 0, 999, None),                # no phase: decisions are index 0
    (0, 1e300, 0, 1, 0, 0, 999, None),
    (0, 2 * math.pi * 3, 0, 1, 0, 0, 999, 0),            # whole turns change nothing
])
def test_installed_alignment_is_scored_safely(lag, phase, t0, n_marker, period, occ, scored, errors):
    C, Align, f = _lib()
    t = truth_of(1000, seed=13)
    rx = points(t, 4)
    h = f["create"](4, 0, 0.0)
    try:
        assert f["set_truth"](h, t.ctypes.data, t.size) == 0
        a = Align(lag=lag, phase=phase, occurrences=occ)
        f["set_align"](h, t0, n_marker, period, C.byref(a))
        assert f["score"](h, rx.ctypes.data, rx.size, 0, rx.size) == scored
        assert f["skipped"](h) == 1000 - scored
        want = errors if errors is not None else int(np.count_nonzero(t[1:] != 0))
        assert f["errors"](h) == want
    finally:
        f["destroy"](h)


@pytest.mark.parametrize("m_order, z, phase", [
    # Phases that put the symbol exactly on a decision boundary: the tie is decided by the
    # rounding of each step of the decision expression.
    (4, 1j, 1.5707963267948963),
    (4, -1 + 0j, 1.5707963267948968),
    (4, 1 + 0j, 10.995574287564274),
    (8, 1j, -2.748893571891069),
    (8, -1 + 0j, -1.1780972450961724),
    (8, -1 + 1j, 7.461282552275758),
])
def test_installed_phase_ties_follow_the_decision_expression(m_order, z, phase):
    C, Align, f = _lib()
    rx = np.array([z], np.complex64)
    t = np.array([exact_decision(rx[0], m_order, phase)], np.uint8)
    h = f["create"](m_order, 0, 0.0)
    try:
        assert f["set_truth"](h, t.ctypes.data, t.size) == 0
        a = Align(lag=0, phase=phase)
        f["set_align"](h, 2 ** 64 - 1, 1, 0, C.byref(a))   # marker beyond the truth
        assert f["score"](h, rx.ctypes.data, 1, 0, 1) == 1 and f["errors"](h) == 0
    finally:
        f["destroy"](h)
