"""Despreader: carrier and code tracking from a hand-off, bit synchronisation, block-size
invariance, state blobs, telemetry, and the Python type's surface."""
import ctypes as C
import gc
import struct
import threading
import weakref

import numpy as np
import pytest

from kelvane import dsss
from kelvane.telemetry import Telemetry
from support.kn_ctypes import fn
from support.kn_sync import mseq, sin_lut, tlm_ptr

U64, D, P = C.c_uint64, C.c_double, C.c_void_p
c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")

_create = fn("dsss", "despreader_create", P, P, U64, U64, U64, D, D, D, D, D, D, D)
_destroy = fn("dsss", "despreader_destroy", None, P)
_state_bytes = fn("dsss", "despreader_state_bytes", U64, P)
_set_state = fn("dsss", "despreader_set_state", C.c_int32, P, C.c_char_p)
_dll_create = fn("dsss", "dll_create", P, P, U64, U64, U64, D, D, D, D)
_dll_destroy = fn("dsss", "dll_destroy", None, P)
_dll_steps = fn("dsss", "dll_steps", U64, P, c64, U64, c64, U64)


CODE = mseq()
SPS = 4
PER = len(CODE) * SPS


def spread_bpsk(data, periods_per_bit=1, start=0.0, rate=1.0, f=0.0, phase=0.0, snr_db=None, seed=0,
                code=CODE, sps=SPS):
    """Rectangular-chip BPSK DSSS: sample t carries the chip at code position
    start + (t + 0.5) * rate / sps and the data bit of its code period (bits span
    periods_per_bit periods), on a carrier of f cycles per sample; complex noise at
    snr_db per sample. Returns the samples and the code position after the last one."""
    L = len(code)
    n = len(data) * periods_per_bit * L * sps
    t = np.arange(n, dtype=np.float64)
    pos = start + (t + 0.5) * rate / sps
    chips = 1.0 - 2.0 * code[np.floor(pos).astype(np.int64) % L]
    bit = np.minimum(np.floor(pos / L).astype(np.int64) // periods_per_bit, len(data) - 1)
    x = chips * (1.0 - 2.0 * np.asarray(data)[bit]) * np.exp(1j * (2 * np.pi * f * t + phase))
    if snr_db is not None:
        rng = np.random.default_rng(seed)
        s = np.sqrt(10 ** (-snr_db / 10) / 2)
        x = x + s * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64), (start + n * rate / sps) % L


def bits_of(seed, n):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def circ_chip_error(a, b, L=len(CODE)):
    return abs((a - b + L / 2) % L - L / 2)


def bit_errors(got, want):
    """Errors up to the BPSK polarity ambiguity."""
    got, want = np.asarray(got, bool), np.asarray(want, bool)
    e = np.count_nonzero(got != want)
    return min(e, len(got) - e)


# ---- tracking -----------------------------------------------------------------------------

# (name, signal keywords, hand-off keywords)
TRACK = [
    ("clean, aligned", dict(), dict()),
    ("clean, offsets", dict(start=5.0, rate=1 + 1e-4, f=2e-4, phase=1.0), dict(init_chip=5.3, init_norm_freq=1.5e-4)),
    ("0 dB", dict(start=5.0, rate=1 + 1e-4, f=2e-4, phase=1.0, snr_db=0.0, seed=1),
     dict(init_chip=5.3, init_norm_freq=1.5e-4)),
    # A hand-off 0.0126 cycles a period off: pulled in by a wider carrier loop than the default.
    ("-8 dB", dict(start=12.0, rate=1 - 5e-5, f=-1e-4, phase=-2.0, snr_db=-8.0, seed=2),
     dict(init_chip=11.75, init_norm_freq=-0.5e-4, bn_carrier=0.05)),
]


