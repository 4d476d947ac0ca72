import ctypes as C
import struct

import numpy as np
import pytest

from kelvane.telemetry import Telemetry
from support.kn_decim import KN_HB_FIR, r2c
from support.kn_rcvt import RCP, rc, tone
from support.kn_rcvt import execute as rc_execute
from support.kn_rcvt import execute_ctrl as rc_execute_ctrl
from support.kn_resample import CF32
from support.kn_symsync import Ddc, Ddcr, ddc
from support.kn_sync import Lo, f32p, factory, get_state, i32p, ptr, set_state, sin_lut, tlm_ptr, u8p

PLAIN, MATCHED = "plain", "matched"
TWO32 = 1 << 32


@pytest.fixture
def make():
    """make(kind, form, norm_freq, rate, pulse=..., ...) -> (object, family prefix)."""
    made = []

    def build(kind="ddc", form=PLAIN, f=0.0, rate=0.5, pulse=1, span=4, phases=16, beta=0.35, pulse_sps=2.0):
        if form == PLAIN:
            o = getattr(ddc, kind + "_create")(f, rate)
        else:
            o = getattr(ddc, kind + "_create_matched")(pulse, span, phases, f, rate, beta, pulse_sps)
        assert o, "create returned null"
        made.append((kind, o))
        return o

    yield build
    for kind, o in made:
        getattr(ddc, kind + "_destroy")(o)


@pytest.fixture
def converters():
    gen = factory(lambda matched, *a: rc.RateConverter_create_matched(1, *a) if matched
                  else rc.RateConverter_create(0, *a), rc.RateConverter_destroy)
    yield next(gen)
    next(gen, None)


def conv_of(o):
    return C.cast(o.contents.conv, RCP)


def osc_of(o):
    return C.cast(o.contents.osc, C.POINTER(Lo)).contents


def run(o, x, kind="ddc", cap=None, ctrl=None):
    x = np.ascontiguousarray(x, np.complex64 if kind == "ddc" else np.float32)
    cap = len(x) * 2 + 8 if cap is None else cap
    y = np.zeros(max(cap, 1), np.complex64)
    if ctrl is None:
        m = getattr(ddc, kind + "_execute")(o, ptr(x, f32p), len(x), ptr(y, f32p), cap)
    else:
        m = getattr(ddc, kind + "_execute_ctrl")(o, ptr(x, f32p), len(x), ptr(y, f32p), cap, *ctrl)
    return y[:m]


def state(o, kind="ddc"):
    return get_state(ddc, kind, o)


def restore(o, blob, kind="ddc"):
    return set_state(ddc, kind, o, blob)


def mix(x, phase0, step):
    """Mixing by the table oscillator: x * (cos + j sin) of the phase, in single precision."""
    lut = sin_lut()
    p = (phase0 + step * np.arange(len(x), dtype=np.uint64)) % TWO32
    i = (p >> 16).astype(np.int64)
    s, c = lut[i], lut[(i + 16384) & 0xFFFF]
    xr, xi = x.real.astype(np.float32), x.imag.astype(np.float32)
    return (xr * c - xi * s) + 1j * (xr * s + xi * c)


def inc(f):
    fr = f - np.floor(f)
    v = fr * TWO32
    return 0 if not v > 0 else (0xFFFFFFFF if fr >= 1 else int(v))


