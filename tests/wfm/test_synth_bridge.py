import ctypes as C

import numpy as np
import pytest

from support.kn_bridge import Synth, bridge, scene_of
from support.kn_codes import L, DescCfg
from support.kn_scene import Records
from support.kn_synth import dsp, fptr, synth
from support.kn_wfm import Desc, Ops, frames

u8p = C.POINTER(C.c_uint8)
PN, BPSK, QPSK, BITS, SYMBOLS, DSSS = 2, 3, 4, 6, 7, 8
QUIET = {"snr": 100, "sps": 1}


def u8(bits):
    return np.ascontiguousarray([int(b) for b in bits], np.uint8)


def p8(a):
    return a.ctypes.data_as(u8p) if len(a) else None


def signs(x):
    """Bits of BPSK samples: 0 for +1, 1 for -1 (and the imaginary part stays 0)."""
    assert np.allclose(x.imag, 0, atol=1e-6) and np.allclose(abs(x.real), 1)
    return (x.real < 0).astype(np.uint8)


def assembled(payload, **opts):
    """The coded frame of the telemetry description builder over the payload bits."""
    keep = [u8(payload)]
    cfg = DescCfg(payload_bits=p8(keep[0]), payload_nbits=len(payload), **opts)
    if "sync" in opts:
        keep.append(u8(opts.pop("sync")))
    d, ops = Desc(), Ops()
    assert L.ccsds_tm_frame_desc_of(C.byref(cfg), C.byref(d)) == 0
    L.ccsds_tm_frame_ops(C.byref(ops), None)
    cap = 1 << 16
    out = np.zeros(cap, np.uint8)
    n = frames.wfm_frame_assemble(C.byref(d), C.byref(ops), p8(out), cap)
    assert n
    return out[:n]


def bits_source(pattern, **kw):
    return {"type": "bits", "pattern": pattern, "modulation": "bpsk", **QUIET, **kw}


PAY = "1011001110001111" * 3


# ---- framed bits -----------------------------------------------------------------------------

@pytest.mark.parametrize("kw, opts", [
    ({"crc": "none"}, None),                 # no framing request: the pattern as it stands
    ({}, None),                              # a CRC alone asks for no frame either
    ({"asm": True}, {"asm": 1, "crc": 1}),
    ({"asm": True, "conv": True}, {"asm": 1, "crc": 1, "conv": 1}),
    ({"asm": True, "crc": "none", "randomise": "ccsds"}, {"asm": 1, "randomise": 1}),
    ({"asm": True, "crc": "none", "randomise": "legacy"}, {"asm": 1, "randomise": 2}),
    ({"interleave": 4, "interleave_unit": 2}, {"crc": 1, "interleave_depth": 4, "interleave_unit": 2}),
    ({"sync": "11100010", "conv": True, "crc": "none"}, {"sync": "11100010", "conv": 1}),
])
def test_bits_source_plays_its_frame(kw, opts):
    with Synth(bits_source(PAY, **kw)) as s:
        assert s
        if opts is None:
            want = u8(PAY)
        else:
            sync = opts.pop("sync", None)
            if sync:
                sb = u8(sync)
                opts.update(sync_bits=p8(sb), sync_nbits=len(sb))
            want = assembled(PAY, **opts)
        got = signs(s.render(2 * len(want)))
    np.testing.assert_array_equal(got, np.tile(want, 2))  # the frame repeats


def test_reed_solomon_frame_carries_the_parity():
    pay = "".join(np.random.default_rng(1).integers(0, 2, 1784).astype(str))
    with Synth(bits_source(pay, rs_depth=1, crc="none")) as s:
        assert s
        want = assembled(pay, rs_depth=1)
        got = signs(s.render(len(want)))
    assert len(want) == 2040
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("modulation, per_symbol", [("qpsk", 2), ("none", 0)])
def test_bits_source_keeps_its_modulation_when_framed(modulation, per_symbol):
    src = bits_source("1101", asm=True, crc="none", modulation=modulation)
    want = assembled("1101", asm=1)
    ref = synth.wfm_synth_create(BITS, 1, 1, 1, 7, 0, 1.0, 0.0, 100.0, 0.0, 0)
    assert synth.wfm_synth_set_bits(ref, p8(want), len(want), per_symbol) == 0
    n = len(want) * 2
    exp = np.zeros(n, np.complex64)
    synth.wfm_synth_steps(ref, fptr(exp), n)
    synth.wfm_synth_destroy(ref)
    with Synth(src) as s:
        np.testing.assert_array_equal(s.render(n), exp)


