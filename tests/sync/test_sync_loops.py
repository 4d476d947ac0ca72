import ctypes as C
import math
import struct

import numpy as np
import pytest
from scipy import signal

from support.kn_sync import LoopFilter, Lockdet, factory, f64p, get_state, i32p, ld, lf, ptr, set_state



NAN = float("nan")


@pytest.fixture
def filt():
    yield from factory(lambda bn, zeta=0.707, scale=1.0: lf.loop_filter_create(bn, zeta, scale),
                       lf.loop_filter_destroy)


@pytest.fixture
def det():
    yield from factory(lambda up=0.85, down=0.78, n_up=8, n_down=32: ld.lockdet_create(up, down, n_up, n_down),
                       ld.lockdet_destroy)


def lf_run(o, e):
    e = np.ascontiguousarray(e, np.float64)
    out = np.zeros(len(e))
    lf.loop_filter_steps(o, ptr(e, f64p), ptr(out, f64p), len(e))
    return out


def ld_run(o, m):
    m = np.ascontiguousarray(m, np.float64)
    out = np.full(len(m), 9, np.int32)
    assert ld.lockdet_steps(o, ptr(m, f64p), ptr(out, i32p), len(m)) == len(m)
    return out


def realised_bn(kp, ki, n=400000):
    """Noise bandwidth of the type-2 loop the gains form with a unit-gain detector and an
    integrating oscillator: half the energy of the closed loop's impulse response."""
    b = [0.0, kp + ki, -kp]
    a = [1.0, -(2.0 - kp - ki), 1.0 - kp]
    imp = np.zeros(n)
    imp[0] = 1.0
    h = signal.lfilter(b, a, imp)
    return 0.5 * np.sum(h * h)


# ---- loop filter ------------------------------------------------------------------------

@pytest.mark.parametrize("bn,kp,ki", [
    (0.01, 0.026310866, 3.508822e-4),
    (0.002, 0.0053185959, 1.4185779e-5),
    (0.005, 0.013243416, 8.8307219e-5),
    (0.04, 0.1011196, 5.3941311e-3),
    (0.05, 0.12472832, 8.3168959e-3),
])
def test_design_gains_and_realised_bandwidth(filt, bn, kp, ki):
    g = filt(bn, 0.707).contents
    assert g.kp == pytest.approx(kp, rel=1e-6)
    assert g.ki == pytest.approx(ki, rel=1e-6)
    assert (g.bn, g.zeta, g.scale) == (bn, 0.707, 1.0)
    assert realised_bn(g.kp, g.ki) == pytest.approx(bn, rel=0.05)


@pytest.mark.parametrize("bn,zeta,scale", [(0.01, 0.707, 1.0), (0.02, 1.0, 0.5), (3.0, 0.5, 0.001)])
def test_natural_frequency_and_scale(filt, bn, zeta, scale):
    wn = lf.loop_filter_wn(bn, zeta)
    assert wn == pytest.approx(8 * zeta * bn / (4 * zeta ** 2 + 1), rel=1e-15)
    th = wn * scale
    g = filt(bn, zeta, scale).contents
    d = 4 + 4 * zeta * th + th * th
    assert g.kp == pytest.approx(8 * zeta * th / d, rel=1e-14)
    assert g.ki == pytest.approx(4 * th * th / d, rel=1e-14)


@pytest.mark.parametrize("bn,zeta,scale,ok", [
    (0.0, 0.707, 1.0, True),
    (0.01, 0.707, 1.0, True),
    (-0.1, 0.707, 1.0, False),
    (0.01, 0.0, 1.0, False),
    (0.01, -1.0, 1.0, False),
    (0.01, 0.707, 0.0, False),
    (0.01, 0.707, -1.0, False),
    (math.inf, 0.707, 1.0, False),
    (0.01, math.inf, 1.0, False),
    (0.01, 0.707, math.inf, False),
    (NAN, 0.707, 1.0, False),
    (0.01, NAN, 1.0, False),
    (0.01, 0.707, NAN, False),
])
def test_create_validation(bn, zeta, scale, ok):
    o = lf.loop_filter_create(bn, zeta, scale)
    assert bool(o) == ok
    if o:
        assert o.contents.integ == 0.0
        lf.loop_filter_destroy(o)


def test_zero_bandwidth_freezes_the_integrator(filt):
    o = filt(0.0)
    assert (o.contents.kp, o.contents.ki) == (0.0, 0.0)
    o.contents.integ = 0.75
    np.testing.assert_array_equal(lf_run(o, [1.0, -3.0, 1e9]), [0.75] * 3)


def test_output_uses_the_updated_integrator(filt):
    o = filt(0.05)
    kp, ki = o.contents.kp, o.contents.ki
    e = np.array([1.0, 0.0, -2.0, 0.5])
    out = lf_run(o, e)
    integ = np.cumsum(ki * e)
    np.testing.assert_allclose(out, kp * e + integ, rtol=1e-15)
    assert o.contents.integ == pytest.approx(integ[-1], rel=1e-15)