def r2c_decimate(x):
    d = r2c.hbdecim_r2c_create(19, ptr(KN_HB_FIR, f32p))
    try:
        y = np.zeros(len(x) // 2 + 2, np.complex64)
        m = r2c.hbdecim_r2c_execute(d, ptr(np.ascontiguousarray(x, np.float32), f32p), len(x), y.ctypes.data, len(y))
        return y[:m]
    finally:
        r2c.hbdecim_r2c_destroy(d)


def freq_of(y):
    """Mean frequency of a complex tone, cycles per sample."""
    return np.angle(np.sum(y[1:] * np.conj(y[:-1]))) / (2 * np.pi)


# ---- creation ----------------------------------------------------------------------------

@pytest.mark.parametrize("kind, form, rate, kw, ok", [
    ("ddc", PLAIN, 2.0, {}, True), ("ddc", PLAIN, 0.5, {}, True), ("ddc", PLAIN, 0.0, {}, False),
    ("ddc", PLAIN, -1.0, {}, False), ("ddc", PLAIN, float("nan"), {}, False),
    ("ddcr", PLAIN, 0.49, {}, True), ("ddcr", PLAIN, 0.5, {}, False), ("ddcr", PLAIN, 0.0, {}, False),
    ("ddcr", PLAIN, float("nan"), {}, False),
    ("ddc", MATCHED, 0.25, {}, True), ("ddc", MATCHED, 0.25, {"pulse": 2}, False),
    ("ddc", MATCHED, 0.0, {}, False), ("ddc", MATCHED, 0.25, {"phases": 3}, False),
    ("ddc", MATCHED, 0.25, {"beta": 1.5}, False), ("ddc", MATCHED, 0.25, {"span": 0}, False),
    ("ddcr", MATCHED, 0.125, {}, True), ("ddcr", MATCHED, 0.125, {"pulse": 2}, False),
    ("ddcr", MATCHED, 0.5, {}, False), ("ddcr", MATCHED, 0.125, {"pulse_sps": 0.0}, False),
])
def test_creation_rules(kind, form, rate, kw, ok):
    a = dict(pulse=1, span=4, phases=16, beta=0.35, pulse_sps=2.0)
    a.update(kw)
    if form == PLAIN:
        o = getattr(ddc, kind + "_create")(0.1, rate)
    else:
        o = getattr(ddc, kind + "_create_matched")(a["pulse"], a["span"], a["phases"], 0.1, rate, a["beta"],
                                                   a["pulse_sps"])
    assert bool(o) == ok
    getattr(ddc, kind + "_destroy")(o)
    getattr(ddc, kind + "_destroy")(None)


@pytest.mark.parametrize("kind, rate", [("ddc", 0.25), ("ddcr", 0.125)])
@pytest.mark.parametrize("form, pulse, pulse_sps, narrow", [
    (PLAIN, 1, 2.0, 0), (MATCHED, 0, 2.0, 1), (MATCHED, 0, 4.0, 0), (MATCHED, 1, 2.0, 0)])
def test_getters_and_bounds(make, kind, rate, form, pulse, pulse_sps, narrow):
    o = make(kind, form, f=-0.1, rate=rate, pulse=pulse, pulse_sps=pulse_sps)
    g = lambda name, *a: getattr(ddc, kind + name)(o, *a)  # noqa: E731
    assert g("_get_narrow_pulse") == narrow and g("_get_norm_freq") == -0.1
    assert g("_get_rate") == rate and conv_of(o).contents.rate == (2 * rate if kind == "ddcr" else rate)
    assert g("_get_bank_sps") == rc.RateConverter_get_bank_sps(conv_of(o))
    assert (g("_get_bank_sps") > 0) == (form == MATCHED) and g("_get_clipped") == 0
    assert g("_execute_ctrl_push_max_out") == 3
    want = 0 if kind == "ddcr" else 777
    assert g("_execute_max_out", 777) == want and g("_execute_ctrl_max_out", 777) == want
    g("_set_norm_freq", 0.2)
    assert g("_get_norm_freq") == 0.2 and osc_of(o).phase_inc == inc(0.2)


@pytest.mark.parametrize("rate, want", [(1.0, 3), (0.3, 3), (2.0, 4), (5.5, 7)])
def test_push_bound_follows_the_rate(make, rate, want):
    assert ddc.ddc_execute_ctrl_push_max_out(make(rate=rate)) == want


# ---- mixing and conversion -----------------------------------------------------------------

@pytest.mark.parametrize("f, osc_dev", [(0.1, 0.0), (-0.1, 0.0), (0.3, 0.01), (-0.05, -0.02), (0.0, 1.25)])
def test_push_mixes_by_the_table_oscillator(make, f, osc_dev):
    o = make(f=f, rate=0.8)
    x = (np.random.default_rng(1).standard_normal(300) + 1j).astype(np.complex64)
    got = np.zeros(len(x), np.complex64)
    y, mv = np.zeros(4, np.complex64), C.c_int32(7)
    for k, v in enumerate(x):
        ddc.ddc_execute_ctrl_push_tap(o, ptr(y, f32p), 4, ptr(got[k:], f32p), C.byref(mv), CF32(v.real, v.imag),
                                      0.0, osc_dev)
        assert mv.value == 1
    step = (inc(f) + inc(osc_dev)) % TWO32
    np.testing.assert_array_equal(got, mix(x, 0, step).astype(np.complex64))
    assert osc_of(o).phase == (step * len(x)) % TWO32


@pytest.mark.parametrize("form, rate, f", [(PLAIN, 1.0, 0.0), (PLAIN, 0.5, -0.1), (PLAIN, 0.1, 0.03),
                                           (PLAIN, 1.7, 0.2), (MATCHED, 0.25, -0.07), (MATCHED, 1 / 6, 0.01)])
def test_ddc_block_is_numpy_mixing_then_the_converter(make, converters, form, rate, f):
    o = make("ddc", form, f=f, rate=rate)
    twin = converters(form == MATCHED, *((1, 4, 16, rate, 0.35, 2.0) if form == MATCHED else (rate,)))
    x = tone(3000, 0.11, 0.7) + tone(3000, -0.2, 0.2)
    got = np.concatenate([run(o, x[:1234]), run(o, x[1234:])])
    want = rc_execute(twin, mix(x, 0, inc(f)).astype(np.complex64), cap=int(3000 * max(rate, 1)) + 8)
    np.testing.assert_array_equal(got, want)
    if form == PLAIN and rate == 1.0:
        assert len(got) == len(x)


@pytest.mark.parametrize("form, rate", [(PLAIN, 0.25), (PLAIN, 0.05), (MATCHED, 0.125)])
def test_ddcr_block_is_the_halfband_then_mixing_then_the_converter(make, converters, form, rate):
    f = -0.1
    o = make("ddcr", form, f=f, rate=rate)
    twin = converters(form == MATCHED, *((1, 4, 16, 2 * rate, 0.35, 2.0) if form == MATCHED else (2 * rate,)))
    x = (np.cos(2 * np.pi * 0.3 * np.arange(4001)) + 0.1 * np.random.default_rng(2).standard_normal(4001))
    x = x.astype(np.float32)
    got = np.concatenate([run(o, x[:1001], "ddcr"), run(o, x[1001:], "ddcr")])  # an odd first block
    d = r2c_decimate(x)
    want = rc_execute(twin, mix(d, 0, inc(f)).astype(np.complex64))
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("kind, f_in, f_lo, rate", [
    ("ddc", 0.1, -0.1, 0.5), ("ddc", -0.23, 0.2, 0.25), ("ddc", 0.02, 0.0, 0.5),
    ("ddcr", 0.3, -0.1, 0.25), ("ddcr", 0.26, -0.02, 0.125), ("ddcr", 0.2, 0.05, 0.25)])
def test_tones_land_where_the_mixing_puts_them(make, kind, f_in, f_lo, rate):
    o = make(kind, f=f_lo, rate=rate)
    n = np.arange(16000)
    x = np.exp(2j * np.pi * f_in * n) if kind == "ddc" else np.cos(2 * np.pi * f_in * n)
    y = run(o, x, kind)[200:]
    # Complex input: f_in + f_lo per input sample. Real input: the halfband maps f to
    # 2(f - 1/4) per decimated sample, where the oscillator adds f_lo.
    f_base = f_in + f_lo if kind == "ddc" else 2 * (f_in - 0.25) + f_lo
    conv_rate = rate if kind == "ddc" else 2 * rate
    assert freq_of(y) == pytest.approx(f_base / conv_rate, abs=1e-4)
    assert np.mean(np.abs(y)) == pytest.approx(1.0, abs=0.02)


@pytest.mark.parametrize("kind", ["ddc", "ddcr"])
def test_control_forms_deviate_mixer_and_converter(make, converters, kind):
    f, cdev, odev = 0.05, 0.03, -0.004
    o = make(kind, MATCHED, f=f, rate=0.25 if kind == "ddc" else 0.125)
    twin = converters(True, 1, 4, 16, 0.25, 0.35, 2.0)
    x = tone(4000, 0.07) if kind == "ddc" else np.cos(2 * np.pi * 0.28 * np.arange(4000)).astype(np.float32)
    got = run(o, x, kind, ctrl=(cdev, odev))
    base = x if kind == "ddc" else r2c_decimate(x)
    step = (inc(f) + inc(odev)) % TWO32
    want = rc_execute_ctrl(twin, mix(base, 0, step).astype(np.complex64), cdev)
    np.testing.assert_array_equal(got, want)
    assert osc_of(o).phase == (step * len(base)) % TWO32


@pytest.mark.parametrize("kind", ["ddc", "ddcr"])
def test_push_forms_match_the_control_block_bit_for_bit(make, kind):
    rate = 0.3 if kind == "ddc" else 0.15  # a converter of one matched stage
    a, b = make(kind, MATCHED, f=0.01, rate=rate), make(kind, MATCHED, f=0.01, rate=rate)
    n = 3001
    x = tone(n, -0.03) if kind == "ddc" else np.cos(2 * np.pi * 0.24 * np.arange(n)).astype(np.float32)
    block = run(a, x, kind, ctrl=(0.02, 0.001))
    push = getattr(ddc, kind + "_execute_ctrl_push_tap2")
    y, mixed, tap = np.zeros(4, np.complex64), np.zeros(1, np.complex64), np.zeros(1, np.complex64)
    mv, tv = C.c_int32(7), C.c_int32(7)
    out, flags = [], []
    for v in x:
        s = CF32(v.real, v.imag) if kind == "ddc" else float(v)
        m = push(b, ptr(y, f32p), 4, ptr(mixed, f32p), C.byref(mv), ptr(tap, f32p), C.byref(tv), s, 0.02, 0.001)
        out.extend(y[:m])
        flags.append((mv.value, tv.value))
        if mv.value:  # a single-stage plan taps the mixed sample itself
            assert tv.value == 1 and tap[0] == mixed[0]
    np.testing.assert_array_equal(np.array(out, np.complex64), block)
    if kind == "ddcr":  # the halfband holds every other sample
        assert flags[0::2] == [(0, 0)] * len(flags[0::2]) and set(flags[1::2]) == {(1, 1)}
    else:
        assert set(flags) == {(1, 1)}
    assert state(a, kind) == state(b, kind)


def test_ddcr_push_holds_without_advancing_the_oscillator(make):
    o = make("ddcr", f=0.1, rate=0.25)
    y = np.zeros(4, np.complex64)
    mv = C.c_int32(7)
    assert ddc.ddcr_execute_ctrl_push_tap(o, ptr(y, f32p), 4, None, C.byref(mv), 1.0, 0.0, 0.3) == 0
    assert mv.value == 0 and osc_of(o).phase == 0
    ddc.ddcr_execute_ctrl_push_tap(o, ptr(y, f32p), 4, None, C.byref(mv), 1.0, 0.0, 0.3)
    assert mv.value == 1 and osc_of(o).phase == (inc(0.1) + inc(0.3)) % TWO32
    ddc.ddcr_execute_ctrl_push(o, ptr(y, f32p), 4, 1.0, 0.0, 0.0)  # held again
    assert osc_of(o).phase == (inc(0.1) + inc(0.3)) % TWO32


@pytest.mark.parametrize("kind", ["ddc", "ddcr"])
def test_empty_and_oversized_blocks_change_nothing(make, kind):
    o = make(kind, f=0.1, rate=0.25)
    run(o, np.ones(11), kind)
    before = state(o, kind)
    x = np.ones(4, np.complex64)
    y = np.zeros(4, np.complex64)
    for n in (0, 1 << 62, (1 << 64) - 1):  # a size no scratch can hold is refused before any read
        assert getattr(ddc, kind + "_execute")(o, ptr(x, f32p), n, ptr(y, f32p), 4) == 0
        assert getattr(ddc, kind + "_execute_ctrl")(o, ptr(x, f32p), n, ptr(y, f32p), 4, 0.1, 0.1) == 0
    assert state(o, kind) == before


def test_ddcr_lone_sample_is_held(make):
    o = make("ddcr", rate=0.25)
    assert len(run(o, np.ones(1), "ddcr")) == 0 and o.contents.hb and osc_of(o).phase == 0


@pytest.mark.parametrize("kind", ["ddc", "ddcr"])
def test_capacity_bounds_the_output(make, kind):
    o = make(kind, rate=0.25)
    assert len(run(o, np.ones(4000), kind, cap=7)) == 7


@pytest.mark.parametrize("kind", ["ddc", "ddcr"])
def test_reset_restarts_every_part(make, kind):
    a, b = make(kind, MATCHED, f=0.03, rate=0.125), make(kind, MATCHED, f=0.03, rate=0.125)
    x = np.cos(0.9 * np.arange(1001)).astype(np.float32 if kind == "ddcr" else np.complex64)
    run(a, x, kind)
    getattr(ddc, kind + "_reset")(a)
    assert state(a, kind) == state(b, kind)
    np.testing.assert_array_equal(run(a, x, kind), run(b, x, kind))


# ---- state blobs ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind, form, rate", [("ddc", PLAIN, 0.1), ("ddc", MATCHED, 0.25),
                                              ("ddcr", PLAIN, 0.2), ("ddcr", MATCHED, 0.125)])
