"""AGC block loop, settling prediction, probes and state blob (library functions of the
dsss shared object)."""
import ctypes as C
import math

import numpy as np
import pytest

from support.kn_ctypes import fn
from support.kn_rcvt import Agc
from support.kn_sync import tlm_ptr

c64p = C.POINTER(C.c_float)
u8p = C.POINTER(C.c_uint8)


AP = C.POINTER(Agc)
create = fn("dsss", "agc_create", AP, C.c_double, C.c_double, C.c_double)
destroy = fn("dsss", "agc_destroy", None, AP)
reset = fn("dsss", "agc_reset", None, AP)
set_telemetry = fn("dsss", "agc_set_telemetry", C.c_int32, AP, C.c_void_p, C.c_char_p, C.c_int32)
applied_db = fn("dsss", "agc_get_applied_gain_db", C.c_double, AP)
steps_ = fn("dsss", "agc_steps", None, AP, c64p, c64p, C.c_uint64)
state_bytes = fn("dsss", "agc_state_bytes", C.c_uint64, AP)
get_state_ = fn("dsss", "agc_get_state", None, AP, u8p)
set_state_ = fn("dsss", "agc_set_state", C.c_int32, AP, u8p)
SETTLE = [fn("dsss", name, C.c_uint64, C.c_double, C.c_double, C.c_double, C.c_double)
          for name in ("agc_settling_samples", "settling_samples")]
settle = SETTLE[0]

LEVEL_FLOOR = -300.00004019312837
LEVEL_CEIL = 773.6470888564317


@pytest.fixture
def make():
    made = []

    def build(ref_db=0.0, step=0.01, alpha=1.0):
        g = create(ref_db, step, alpha)
        assert g
        made.append(g)
        return g

    yield build
    for g in made:
        destroy(g)


def steps(g, x):
    x = np.ascontiguousarray(x, np.complex64)
    y = np.empty_like(x)
    steps_(g, x.ctypes.data_as(c64p), y.ctypes.data_as(c64p), len(x))
    return y


def const(power_db, n):
    """n samples of the given power in dB."""
    return np.full(n, 10 ** (power_db / 20) * (0.6 + 0.8j), np.complex64)


def get_state(g):
    b = (C.c_uint8 * state_bytes(g))()
    get_state_(g, b)
    return bytes(b)


def set_state(g, blob):
    return set_state_(g, (C.c_uint8 * len(blob)).from_buffer_copy(blob))


def by_probe(t):
    recs = t.read()
    names = t.probes
    return {names[i]: recs["value"][recs["id"] == i].tolist() for i in range(len(names))}


# ---- creation -------------------------------------------------------------------------------
def test_created_fields():
    g = create(-10.0, 0.001, 1.0)
    try:
        r = g.contents
        assert (r.ref_db, r.step, r.alpha) == (-10.0, 0.001, 1.0)
        assert (r.block_len, r.clip_db, r.update_period, r.counter) == (8, 120.0, 1, 0)
        assert (r.gain_db, r.lin_gain) == (0.0, 1.0)
        assert r.smoothed == pytest.approx(0.1, rel=1e-15)
        assert r.clip_amp == 999451.5 and not r.tlm
        assert applied_db(g) == 0.0
    finally:
        destroy(g)


def test_reset_restores_start_and_keeps_settings(make, tlm):
    g = make(-6.0, 0.02, 0.5)
    t = tlm()
    assert set_telemetry(g, tlm_ptr(t), None, 1) == 0
    g.contents.clip_db = 20.0
    steps(g, const(-30, 40))
    ids = (g.contents.gain_id, g.contents.level_id)
    reset(g)
    r = g.contents
    assert (r.gain_db, r.lin_gain, r.counter) == (0.0, 1.0, 0)
    assert r.smoothed == pytest.approx(10 ** -0.6, rel=1e-15)
    assert r.clip_amp == pytest.approx(10.0, rel=2e-4)  # from the kept clip level
    assert (r.ref_db, r.step, r.alpha, r.clip_db) == (-6.0, 0.02, 0.5, 20.0)
    assert r.tlm == tlm_ptr(t) and (r.gain_id, r.level_id) == ids


# ---- the fast dB conversions ---------------------------------------------------------------
@pytest.mark.parametrize("power_db", [-120, -47.3, -3.0103, 0, 0.5, 6.02, 33.3, 150])
def test_measured_level_tracks_ten_log10(make, tlm, power_db):
    g = make(0.0, 0.0, 1.0)
    t = tlm()
    set_telemetry(g, tlm_ptr(t), None, 1)
    x = const(power_db, 8)
    steps(g, x)
    level = by_probe(t)["agc.level_db"]
    true = 10 * math.log10(float(np.mean(np.abs(x.astype(complex)) ** 2)))
    assert len(level) == 1 and level[0] == pytest.approx(true, abs=0.01)