@pytest.mark.parametrize("type_", ["pn", "bpsk", "qpsk"])
def test_pn_waveforms_take_a_frame_but_play_their_pn(type_):
    src = {"type": type_, **QUIET}
    framed = dict(src, payload_gen={"kind": "pn", "len": 20, "reg_bits": 5}, asm=True)
    n = 200
    with Synth(src) as a, Synth(framed) as b:
        assert a and b
        np.testing.assert_array_equal(a.render(n), b.render(n))


def attach(fn, src, make, *extra, mutate=None):
    with Records(scene_of(src)) as r:
        if mutate:
            mutate(r.segs[0].sources[0])
        s = synth.wfm_synth_create(*make)
        try:
            return fn(s, r.segs[0].sources, *extra)
        finally:
            synth.wfm_synth_destroy(s)


BITS_SYNTH = (BITS, 1, 1, 1, 7, 0, 1.0, 0.0, 100.0, 0.0, 0)
DSSS_SYNTH = (DSSS, 1, 1, 1, 7, 0, 1.0, 0.0, 100.0, 0.0, 0)
FRAME = {"fields": [{"name": "p", "lit": "1011"}, {"name": "c", "bits": 16, "derived_by": 1}],
         "stages": [{"kind": "crc16", "first_field": 0, "n_fields": 2}]}


def unfill(src):
    """The explicit frame's derived field loses its stage: the description no longer lays out."""
    src.frame.contents.fields[1].derived_by = 0


def setter(**values):
    def mutate(src):
        for k, v in values.items():
            setattr(src, k, v)
    return mutate


@pytest.mark.parametrize("src, mutate, want", [
    (bits_source("1011", frame=FRAME), None, 0),
    (bits_source("1011", frame=FRAME), unfill, -1),                  # does not lay out
    (bits_source("1011", modulation="qpsk"), None, 0),
    (bits_source("1011", modulation="qpsk"), setter(modulation=4), -1),  # no 4-bit symbols
    ({"type": "tone"}, setter(asm=1), 0),                          # no bit stream: nothing applies
    ({"type": "bits", "payload_gen": {"kind": "dotted", "len": 6}}, None, 0),
    ({"type": "bits", "payload_gen": {"kind": "pn", "len": 9, "reg_bits": 3}}, None, 0),
    ({"type": "bits"}, None, 0),                                   # no payload: nothing applies
])
def test_attach_frame_status(src, mutate, want):
    assert attach(bridge.wfm_source_attach_frame, src, BITS_SYNTH, mutate=mutate) == want


def test_explicit_frame_is_played():
    with Synth(bits_source("1011", frame=FRAME)) as s:
        got = signs(s.render(20))
    d = Desc()
    lit = u8("1011")
    # the same description built by hand: literal field, derived CRC and its stage
    from support.kn_wfm import SeqGen
    g = SeqGen(kind=0, nbits=4, bits=p8(lit))
    assert frames.wfm_frame_add_field(C.byref(d), b"p", C.byref(g), 0) == 0
    assert frames.wfm_frame_add_derived(C.byref(d), b"c", 16) == 1
    assert frames.wfm_frame_add_stage(C.byref(d), 0, b"p", b"c") == 0
    want = np.zeros(20, np.uint8)
    assert frames.wfm_frame_assemble(C.byref(d), None, p8(want), 20) == 20
    np.testing.assert_array_equal(got, want)


# ---- DSSS chips ------------------------------------------------------------------------------

ACQ, CODE, SYNC = "110100100011101", "1110010", "1011"


def dsss(**kw):
    return {"type": "dsss", "data_code": CODE, **QUIET, **kw}


