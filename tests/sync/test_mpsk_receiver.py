"""M-PSK receiver on complex and real input: validation and defaults, the loop set's
carrier update, end-to-end demodulation of shaped BPSK, QPSK and 8-PSK with carrier and
timing offsets, symbol error rates against theory, hard and differential bits, block
forms, blobs and probes."""
import ctypes as C

import numpy as np
import pytest
from scipy import integrate

from kelvane.telemetry import Telemetry
from support.kn_ctypes import lib
from support.kn_mrx import MLP, MpskRx, mrx, receiver_args, run
from support.kn_rcvt import RCP, agc_of
from support.kn_resample import CF32
from support.kn_rsync import cf, psk, shaped
from support.kn_protos import check
from support.kn_sync import factory, get_state, ptr, set_state, tlm_ptr, u8p

BETA = 0.35
PHI = {2: 0.0, 4: np.pi / 4, 8: 0.0}


def _private(name, restype, *argtypes):
    """A function object of our own (attribute lookup shares one per name, and other
    tests set other argument types on it)."""
    check(name, restype, argtypes)
    f = lib("dsss")[name]
    f.restype, f.argtypes = restype, list(argtypes)
    return f


_demap = _private("mpsk_demap", C.c_uint64, C.c_void_p, C.c_uint64, C.c_void_p, C.c_int)
_diff_demap = _private("mpsk_diff_demap", C.c_uint64, C.c_void_p, C.c_uint64, C.c_void_p, C.c_int)
_ddc_freq = _private("ddc_get_norm_freq", C.c_double, C.c_void_p)
_ddcr_freq = _private("ddcr_get_norm_freq", C.c_double, C.c_void_p)


@pytest.fixture
def make():
    yield from factory(mrx.mpsk_receiver_create, mrx.mpsk_receiver_destroy)


@pytest.fixture
def make_real():
    yield from factory(mrx.mpsk_receiver_create_real, mrx.mpsk_receiver_destroy)


def conv_of(rx):
    """The down-converter's rate converter (the record of both forms names it)."""
    off = 16 if rx.contents.real_input else 8
    return C.cast(C.c_void_p.from_address(rx.contents.ddc + off).value, RCP)


def labels_of(y, m, fun=_demap):
    y = np.ascontiguousarray(y, np.complex64)
    out = np.zeros(len(y), np.uint8)
    fun(y.ctypes.data, len(y), out.ctypes.data, m)
    return out


def unpack(labels, m):
    nb = {2: 1, 4: 2, 8: 3}[m]
    return ((labels[:, None] >> np.arange(nb)) & 1).astype(np.uint8).ravel()


def signal(m, n_sym, sps, f_carrier, seed, esn0_db=None, sps_offset=1e-4, delay=1.3, real=False):
    """Shaped M-PSK on the labelling's points at a carrier, a sample-rate offset and a
    timing delay, with optional white noise at Es/N0; returns (positions, samples)."""
    rng = np.random.default_rng(seed)
    s, k = psk(rng, m, n_sym)
    s = s * np.exp(1j * PHI[m])
    x = shaped(s, sps * (1 + sps_offset), BETA, delay=delay).astype(np.complex128)
    x *= np.exp(2j * np.pi * f_carrier * np.arange(len(x)))
    if esn0_db is not None:
        # unit-energy pulses: Es is sps samples of unit power
        n0 = sps / 10 ** (esn0_db / 10)
        if real:
            x = np.sqrt(2) * x.real + rng.standard_normal(len(x)) * np.sqrt(n0 / 2)
        else:
            x = x + (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x))) * np.sqrt(n0 / 2)
    elif real:
        x = np.sqrt(2) * x.real
    return k, (x.astype(np.float32) if real else x.astype(np.complex64))


def decision_errors(k_tx, y, m, skip):
    """(errors, symbols compared, rotation) after skip symbols, at the lag and the
    carrier-ambiguity rotation that fit best (the M-th-power loop settles on any of M
    phases)."""
    pos = np.round((np.angle(y.astype(np.complex128)) - PHI[m]) * m / (2 * np.pi)).astype(int) % m
    pos = pos[skip:]
    best = None
    for lag in range(-40, 40):  # y[j] answers symbol j + lag
        ref = k_tx[skip + lag: skip + lag + len(pos)]
        n = min(len(ref), len(pos))
        if skip + lag < 0 or n < len(pos) - 100:
            continue
        for rot in range(m):
            e = int(np.count_nonzero((ref[:n] + rot) % m != pos[:n]))
            if best is None or e < best[0]:
                best = (e, n, rot)
    return best