@pytest.mark.parametrize("name, sig, hand", TRACK, ids=[t[0] for t in TRACK])
def test_tracks_carrier_and_code_and_recovers_symbols(name, sig, hand):
    data = bits_of(7, 600)
    x, end_chip = spread_bpsk(data, **sig)
    with dsss.Despreader(CODE, sps=SPS, **hand) as d:
        p = d.steps(x)
        assert p.dtype == np.complex64 and len(p) >= 599
        # prompt k covers data period k; decisions after the pull-in are all right
        assert bit_errors(p.real[100:] < 0, data[100:len(p)]) == 0
        assert d.carrier_locked and d.code_locked
        assert d.lock_metric > 0.9
        assert abs(d.norm_freq - sig.get("f", 0.0)) < 2e-5
        assert circ_chip_error(d.code_phase, end_chip) < 0.3
        # the prompt is the period average: close to the unit amplitude (replica ramps cost a little)
        assert 0.75 < np.median(np.abs(p[100:])) < 1.0


def test_noise_alone_never_locks_the_code():
    rng = np.random.default_rng(3)
    x = ((rng.standard_normal(400 * PER) + 1j * rng.standard_normal(400 * PER)) / np.sqrt(2)).astype(np.complex64)
    with dsss.Despreader(CODE, sps=SPS) as d:
        d.steps(x)
        assert not d.code_locked


def test_kernel_is_the_code_loop_on_the_table_derotated_input():
    """With both loops frozen (zero bandwidths) the prompts are a stand-alone code loop's
    outputs on the input de-rotated by the sine table at the start frequency."""
    f0, chip0 = 0.013, 3.25
    x, _ = spread_bpsk(bits_of(1, 6), start=3.0, f=0.0131, snr_db=3.0, seed=4)
    lut = sin_lut()
    inc = np.uint32(int((f0 % 1.0) * 2 ** 32))
    ph = (np.arange(len(x), dtype=np.uint64) * int(inc)) % (1 << 32)
    s = lut[ph >> 16]
    c = lut[((ph >> 16) + 16384) & 0xFFFF]
    xr, xi = x.real.astype(np.float32), x.imag.astype(np.float32)
    y = np.empty(len(x), np.complex64)
    y.real = xr * c + xi * s
    y.imag = xi * c - xr * s
    h = _dll_create(CODE.ctypes.data, len(CODE), SPS, 1, chip0, 0.0, 0.707, 0.5)
    try:
        want = np.zeros(16, np.complex64)
        k = _dll_steps(h, y, len(y), want, 16)
    finally:
        _dll_destroy(h)
    with dsss.Despreader(CODE, sps=SPS, init_norm_freq=f0, init_chip=chip0, bn_carrier=0.0, bn_code=0.0) as d:
        got = d.steps(x)
    assert k == len(got) == 6
    np.testing.assert_allclose(got, want[:k], rtol=2e-6, atol=1e-7)


# ---- bits ---------------------------------------------------------------------------------

@pytest.mark.parametrize("ppb", [0, 1])
def test_one_bit_per_period(ppb):
    data = bits_of(11, 80)
    x, _ = spread_bpsk(data)
    with dsss.Despreader(CODE, sps=SPS, periods_per_bit=ppb) as d, dsss.Despreader(CODE, sps=SPS) as twin:
        b = d.bits(x)
        assert b.dtype == np.uint8 and set(np.unique(b)) <= {0, 1}
        assert d.state_bytes() == 768
        assert d.bit_phase == 0
        p = twin.steps(x)
    np.testing.assert_array_equal(b, (p.real >= 0).astype(np.uint8))
    assert bit_errors(b == 0, data[:len(b)]) == 0


@pytest.mark.parametrize("ppb, phase", [(4, 2), (4, 0), (3, 1), (5, 4)])
def test_bit_boundary_found_from_sign_flips(ppb, phase):
    """Data bits start at period phase `phase`: the histogram's argmax settles there, the
    first bit comes only after a complete bit, and the decisions are the data."""
    data = np.tile([0, 1, 1, 0, 1, 0, 0, 1], 20).astype(np.uint8)
    x, _ = spread_bpsk(data, periods_per_bit=ppb, start=(ppb - phase) % ppb * len(CODE))
    with dsss.Despreader(CODE, sps=SPS, init_chip=0.0, periods_per_bit=ppb) as d:
        first = d.bits(x[:(phase + ppb) * PER])
        b = np.concatenate([first, d.bits(x[(phase + ppb) * PER:])])
        assert d.bit_phase == phase
    # a bit is complete only ppb periods after the first boundary that is seen
    assert len(first) == 0
    assert len(b) >= len(data) - 3
    n = len(b)
    best = min(bit_errors(b == 0, data[k:k + n]) for k in range(3) if k + n <= len(data))
    assert best == 0