@pytest.mark.parametrize("kw", [
    {"payload": "10011", "acq_code": ACQ, "acq_reps": 2, "sync": SYNC},
    {"payload": "10011", "acq_code": ACQ, "acq_reps": 0},
    {"payload": "10011", "crc": "none"},
    {"payload": "1", "acq_code": ACQ, "acq_reps": 3, "crc": "none", "sync": SYNC},
])
def test_burst_chips_are_the_simple_frame_spread(kw):
    acq, code, sync, pay = (u8(kw.get(k, "")) for k in ("acq_code", "data_code", "sync", "payload"))
    code = u8(CODE)
    crc = int(kw.get("crc") != "none")
    reps = kw.get("acq_reps", 1)
    n = frames.wfm_frame_dsss_nchips(len(acq), reps, len(code), len(sync), len(pay), crc)
    want = np.zeros(n, np.uint8)
    assert frames.wfm_frame_dsss_chips(p8(acq), len(acq), reps, p8(code), len(code), p8(sync), len(sync),
                                       p8(pay), len(pay), crc, p8(want)) == n
    with Records(scene_of(dsss(**kw))) as r:
        assert bridge.wfm_source_dsss_nchips(r.segs[0].sources) == n
    with Synth(dsss(**kw)) as s:
        assert s
        got = signs(s.render(n + 5))
    np.testing.assert_array_equal(got[:n], want)
    np.testing.assert_array_equal(got[n:], want[:5])


def test_coded_burst_spreads_the_coded_frame():
    kw = {"payload": PAY, "asm": True, "conv": True, "acq_code": ACQ, "acq_reps": 1}
    frame = assembled(PAY, asm=1, crc=1, conv=1)
    code = u8(CODE)
    want = np.concatenate([u8(ACQ), (frame[:, None] ^ code[None, :]).ravel()])
    with Synth(dsss(**kw)) as s:
        got = signs(s.render(len(want)))
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("src", [
    {"type": "bpsk"}, dsss(symbol_rate=10.0), None,
])
def test_chip_count_of_sources_that_are_no_burst(src):
    if src is None:
        assert bridge.wfm_source_dsss_nchips(None) == 0
        return
    with Records(scene_of(src)) as r:
        assert bridge.wfm_source_dsss_nchips(r.segs[0].sources) == 0


@pytest.mark.parametrize("kw, k, data", [
    ({"payload": "1101"}, 5.0, "1101"),          # the payload's bits, cycled
    ({"payload": "1101", "data": "none"}, 5.0, "0"),
    ({"payload": "01", "sps": 2}, 2.5, "01"),     # 1e6 / (1e5 x 2 x 2) chips per bit
])
def test_continuous_dsss_spreads_its_data(kw, k, data):
    fs = 1e6
    sps = kw.get("sps", 1)
    src = dsss(**{**kw, "symbol_rate": fs / (k * sps) if sps == 1 else 1e5 * 2, "sps": sps})
    n = 40
    code, d = u8(CODE), u8(data)
    want = np.zeros(n, np.uint8)
    assert dsp.wfm_cont_dsss_chips(p8(code), len(code), p8(d), len(d), n, p8(want), k) == n
    with Synth(src, fs) as s:
        assert s
        got = signs(s.render(n * sps))
    np.testing.assert_array_equal(got[::sps], want)


def test_continuous_dsss_without_payload_takes_pn_data():
    src = dsss(symbol_rate=1e5)
    with Synth(src, 1e6) as s:
        assert s
        got = signs(s.render(300))
    code = u8(CODE)
    per_bit = (got.reshape(-1, 10) ^ np.resize(code, 300).reshape(-1, 10))
    assert (per_bit == per_bit[:, :1]).all()  # one data bit per 10 chips
    assert len(set(per_bit[:, 0])) == 2


@pytest.mark.parametrize("src, want", [
    (dsss(symbol_rate=1e3, payload="1", sps=10), 0),      # K = 1e6 / (1e3 x 10) = 100
    (dsss(symbol_rate=1e6, sps=10), -1),                 # K = 0.1 is refused by the synthesiser
    (dsss(symbol_rate=1e3, sps=0), -1),                  # no chips per symbol without sps
    (dsss(payload="1", data_code=""), -1),                # a burst frame needs a code here
    ({"type": "dsss", "symbol_rate": 1e3, **QUIET}, -1),  # continuous without a code
    ({"type": "bpsk"}, 0),                               # not dsss
])
def test_attach_dsss_status(src, want):
    assert attach(bridge.wfm_source_attach_dsss, src, DSSS_SYNTH, 1e6) == want


# ---- the synthesiser a source asks for -------------------------------------------------------

@pytest.mark.parametrize("src, mutate", [
    (bits_source("1" * 16), setter(rs_depth=6)),                # refused framing
    (bits_source("10", frame=FRAME), unfill),
    ({"type": "tone"}, setter(asm=1)),                          # nothing to frame
])
def test_refused_framing_makes_no_synthesiser(src, mutate):
    with Synth(src) as s:
        assert s
    assert not Synth(src, mutate=mutate)