@pytest.mark.parametrize("sample,level", [
    (0j, LEVEL_FLOOR),                            # silence: the floor of the 1e-30 guard
    (complex(np.inf, 0), LEVEL_CEIL),             # an infinite power saturates at 2^257
    (complex(np.nan, 1), LEVEL_CEIL),             # so does a NaN
])
def test_degenerate_power_levels(make, tlm, sample, level):
    g = make(0.0, 0.01, 1.0)
    t = tlm()
    set_telemetry(g, tlm_ptr(t), None, 1)
    steps(g, np.full(8, sample, np.complex64))
    got = by_probe(t)
    assert got["agc.level_db"] == [np.float32(level)]
    assert math.isfinite(g.contents.gain_db) and math.isfinite(got["agc.gain_db"][0])


@pytest.mark.parametrize("gain_db", [-200.0, -13.7, 0.1, 6.0, 45.5, 100.0])
def test_applied_gain_follows_requested_gain(make, gain_db):
    g = make(0.0, 0.0, 1.0)
    g.contents.gain_db = gain_db
    x = const(-20, 16)
    y = steps(g, x)  # the second chunk runs entirely at the target gain
    measured = 20 * np.log10(np.abs(y[8:].astype(complex)) / np.abs(x[8:].astype(complex)))
    assert applied_db(g) == pytest.approx(gain_db, abs=0.01)  # polynomial exp2
    np.testing.assert_allclose(measured, applied_db(g), atol=1e-4)


@pytest.mark.parametrize("lin,expected", [
    (0.0, -6153.053111371775), (1e-310, -6153.053111371775), (math.nan, -6153.053111371775),
    (math.inf, 6165.094311198335), (2.0 ** 1023, 20 * math.log10(2.0 ** 1023)), (1e-300, -6000.0),
])
def test_applied_gain_limits(make, lin, expected):
    g = make()
    g.contents.lin_gain = lin
    assert applied_db(g) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("gain_db,lin", [(7000.0, 2.0 ** 1023), (-7000.0, 0.0)])
def test_gain_outside_the_conversion_range(make, gain_db, lin):
    g = make(0.0, 0.0, 1.0)
    g.contents.gain_db = gain_db
    steps(g, np.zeros(8, np.complex64))
    assert g.contents.lin_gain == lin


# ---- block loop ----------------------------------------------------------------------------
@pytest.mark.parametrize("k", [1, 2, 5, 8])
@pytest.mark.parametrize("step,alpha", [(0.025, 1.0), (0.01, 0.3), (0.3, 0.05), (0.1, 2.0)])
def test_one_chunk_update(make, k, step, alpha):
    """One chunk of k samples: power smoothed by 1 - (1 - alpha)^k, gain moved by
    1 - (1 - 4 step)^k of the error (the factors themselves for a single sample)."""
    g = make(0.0, step, alpha)
    x = const(-10, k)
    steps(g, x)
    p = float(np.mean(np.abs(x.astype(complex)) ** 2))
    if k == 1:
        v, w = alpha, 4 * step
    else:
        v = 1.0 if alpha >= 1 else 1 - (1 - alpha) ** k
        w = 1.0 if step >= 0.25 else 1 - (1 - 4 * step) ** k
    s = p if v >= 1 else 1.0 + v * (p - 1.0)
    assert g.contents.smoothed == pytest.approx(s, rel=1e-6)
    assert g.contents.gain_db == pytest.approx(-10 * math.log10(s) * w, abs=0.01 * w)


@pytest.mark.parametrize("n,chunks", [(8, 1), (13, 2), (16, 2), (17, 3), (3, 1)])
def test_tail_is_a_short_chunk(make, tlm, n, chunks):
    x = const(-12, n)
    a = make(0.0, 0.02, 0.5)
    t = tlm()
    set_telemetry(a, tlm_ptr(t), None, 1)
    ya = steps(a, x)
    assert len(by_probe(t)["agc.gain_db"]) == chunks
    b = make(0.0, 0.02, 0.5)  # the same chunks fed as separate calls
    yb = np.concatenate([steps(b, x[i:i + 8]) for i in range(0, n, 8)])
    assert np.array_equal(ya, yb) and get_state(a) == get_state(b)


def test_zero_block_length_updates_every_sample(make, tlm):
    g = make(0.0, 0.01, 1.0)
    g.contents.block_len = 0
    t = tlm()
    set_telemetry(g, tlm_ptr(t), None, 1)
    steps(g, const(-5, 11))
    assert len(by_probe(t)["agc.gain_db"]) == 11