def ser_theory(m, esn0):
    if m == 2:
        return 0.5 * __import__("math").erfc(np.sqrt(esn0))
    a = np.sin(np.pi / m) ** 2 * esn0
    return integrate.quad(lambda t: np.exp(-a / np.sin(t) ** 2), 0, (m - 1) * np.pi / m)[0] / np.pi


# ---- creation, defaults and validation ------------------------------------------------------

@pytest.mark.parametrize("real,sps,m_out,expect", [
    (False, 4.0, 0, 4), (False, 9.0, 0, 8), (False, 5.0, 0, 4), (False, 3.0, 0, 2), (False, 4.0, 2, 2),
    (True, 16.0, 0, 6), (True, 17.0, 0, 8), (True, 8.0, 0, 2), (True, 12.0, 4, 4), (True, 9.0, 4, 4),
])
def test_default_and_explicit_outputs_per_symbol(make, make_real, real, sps, m_out, expect):
    rx = (make_real if real else make)(*receiver_args(sps=sps, m_out=m_out))
    assert mrx.mpsk_receiver_get_m_out(rx) == expect and rx.contents.loops.sync.m_out == expect


@pytest.mark.parametrize("real,change", [
    (False, dict(m=3)), (False, dict(m=16)), (False, dict(pulse=2)), (False, dict(sps=1.5)),
    (False, dict(sps=float("nan"))), (False, dict(m_out=10)), (False, dict(m_out=3)), (False, dict(m_out=1)),
    (False, dict(beta=1.2)), (False, dict(beta=float("nan"))), (False, dict(sps=3.0, m_out=4)),
    (False, dict(span=0)), (False, dict(bn_car=-0.1)), (False, dict(bn_timing=-0.1)),
    (False, dict(bn_car=float("inf"))), (False, dict(zeta=-1.0)), (False, dict(num_phases=1)),
    (False, dict(num_phases=48)), (False, dict(bn_agc_ratio=1.0)), (False, dict(bn_agc_ratio=-0.5)),
    (True, dict(sps=8.0, m_out=4)), (True, dict(sps=3.9)), (True, dict(sps=4.0, m_out=0)),
    (True, dict(m=5)), (True, dict(num_phases=3)),
])
def test_create_refuses(real, change):
    create = mrx.mpsk_receiver_create_real if real else mrx.mpsk_receiver_create
    kw = dict(sps=12.0 if real else 4.0)
    kw.update(change)
    rx = create(*receiver_args(**kw))
    assert not rx
    mrx.mpsk_receiver_destroy(rx)  # null accepted


def test_defaults_and_read_backs(make):
    rx = make(*receiver_args(m=4, sps=4.0, norm_freq=0.03, bn_car=0.02, bn_timing=0.01))
    g = rx.contents.loops
    assert mrx.mpsk_receiver_get_num_phases(rx) == 64 and mrx.mpsk_receiver_get_zeta(rx) == 0.7071067811865476
    assert mrx.mpsk_receiver_get_lock_thresh(rx) == 0.4999
    assert mrx.mpsk_receiver_get_lock_drop_thresh(rx) == pytest.approx(0.39992, abs=1e-15)
    assert (g.car_lock.n_up, g.car_lock.n_down) == (8, 32)
    assert mrx.mpsk_receiver_get_sync_lock_thresh(rx) == mrx.mpsk_receiver_get_sync_lock_drop_thresh(rx) == 0.311
    assert mrx.mpsk_receiver_get_bn_agc_ratio(rx) == 0.05 and mrx.mpsk_receiver_get_m(rx) == 4
    assert mrx.mpsk_receiver_get_sps(rx) == 4.0 and g.sync.ted == 0 and g.sync.sps == 4.0
    assert cf(g.rotation) == complex(np.float32(0.70710677), np.float32(0.70710677))
    assert g.car_scale == 1 / (2 * np.pi * 4.0) and g.lock_time == -1
    assert mrx.mpsk_receiver_get_norm_freq(rx) == 0.03 and mrx.mpsk_receiver_get_nco_freq(rx) == 0.03
    assert _ddc_freq(rx.contents.ddc) == -0.03
    assert C.addressof(g.sync.stage.contents) == conv_of(rx).contents.stages[conv_of(rx).contents.num_stages - 1]
    assert mrx.mpsk_receiver_get_agc_gain_db(rx) == 0.0 and agc_of(conv_of(rx)) is None
    for name in ("steps", "steps_real", "bits", "bits_real"):
        assert getattr(mrx, "mpsk_receiver_%s_max_out" % name)() == 0