def test_blob_layout_and_twin_round_trip(make, kind, form, rate):
    a = make(kind, form, f=-0.02, rate=rate)
    x = (np.cos(0.7 * np.arange(2001)) + 1j * np.sin(0.3 * np.arange(2001)))
    x = x.real.astype(np.float32) if kind == "ddcr" else x.astype(np.complex64)
    run(a, x[:1001], kind)
    blob = state(a, kind)
    tag = b"DDC_" if kind == "ddc" else b"DDCR"
    assert blob[:4] == tag and struct.unpack_from("<HBBI4xd", blob, 4) == (1, 1, 0, len(blob), rate)
    conv = conv_of(a)
    nconv = rc.RateConverter_state_bytes(conv)
    off = 24
    if kind == "ddcr":
        h = r2c.hbdecim_r2c_state_bytes(a.contents.hb)
        assert blob[off:off + 4] == b"HBR2" and (h - 44) % 16 == 0
        off += h
    assert blob[off:off + 4] == b"LO__" and struct.unpack_from("<I", blob, off + 16)[0] == osc_of(a).phase
    assert blob[off + 20:off + 24] == b"RCVT" and len(blob) == off + 20 + nconv
    assert getattr(ddc, kind + "_state_bytes")(a) == len(blob)
    b = make(kind, form, f=-0.02, rate=rate)
    assert restore(b, blob, kind) == 0
    np.testing.assert_array_equal(run(b, x[1001:], kind), run(a, x[1001:], kind))


