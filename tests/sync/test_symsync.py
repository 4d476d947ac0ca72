import ctypes as C
import struct

import numpy as np
import pytest

from kelvane.telemetry import Telemetry
from support.kn_ctypes import fn
from support.kn_symsync import Symsync, steps, symsync, sync_restore, sync_state
from support.kn_sync import f32p, factory, ptr, tlm_ptr
from support.shaped import awgn, psk_symbols, raised_cosine, shaped

TWO32 = 1 << 32


@pytest.fixture
def sync():
    gen = factory(symsync.symsync_create, symsync.symsync_destroy)
    make = next(gen)
    yield lambda sps=8, order=2, ted=0, bn=0.01, zeta=0.707: make(sps, order, ted, bn, zeta)
    next(gen, None)


@pytest.fixture
def tlm():
    t = Telemetry(1 << 16)
    yield t
    t.destroy()


def strobe_times(ss, x):
    """Sample-by-sample run: the interpolation instant (in input samples) of every symbol written."""
    out = np.zeros(2, np.complex64)
    times = []
    for k in range(len(x)):
        inc = ss.contents.phase_inc
        if symsync.symsync_steps(ss, ptr(x[k:k + 1], f32p), 1, ptr(out, f32p), 1):
            times.append(k - 2 + 1.0 - ss.contents.phase / inc)
    return np.array(times)


# ---- construction, strobes and interpolation -----------------------------------------------