@pytest.mark.parametrize("method, dt", [("steps", np.complex64), ("bits", np.uint8)])
def test_full_output_drops_but_keeps_tracking(method, dt):
    run = fn("dsss", "despreader_" + method, U64, P, c64, U64, np.ctypeslib.ndpointer(dt), U64)
    get = fn("dsss", "despreader_get_state", None, P, C.c_char_p)
    x, _ = spread_bpsk(bits_of(5, 60), f=1e-4)
    hs = [_create(CODE.ctypes.data, len(CODE), SPS, 1, 0.0, 0.0, 0.05, 0.005, 0.0, 0.707, 0.5) for _ in range(2)]
    try:
        full, short = np.zeros(len(x), dt), np.zeros(len(x), dt)
        assert run(hs[0], x, len(x), full, len(x)) == 59
        assert run(hs[1], x, len(x), short, 5) == 5
        np.testing.assert_array_equal(short[:5], full[:5])
        assert not short[5:].any()
        blobs = [C.create_string_buffer(768) for _ in hs]
        for h, b in zip(hs, blobs):
            get(h, b)
        assert blobs[0].raw == blobs[1].raw
    finally:
        for h in hs:
            _destroy(h)


# ---- streaming, restore ------------------------------------------------------------------

def chunked(method, x, seed):
    rng = np.random.default_rng(seed)
    parts, k = [], 0
    while k < len(x):
        m = int(rng.integers(0, 3 * PER))
        parts.append(method(x[k:k + m]))
        k += m
    return np.concatenate(parts)


