"""Timing loop over a matched rate converter and the stand-alone rate synchroniser:
validation, strobing against the converter's own output, loop design, rate tracking on
shaped signals with a sample-rate offset, block forms, blobs and probes."""
import ctypes as C

import numpy as np
import pytest

from kelvane.telemetry import Telemetry
from support.kn_rcvt import execute, rc, terminal
from support.kn_rsync import LP, RatesyncLoop, cf, psk, rs, shaped
from support.kn_sync import LoopFilter, f32p, factory, get_state, lf as lfapi, ptr, set_state, tlm_ptr

RRC, RECT = 1, 0
BETA = 0.35


@pytest.fixture
def make():
    yield from factory(rs.ratesync_create, rs.ratesync_destroy)


def build(make, m_out=4, ted=0, sps=8.0, bn=0.01, zeta=0.7071, pulse=RRC, span=8, num_phases=64, beta=BETA):
    return make(pulse, span, m_out, num_phases, ted, sps, beta, bn, zeta)


def steps(r, x, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    cap = len(x) if cap is None else cap
    out = np.zeros(max(cap, 1), np.complex64)
    n = rs.ratesync_steps(r, ptr(x, f32p), len(x), ptr(out, f32p), cap)
    return out[:n]


def bpsk(seed, n, sps, delay=0.0):
    rng = np.random.default_rng(seed)
    s, _ = psk(rng, 2, n)
    return s, shaped(s, sps, BETA, delay=delay)


# ---- creation ---------------------------------------------------------------------------

@pytest.mark.parametrize("change", [
    dict(m_out=3), dict(m_out=10), dict(m_out=0), dict(num_phases=1), dict(num_phases=48), dict(pulse=2),
    dict(sps=3.9), dict(sps=float("nan")), dict(beta=1.5), dict(beta=-0.1), dict(span=0), dict(ted=2),
    dict(ted=-1), dict(zeta=0.0), dict(bn=-0.01), dict(bn=float("inf")), dict(zeta=float("inf")),
])
def test_create_refuses(change):
    kw = dict(pulse=RRC, span=8, m_out=4, num_phases=64, ted=0, sps=8.0, beta=BETA, bn=0.01, zeta=0.7071)
    kw.update(change)
    r = rs.ratesync_create(kw["pulse"], kw["span"], kw["m_out"], kw["num_phases"], kw["ted"], kw["sps"],
                           kw["beta"], kw["bn"], kw["zeta"])
    assert not r
    rs.ratesync_destroy(r)  # null accepted


@pytest.mark.parametrize("pulse,ted,m_out", [(RRC, 0, 2), (RRC, 1, 4), (RECT, 0, 8), (RECT, 1, 2)])
def test_create_binds_the_terminal_stage_and_normalises_the_detector(make, pulse, ted, m_out):
    r = build(make, m_out=m_out, ted=ted, pulse=pulse, sps=8.0)
    s = r.contents
    stage = terminal(s.conv)
    loop = s.loop
    assert C.addressof(loop.stage.contents) == C.addressof(stage.contents)
    assert loop.stage_taps == stage.contents.num_taps and loop.stage_rate == stage.contents.rate
    assert loop.warmup == loop.stage_taps + 1 and loop.rate == 8.0 and loop.m_out == m_out
    assert loop.ted_gain == 1.0 / rs.symsync_ted_slope(ted, pulse, 8, BETA)
    assert (loop.n_looks, loop.lock.up_thresh, loop.lock.down_thresh, loop.lock.n_up, loop.lock.n_down) == \
        (133, 0.311, 0.311, 1, 8)
    assert rc.RateConverter_get_rate(s.conv) == m_out / 8.0 and s.conv.contents.pulse_sps == m_out
    assert rs.ratesync_steps_max_out() == 0


def loop_record(m_out=4, ted=0, sps=8.0, bn=0.02, zeta=0.7071):
    rec = RatesyncLoop()
    rs.ratesync_loop_init(C.byref(rec), m_out, ted, sps, bn, zeta)
    return rec


@pytest.mark.parametrize("rate", [0.3, 1.0, 0.5])
def test_binding_a_plain_converter(rate):
    """Without a matched pulse the detector gain stays 1; without a terminal resampler
    nothing is steered."""
    rec = loop_record()
    rec.ted_gain = 1.0
    conv = rc.RateConverter_create(0, rate)
    try:
        rs.ratesync_loop_bind_cascade(C.byref(rec), conv)
        s = conv.contents
        if s.kinds[s.num_stages - 1] == 2:
            assert rec.stage and rec.stage_taps == terminal(conv).contents.num_taps
        else:
            assert not rec.stage and rec.stage_taps == 0 and rec.stage_rate == 0
        assert rec.ted_gain == 1.0 and rec.warmup == rec.stage_taps + 1
    finally:
        rc.RateConverter_destroy(conv)


def test_loop_init_design_and_reconfiguration():
    rec = loop_record(bn=0.02, zeta=0.8)
    ref = LoopFilter()
    lfapi.loop_filter_init(C.byref(ref), 0.02, 0.8, 1.0)
    assert (rec.lf.kp, rec.lf.ki, rec.lf.scale) == (ref.kp, ref.ki, 1.0)
    rec.lf.integ = 0.25
    rs.ratesync_loop_configure(C.byref(rec), 0.005, 1.0)
    lfapi.loop_filter_init(C.byref(ref), 0.005, 1.0, 1.0)
    assert (rec.bn, rec.zeta, rec.lf.kp, rec.lf.ki, rec.lf.integ) == (0.005, 1.0, ref.kp, ref.ki, 0.25)
    for bn, zeta in [(-1.0, 1.0), (0.01, 0.0), (float("nan"), 1.0)]:  # ignored silently
        rs.ratesync_loop_configure(C.byref(rec), bn, zeta)
        assert (rec.bn, rec.zeta, rec.lf.kp) == (0.005, 1.0, ref.kp)
    rs.ratesync_loop_set_cascade(C.byref(rec), 17, 0.75)
    assert (rec.stage_taps, rec.warmup, rec.stage_rate, bool(rec.stage)) == (17, 18, 0.75, False)


@pytest.mark.parametrize("m_out,kept", [(0, 1), (12, 8), (1 << 40, 8)])
def test_loop_init_keeps_the_strobe_period_within_its_history(m_out, kept):
    """The record holds half a symbol of at most eight outputs; a period beyond that would
    read past the history and a zero period would divide by zero."""
    rec = loop_record(m_out=m_out)
    assert rec.m_out == kept


# ---- strobing against the converter's own output ----------------------------------------

def open_loop_expectation(make, m_out, ted, x, n_looks):
    """With a zero loop bandwidth the control stays 0, so the strobes are fixed samples of
    the unsteered converter's output: the closed forms of the detector and lock metric."""
    r = build(make, m_out=m_out, ted=ted, bn=0.0)
    rs.ratesync_configure_lock_raw(r, 0.5, 0.2, n_looks, 1, 1)
    twin = build(make, m_out=m_out, ted=ted, bn=0.0)
    y = execute(twin.contents.conv, x).astype(np.complex128)
    w = r.contents.loop.warmup
    idx = np.arange(w, len(y), m_out)  # strobes; the first only primes
    return r, y, idx


@pytest.mark.parametrize("m_out,ted", [(2, 0), (4, 0), (8, 0), (4, 1), (8, 1)])
def test_open_loop_strobes_detector_and_lock_statistic(make, m_out, ted):
    _, x = bpsk(5, 300, 8.0, delay=1.3)
    r, y, idx = open_loop_expectation(make, m_out, ted, x, 16)
    sym = steps(r, x)
    np.testing.assert_array_equal(sym, y[idx[1:]].astype(np.complex64))
    loop = r.contents.loop
    yk, pk, mk = y[idx[-1]], y[idx[-2]], y[idx[-1] - m_out // 2]
    assert cf(loop.prev_sym) == yk.astype(np.complex64)
    if ted == 0:
        d = np.complex64(yk) - np.complex64(pk)
        bracket = np.float32(np.float32(d.real * np.float32(mk.real)) + np.float32(d.imag * np.float32(mk.imag)))
    else:
        sg = lambda v: 1.0 if v >= 0 else -1.0  # noqa: E731
        bracket = (sg(np.float32(yk.real)) - sg(np.float32(pk.real))) * np.float32(mk.real) + \
                  (sg(np.float32(yk.imag)) - sg(np.float32(pk.imag))) * np.float32(mk.imag)
    assert loop.timing_error == pytest.approx(loop.ted_gain * float(bracket), rel=1e-6, abs=1e-9)
    assert loop.ctrl == 0.0 and loop.lf.integ == 0.0 and loop.rate == 8.0
    # lock statistic of the last complete decision of 16 strobes
    strobes = idx[1:]
    done = (len(strobes) // 16) * 16
    last = strobes[done - 16:done]
    py = np.abs(y[last].astype(np.complex64)) ** 2
    pm = np.abs(y[last - m_out // 2].astype(np.complex64)) ** 2
    assert loop.lock_stat == pytest.approx(np.mean(2 * (py - pm) / (py + pm + 1e-12)), rel=1e-5)
    assert loop.looks == len(strobes) - done


def test_symmetric_pulse_on_its_peaks_gives_no_error(make):
    """Alternating symbols: once the loop has put the strobes on the peaks the midpoints
    are zero crossings, the detector reads about 0 and the control is the integrator's
    value; the lock statistic is near 2 and a single decision locks."""
    s = np.tile([1.0, -1.0], 1500)
    r = build(make, m_out=4, bn=0.01)
    sym = steps(r, shaped(s, 8.0, BETA, delay=2.7))
    loop = r.contents.loop
    # what is left is the bank's phase quantisation
    assert abs(loop.timing_error) < 0.05
    assert loop.ctrl == pytest.approx((loop.lf.kp * loop.timing_error + loop.lf.integ) * loop.stage_rate)
    assert abs(loop.ctrl - loop.lf.integ * loop.stage_rate) < 0.05 * loop.lf.kp
    assert np.all(np.abs(sym[-500:].real) > 0.95)
    assert loop.lock_stat > 1.9 and rs.ratesync_get_locked(r) == 1


def test_first_symbol_after_warmup_and_priming(make):
    _, x = bpsk(1, 100, 8.0)
    r = build(make, m_out=4)
    w = r.contents.loop.warmup
    # outputs come every second input: warm-up, one priming strobe, then one symbol
    first = None
    for i, v in enumerate(x):
        if len(steps(r, x[i:i + 1])):
            first = i
            break
    loop = r.contents.loop
    assert loop.out_count == 4 + 1 and loop.warmup == 0 and loop.primed == 1
    assert first == pytest.approx(2 * (w + 4), abs=2)
    rs.ratesync_reset(r)
    loop = r.contents.loop
    assert (loop.warmup, loop.primed, loop.out_count, loop.hist_fill, loop.rate) == (w, 0, 0, 0, 8.0)


# ---- tracking -----------------------------------------------------------------------------

@pytest.mark.parametrize("m_out,ted,sps_true", [
    (2, 0, 8.008), (4, 0, 7.992), (8, 0, 8.004), (4, 1, 8.006), (2, 1, 7.995),
])
def test_tracks_a_sample_rate_offset(make, m_out, ted, sps_true):
    s, x = bpsk(7, 5000, sps_true, delay=3.1)
    r = build(make, m_out=m_out, ted=ted, bn=0.01)
    sym = steps(r, x)
    assert rs.ratesync_get_rate(r) == pytest.approx(sps_true, rel=3e-4)
    assert rs.ratesync_get_locked(r) == 1
    tail = np.sign(sym[-3000:].real)
    # the symbols are the transmitted ones after the filters' delay
    lag = max(range(0, 40), key=lambda d: abs(np.dot(tail, s.real[len(s) - 3000 - d:len(s) - d])))
    assert np.all(tail * s.real[len(s) - 3000 - lag:len(s) - lag] == tail[0] * s.real[len(s) - 3000 - lag])
    assert np.std(np.abs(sym[-1000:].real)) < 0.05
    assert rs.ratesync_get_clipped(r) == 0


def test_random_timing_does_not_lock(make):
    rng = np.random.default_rng(3)
    x = ((rng.standard_normal(40000) + 1j * rng.standard_normal(40000)) * 0.3).astype(np.complex64)
    r = build(make, m_out=4)
    steps(r, x)
    assert abs(rs.ratesync_get_lock_stat(r)) < 0.311 and rs.ratesync_get_locked(r) == 0


def test_block_size_invariance(make):
    _, x = bpsk(11, 1500, 8.005)
    a, b = build(make), build(make)
    whole = steps(a, x)
    rng = np.random.default_rng(2)
    parts, i = [], 0
    while i < len(x):
        k = int(rng.integers(0, 40))
        parts.append(steps(b, x[i:i + k]))
        i += k
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    assert get_state(rs, "ratesync", a) == get_state(rs, "ratesync", b)


def test_full_output_stops_after_the_sample_that_filled_it(make):
    _, x = bpsk(12, 400, 8.0)
    a, b = build(make), build(make)
    got = steps(a, x, cap=1)
    assert len(got) == 1
    for i in range(len(x)):
        one = steps(b, x[i:i + 1])
        if len(one):
            break
    assert one[0] == got[0] and get_state(rs, "ratesync", a) == get_state(rs, "ratesync", b)
    assert len(steps(a, x, cap=0)) == 0 and get_state(rs, "ratesync", a) == get_state(rs, "ratesync", b)


# ---- blobs ----------------------------------------------------------------------------------

def test_blob_layout_and_twin_continuation(make):
    _, x = bpsk(13, 1200, 8.004)
    a, b = build(make), build(make)
    steps(a, x[:5000])
    blob = get_state(rs, "ratesync", a)
    conv_bytes = rc.RateConverter_state_bytes(a.contents.conv)
    assert len(blob) == rs.ratesync_state_bytes(a) == 16 + conv_bytes + 216
    assert blob[:4] == b"RATS" and blob[4:8] == bytes([2, 0, 1, 0])
    assert int.from_bytes(blob[8:12], "little") == len(blob)
    assert blob[16:20] == b"RCVT"
    inner = blob[16 + conv_bytes:]
    assert inner[:4] == b"RSLP" and inner[4:6] == bytes([2, 0]) and int.from_bytes(inner[8:12], "little") == 216
    assert inner[152:156] == b"LPFL"
    loop = a.contents.loop
    f = np.frombuffer(inner[16:56], np.float64)
    assert list(f) == [loop.ctrl, loop.timing_error, loop.rate, loop.lock_sum, loop.lock_stat]
    u = np.frombuffer(inner[56:96], np.uint64)
    assert list(u) == [loop.primed, loop.warmup, loop.out_count, loop.hist_fill, loop.looks]
    assert inner[96:136] == bytes(loop.hist) and inner[136:144] == bytes(loop.prev_sym)
    assert np.frombuffer(inner[144:152], np.int32).tolist() == [loop.lock.count, loop.lock.locked]
    assert set_state(rs, "ratesync", b, blob) == 0
    np.testing.assert_array_equal(steps(a, x[5000:]), steps(b, x[5000:]))


def test_loop_blob_keeps_parameters_and_takes_primed_from_its_low_bit():
    a, b = loop_record(ted=0, sps=8.0), loop_record(ted=1, sps=6.0)
    a.primed, a.warmup, a.rate = 1, 3, 7.5
    blob = bytearray(get_state(rs, "ratesync_loop", C.byref(a)))
    blob[56:64] = (6).to_bytes(8, "little")  # 6: low bit clear
    assert set_state(rs, "ratesync_loop", C.byref(b), bytes(blob)) == 0
    assert (b.primed, b.warmup, b.rate, b.ted, b.sps, b.n_looks) == (0, 3, 7.5, 1, 6.0, 133)


@pytest.mark.parametrize("where,expect_conv_restored", [
    ("header", False), ("version", False), ("length", False), ("conv", False), ("loop", True), ("lpfl", True),
])
def test_blob_rejections(make, where, expect_conv_restored):
    _, x = bpsk(14, 300, 8.0)
    a, b = build(make), build(make)
    steps(a, x)
    blob = bytearray(get_state(rs, "ratesync", a))
    cb = rc.RateConverter_state_bytes(a.contents.conv)
    pos = {"header": 0, "version": 4, "length": 8, "conv": 16, "loop": 16 + cb, "lpfl": 16 + cb + 152}[where]
    blob[pos] ^= 0x5A
    before_loop = bytes(b.contents.loop)
    assert set_state(rs, "ratesync", b, bytes(blob)) == -4
    conv_now = get_state(rc, "RateConverter", b.contents.conv)
    assert (conv_now == bytes(blob[16:16 + cb])) == expect_conv_restored
    if where != "lpfl":
        assert bytes(b.contents.loop) == before_loop


def test_blob_of_other_parameters_is_refused(make):
    a, b = build(make, m_out=4), build(make, m_out=2)
    assert set_state(rs, "ratesync", b, get_state(rs, "ratesync", a)[:rs.ratesync_state_bytes(b)]) == -4


# ---- telemetry --------------------------------------------------------------------------------

@pytest.fixture
def ctx():
    t = Telemetry(1 << 16)
    yield t
    t.destroy()


@pytest.mark.parametrize("prefix,names", [
    (None, ["sync.e", "sync.ctrl", "sync.rate", "sync.lock", "sync.locked", "sync.mu"]),
    (b"t0", ["t0.e", "t0.ctrl", "t0.rate", "t0.lock", "t0.locked", "t0.mu"]),
])
def test_probes_per_symbol(make, ctx, prefix, names):
    _, x = bpsk(15, 400, 8.0)
    r = build(make)
    assert rs.ratesync_set_telemetry(r, tlm_ptr(ctx), prefix, 1) == 0
    assert ctx.probes == names
    stage = terminal(r.contents.conv)
    sym, mu = [], []
    for i in range(len(x)):  # the steered stage's position at each symbol
        one = steps(r, x[i:i + 1])
        if len(one):
            sym.append(one[0])
            mu.append(stage.contents.ctrl_acc / 2 ** 32)
    d = ctx.demux(ctx.read())
    loop = r.contents.loop
    for name in names:
        assert len(d[name][0]) == len(sym)
    np.testing.assert_array_equal(d[names[5]][0], np.float32(mu))
    last = {n: d[n][0][-1] for n in names}
    assert last[names[0]] == np.float32(loop.timing_error) and last[names[1]] == np.float32(loop.ctrl)
    assert last[names[2]] == np.float32(loop.rate) and last[names[4]] in (0.0, 1.0)


def test_probe_failure_keeps_the_attachment_and_detach(make, ctx):
    r = build(make)
    assert rs.ratesync_set_telemetry(r, tlm_ptr(ctx), b"first", 1) == 0
    ids = tuple(r.contents.loop.tlm_ids)
    long_prefix = b"p" * 31  # every name cut to the same 31 characters
    assert rs.ratesync_set_telemetry(r, tlm_ptr(ctx), long_prefix, 1) == -4
    assert tuple(r.contents.loop.tlm_ids) == ids and r.contents.loop.tlm == tlm_ptr(ctx)
    assert rs.ratesync_set_telemetry(r, None, None, 1) == 0
    ctx.read()
    steps(r, bpsk(1, 200, 8.0)[1])
    rs.ratesync_loop_tlm_flush(C.cast(C.addressof(r.contents.loop), LP))
    assert ctx.avail == 0


def test_loop_flush_without_a_stage_reports_zero_position(ctx):
    rec = loop_record()
    assert rs.ratesync_loop_set_telemetry(C.byref(rec), tlm_ptr(ctx), None, 1) == 0
    rs.ratesync_loop_tlm_flush(C.byref(rec))
    d = ctx.demux(ctx.read())
    assert d["sync.mu"][0].tolist() == [0.0] and d["sync.rate"][0].tolist() == [8.0]