@pytest.mark.parametrize("sps, inc", [(4, 1 << 30), (3, TWO32 // 3), (8, 1 << 29), (1, 0), (0, 0),
                                      (TWO32 + 1, 0)])
def test_nominal_increment_and_start_state(sync, sps, inc):
    ss = sync(sps=sps)
    s = ss.contents
    assert s.sps == max(sps, 1) and s.nominal_inc == inc and s.phase_inc == inc and s.phase == 0
    assert s.power == 1.0 and s.rate == float(max(sps, 1)) and s.primed == 0 and s.interp.order == 2
    assert symsync.symsync_steps_max_out() == 0


@pytest.mark.parametrize("sps", [1, 0])
def test_a_zero_increment_never_strobes(sync, sps):
    ss = sync(sps=sps)
    assert len(steps(ss, np.ones(1000, np.complex64))) == 0 and ss.contents.phase == 0


def test_strobe_positions_on_a_ramp(sync):
    # Loop frozen (bandwidth 0): symbols land on every fourth sample, mids halfway.
    ss = sync(sps=4, order=0, bn=0.0)
    x = np.arange(41, dtype=np.complex64)
    y = steps(ss, x)
    np.testing.assert_array_equal(y.real, 4 * np.arange(1, 10) + 2)  # the first wrap only primes
    assert ss.contents.mid[0] == 36.0 and ss.contents.prev_sym[0] == 38.0


@pytest.mark.parametrize("order", [0, 1, 2, 7])
@pytest.mark.parametrize("sps", [3, 5])
def test_interpolators_at_fractional_strobes(sync, order, sps):
    ss = sync(sps=sps, order=order, bn=0.0)
    k = np.arange(200, dtype=float)
    poly = {0: lambda t: 3 - 0.5 * t, 1: lambda t: 1 + 0.1 * t - 0.01 * t * t}.get(
        order, lambda t: 1e-4 * (t - 100) ** 3 + 0.01 * t * t - t)
    x = (poly(k) + 1j * poly(k + 3)).astype(np.complex64)
    inc = TWO32 // sps
    acc, want = 0, []
    for i in range(len(k)):
        acc += inc
        if acc >= TWO32:
            acc -= TWO32
            want.append(i - 2 + 1 - acc / inc)
    want = np.array(want[1:])
    y = steps(ss, x)
    assert len(y) == len(want)
    np.testing.assert_allclose(y.real, poly(want), rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(y.imag, poly(want + 3), rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("order", [0, 1, 2, -3])
def test_constant_input_comes_back_for_every_order(sync, order):
    ss = sync(sps=3, order=order)
    y = steps(ss, np.full(300, 0.7 - 0.2j, np.complex64))
    np.testing.assert_allclose(y[1:], 0.7 - 0.2j, rtol=1e-6)
    assert abs(symsync.symsync_get_timing_error(ss)) < 1e-6


def test_cap_drops_symbols_but_consumes_the_block(sync):
    x = shaped(psk_symbols(200), 8, tau=0.3)
    a, b = sync(), sync()
    full = steps(a, x)
    assert len(steps(b, x, cap=5)) == 5
    assert sync_state(a) == sync_state(b) and len(full) > 150


def test_block_size_invariance(sync):
    x = awgn(shaped(psk_symbols(400, 4), 8, tau=0.6), 20)
    a, b = sync(), sync()
    whole = steps(a, x)
    cuts = np.cumsum(np.random.default_rng(5).integers(0, 37, 200))
    parts = [steps(b, c) for c in np.split(x, cuts[cuts < len(x)])]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    assert sync_state(a) == sync_state(b)


# ---- timing recovery -----------------------------------------------------------------------

@pytest.mark.parametrize("ted", [0, 1])
@pytest.mark.parametrize("m", [2, 4])
@pytest.mark.parametrize("true_sps, tau", [(8.0, 0.37), (8.04, 0.1), (7.97, 0.8)])
def test_recovers_timing_and_rate(sync, ted, m, true_sps, tau):
    syms = psk_symbols(3000, m, seed=ted + m)
    ss = sync(ted=ted)
    y = steps(ss, shaped(syms, true_sps, tau=tau))
    # On the symbol peaks the raised cosine is free of interference: unit-magnitude symbols
    # that match the sent ones up to the unknown first index.
    tail = y[-500:]
    assert np.std(np.abs(tail)) < 0.03 and abs(np.mean(np.abs(tail)) - 1) < 0.02
    assert symsync.symsync_get_rate(ss) == pytest.approx(true_sps, abs=0.01)
    assert symsync.symsync_get_locked(ss) == 1


@pytest.mark.parametrize("ted", [0, 1])
def test_strobes_settle_on_the_symbol_peaks_with_jitter_growing_with_bandwidth(sync, ted):
    tau, sps = 0.37, 8.0
    x = awgn(shaped(psk_symbols(4000, seed=3), sps, tau=tau), 12, seed=4)
    spread = {}
    for bn in (0.002, 0.008):
        t = strobe_times(sync(ted=ted, bn=bn), x)[-2500:]
        u = t / sps - tau
        off = (u - np.round(u)) * sps  # samples from the nearest symbol peak
        assert abs(np.mean(off)) < 0.15
        spread[bn] = np.var(off)
    # A linear loop's timing variance is proportional to its noise bandwidth.
    assert 2.5 < spread[0.008] / spread[0.002] < 9


def test_power_normalisation_makes_the_error_scale_free(sync):
    x = awgn(shaped(psk_symbols(600, 4), 8, tau=0.2), 15)
    a = sync()
    steps(a, x[:2400])
    # The twin sees the same stream ten times larger: its delay line, symbol memories and
    # settled power scaled alike.
    blob = bytearray(sync_state(a))
    for off, n in ((40, 8), (148, 4)):
        v = np.frombuffer(bytes(blob[off:off + 4 * n]), np.float32) * np.float32(10)
        blob[off:off + 4 * n] = v.tobytes()
    power = struct.unpack_from("<d", blob, 200)[0]
    struct.pack_into("<d", blob, 200, power * 100)
    b = sync()
    assert sync_restore(b, bytes(blob)) == 0
    ea, eb = [], []
    for k in range(2400, 4800, 8):
        ya, yb = steps(a, x[k:k + 8]), steps(b, 10 * x[k:k + 8])
        np.testing.assert_allclose(yb, 10 * ya, rtol=1e-5, atol=1e-5)
        ea.append(symsync.symsync_get_timing_error(a))
        eb.append(symsync.symsync_get_timing_error(b))
    np.testing.assert_allclose(eb, ea, rtol=1e-4, atol=1e-6)


# ---- lock test -----------------------------------------------------------------------------

det_dwell_gauss = fn("ber", "det_dwell_gauss", C.c_int, C.c_double, C.c_double, C.c_double, C.c_double)
det_threshold_gauss = fn("ber", "det_threshold_gauss", C.c_double, C.c_double, C.c_double, C.c_double)


@pytest.mark.parametrize("beta, snr_db, pfa, pd", [(0.35, 10, 0.001, 0.9), (0.0, 3, 0.01, 0.5), (1.0, 20, 1e-6, 0.99)])
def test_lock_design(sync, beta, snr_db, pfa, pd):
    ss = sync()
    assert symsync.symsync_configure_lock(ss, beta, snr_db, pfa, pd) == 0
    d = (0.26 + 0.6 * beta) * (1 - np.exp(-0.275 * 10 ** (snr_db / 10)))
    lk = ss.contents.lock
    assert ss.contents.n_looks == det_dwell_gauss(d, 1.343, pd, pfa)
    assert lk.up_thresh == lk.down_thresh == det_threshold_gauss(d, pd, pfa)
    assert (lk.n_up, lk.n_down) == (1, 8)


def test_default_lock_design(sync):
    s = sync().contents
    d = 0.47 * (1 - np.exp(-2.75))
    assert d == pytest.approx(0.4399, abs=1e-4)
    assert s.n_looks == det_dwell_gauss(d, 1.343, 0.9, 0.001) and s.lock.up_thresh == det_threshold_gauss(d, 0.9, 0.001)


@pytest.mark.parametrize("pfa, pd", [(0.9, 0.5), (0.5, 0.5), (0.0, 0.9), (0.001, 1.0), (-0.1, 0.9),
                                     (float("nan"), 0.9), (0.001, float("nan"))])
def test_lock_design_refusals_keep_the_old_design(sync, pfa, pd):
    ss = sync()
    before = bytes(ss.contents)
    assert symsync.symsync_configure_lock(ss, 0.35, 10, pfa, pd) == -4
    assert bytes(ss.contents) == before


def test_lock_statistic_and_rule(sync):
    x = shaped(psk_symbols(3000, seed=2), 8, tau=0.5)
    ss = sync()
    symsync.symsync_configure_lock_raw(ss, 0.3, 0.2, 0, 2, 3)
    assert ss.contents.n_looks == 1
    symsync.symsync_configure_lock_raw(ss, 0.3, 0.2, 50, 2, 3)
    y = steps(ss, x)
    assert symsync.symsync_get_locked(ss) == 1
    # The statistic is the mean over 50 symbols of 2(|y|^2 - |mid|^2)/(|y|^2 + |mid|^2): well
    # above zero on the peaks of a shaped signal.
    assert 0.4 < symsync.symsync_get_lock_stat(ss) < 1.2 and len(y) > 2900
    # Re-designing keeps the flag; noise alone then unlocks it.
    symsync.symsync_configure_lock_raw(ss, 0.3, 0.2, 50, 2, 3)
    assert symsync.symsync_get_locked(ss) == 1
    steps(ss, awgn(np.zeros(8 * 2000, np.complex64), -10, seed=9))
    assert symsync.symsync_get_locked(ss) == 0 and abs(symsync.symsync_get_lock_stat(ss)) < 0.2


def test_reset_keeps_parameters_and_attachment(sync, tlm):
    ss = sync(sps=6, order=1, ted=1, bn=0.02, zeta=0.9)
    fresh = bytes(ss.contents)[:256]
    assert symsync.symsync_set_telemetry(ss, tlm_ptr(tlm), None, 1) == 0
    steps(ss, shaped(psk_symbols(300), 6, tau=0.2))
    assert bytes(ss.contents)[:256] != fresh
    symsync.symsync_reset(ss)
    assert bytes(ss.contents)[:256] == fresh and ss.contents.tlm == tlm_ptr(tlm)


def test_configure_retunes_bumplessly(sync):
    ss = sync()
    steps(ss, shaped(psk_symbols(300), 8.03, tau=0.2))
    integ = ss.contents.lf.integ
    symsync.symsync_set_bn(ss, 0.02)
    s = ss.contents
    assert symsync.symsync_get_bn(ss) == 0.02 and s.zeta == 0.707 and s.lf.integ == integ and s.lf.bn == 0.02
    symsync.symsync_configure(ss, 0.005, 1.2)
    assert (s.bn, s.zeta, s.lf.zeta, s.lf.integ) == (0.005, 1.2, 1.2, integ)


# ---- detector S-curve ----------------------------------------------------------------------

def mc_s_curve(ted, pulse, beta, tau, n=20000, seed=0):
    """Mean detector output over random BPSK at timing offset tau, from the pulse directly."""
    rng = np.random.default_rng(seed)
    a = rng.choice([-1.0, 1.0], n)
    p = (lambda t: np.maximum(0, 1 - np.abs(t))) if pulse == 0 else (lambda t: raised_cosine(t, beta))
    span = 12
    lags = np.arange(-span, span + 1)

    def sample(off):
        h = p(off - lags)
        return np.convolve(a, h[::-1], mode="same")  # sum_j a_j p(k + off - j)

    y, ym, mid = sample(tau), sample(tau - 1), sample(tau - 0.5)
    if ted == 1:
        d = np.sign(y + 1e-300) - np.sign(ym + 1e-300)
    else:
        d = y - ym
    return np.mean((d * mid)[span:-span])


# The sign detector's curve takes the symbol signs as the data: it holds where the eye is
# open, so the sinc pulse (beta 0), whose interference closes it, is checked with Gardner only.
@pytest.mark.parametrize("ted, pulse, beta", [(0, 0, 0.0), (1, 0, 0.0), (0, 1, 0.35), (1, 1, 0.35),
                                              (0, 1, 0.0), (0, 1, 1.0), (1, 1, 1.0)])
@pytest.mark.parametrize("tau", [-0.3, -0.05, 0.1, 0.25])
def test_s_curve_against_random_data(ted, pulse, beta, tau):
    got = symsync.symsync_s_curve(ted, pulse, 12, beta, tau)
    assert got == pytest.approx(mc_s_curve(ted, pulse, beta, tau), abs=0.03)


@pytest.mark.parametrize("ted, pulse, beta, want", [
    (1, 0, 0.0, 2.0),    # tri(t - 1/2) - tri(t + 1/2) = 2t near 0
    (0, 0, 0.0, 1.5),    # (1 - 2t)(1/2 + t) - (1 - t)(1/2 - t) = 3t/2 + O(t^2)
])
def test_slope_of_the_triangle(ted, pulse, beta, want):
    # The slope is a difference over +-1e-4: exact for the odd sign curve, within the
    # curvature term for Gardner's.
    assert symsync.symsync_ted_slope(ted, pulse, 4, beta) == pytest.approx(want, rel=1e-3)


@pytest.mark.parametrize("pulse", [2, -1])
def test_no_curve_for_an_unknown_pulse(pulse):
    assert np.isnan(symsync.symsync_ted_slope(0, pulse, 4, 0.35))
    assert np.isnan(symsync.symsync_s_curve(1, pulse, 4, 0.35, 0.1))


def test_rrc_slope_matches_a_numerical_derivative():
    h = 1e-3
    d = (mc_s_curve(0, 1, 0.35, h, seed=1) - mc_s_curve(0, 1, 0.35, -h, seed=1)) / (2 * h)
    assert symsync.symsync_ted_slope(0, 1, 12, 0.35) == pytest.approx(d, rel=0.02)


# ---- state blob ----------------------------------------------------------------------------

SYNC_FIELDS = [  # blob offset, format, record field
    (16, "I", "phase"), (20, "I", "phase_inc"), (72, "i", "interp.order"), (80, "d", "lf.kp"),
    (96, "d", "lf.integ"), (120, "d", "lf.scale"), (128, "Q", "sps"), (136, "I", "nominal_inc"),
    (140, "i", "ted"), (144, "I", "primed"), (148, "2f", "prev_sym"), (156, "2f", "mid"), (168, "d", "bn"),
    (176, "d", "zeta"), (184, "d", "timing_error"), (192, "d", "rate"), (200, "d", "power"),
    (208, "d", "lock_sum"), (216, "Q", "looks"), (224, "Q", "n_looks"), (232, "d", "lock_stat"),
    (240, "d", "lock.up_thresh"), (248, "d", "lock.down_thresh"), (256, "I", "lock.n_up"),
    (260, "I", "lock.n_down"), (264, "I", "lock.count"), (268, "i", "lock.locked"),
]


def field(rec, path):
    for part in path.split("."):
        rec = getattr(rec, part)
    return tuple(rec) if not isinstance(rec, (int, float)) else rec


def test_blob_layout(sync, tlm):
    ss = sync(sps=5, order=1, ted=1, bn=0.03, zeta=0.8)
    assert symsync.symsync_set_telemetry(ss, tlm_ptr(tlm), None, 1) == 0
    steps(ss, awgn(shaped(psk_symbols(100), 5, tau=0.4), 10)[:497])
    blob = sync_state(ss)
    assert len(blob) == symsync.symsync_state_bytes(ss) == 304 == 16 + C.sizeof(Symsync)
    assert blob[:4] == b"SYNC" and struct.unpack_from("<HBBI", blob, 4) == (5, 1, 0, 304)
    for off, f, name in SYNC_FIELDS:
        got = struct.unpack_from("<" + f, blob, off)
        want = field(ss.contents, name)
        assert (got if len(got) > 1 else got[0]) == want, name
    line = np.frombuffer(blob[40:72], np.complex64)
    np.testing.assert_array_equal(line.view(np.float32), np.array(ss.contents.interp.line, np.float32))
    assert blob[24:40] == bytes(16) and blob[272:] == bytes(32)  # telemetry written as zero


def test_restore_into_a_twin_adopts_parameters_and_keeps_its_attachment(sync, tlm):
    x = awgn(shaped(psk_symbols(500, 4), 8.02, tau=0.7), 15)
    a = sync()
    steps(a, x[:1999])
    b = sync(sps=3, order=0, ted=1, bn=0.1, zeta=2.0)
    assert symsync.symsync_set_telemetry(b, tlm_ptr(tlm), b"twin", 1) == 0
    ids = tuple(b.contents.tlm_ids)
    assert sync_restore(b, sync_state(a)) == 0
    assert b.contents.sps == 8 and b.contents.interp.order == 2 and b.contents.bn == 0.01
    assert b.contents.tlm == tlm_ptr(tlm) and tuple(b.contents.tlm_ids) == ids
    np.testing.assert_array_equal(steps(b, x[1999:]), steps(a, x[1999:]))
    assert sync_state(a) == sync_state(b)


@pytest.mark.parametrize("off, value, rc", [
    (0, b"SYNd", -4), (4, struct.pack("<H", 4), -4), (4, struct.pack("<H", 6), -4), (6, b"\x00", -4),
    (8, struct.pack("<I", 303), -4), (7, b"\x09", 0), (12, b"\xff\xff\xff\xff", 0),
])
def test_header_checks(sync, off, value, rc):
    a, b = sync(sps=4), sync(sps=6)
    steps(a, shaped(psk_symbols(50), 4))
    blob = bytearray(sync_state(a))
    blob[off:off + len(value)] = value
    before = bytes(b.contents)
    assert sync_restore(b, bytes(blob)) == rc
    if rc:
        assert bytes(b.contents) == before
    else:
        assert sync_state(b)[16:] == sync_state(a)[16:]


# ---- telemetry -----------------------------------------------------------------------------

def test_probes_emit_once_per_symbol(sync, tlm):
    ss = sync()
    assert symsync.symsync_set_telemetry(ss, tlm_ptr(tlm), None, 1) == 0
    assert tlm.probes == ["sync.e", "sync.freq", "sync.rate", "sync.lock", "sync.locked"]
    x = shaped(psk_symbols(200), 8.02, tau=0.3)
    seen = []
    for k in range(0, len(x), 4):  # at most one symbol per call
        if len(steps(ss, x[k:k + 4])):
            s = ss.contents
            seen.append((s.timing_error, s.phase_inc / s.nominal_inc - 1, s.rate, s.lock_stat, s.lock.locked))
    recs = tlm.read()
    assert len(recs) == 5 * len(seen)
    np.testing.assert_array_equal(recs["id"], np.tile(np.arange(5), len(seen)))
    np.testing.assert_array_equal(recs["value"].reshape(-1, 5), np.array(seen).astype(np.float32))
    symsync.symsync_tlm_flush(ss)
    assert tlm.avail == 5


def test_telemetry_decimation_failure_and_detach(sync, tlm):
    ss = sync()
    assert symsync.symsync_set_telemetry(ss, tlm_ptr(tlm), b"rx.sync", 4) == 0
    ids = tuple(ss.contents.tlm_ids)
    other = Telemetry(64)
    try:
        for i in range(61):
            other.probe("x%d" % i)
        assert symsync.symsync_set_telemetry(ss, tlm_ptr(other), None, 1) == -4  # the 65th name
        assert ss.contents.tlm == tlm_ptr(tlm) and tuple(ss.contents.tlm_ids) == ids
    finally:
        other.destroy()
    n = len(steps(ss, shaped(psk_symbols(100), 8)))
    d = tlm.demux(tlm.read())
    assert sorted(d) == sorted("rx.sync." + s for s in ("e", "freq", "rate", "lock", "locked"))
    assert all(len(v[0]) == (n + 3) // 4 for v in d.values())  # symbols 1, 5, 9, ...
    assert symsync.symsync_set_telemetry(ss, None, None, 1) == 0
    steps(ss, shaped(psk_symbols(50), 8))
    symsync.symsync_tlm_flush(ss)
    assert tlm.avail == 0


@pytest.mark.parametrize("ted", [0, 1])
@pytest.mark.parametrize("span", [1 << 40, (1 << 64) - 1])
def test_rectangle_span_sets_no_work(ted, span):
    # The rectangle's span is unused by its bank, so any value reaches the slope: it must
    # give the curve of a short span, at once.
    assert symsync.symsync_ted_slope(ted, 0, span, 0.0) == symsync.symsync_ted_slope(ted, 0, 3, 0.0)
    for tau in (-0.4, 0.2, 1.7):
        assert symsync.symsync_s_curve(ted, 0, span, 0.0, tau) == symsync.symsync_s_curve(ted, 0, 3, 0.0, tau)


# ---- strobe increment from the loop ----------------------------------------------------------

@pytest.mark.parametrize("integ, want", [
    (0.25, int((1 << 29) * 1.25)),          # f = 1.25
    (-3.0, 3 << 30),                         # f = -2: -2^30 taken modulo 2^32
    (1e20, int(np.fmod(np.trunc(2.0 ** 29 * (1 + 1e20)), 2.0 ** 32))),
    (float("nan"), 1 << 29),                 # no integer value: the nominal step
    (float("inf"), 1 << 29),
])
def test_increment_is_the_scaled_nominal_modulo_a_turn(sync, integ, want):
    ss = sync(sps=8, bn=0.0)  # no gains: f = 1 + integ
    steps(ss, np.ones(8, np.complex64))  # primes
    ss.contents.lf.integ = integ
    assert len(steps(ss, np.ones(8, np.complex64))) == 1
    assert ss.contents.phase_inc == want


def test_nan_samples_leave_a_defined_strobe(sync):
    ss = sync(sps=4)
    x = np.full(400, np.nan, np.complex64)
    y = steps(ss, x)
    assert ss.contents.phase_inc == 1 << 30 and len(y) == 99
    symsync.symsync_reset(ss)
    y = steps(ss, shaped(psk_symbols(300), 4, tau=0.3))
    assert np.all(np.isfinite(y)) and abs(np.mean(np.abs(y[-100:])) - 1) < 0.05