@pytest.mark.parametrize("kind, rates", [("ddc", (0.8, 0.7)), ("ddcr", (0.4, 0.35))])
def test_blob_of_another_rate_is_refused_even_at_equal_length(make, kind, rates):
    a, b = make(kind, f=0.1, rate=rates[0]), make(kind, f=0.1, rate=rates[1])
    blob = state(a, kind)
    assert len(blob) == len(state(b, kind))
    before = state(b, kind)
    assert restore(b, blob, kind) == -4 and state(b, kind) == before


@pytest.mark.parametrize("kind", ["ddc", "ddcr"])
def test_restore_stops_at_the_first_refused_child(make, kind):
    a, b = make(kind, f=0.1, rate=0.25), make(kind, f=0.1, rate=0.25)
    x = np.cos(0.5 * np.arange(999)).astype(np.float32 if kind == "ddcr" else np.complex64)
    run(a, x, kind)
    blob = bytearray(state(a, kind))
    lo_off = 24 + (r2c.hbdecim_r2c_state_bytes(a.contents.hb) if kind == "ddcr" else 0)
    fresh = state(b, kind)
    bad_lo = bytearray(blob)
    bad_lo[lo_off] ^= 0xFF
    assert restore(b, bytes(bad_lo), kind) == -4
    if kind == "ddc":
        assert state(b, kind) == fresh  # nothing before the oscillator
    bad_conv = bytearray(blob)
    bad_conv[lo_off + 20] ^= 0xFF
    assert restore(b, bytes(bad_conv), kind) == -4
    assert osc_of(b).phase == osc_of(a).phase  # the oscillator kept its restored phase
    for off, val in ((0, b"DDCX"), (4, b"\x02\x00"), (6, b"\x00"), (8, struct.pack("<I", len(blob) + 1))):
        hdr = bytearray(blob)
        hdr[off:off + len(val)] = val
        c = make(kind, f=0.1, rate=0.25)
        before = state(c, kind)
        assert restore(c, bytes(hdr), kind) == -4 and state(c, kind) == before