@pytest.mark.parametrize("method, ppb", [("steps", 1), ("bits", 1), ("bits", 4)])
def test_block_size_invariance(method, ppb):
    data = bits_of(9, 240 // ppb)
    x, _ = spread_bpsk(data, periods_per_bit=ppb, start=7.0, f=1e-4, snr_db=-3.0, seed=5)
    kw = dict(sps=SPS, init_chip=7.4, init_norm_freq=0.5e-4, periods_per_bit=ppb)
    with dsss.Despreader(CODE, **kw) as one, dsss.Despreader(CODE, **kw) as many:
        whole = getattr(one, method)(x)
        pieces = chunked(getattr(many, method), x, seed=ppb)
        np.testing.assert_array_equal(pieces, whole)
        assert one.get_state() == many.get_state()


@pytest.mark.parametrize("ppb", [1, 4])
def test_restore_into_twin_continues_identically(ppb):
    data = bits_of(13, 200)
    x, _ = spread_bpsk(data, start=2.0, f=-2e-4, snr_db=0.0, seed=6)
    kw = dict(sps=SPS, init_chip=2.2, init_norm_freq=-1e-4, periods_per_bit=ppb, bn_fll=0.01)
    cut = 77 * PER + 19  # inside a period: the partial sums travel too
    with dsss.Despreader(CODE, **kw) as a, dsss.Despreader(CODE, **kw) as b:
        a.bits(x[:cut])
        blob = a.get_state()
        b.set_state(blob)
        assert b.get_state() == blob
        np.testing.assert_array_equal(a.bits(x[cut:]), b.bits(x[cut:]))
        assert a.get_state() == b.get_state()
        b.reset()
        a.set_state(blob)
        assert a.get_state() == blob


def test_reset_returns_to_the_start():
    x, _ = spread_bpsk(bits_of(2, 50), f=1e-4)
    with dsss.Despreader(CODE, sps=SPS, periods_per_bit=2, init_chip=1.5, init_norm_freq=1e-4) as d:
        fresh = d.get_state()
        first = d.bits(x)
        d.reset()
        assert d.get_state() == fresh
        np.testing.assert_array_equal(d.bits(x), first)


# ---- state blob ------------------------------------------------------------------------

def test_blob_layout():
    data = bits_of(4, 30)
    x, _ = spread_bpsk(data, periods_per_bit=3)
    with dsss.Despreader(CODE, sps=SPS, periods_per_bit=3, init_norm_freq=0.01) as d:
        d.bits(x[:-PER // 2])
        blob = d.get_state()
        assert len(blob) == d.state_bytes() == 768 + 8 * 3
        assert blob[:4] == b"DSPR" and struct.unpack_from("<HBBI", blob, 4) == (4, 1, 0, len(blob))
        # nested carrier loop, then code loop, each with its own header
        assert blob[16:20] == b"CSTS" and struct.unpack_from("<I", blob, 24)[0] == 232
        assert struct.unpack_from("<Q", blob, 16 + 80)[0] == PER          # its period
        assert struct.unpack_from("<d", blob, 16 + 24)[0] == d.norm_freq
        assert blob[248:252] == b"DLL " and struct.unpack_from("<I", blob, 256)[0] == 480
        assert struct.unpack_from("<d", blob, 248 + 152)[0] == d.code_phase
        hist = struct.unpack_from("<3Q", blob, 728)
        count, phase, periods, bsum, prev, have = struct.unpack_from("<QQQdii", blob, 752)
    assert sum(hist) > 0 and hist.index(max(hist)) == phase
    assert count == 89                       # the last period is left incomplete
    assert 1 <= periods <= 3 and prev in (-1, 1) and have == 1
    assert bsum != 0.0


def patched(blob, at, data):
    b = bytearray(blob)
    b[at:at + len(data)] = data
    return bytes(b)


@pytest.mark.parametrize("what, at, data", [
    ("tag", 0, b"DSPX"), ("version", 4, b"\x03"), ("marker", 6, b"\x00"), ("length", 8, b"\x01"),
    ("carrier tag", 16, b"XSTS"), ("code tag", 248, b"DLX "), ("code length", 248 + 96, struct.pack("<Q", 63)),
])
def test_foreign_blob_refused(what, at, data):
    x, _ = spread_bpsk(bits_of(3, 20))
    with dsss.Despreader(CODE, sps=SPS) as d:
        d.steps(x)
        blob = d.get_state()
        d.reset()
        before = d.get_state()
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            d.set_state(patched(blob, at, data))
        if at < 16:   # a refused header changes nothing
            assert d.get_state() == before


def test_carrier_loop_restored_before_a_refused_code_loop_stays_restored():
    x, _ = spread_bpsk(bits_of(3, 20), f=3e-4)
    with dsss.Despreader(CODE, sps=SPS, init_norm_freq=2e-4) as a, dsss.Despreader(CODE, sps=SPS) as b:
        a.steps(x)
        with pytest.raises(ValueError):
            b.set_state(patched(a.get_state(), 248, b"XXXX"))
        assert b.norm_freq == a.norm_freq and b.lock_metric == a.lock_metric
        assert b.code_phase == 0.0


def test_library_refuses_a_blob_of_another_histogram_length():
    with dsss.Despreader(CODE, sps=SPS, periods_per_bit=4) as big:
        blob = big.get_state() + b"\0" * 64
    h = _create(CODE.ctypes.data, len(CODE), SPS, 1, 0.0, 0.0, 0.05, 0.005, 0.0, 0.707, 0.5)
    try:
        assert _state_bytes(h) == 768
        assert _set_state(h, blob) == -4
    finally:
        _destroy(h)


@pytest.mark.parametrize("code_len, sps, ppb", [
    (0, 4, 1),              # empty code
    (31, 1 << 60, 1),       # samples per period beyond 64 bits
    (31, 4, 1 << 62),       # histogram beyond the addressable size
])
def test_create_refuses(code_len, sps, ppb):
    assert not _create(CODE.ctypes.data, code_len, sps, ppb, 0.0, 0.0, 0.05, 0.005, 0.0, 0.707, 0.5)


def test_create_refuses_a_null_code():
    assert not _create(None, 31, 4, 1, 0.0, 0.0, 0.05, 0.005, 0.0, 0.707, 0.5)


def test_init_in_callers_memory_borrows_the_code():
    init = fn("dsss", "despreader_init", C.c_int32, P, P, U64, U64, U64, D, D, D, D, D, D, D)
    steps = fn("dsss", "despreader_steps", U64, P, c64, U64, c64, U64)
    mem = (C.c_uint8 * 4096)()
    code = CODE.copy()
    args = (SPS, 1, 0.0, 0.0, 0.05, 0.005, 0.0, 0.707, 0.5)
    assert init(C.addressof(mem), None, len(code), *args) == -4
    assert init(C.addressof(mem), code.ctypes.data, 0, *args) == -4
    assert init(C.addressof(mem), code.ctypes.data, len(code), *args) == 0
    x, _ = spread_bpsk(bits_of(2, 12))
    out = np.zeros(16, np.complex64)
    k = steps(C.addressof(mem), x, len(x), out, 16)
    with dsss.Despreader(CODE, sps=SPS) as d:
        np.testing.assert_array_equal(out[:k], d.steps(x))


# ---- telemetry ---------------------------------------------------------------------------

NAMES = ["ch0.car.lock", "ch0.car.e", "ch0.car.freq", "ch0.car.locked",
         "ch0.code.e", "ch0.code.rate", "ch0.code.lock", "ch0.code.locked"]


@pytest.fixture
def tlm():
    t = Telemetry(1 << 14)
    yield t
    t.destroy()


@pytest.mark.parametrize("decim", [1, 3])
def test_probes_emit_once_per_period(tlm, decim):
    # starting inside the first chip, every block of one period completes one period
    x, _ = spread_bpsk(bits_of(3, 30), f=1e-4, start=0.5)
    with dsss.Despreader(CODE, sps=SPS, init_norm_freq=1e-4, init_chip=0.5) as d:
        d.set_telemetry(tlm, "ch0", decim)
        assert tlm.probes == NAMES
        seen = []
        for k in range(12):
            p = d.steps(x[k * PER:(k + 1) * PER])
            assert len(p) == 1
            seen.append([d.lock_metric, 0.0, d.norm_freq, d.carrier_locked, 0.0, d.code_rate, 0.0, d.code_locked])
        recs = tlm.read()
    kept = np.arange(12)[::decim]   # a newly armed probe emits at its first update
    np.testing.assert_array_equal(recs["id"], np.tile(np.arange(8), len(kept)))
    vals = recs["value"].reshape(len(kept), 8)
    want = np.array(seen, np.float64)[kept].astype(np.float32)
    for col in (0, 2, 3, 5, 7):
        np.testing.assert_array_equal(vals[:, col], want[:, col])


def test_default_prefix_and_detach(tlm):
    h = _create(CODE.ctypes.data, len(CODE), SPS, 1, 0.0, 0.0, 0.05, 0.005, 0.0, 0.707, 0.5)
    set_tlm = fn("dsss", "despreader_set_telemetry", C.c_int32, P, P, C.c_char_p, C.c_int32)
    try:
        assert set_tlm(h, tlm_ptr(tlm), None, 1) == 0
        assert tlm.probes == [n.replace("ch0", "ch") for n in NAMES]
    finally:
        _destroy(h)
    with dsss.Despreader(CODE, sps=SPS) as d:
        d.set_telemetry(tlm._capsule, "ch0")       # a bare capsule works too
        tlm.read()
        assert len(tlm.read()) == 0
        n = len(d.steps(np.ones(3 * PER, np.complex64)))
        assert n >= 2 and len(tlm.read()) == 8 * n
        assert d.set_telemetry(None, "ch0") is None
        d.steps(np.ones(3 * PER, np.complex64))
        assert tlm.avail == 0


def test_attachment_survives_reset_and_restore(tlm):
    with dsss.Despreader(CODE, sps=SPS) as d:
        d.set_telemetry(tlm, "ch0")
        blob = d.get_state()
        d.reset()
        d.set_state(blob)
        n = len(d.steps(np.ones(3 * PER, np.complex64)))
        assert n >= 2 and len(tlm.read()) == 8 * n


def test_failed_code_registration_detaches_the_carrier_loop(tlm):
    prefix = "p" * 21   # "<prefix>.code.lock" and ".locked" cut to one name; the carrier's fit
    with dsss.Despreader(CODE, sps=SPS) as d:
        with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
            d.set_telemetry(tlm, prefix)
        assert tlm.probes == []  # neither loop's probes stay registered
        d.steps(np.ones(3 * PER, np.complex64))
        assert tlm.avail == 0
        with pytest.raises(ValueError, match=r"rc=-4"):
            d.set_telemetry(tlm, "ok", 0)     # decimation 0 is refused by the context


def test_telemetry_object_kept_alive_while_attached():
    t = Telemetry(1 << 12)
    ref = weakref.ref(t)
    d = dsss.Despreader(CODE, sps=SPS)
    d.set_telemetry(t, "ch0")
    del t
    gc.collect()
    assert ref() is not None
    n = len(d.steps(np.ones(3 * PER, np.complex64)))
    assert len(ref().read()) == 8 * n > 0
    with pytest.raises(ValueError):
        d.set_telemetry(ref(), "p" * 21)     # a failed attachment keeps the previous reference
    gc.collect()
    assert ref() is not None
    d.set_telemetry(None, "ch0")
    gc.collect()
    assert ref() is None
    d2 = dsss.Despreader(CODE, sps=SPS)
    t2 = Telemetry(1 << 12)
    ref2 = weakref.ref(t2)
    d2.set_telemetry(t2, "a")
    del t2
    d2.destroy()
    gc.collect()
    assert ref2() is None


class NoCapsule:
    pass


class WrongCapsule:
    _capsule = 5


@pytest.mark.parametrize("tlm_obj, exc", [
    (NoCapsule(), AttributeError),
    (WrongCapsule(), ValueError),
    ("text", AttributeError),
])
def test_set_telemetry_refuses(tlm_obj, exc):
    with dsss.Despreader(CODE, sps=SPS) as d:
        with pytest.raises(exc):
            d.set_telemetry(tlm_obj, "ch0")


def test_capsule_of_another_name_refused():
    mk = C.pythonapi.PyCapsule_New
    mk.restype, mk.argtypes = C.py_object, [C.c_void_p, C.c_char_p, C.c_void_p]
    name = C.create_string_buffer(b"other.name")
    cap = mk(C.addressof(name), C.cast(name, C.c_char_p), None)
    with dsss.Despreader(CODE, sps=SPS) as d:
        with pytest.raises(ValueError):
            d.set_telemetry(cap, "ch0")
        with pytest.raises(TypeError):
            d.set_telemetry(None)                 # prefix required


@pytest.mark.parametrize("decim", [-1, 1 << 32])
def test_decimation_out_of_range_is_refused(tlm, decim):
    with dsss.Despreader(CODE, sps=SPS) as d:
        with pytest.raises(OverflowError):
            d.set_telemetry(tlm, "ch0", decim)


# ---- Python surface ------------------------------------------------------------------------

def test_constructor_defaults_and_keywords():
    with dsss.Despreader(CODE) as d:
        assert (d.bn_carrier, d.bn_code, d.norm_freq, d.code_phase, d.code_rate) == (0.01, 0.005, 0.0, 0.0, 1.0)
        assert (d.carrier_locked, d.code_locked, d.bit_phase, d.lock_metric) == (False, False, 0, 0.0)
        assert d.steps_max_out() == 0 and d.bits_max_out() == 0
        assert d.state_bytes() == 768
    with dsss.Despreader(code=list(CODE), sps=2, init_norm_freq=0.25, init_chip=3.5, bn_carrier=0.01,
                         bn_code=0.002, bn_fll=0.0, zeta=1.0, spacing=0.25, periods_per_bit=5) as d:
        assert (d.norm_freq, d.code_phase, d.bn_carrier, d.bn_code) == (0.25, 3.5, 0.01, 0.002)
        assert d.state_bytes() == 768 + 40
    with dsss.Despreader(CODE, 8, 0.0, 0.0, 0.05, 0.005, 0.0, 0.707, 0.5, 2) as d:
        assert d.state_bytes() == 768 + 16
    assert dsss.Despreader.__doc__.startswith("Create a despreader (COPIES code).")


@pytest.mark.parametrize("code, exc, msg", [
    (np.zeros(0, np.uint8), ValueError, "the code must hold at least 1 chip"),
    (np.zeros(4, np.int64), TypeError, None),       # no safe cast to uint8
    (np.zeros(4, np.float32), TypeError, None),
])
def test_constructor_refuses(code, exc, msg):
    with pytest.raises(exc) as e:
        dsss.Despreader(code)
    if msg:
        assert str(e.value) == msg


def test_code_is_copied():
    code = CODE.copy()
    x, _ = spread_bpsk(bits_of(1, 20))
    with dsss.Despreader(code, sps=SPS) as a, dsss.Despreader(CODE, sps=SPS) as b:
        code[:] = 0
        np.testing.assert_array_equal(a.steps(x), b.steps(x))


def test_setters():
    x, _ = spread_bpsk(bits_of(1, 100))
    with dsss.Despreader(CODE, sps=SPS) as d:
        d.steps(x)
        chip = d.code_phase
        d.norm_freq = 0.125                 # restarts the carrier loop only
        assert (d.norm_freq, d.lock_metric, d.carrier_locked) == (0.125, 0.0, False)
        assert d.code_phase == chip and d.code_locked
        d.bn_carrier = 0.02
        d.bn_code = 0.001
        assert (d.bn_carrier, d.bn_code) == (0.02, 0.001)
        with pytest.raises(TypeError):
            d.bn_code = "x"
        with pytest.raises(AttributeError):
            d.code_rate = 1.0


def test_configure_locks():
    x, _ = spread_bpsk(bits_of(1, 60))
    with dsss.Despreader(CODE, sps=SPS) as d:
        d.configure_carrier_lock(up_thresh=1.5, down_thresh=1.0, n_up=1, n_down=1)   # unreachable metric
        assert d.configure_code_lock(0.001, 4) is None
        d.steps(x)
        assert not d.carrier_locked and d.code_locked
        for pfa in (0.0, 1.0, float("nan")):
            with pytest.raises(ValueError, match=r"^configure_code_lock failed \(rc=-4\)$"):
                d.configure_code_lock(pfa=pfa, n_looks=1)
        assert d.code_locked                # a refused design changes nothing
        d.configure_code_lock(pfa=0.01, n_looks=2, ref_snr_db=20.0)
        assert not d.code_locked            # a new design starts unlocked
        with pytest.raises(OverflowError):
            d.configure_carrier_lock(0.9, 0.8, -1, 2)


OUT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype"


@pytest.mark.parametrize("method, dt", [("steps", np.complex64), ("bits", np.uint8)])
def test_out_rules(method, dt):
    x, _ = spread_bpsk(bits_of(1, 10))
    other = np.uint8 if dt == np.complex64 else np.complex64
    with dsss.Despreader(CODE, sps=SPS) as d:
        f = getattr(d, method)
        for bad in (np.zeros(len(x), other), np.zeros(2 * len(x), dt)[::2], [0] * len(x)):
            with pytest.raises(TypeError) as e:
                f(x, out=bad)
            assert str(e.value) == OUT_MSG
        ro = np.zeros(len(x), dt)
        ro.flags.writeable = False
        with pytest.raises(TypeError):
            f(x, ro)
        with pytest.raises(ValueError) as e:
            f(x, out=np.zeros(len(x) - 1, dt))
        assert str(e.value) == "out has %d elements, need >= %d" % (len(x) - 1, len(x))
        out = np.full(len(x), 7, dt)
        r = f(x, out=out)
        assert r.base is out and len(r) == 9 and r.flags.writeable and np.shares_memory(r, out)
        d.reset()
        fresh = f(x=x[:PER - 1], out=None)
        assert fresh.dtype == dt and len(fresh) == 0
        with pytest.raises(TypeError):
            f(x.astype(np.complex128))          # no safe cast to complex64


def test_destroyed_object():
    d = dsss.Despreader(CODE)
    with d as same:
        assert same is d
    assert d.destroy() is None
    calls = [lambda: d.steps(np.zeros(4, np.complex64)), lambda: d.bits(np.zeros(4, np.complex64)),
             d.reset, d.state_bytes, d.get_state, lambda: d.set_state(b""), d.steps_max_out,
             lambda: d.set_telemetry(None, "x"), lambda: d.configure_code_lock(0.1, 1),
             lambda: d.configure_carrier_lock(0.9, 0.8, 1, 1), lambda: d.norm_freq, lambda: d.bit_phase,
             lambda: setattr(d, "bn_code", 0.1)]
    for c in calls:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            c()
    unborn = dsss.Despreader.__new__(dsss.Despreader)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        unborn.steps(np.zeros(4, np.complex64))


def test_state_method_errors():
    with dsss.Despreader(CODE) as d:
        blob = d.get_state()
        with pytest.raises(TypeError, match="^set_state expects bytes$"):
            d.set_state(bytearray(blob))
        with pytest.raises(ValueError, match="^state blob size mismatch$"):
            d.set_state(blob + b"\0")


def test_type_is_final_and_untracked():
    with pytest.raises(TypeError):
        type("Sub", (dsss.Despreader,), {})
    d = dsss.Despreader(CODE)
    assert not gc.is_tracked(d) and not hasattr(d, "__dict__")
    d.destroy()
    assert list(vars(dsss)).index("Despreader") < list(vars(dsss)).index("Acquisition")


@pytest.mark.parametrize("method", ["steps", "bits"])
def test_interpreter_lock_released_while_tracking(method):
    """A consumer thread drains the telemetry ring while one call runs: with the lock held
    throughout the call it could read no more than one ring's worth."""
    cap = 1 << 12
    t = Telemetry(cap)
    periods = 8 * cap           # long enough for the consumer to be woken many times
    x = np.tile(spread_bpsk(bits_of(1, 1))[0], periods)
    got, done = [0], threading.Event()

    def consume():
        while not done.is_set():
            got[0] += len(t.read())
        got[0] += len(t.read())

    with dsss.Despreader(CODE, sps=SPS) as d:
        d.set_telemetry(t, "ch0")
        th = threading.Thread(target=consume)
        th.start()
        try:
            n = len(getattr(d, method)(x))
        finally:
            done.set()
            th.join()
        d.set_telemetry(None, "ch0")
    assert n >= periods - 1 and got[0] + t.dropped == 8 * n
    assert got[0] > t.capacity
    t.destroy()


def test_one_segment_code_loop_holds_a_1023_chip_code_at_the_threshold():
    # One BPSK bit per 1 ms period of a 1023-chip code at a period SNR of 3 dB, seeded with
    # the true code phase and carrier: the code loop's integral path at its default gain
    # stays on the code, and the bits come out at coherent theory (2.3 %).
    from support.dsss_link import link
    from support.acq_oracle import lfsr
    code = lfsr([3, 10], 10, 1023) ^ np.roll(lfsr([2, 3, 6, 8, 9, 10], 10, 1023), 3)
    lk = link(m=2, n_sym=1500, doppler=1234.0, delay=1234.0, cn0=33.0, seed=4, code=code, chip_rate=1.023e6,
              periods_per_symbol=1)
    fs = 2 * 1.023e6
    with dsss.Despreader(lk.code, sps=2, init_norm_freq=lk.doppler / fs, init_chip=lk.chip_phase(0)) as d:
        b = d.bits(lk.x)
        drift = (d.code_phase - lk.chip_phase(len(lk.x)) + 511.5) % 1023 - 511.5
    assert abs(drift) < 0.25
    b, ref = b[1:], lk.data[1:len(b)]  # the first bit out is that of the partial first period
    errors = min(np.count_nonzero(b != ref), np.count_nonzero(b == ref))
    assert errors < 0.04 * len(b)