def test_real_form_halves_the_carrier_loop_rate_and_retunes_by_the_quarter_shift(make_real):
    rx = make_real(*receiver_args(m=2, sps=12.0, norm_freq=0.2))
    g = rx.contents.loops
    assert g.sps_car == 6.0 and g.car_scale == 1 / (2 * np.pi * 6.0) and rx.contents.real_input == 1
    assert _ddcr_freq(rx.contents.ddc) == -(2 * 0.2 + 0.5)
    mrx.mpsk_receiver_set_norm_freq(rx, 0.1)
    assert _ddcr_freq(rx.contents.ddc) == -(2 * 0.1 + 0.5)


def test_agc_option_takes_the_smaller_bandwidth(make):
    rx = make(*receiver_args(bn_car=0.02, bn_timing=0.005, bn_agc_ratio=0.1, agc=1))
    assert conv_of(rx).contents.agc_bw == pytest.approx(0.0005)
    off = make(*receiver_args(bn_car=0.02, bn_timing=0.0, agc=1))  # zero bandwidth: AGC stays off
    assert agc_of(conv_of(off)) is None


@pytest.mark.parametrize("args,ok", [
    ((1, 8, 0, 1, 48000.0, 12000.0, 3000.0, 0.35, 0.01, 0.005), True),
    ((1, 8, 0, 1, 48000.0, 12000.0, 24000.0, 0.35, 0.01, 0.005), False),
    ((1, 8, 0, 1, 48000.0, 12000.0, -24000.0, 0.35, 0.01, 0.005), False),
    ((1, 8, 0, 1, 0.0, 12000.0, 0.0, 0.35, 0.01, 0.005), False),
    ((1, 8, 0, 1, 48000.0, 0.0, 0.0, 0.35, 0.01, 0.005), False),
    ((1, 8, 0, 1, 48000.0, 40000.0, 0.0, 0.35, 0.01, 0.005), False),  # sps 1.2: no outputs per symbol
])
def test_bpsk_form(args, ok):
    rx = mrx.mpsk_receiver_create_bpsk(*args)
    try:
        assert bool(rx) == ok
        if ok:
            assert mrx.mpsk_receiver_get_m(rx) == 2 and mrx.mpsk_receiver_get_sps(rx) == 4.0
            assert mrx.mpsk_receiver_get_m_out(rx) == 4 and mrx.mpsk_receiver_get_norm_freq(rx) == 3000.0 / 48000.0
            assert agc_of(conv_of(rx)) is not None
    finally:
        mrx.mpsk_receiver_destroy(rx)


# ---- loop set ---------------------------------------------------------------------------------

def loops(m=2, differential=0, sps=4.0):
    rec = MpskRx()
    mrx.mpsk_rx_loops_init(C.byref(rec), m, 4, 0, differential, sps, sps, 0.01, 0.7071, 0.005, 0.05, 0.5)
    return rec


def test_zero_input_moves_nothing_and_the_lock_value_decays(make):
    rx = make(*receiver_args(m=4))
    g = rx.contents.loops
    g.lock_ema = 0.8
    g.car_lf.integ = 0.01
    g.nco_cmd = -0.01 * g.car_scale
    y = run(rx, np.zeros(2000, np.complex64))
    g = rx.contents.loops
    k = g.sym_count
    assert len(y) == k > 0 and np.all(y == 0)
    assert g.lock_ema == pytest.approx(0.8 * 0.95 ** k, rel=1e-9)
    assert g.car_error == 0 and g.car_lf.integ == 0.01 and g.nco_cmd == -(g.car_lf.kp * 0 + 0.01) * g.car_scale
    assert g.sync.timing_error == 0


def test_first_strobe_primes_without_a_carrier_update(make):
    rx = make(*receiver_args(m=2, sps=4.0))
    _, x = signal(2, 50, 4.0, 0.0, 1)
    g = rx.contents.loops
    for i in range(len(x)):
        if len(run(rx, x[i:i + 1])):
            break
        assert g.sym_count == 0 and g.car_error == 0
    assert g.sym_count == 1 and g.sync.primed == 1 and g.sync.out_count == 4 + 1