@pytest.mark.parametrize("kind", ["ddc", "ddcr"])
def test_run_restores_processes_and_saves(make, kind):
    a, b = make(kind, MATCHED, rate=0.125), make(kind, MATCHED, rate=0.125)
    x = np.cos(0.4 * np.arange(2000)).astype(np.float32 if kind == "ddcr" else np.complex64)
    run(a, x[:700], kind)
    start = np.frombuffer(bytearray(state(a, kind)), np.uint8)
    out_blob = np.zeros(len(start), np.uint8)
    y = np.zeros(4000, np.complex64)
    f = getattr(ddc, kind + "_run")
    m = f(b, ptr(start, u8p), ptr(out_blob, u8p), ptr(x[700:], f32p), 1300, ptr(y, f32p), 4000)
    np.testing.assert_array_equal(y[:m], run(a, x[700:], kind))
    assert out_blob.tobytes() == state(a, kind) == state(b, kind)
    # A blob that does not fit: nothing processed, nothing written.
    bad = start.copy()
    bad[0] ^= 1
    before = state(b, kind)
    y[:] = 7
    assert f(b, ptr(bad, u8p), ptr(out_blob, u8p), ptr(x, f32p), 2000, ptr(y, f32p), 4000) == 0
    assert state(b, kind) == before and np.all(y == 7)
    # Without blobs it is a plain block call.
    m = f(b, None, None, ptr(x, f32p), 2000, ptr(y, f32p), 4000)
    np.testing.assert_array_equal(y[:m], run(a, x, kind))


# ---- telemetry -----------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["ddc", "ddcr"])
@pytest.mark.parametrize("prefix, names", [(b"rx.agc", ["rx.agc.gain_db", "rx.agc.level_db"]),
                                           (None, ["agc.gain_db", "agc.level_db"])])
def test_prefix_is_handed_to_the_converter(make, kind, prefix, names):
    o = make(kind, MATCHED, rate=0.125)
    assert rc.RateConverter_enable_agc(conv_of(o), 0.01, 1.0) == 0
    t = Telemetry(1 << 14)
    try:
        assert getattr(ddc, kind + "_set_telemetry")(o, tlm_ptr(t), prefix, 2) == 0
        assert t.probes == names
        assert C.string_at(conv_of(o).contents.prefix) == (prefix or b"agc")
        run(o, np.cos(0.3 * np.arange(4000)).astype(np.float32 if kind == "ddcr" else np.complex64), kind)
        assert t.avail > 0
        assert getattr(ddc, kind + "_set_telemetry")(o, None, None, 1) == 0
        t.read()
        run(o, np.ones(400, np.float32 if kind == "ddcr" else np.complex64), kind)
        assert t.avail == 0
    finally:
        t.destroy()