def test_gain_ramps_between_chunk_targets(make):
    g = make(0.0, 0.05, 1.0)
    x = const(-20, 16)
    y = steps(g, x)
    gains = np.abs(y.astype(complex)) / np.abs(x.astype(complex))
    assert np.allclose(gains[:8], 1.0)  # first target: 0 dB
    t1 = 10 ** (g.contents.gain_db / 20)  # unchanged by the reading; only its loop moved
    assert np.all(np.diff(gains[8:]) > 0) and gains[15] == pytest.approx(g.contents.lin_gain, rel=1e-6)
    assert g.contents.lin_gain < t1  # the stored gain is the last chunk's target, one update behind


@pytest.mark.parametrize("ref_db,input_db", [(0.0, -20.0), (-10.0, 15.0), (3.0, -60.0)])
def test_constant_input_converges_to_the_reference(make, ref_db, input_db):
    g = make(ref_db, 0.01, 0.5)
    x = const(input_db, 8000)
    y = steps(g, x)
    assert g.contents.gain_db == pytest.approx(ref_db - input_db, abs=0.05)
    out_db = 10 * np.log10(np.mean(np.abs(y[-800:].astype(complex)) ** 2))
    assert out_db == pytest.approx(ref_db, abs=0.05)


def test_outputs_are_clipped(make):
    g = make(0.0, 0.0, 1.0)
    y = steps(g, np.array([3e6 - 4e6j, 1e7 + 5j, -2e6 + 0j] * 3, np.complex64))
    assert np.abs(y.real).max() == 999451.5 and np.abs(y.imag).max() == 999451.5
    assert y[1].imag == 5.0


def test_in_place_block(make):
    x = const(-7, 21) * np.exp(1j * np.arange(21)).astype(np.complex64)
    want = steps(make(0.0, 0.03, 0.4), x)
    g = make(0.0, 0.03, 0.4)
    buf = x.copy()
    steps_(g, buf.ctypes.data_as(c64p), buf.ctypes.data_as(c64p), len(buf))
    assert np.array_equal(buf, want)


# ---- telemetry -----------------------------------------------------------------------------
def test_probes_report_gain_and_level_per_update(make, tlm):
    g = make(0.0, 0.02, 1.0)
    t = tlm()
    assert set_telemetry(g, tlm_ptr(t), None, 1) == 0
    assert t.probes == ["agc.gain_db", "agc.level_db"]
    gains = []
    for _ in range(4):
        steps(g, const(-9, 8))
        gains.append(np.float32(g.contents.gain_db))
    got = by_probe(t)
    assert got["agc.gain_db"] == gains
    assert got["agc.level_db"][0] == pytest.approx(-9.0, abs=0.01)


def test_probe_prefix_and_decimation(make, tlm):
    g = make()
    t = tlm()
    t.probe("other")
    prefix = "abcdefghijklmnopqrstuvwx"  # both names pass 31 characters and are cut
    assert set_telemetry(g, tlm_ptr(t), prefix.encode(), 3) == 0
    assert t.probes == ["other", (prefix + ".gain_db")[:31], (prefix + ".level_db")[:31]]
    steps(g, const(-9, 8 * 7))
    assert [len(v) for v in by_probe(t).values()] == [0, 3, 3]  # updates 1, 4, 7


def test_prefix_cut_merging_the_probes_is_refused(make, tlm):
    g = make()
    t = tlm()
    assert set_telemetry(g, tlm_ptr(t), b"p" * 31, 1) == -4
    assert not g.contents.tlm
    assert t.probes == []  # the first name's slot is given back


def test_full_context_refuses_and_keeps_previous_attachment(make, tlm):
    g = make()
    first, full = tlm(), tlm()
    for i in range(64):
        full.probe("p%d" % i)
    assert set_telemetry(g, tlm_ptr(full), None, 1) == -4
    assert not g.contents.tlm
    assert set_telemetry(g, tlm_ptr(first), b"a", 1) == 0
    ids = (g.contents.gain_id, g.contents.level_id)
    assert set_telemetry(g, tlm_ptr(full), None, 1) == -4
    assert g.contents.tlm == tlm_ptr(first) and (g.contents.gain_id, g.contents.level_id) == ids
    assert set_telemetry(g, tlm_ptr(first), None, 0) == -4  # decimation 0


def test_null_context_detaches(make, tlm):
    g = make()
    t = tlm()
    set_telemetry(g, tlm_ptr(t), None, 1)
    steps(g, const(-3, 8))
    assert set_telemetry(g, None, None, 1) == 0
    steps(g, const(-3, 8))
    assert t.avail == 2