def test_design_operations_and_the_integrator(filt):
    o = filt(0.01)
    lf_run(o, [1.0] * 10)
    integ = o.contents.integ
    assert integ != 0
    lf.loop_filter_configure(o, 0.05, 1.0, 2.0)
    assert o.contents.integ == integ and o.contents.bn == 0.05 and o.contents.scale == 2.0
    lf.loop_filter_init(o, 0.02, 0.707, 1.0)
    assert o.contents.integ == integ
    lf.loop_filter_reset(o)
    assert o.contents.integ == 0.0 and o.contents.bn == 0.02
    raw = LoopFilter(integ=5.0)
    lf.loop_filter_init(C.byref(raw), 0.01, 0.707, 1.0)
    assert raw.integ == 5.0


def test_lpfl_blob_brings_gains_and_integrator(filt):
    a = filt(0.01)
    lf_run(a, [0.3, -0.1, 0.2])
    blob = get_state(lf, "loop_filter", a)
    assert len(blob) == 64
    assert struct.unpack("<4sHBBII", blob[:16]) == (b"LPFL", 1, 1, 0, 64, 0)
    g = a.contents
    assert struct.unpack("<6d", blob[16:]) == (g.kp, g.ki, g.integ, g.bn, g.zeta, g.scale)
    b = filt(0.05, 1.2, 3.0)
    assert set_state(lf, "loop_filter", b, blob) == 0
    assert bytes(b.contents) == bytes(a.contents)
    np.testing.assert_array_equal(lf_run(a, [0.7, 0.1]), lf_run(b, [0.7, 0.1]))
    before = bytes(b.contents)
    bad = bytearray(blob)
    bad[0:4] = b"LKDT"
    assert set_state(lf, "loop_filter", b, bytes(bad)) == -4
    bad = bytearray(blob)
    bad[8] = 48
    assert set_state(lf, "loop_filter", b, bytes(bad)) == -4
    assert bytes(b.contents) == before


# ---- lock detector ------------------------------------------------------------------------

A, B, E = 0.9, 0.5, 0.85  # above up, below down, exactly up

LOCK_CASES = [
    # name, (n_up, n_down), start locked, metrics, flags after each update, final count
    ("locks on the n_up-th in a row", (8, 3), 0, [A] * 8, [0] * 7 + [1], 0),
    ("seven then one at the threshold", (8, 3), 0, [A] * 7 + [E], [0] * 8, 0),
    ("a run broken and restarted", (3, 3), 0, [A, A, B, A, A, A], [0, 0, 0, 0, 0, 1], 0),
    ("NaN resets an unlocked run", (3, 3), 0, [A, A, NAN, A, A], [0] * 5, 2),
    ("-inf never helps", (1, 1), 0, [-math.inf, math.inf], [0, 1], 0),
    ("unlocks after n_down below", (2, 3), 1, [B, B, B], [1, 1, 0], 0),
    ("NaN counts towards unlocking", (2, 3), 1, [NAN, NAN, NAN], [1, 1, 0], 0),
    ("exactly down_thresh is not below", (2, 3), 1, [B, B, 0.78, B, B], [1] * 5, 2),
    ("between thresholds holds lock", (2, 2), 1, [0.8] * 10, [1] * 10, 0),
    ("between thresholds never locks", (2, 2), 0, [0.8] * 10, [0] * 10, 0),
    ("counts restart after a transition", (2, 2), 0, [A, A, B, A, B, B], [0, 1, 1, 1, 1, 0], 0),
    ("zero counts behave as one", (0, 0), 0, [A, B], [1, 0], 0),
]


@pytest.mark.parametrize("counts,start,metrics,flags,count",
                         [c[1:] for c in LOCK_CASES], ids=[c[0] for c in LOCK_CASES])
def test_lock_rule(det, counts, start, metrics, flags, count):
    o = det(0.85, 0.78, *counts)
    o.contents.locked = start
    np.testing.assert_array_equal(ld_run(o, metrics), flags)
    assert o.contents.count == count


def test_init_configure_reset(det):
    o = det(0.85, 0.78, 0, 5)
    assert (o.contents.n_up, o.contents.n_down, o.contents.count, o.contents.locked) == (1, 5, 0, 0)
    ld_run(o, [A, B, B])
    assert (o.contents.locked, o.contents.count) == (1, 2)
    ld.lockdet_init(o, 0.5, 0.4, 4, 0)
    assert (o.contents.n_down, o.contents.count, o.contents.locked) == (1, 2, 1)
    ld.lockdet_configure(o, 0.85, 0.78, 8, 32)
    assert (o.contents.count, o.contents.locked) == (0, 1)
    ld_run(o, [B])
    ld.lockdet_reset(o)
    assert (o.contents.count, o.contents.locked) == (0, 0)
    assert (o.contents.up_thresh, o.contents.n_up) == (0.85, 8)


def test_lkdt_blob_restores_thresholds_counts_and_flag(det):
    a = det(0.6, 0.4, 5, 7)
    ld_run(a, [A] * 5 + [0.1, 0.1])
    blob = get_state(ld, "lockdet", a)
    assert len(blob) == 48
    assert struct.unpack("<4sHBBII", blob[:16]) == (b"LKDT", 1, 1, 0, 48, 0)
    assert struct.unpack("<ddIIIi", blob[16:]) == (0.6, 0.4, 5, 7, 2, 1)
    b = det()
    assert set_state(ld, "lockdet", b, blob) == 0
    assert bytes(b.contents) == bytes(a.contents)
    bad = bytearray(blob)
    bad[4] = 2
    before = bytes(Lockdet.from_buffer_copy(bytes(b.contents)))
    assert set_state(ld, "lockdet", b, bytes(bad)) == -4
    assert bytes(b.contents) == before