@pytest.mark.parametrize("m,differential", [(2, 0), (4, 0), (8, 0), (4, 1), (8, 1), (2, 1)])
def test_symbol_to_bits_labelling(m, differential):
    rng = np.random.default_rng(m + differential)
    pts = np.exp(1j * (2 * np.pi * rng.integers(0, m, 200) / m + PHI[m] + rng.uniform(-0.3, 0.3, 200) / m))
    rec = loops(m, differential)
    bits = np.zeros(3, np.uint8)
    got = []
    for p in pts.astype(np.complex64):
        n = mrx.mpsk_rx_symbol_to_bits(C.byref(rec), ptr(bits, u8p), CF32(p.real, p.imag))
        got.extend(bits[:n])
    fun = _diff_demap if differential else _demap
    np.testing.assert_array_equal(np.array(got, np.uint8), unpack(labels_of(pts, m, fun), m))
    assert rec.mem_valid == differential


def test_freq_estimate_conversions():
    rec = loops(sps=8.0)
    mrx.mpsk_rx_set_freq_est(C.byref(rec), 1e-3)
    assert rec.nco_cmd == -1e-3 and mrx.mpsk_rx_freq_est(C.byref(rec)) == pytest.approx(1e-3, rel=1e-15)
    rec.car_scale = 0.0
    mrx.mpsk_rx_set_freq_est(C.byref(rec), 1e-3)
    assert rec.car_lf.integ == 0.0


# ---- end to end ---------------------------------------------------------------------------------

CASES = [(2, False, 4.0, 0.05), (4, False, 4.0, -0.07), (8, False, 8.0, 0.02),
         (2, True, 12.0, 0.2), (4, True, 12.0, 0.3), (8, True, 16.0, 0.22)]


@pytest.mark.parametrize("m,real,sps,f0", CASES)
def test_demodulates_with_carrier_and_timing_offsets(make, make_real, m, real, sps, f0):
    resid = 2e-4 if m < 8 else 1e-4
    k, x = signal(m, 6000, sps, f0 + resid, 3, real=real)
    rx = (make_real if real else make)(*receiver_args(m=m, sps=sps, norm_freq=f0, bn_timing=0.005))
    y = run(rx, x, real=real)
    assert len(y) == rx.contents.loops.sym_count > 5900
    errors, _, _ = decision_errors(k, y, m, 2000)
    assert errors == 0
    assert mrx.mpsk_receiver_get_locked(rx) == 1 and mrx.mpsk_receiver_get_lock(rx) > 0.8
    lt = mrx.mpsk_receiver_get_lock_time(rx)
    assert 7 <= lt < 2000
    assert mrx.mpsk_receiver_get_norm_freq(rx) == pytest.approx(f0 + resid, abs=2e-5)
    assert mrx.mpsk_receiver_get_timing_rate(rx) == pytest.approx(sps * 1.0001, rel=3e-4)
    g = rx.contents.loops
    gain = 0.5 if real else 1.0
    assert mrx.mpsk_receiver_get_nco_freq(rx) == f0 - gain * g.nco_cmd
    assert mrx.mpsk_receiver_get_norm_freq(rx) == f0 + gain * g.car_lf.integ * g.car_scale
    assert mrx.mpsk_receiver_get_last_error(rx) == g.car_error
    # the output sits on the labelling's points
    assert np.std(np.abs(y[-1000:])) < 0.08


@pytest.mark.parametrize("m,m_out", [(2, 8), (4, 8), (2, 4)])
def test_rectangle_pulse_on_held_symbols(make, m, m_out):
    """The integrate-and-dump form the DSSS receivers build: NRZ symbols held for eight
    samples, 1024 arms, AGC on."""
    rng = np.random.default_rng(m_out)
    s, k = psk(rng, m, 4000)
    x = np.concatenate([np.zeros(3), np.repeat(s * np.exp(1j * PHI[m]), 8)])
    x = (x * np.exp(2j * np.pi * 2e-4 * np.arange(len(x)))).astype(np.complex64)
    rx = make(m, m_out, 0, 8, 0, 1024, 8.0, 0.35, 0.01, 0.707, 0.005, 0.3, 0.0, 0.05, 1)
    y = run(rx, x)
    assert decision_errors(k, y, m, 1500)[0] == 0
    assert mrx.mpsk_receiver_get_locked(rx) == 1 and rx.contents.loops.sync.lock.locked == 1
    assert mrx.mpsk_receiver_get_timing_rate(rx) == pytest.approx(8.0, rel=1e-4)