# ---- settling prediction -------------------------------------------------------------------
@pytest.mark.parametrize("settle_fn", SETTLE)
@pytest.mark.parametrize("args", [
    (0.0, 1.0, 10.0, 0.1), (-0.01, 1.0, 10.0, 0.1), (0.01, 0.0, 10.0, 0.1), (0.01, 1.5, 10.0, 0.1),
    (0.01, 1.0, 10.0, 0.0), (0.01, 1.0, math.inf, 0.1), (0.01, 1.0, math.nan, 0.1),
    (math.nan, 1.0, 10.0, 0.1), (0.01, math.nan, 10.0, 0.1), (0.01, 1.0, 10.0, math.nan),
])
def test_settling_unknown(settle_fn, args):
    assert settle_fn(*args) == 0


@pytest.mark.parametrize("S,tol", [(10.0, 10.0), (3.0, 5.0), (-2.0, 2.5), (0.0, 0.1)])
def test_settling_within_tolerance_at_once(S, tol):
    assert settle(0.01, 1.0, S, tol) == 1


@pytest.mark.parametrize("step", [0.001, 0.01, 0.05, 3.9e-6, 3.7e-6, 4e-9, 3.7e-9])
@pytest.mark.parametrize("S,tol", [(20.0, 0.5), (-20.0, 0.5), (6.0, 0.1), (40.0, 1.0)])
def test_settling_follows_the_loop_time_constant(step, S, tol):
    """Without smoothing the error shrinks by 1 - 4 step per sample."""
    def samples(t):
        return math.log(t / abs(S)) / math.log(1 - 4 * step)

    got = settle(step, 1.0, S, tol)
    # the cheap dB conversions are good to about 0.01 dB
    assert samples(tol + 0.015) - 2 <= got <= samples(tol - 0.015) + 2
    assert settle(step, 1.0, S, tol) == SETTLE[1](step, 1.0, S, tol)


@pytest.mark.parametrize("alpha", [1.0, 0.01])
def test_settling_of_long_runs_scales_with_the_step(alpha):
    """Runs of millions of samples and more are not stepped one by one; the count still
    scales as 1/step across that change (and down to counts near 2^32)."""
    ref = settle(3.9e-6, alpha, 20.0, 0.1) * 3.9e-6
    for step in (3.7e-6, 1e-7, 3.7e-9):
        assert settle(step, alpha, 20.0, 0.1) * step == pytest.approx(ref, rel=2e-3)


@pytest.mark.parametrize("S", [2000.0, -2000.0])
def test_settling_never_reached_is_unknown(S):
    # 10^(-S/20) leaves the sample outside what binary32 and the level clamps can show
    assert settle(0.05, 1.0, S, 0.5) == 0


@pytest.mark.parametrize("step", [1e-12, 5e-324])
def test_settling_of_a_tiny_step_returns_quickly(step):
    assert settle(step, 1.0, 10.0, 0.5) == 0


# ---- state blob ----------------------------------------------------------------------------
def test_state_layout(make):
    g = make(-4.0, 0.02, 0.25)
    steps(g, const(-17, 13))
    r = g.contents
    blob = get_state(g)
    assert len(blob) == 120 and blob[:4] == b"AGC " and blob[4:6] == b"\x03\x00" and blob[6] == 1
    assert int.from_bytes(blob[8:12], "little") == 120
    d = np.frombuffer(blob[16:96], np.float64)
    assert d[[0, 1, 2, 4, 6, 7, 8]].tolist() == [-4.0, 0.02, 0.25, 120.0, r.gain_db, r.smoothed, r.lin_gain]
    u = np.frombuffer(blob[16:96], np.uint64)
    assert u[[3, 5, 9]].tolist() == [8, 1, 0]
    assert np.frombuffer(blob[96:100], np.float32)[0] == 999451.5 and blob[100:] == bytes(20)


def test_state_round_trip_into_twin_restores_settings(make, tlm):
    x = const(-25, 60) * np.exp(0.3j * np.arange(60)).astype(np.complex64)
    a = make(-3.0, 0.015, 0.2)
    a.contents.block_len = 5
    steps(a, x[:23])
    b = make(7.0, 0.5, 1.0)
    t = tlm()
    set_telemetry(b, tlm_ptr(t), b"twin", 1)
    ids = (b.contents.gain_id, b.contents.level_id)
    assert set_state(b, get_state(a)) == 0
    assert b.contents.tlm == tlm_ptr(t) and (b.contents.gain_id, b.contents.level_id) == ids
    assert np.array_equal(steps(b, x[23:]), steps(a, x[23:]))
    assert get_state(a) == get_state(b)


@pytest.mark.parametrize("offset,value", [(0, ord("a")), (3, 0), (4, 2), (6, 2), (8, 119), (10, 1)])
def test_altered_header_is_rejected(make, offset, value):
    g = make(-3.0, 0.015, 0.2)
    steps(g, const(-25, 9))
    before = get_state(g)
    blob = bytearray(get_state(make()))
    blob[offset] = value
    assert set_state(g, bytes(blob)) == -4
    assert get_state(g) == before