@pytest.mark.parametrize("src", [
    {"type": "bits"},                                           # a bits source must carry a pattern
    {"type": "bits", "payload_gen": {"kind": "dotted", "len": 8}},
    {"type": "symbols"},
    {"type": "symbols", "symbols": []},
    {"type": "dsss", "data_code": CODE},                       # a burst without frame bits
    {"type": "dsss", "payload": "1"},                           # a burst without a code
    {"type": "dsss", "symbol_rate": 1e3},                      # continuous without a code
    {"type": "bpsk", "pn_length": 1},                          # no PN polynomial
])
def test_incomplete_or_refused_sources_make_no_synthesiser(src):
    assert not Synth(src)


def test_symbols_source_cycles_its_symbols():
    sym = [1, 0, 0, 1, -1, 0.5]
    with Synth({"type": "symbols", "symbols": sym, "sps": 2, "snr": 100}) as s:
        got = s.render(12)
    want = np.repeat(np.array([1, 1j, -1 + 0.5j], np.complex64), 2)
    np.testing.assert_array_equal(got, np.tile(want, 2))


def direct(wtype, nsps, taps, **set_):
    s = synth.wfm_synth_create(wtype, 0, 1, nsps, 7, 0, 1.0, 0.0, 100.0, 0.0, 0)
    if "bits" in set_:
        b = u8(set_["bits"])
        assert synth.wfm_synth_set_bits(s, p8(b), len(b), 1) == 0
    if taps is not None:
        assert synth.wfm_synth_set_rrc(s, fptr(taps), len(taps)) == 0
    return s


def rrc(sps, span, beta):
    taps = np.zeros(2 * span * sps + 1, np.float32)
    dsp.wfm_rrc_taps(sps, span, fptr(taps), beta)
    return taps


def run(s, n):
    out = np.zeros(n, np.complex64)
    synth.wfm_synth_steps(s, fptr(out), n)
    synth.wfm_synth_destroy(s)
    return out


@pytest.mark.parametrize("src, wtype, nsps, taps", [
    ({"type": "bpsk", "sps": 4, "pulse": "rrc", "rrc_beta": 0.25, "rrc_span": 3}, BPSK, 4, rrc(4, 3, 0.25)),
    ({"type": "qpsk", "sps": 6, "pulse": "rrc"}, QPSK, 6, rrc(6, 8, 0.35)),
    ({"type": "bpsk", "sps": 4, "pulse": "rrc", "rrc_span": 0}, BPSK, 4, rrc(4, 0, 0.35)),
    # sps below 1 plays one sample per symbol: the pulse is designed for that
    ({"type": "bpsk", "sps": 0, "pulse": "rrc", "rrc_span": 4}, BPSK, 1, rrc(1, 4, 0.35)),
    ({"type": "bpsk", "sps": -3, "pulse": "rrc", "rrc_span": 4}, BPSK, 1, rrc(1, 4, 0.35)),
    # a negative span has no pulse: the symbols stay rectangular
    ({"type": "bpsk", "sps": 4, "pulse": "rrc", "rrc_span": -2}, BPSK, 4, None),
    ({"type": "tone", "freq": 0.1, "pulse": "rrc"}, 0, 8, None),   # no symbols to shape
])
def test_pulse_shape(src, wtype, nsps, taps):
    src = {"snr": 100, **src}
    n = 400
    with Synth(src) as s:
        assert s
        got = s.render(n)
    if wtype == 0:
        want = run(synth.wfm_synth_create(0, 0, 1, 8, 7, 0, 1.0, 0.1, 100.0, 0.0, 0), n)
    else:
        want = run(direct(wtype, nsps, taps), n)
    np.testing.assert_array_equal(got, want)


def test_bits_source_with_rrc():
    src = bits_source(PAY, sps=4, pulse="rrc", rrc_span=2, crc="none")
    with Synth(src) as s:
        got = s.render(300)
    np.testing.assert_array_equal(got, run(direct(BITS, 4, rrc(4, 2, 0.35), bits=PAY), 300))