@pytest.mark.parametrize("m", [4, 8])
def test_rectangle_pulse_with_symbol_edges_between_samples(make, m):
    """Each sample the mean of the NRZ symbols over its interval, the edges a quarter of a
    sample into it: the window must move by fractions of a sample to keep its neighbours
    out (a whole-sample window left 2.4 degrees rms, 6.7 at worst, and 4.8 % of amplitude)."""
    rng = np.random.default_rng(8)
    s, _ = psk(rng, m, 4000)
    fine = np.concatenate([np.zeros(52), np.repeat(s, 128)])  # 16 steps a sample, edges 4 steps in
    x = fine[:len(fine) // 16 * 16].reshape(-1, 16).mean(axis=1)
    x = (x * np.exp(2j * np.pi * 2e-4 * np.arange(len(x)))).astype(np.complex64)
    rx = make(m, 8, 0, 8, 0, 1024, 8.0, 0.35, 0.01, 0.707, 0.005, 0.3, 0.0, 0.05, 1)
    y = run(rx, x)[1500:].astype(np.complex128)
    grid = np.angle(np.mean(y ** m)) / m
    turns = np.angle(y * np.exp(-1j * grid)) * m / (2 * np.pi)
    err = (turns - np.round(turns)) * 360 / m
    assert np.sqrt(np.mean(err ** 2)) < 1.8 and np.max(np.abs(err)) < 4.0
    assert np.std(np.abs(y)) / np.mean(np.abs(y)) < 0.035


def test_nco_command_settles_on_the_residual(make):
    resid = 3e-4
    _, x = signal(2, 5000, 4.0, resid, 5, sps_offset=0.0)
    rx = make(*receiver_args(m=2, sps=4.0, norm_freq=0.0))
    run(rx, x)
    g = rx.contents.loops
    assert -g.nco_cmd == pytest.approx(resid, abs=2e-5)
    assert mrx.mpsk_receiver_get_lock_time(rx) >= 7
    # the lock time stays through a later unlock until a reset
    lt = g.lock_time
    run(rx, np.zeros(20000, np.complex64))
    assert mrx.mpsk_receiver_get_locked(rx) == 0 and mrx.mpsk_receiver_get_lock_time(rx) == lt
    mrx.mpsk_receiver_reset(rx)
    assert mrx.mpsk_receiver_get_lock_time(rx) == -1 and rx.contents.loops.sync.warmup > 0


@pytest.mark.parametrize("m,esn0_db", [(2, 4.0), (2, 7.0), (4, 8.0), (4, 11.0), (8, 13.0), (8, 16.0)])
def test_symbol_error_rate_against_theory(make, m, esn0_db):
    n_sym = 30000
    k, x = signal(m, n_sym, 4.0, 0.01 + 1e-4, 17 + m, esn0_db=esn0_db)
    rx = make(*receiver_args(m=m, sps=4.0, norm_freq=0.01, bn_car=0.005, bn_timing=0.002))
    y = run(rx, x)
    errors, n, _ = decision_errors(k, y, m, 3000)
    ser = errors / n
    p = ser_theory(m, 10 ** (esn0_db / 10))
    # a few tenths of a dB of tracking loss at most, and never better than theory by more
    # than the count's own spread
    assert p * 0.7 < ser < p * 1.6 + 3e-4


def test_real_input_error_rate(make_real):
    k, x = signal(4, 20000, 12.0, 0.25 + 1e-4, 4, esn0_db=8.0, real=True)
    rx = make_real(*receiver_args(m=4, sps=12.0, norm_freq=0.25, bn_car=0.005, bn_timing=0.002))
    y = run(rx, x, real=True)
    errors, n, _ = decision_errors(k, y, 4, 3000)
    p = ser_theory(4, 10 ** 0.8)
    assert p * 0.7 < errors / n < p * 1.6


# ---- bits, block forms -------------------------------------------------------------------------

@pytest.mark.parametrize("m,differential,real", [(2, 0, False), (4, 0, False), (8, 1, False), (4, 1, True)])
def test_bits_are_the_decided_labels_of_the_symbols(make, make_real, m, differential, real):
    sps = 12.0 if real else 4.0
    _, x = signal(m, 800, sps, 0.21, 6, real=real)
    mk = make_real if real else make
    a = mk(*receiver_args(m=m, sps=sps, norm_freq=0.21, differential=differential))
    b = mk(*receiver_args(m=m, sps=sps, norm_freq=0.21, differential=differential))
    y = run(a, x, real=real)
    bits = run(b, x, bits=True, real=real)
    fun = _diff_demap if differential else _demap
    np.testing.assert_array_equal(bits, unpack(labels_of(y, m, fun), m))


def test_bits_cut_at_capacity(make):
    _, x = signal(4, 200, 4.0, 0.0, 8)
    a, b = make(*receiver_args(m=4)), make(*receiver_args(m=4))
    full = run(a, x, bits=True)
    cut = run(b, x, bits=True, cap=3)
    np.testing.assert_array_equal(cut, full[:3])
    assert get_state(mrx, "mpsk_receiver", a) == get_state(mrx, "mpsk_receiver", b)  # all input consumed


def test_symbols_beyond_capacity_are_dropped_while_the_loops_run(make):
    _, x = signal(2, 400, 4.0, 0.0, 9)
    a, b = make(*receiver_args()), make(*receiver_args())
    full = run(a, x)
    part = run(b, x, cap=5)
    np.testing.assert_array_equal(part, full[:5])
    assert get_state(mrx, "mpsk_receiver", a) == get_state(mrx, "mpsk_receiver", b)
    assert len(run(b, x[:0])) == 0


def twins(make, make_real, real, m, f0):
    """Two receivers alike, of the input kind asked, and their samples per symbol."""
    sps = 12.0 if real else 4.0
    mk = make_real if real else make
    return sps, mk(*receiver_args(m=m, sps=sps, norm_freq=f0)), mk(*receiver_args(m=m, sps=sps, norm_freq=f0))


@pytest.mark.parametrize("real", [False, True])
def test_block_size_invariance(make, make_real, real):
    sps, a, b = twins(make, make_real, real, 4, 0.23)
    _, x = signal(4, 1500, sps, 0.23, 10, esn0_db=15.0, real=real)
    whole = run(a, x, real=real)
    rng = np.random.default_rng(1)
    parts, i = [], 0
    while i < len(x):
        n = int(rng.integers(0, 50))
        parts.append(run(b, x[i:i + n], real=real))
        i += n
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    assert get_state(mrx, "mpsk_receiver", a) == get_state(mrx, "mpsk_receiver", b)


def test_forms_of_the_other_input_kind_do_nothing(make, make_real):
    """A complex-input call on a real-input receiver (or the reverse) would read the
    down-converter of the other kind: it writes nothing and changes nothing."""
    c, r = make(*receiver_args()), make_real(*receiver_args(sps=12.0))
    xc, xr = np.ones(100, np.complex64), np.ones(100, np.float32)
    before = (get_state(mrx, "mpsk_receiver", c), get_state(mrx, "mpsk_receiver", r))
    assert len(run(c, xr, real=True)) == 0 and len(run(c, xr, real=True, bits=True)) == 0
    assert len(run(r, xc)) == 0 and len(run(r, xc, bits=True)) == 0
    assert (get_state(mrx, "mpsk_receiver", c), get_state(mrx, "mpsk_receiver", r)) == before


def test_retune_keeps_timing(make):
    _, x = signal(2, 600, 4.0, 0.0101, 11)
    rx = make(*receiver_args(norm_freq=0.01))
    run(rx, x)
    sync_before = bytes(rx.contents.loops.sync)
    mrx.mpsk_receiver_set_norm_freq(rx, 0.02)
    g = rx.contents.loops
    assert bytes(g.sync) == sync_before and g.car_lf.integ == 0 and g.nco_cmd == 0
    assert _ddc_freq(rx.contents.ddc) == -0.02 and mrx.mpsk_receiver_get_norm_freq(rx) == 0.02


# ---- blobs ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("real", [False, True])
def test_blob_layout_and_twin_continuation(make, make_real, real):
    sps, a, b = twins(make, make_real, real, 8, 0.2)
    _, x = signal(8, 1500, sps, 0.2, 12, esn0_db=20.0, real=real)
    run(a, x[:len(x) // 2], real=real)
    blob = get_state(mrx, "mpsk_receiver", a)
    tag, ver, inner = (b"MPSR", 2, b"DDCR") if real else (b"MPSK", 6, b"DDC_")
    assert blob[:4] == tag and blob[4:6] == ver.to_bytes(2, "little") and blob[6] == 1
    assert int.from_bytes(blob[8:12], "little") == len(blob) == mrx.mpsk_receiver_state_bytes(a)
    assert blob[16:20] == inner
    d = int.from_bytes(blob[24:28], "little")
    assert len(blob) == 16 + d + 360
    loops_blob = blob[16 + d:]
    g = a.contents.loops
    assert loops_blob[:4] == b"MRXL" and loops_blob[4:6] == (7).to_bytes(2, "little")
    assert int.from_bytes(loops_blob[8:12], "little") == 360
    f = np.frombuffer(loops_blob[16:40], np.float64)
    assert list(f) == [g.nco_cmd, g.car_error, g.lock_ema]
    u = np.frombuffer(loops_blob[40:72], np.int64)
    assert list(u) == [g.sym_count, g.mem_valid, g.prev_index, g.lock_time]
    assert np.frombuffer(loops_blob[72:80], np.int32).tolist() == [g.car_lock.count, g.car_lock.locked]
    assert loops_blob[80:84] == b"RSLP" and loops_blob[296:300] == b"LPFL"
    assert set_state(mrx, "mpsk_receiver", b, blob) == 0
    np.testing.assert_array_equal(run(a, x[len(x) // 2:], real=real), run(b, x[len(x) // 2:], real=real))


def test_blob_of_the_other_input_kind_is_refused(make, make_real):
    c, r = make(*receiver_args(sps=12.0, m_out=4)), make_real(*receiver_args(sps=12.0, m_out=4))
    blob_r = bytearray(get_state(mrx, "mpsk_receiver", r))
    blob_c = bytearray(get_state(mrx, "mpsk_receiver", c))
    # same length: only tag and version tell them apart
    blob_r2 = bytes(blob_r[:4]) + bytes(blob_c[4:])
    assert set_state(mrx, "mpsk_receiver", c, bytes(blob_r[:len(blob_c)]).ljust(len(blob_c), b"\0")) == -4
    assert set_state(mrx, "mpsk_receiver", c, blob_r2) == -4
    assert set_state(mrx, "mpsk_receiver", r, bytes(blob_c[:len(blob_r)]).ljust(len(blob_r), b"\0")) == -4


@pytest.mark.parametrize("where", ["header", "ddc", "mrxl", "rslp", "lpfl"])
def test_composite_restore(make, where):
    """A refused part stops the restore: the parts before it keep what they restored."""
    _, x = signal(2, 600, 4.0, 0.0, 13)
    a, b = make(*receiver_args()), make(*receiver_args())
    run(a, x)
    blob = bytearray(get_state(mrx, "mpsk_receiver", a))
    d = int.from_bytes(blob[24:28], "little")
    pos = {"header": 0, "ddc": 16, "mrxl": 16 + d, "rslp": 16 + d + 80, "lpfl": 16 + d + 296}[where]
    blob[pos] ^= 0x55
    ddc_before = get_state(mrx, "mpsk_receiver", b)[16:16 + d]
    loops_before = bytes(b.contents.loops)
    assert set_state(mrx, "mpsk_receiver", b, bytes(blob)) == -4
    now = get_state(mrx, "mpsk_receiver", b)
    g = b.contents.loops
    ddc_restored = now[16:16 + d] == bytes(blob[16:16 + d])
    assert ddc_restored == (where in ("mrxl", "rslp", "lpfl"))
    if where in ("header", "ddc", "mrxl"):
        assert bytes(g) == loops_before
    else:
        assert g.nco_cmd == a.contents.loops.nco_cmd and g.sym_count == a.contents.loops.sym_count
        s, t = g.sync, a.contents.loops.sync
        assert ((s.out_count, s.ctrl, bytes(s.hist)) == (t.out_count, t.ctrl, bytes(t.hist))) == (where == "lpfl")


def test_loop_blob_takes_mem_valid_from_its_low_bit():
    a, b = loops(4, 1), loops(4, 1)
    a.mem_valid, a.prev_index = 1, 3
    blob = bytearray(get_state(mrx, "mpsk_rx_loops", C.byref(a)))
    blob[48:56] = (2).to_bytes(8, "little")
    assert set_state(mrx, "mpsk_rx_loops", C.byref(b), bytes(blob)) == 0
    assert b.mem_valid == 0 and b.prev_index == 3 and mrx.mpsk_rx_loops_state_bytes(C.byref(b)) == 360


# ---- telemetry -----------------------------------------------------------------------------------

LOOP_SUFFIXES = [".lock", ".car.e", ".car.freq", ".car.nco", ".car.locked", ".sym.i", ".sym.q"]
SYNC_SUFFIXES = [".e", ".ctrl", ".rate", ".lock", ".locked", ".mu"]


@pytest.fixture
def ctx():
    t = Telemetry(1 << 17)
    yield t
    t.destroy()


@pytest.mark.parametrize("prefix,base", [(None, "rx"), (b"d1", "d1")])
def test_probe_names_and_records(make, ctx, prefix, base):
    rx = make(*receiver_args(m=4, agc=1))
    assert mrx.mpsk_receiver_set_telemetry(rx, tlm_ptr(ctx), prefix, 1) == 0
    names = [base + s for s in LOOP_SUFFIXES] + [base + ".sync" + s for s in SYNC_SUFFIXES] + \
        [base + ".agc.gain_db", base + ".agc.level_db"]
    assert ctx.probes == names
    _, x = signal(4, 300, 4.0, 0.0, 14)
    y = run(rx, x)
    d = ctx.demux(ctx.read())
    for n in names[:13]:
        assert len(d[n][0]) == len(y)
    np.testing.assert_array_equal(d[base + ".sym.i"][0], y.real)
    np.testing.assert_array_equal(d[base + ".sym.q"][0], y.imag)
    g = rx.contents.loops
    assert d[base + ".car.nco"][0][-1] == np.float32(-g.nco_cmd)
    assert d[base + ".car.freq"][0][-1] == np.float32(g.car_lf.integ * g.car_scale)
    assert d[base + ".sync.rate"][0][-1] == np.float32(g.sync.rate)
    assert len(d[base + ".agc.gain_db"][0]) > 0


def test_probes_follow_the_bits_form_and_survive_reset_and_restore(make, ctx):
    rx = make(*receiver_args(m=8))
    assert mrx.mpsk_receiver_set_telemetry(rx, tlm_ptr(ctx), None, 1) == 0
    _, x = signal(8, 200, 4.0, 0.0, 15)
    bits = run(rx, x, bits=True)
    d = ctx.demux(ctx.read())
    assert len(d["rx.lock"][0]) * 3 == len(bits) == len(d["rx.sync.e"][0]) * 3
    blob = get_state(mrx, "mpsk_receiver", rx)
    mrx.mpsk_receiver_reset(rx)
    assert set_state(mrx, "mpsk_receiver", rx, blob) == 0
    g = rx.contents.loops
    assert g.tlm == tlm_ptr(ctx) and g.sync.tlm == tlm_ptr(ctx)


def test_loop_set_probe_failure_leaves_the_attachment(ctx):
    rec = loops()
    assert mrx.mpsk_rx_set_telemetry(C.byref(rec), tlm_ptr(ctx), b"a", 1) == 0
    ids, sync_ids = tuple(rec.tlm_ids), tuple(rec.sync.tlm_ids)
    assert mrx.mpsk_rx_set_telemetry(C.byref(rec), tlm_ptr(ctx), b"q" * 30, 1) == -4  # names cut alike
    assert tuple(rec.tlm_ids) == ids and tuple(rec.sync.tlm_ids) == sync_ids and rec.tlm == tlm_ptr(ctx)
    # the timing loop's names collide while the loop set's do not: its code, nothing stored
    names = ctx.probes
    assert mrx.mpsk_rx_set_telemetry(C.byref(rec), tlm_ptr(ctx), b"r" * 21, 1) == -4
    assert ctx.probes == names
    assert tuple(rec.tlm_ids) == ids and rec.tlm == tlm_ptr(ctx)
    assert mrx.mpsk_rx_set_telemetry(C.byref(rec), None, None, 1) == 0
    assert not rec.tlm and not rec.sync.tlm
    mrx.mpsk_rx_tlm_flush(C.byref(rec), CF32(1, 0))
    assert ctx.avail == 0


def test_down_converter_failure_detaches_the_loop_set(make, ctx):
    rx = make(*receiver_args(agc=1))
    for i in range(50):  # 50 + 13 leaves one slot for the converter's two probes
        ctx.probe("pad%d" % i)
    names = ctx.probes
    assert mrx.mpsk_receiver_set_telemetry(rx, tlm_ptr(ctx), None, 1) == -4
    assert ctx.probes == names  # the loop set's 13 probes are given back
    g = rx.contents.loops
    assert not g.tlm and not g.sync.tlm
    run(rx, signal(2, 100, 4.0, 0.0, 1)[1])
    assert ctx.avail == 0