@pytest.mark.parametrize("src", [
    {"type": "tone", "freq": 1e4, "snr": 20, "seed": 4},
    {"type": "chirp", "freq": -1e4, "f_end": 3e4, "snr": 100},
    {"type": "noise", "seed": 11},
    {"type": "pn", "sps": 3, "seed": 9, "pn_length": 9, "lfsr": "fibonacci", "snr": 15, "snr_mode": "esno"},
    {"type": "qpsk", "sps": 2, "pn_poly": 0x12, "pn_length": 5, "snr": 8, "snr_mode": "ebno"},
])
def test_plain_waveforms_get_the_source_settings(src):
    fs = 1e5
    modes = ["auto", "fs", "ebno", "esno"]
    types = ["tone", "noise", "pn", "bpsk", "qpsk", "chirp"]
    s0 = synth.wfm_synth_create(types.index(src["type"]), modes.index(src.get("snr_mode", "auto")),
                                src.get("seed", 1), src.get("sps", 8), src.get("pn_length", 7),
                                src.get("pn_poly", 0), fs, float(src.get("freq", 0)), float(src.get("snr", 100)),
                                float(src.get("f_end", 0)), int(src.get("lfsr") == "fibonacci"))
    with Synth(src, fs) as s:
        np.testing.assert_array_equal(s.render(500), run(s0, 500))


def test_null_source():
    assert not bridge.wfm_source_to_synth(None, 1.0)
    assert bridge.wfm_source_attach_frame(None, None) == 0
    assert bridge.wfm_source_attach_dsss(None, None, 1.0) == 0


@pytest.mark.parametrize("src", [
    dsss(payload="1", acq_code="1" * 64, acq_reps=1e15),            # chips beyond any buffer
    dsss(payload="1", acq_code="1" * 64, acq_reps=1.8e19),          # a chip count that wraps
    {"type": "bpsk", "payload_gen": {"kind": "dotted", "len": 1e16}, "asm": True, "crc": "none"},
    {"type": "dsss", "data_code_gen": {"kind": "dotted", "len": 1e17}, "symbol_rate": 1},
])
def test_counts_from_the_scene_too_large_to_hold_make_no_synthesiser(src):
    assert not Synth(src, 1e6)


def test_pulse_too_long_to_hold_leaves_the_symbols_rectangular():
    src = {"type": "bpsk", "sps": 100000, "pulse": "rrc", "rrc_span": 2000000000, "snr": 100}
    with Synth(src) as s:
        got = s.render(300000)
    np.testing.assert_array_equal(got, run(direct(BPSK, 100000, None), 300000))


def described(src):
    d = Desc()
    with Records(scene_of(src)) as r:
        rc = bridge.wfm_source_describe_frame(r.segs[0].sources, C.byref(d))
    fields = [(f.name.decode(), f.gen.nbits, f.reps, f.bits) for f in d.fields[:d.n_fields]]
    stages = [(s.kind, s.first_field, s.n_fields, s.depth, s.unit_bits, s.emit_num, s.emit_den)
              for s in d.stages[:d.n_stages]]
    return rc, fields, stages


@pytest.mark.parametrize("src, fields, stages", [
    (bits_source("1011", asm=True, sync="1100", conv=True),
     [("asm", 32, 0, 0), ("sync", 4, 0, 0), ("payload", 4, 0, 0), ("crc", 0, 0, 16)],
     [(0, 2, 2, 0, 0, 0, 0), (3, 0, 4, 0, 0, 2, 1)]),
    (bits_source("1" * 1784, crc="none", rs_depth=1, randomise="legacy", interleave=4,
                 interleave_unit=2, acq_code="110", acq_reps=3),
     [("preamble", 3, 3, 0), ("payload", 1784, 0, 0), ("rs_parity", 0, 0, 256)],
     [(1, 1, 2, 1, 0, 0, 0), (2, 1, 2, 2, 0, 0, 0), (4, 1, 2, 4, 2, 0, 0)]),
    # a burst's acquisition code is sent ahead of the frame, not inside it
    (dsss(payload="10", acq_code="110", acq_reps=2), [("payload", 2, 0, 0), ("crc", 0, 0, 16)],
     [(0, 0, 2, 0, 0, 0, 0)]),
])
def test_frame_description_of_a_source(src, fields, stages):
    assert described(src) == (0, fields, stages)


def test_describing_needs_a_source_and_a_description():
    assert bridge.wfm_source_describe_frame(None, C.byref(Desc())) == -1
    with Records(scene_of({"type": "bpsk"})) as r:
        assert bridge.wfm_source_describe_frame(r.segs[0].sources, None) == -1
