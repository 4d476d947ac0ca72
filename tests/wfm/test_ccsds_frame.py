"""CCSDS telemetry frames: the standalone coder and its stage operations."""
import ctypes

import numpy as np
import pytest

from support.kn_code_models import LEGACY, MARKER, seq, shift_register_model
from support.kn_codes import L, DecodeReport, DescCfg, FrameLay, FrameOpts, bits_of, octets_of, ptr
from support.kn_wfm import Desc, Ops, Report, Stage, Verdict, frames


def opts(rs=0, rand=0, asm=0, conv=0):
    return FrameOpts(rs, rand, asm, conv)


def block_encode(payload, depth):
    out = np.zeros(depth * 255, dtype=np.uint8)
    assert L.ccsds_tm_rs_encode_block(ptr(payload), depth, ptr(out)) == depth * 255
    return out


def model_frame(o, payload):
    """Frame bits (marker and codeblock) built from the coding primitives."""
    cb = bits_of(block_encode(payload, o.rs_depth) if o.rs_depth else payload)
    if o.randomise:
        cb = cb ^ seq(None, len(cb))
    return np.concatenate([np.array(MARKER if o.asm else [], dtype=np.uint8), cb])


def model_channel(o, payload):
    f = model_frame(o, payload)
    return shift_register_model(7, [0x79, 0x5B], 2, f) if o.conv else f


def encode(o, payload, state=None, cap=None):
    payload = np.ascontiguousarray(payload, dtype=np.uint8)
    cap = 2 * (len(payload) * 2040 // 223 + 32) + 16 if cap is None else cap
    out = np.full(cap + 1, 7, dtype=np.uint8)
    n = L.ccsds_tm_frame_encode(ctypes.byref(o), state, ptr(payload), len(payload), ptr(out), cap)
    return n, out


def decode(o, bits, cap=8 * 223):
    bits = np.ascontiguousarray(bits, dtype=np.uint8)
    out = np.full(cap + 1, 0xEE, dtype=np.uint8)
    rep = DecodeReport(99, 99, 99, 99, 99)
    n = L.ccsds_tm_frame_decode(ctypes.byref(o), ptr(bits), len(bits), ptr(out), cap, ctypes.byref(rep))
    return n, out[:n], (rep.payload_octets, rep.codewords, rep.codewords_ok, rep.codewords_corrected,
                        rep.symbols_corrected)


def layout(o, payload_octets):
    lay = FrameLay(*([99] * 11))
    n = L.ccsds_tm_frame_layout(ctypes.byref(o), payload_octets, ctypes.byref(lay))
    return n, tuple(getattr(lay, f) for f, _ in FrameLay._fields_)


@pytest.mark.parametrize("o,payload,want", [
    (opts(), 10, (80, (80, 80, 80, 0, 0, 0, 0, 0, 0, 0, 0))),
    (opts(1, 1, 1, 1), 223, (4144, (2040, 2072, 4144, 0, 32, 32, 2040, 32, 2040, 0, 2072))),
    (opts(0, 1, 0, 0), 5, (40, (40, 40, 40, 0, 0, 0, 0, 0, 40, 0, 0))),
    (opts(0, 0, 1, 1), 3, (112, (24, 56, 112, 0, 32, 0, 0, 0, 0, 0, 56))),
    (opts(8, 0, 0, 0), 8 * 223, (8 * 2040, (16320, 16320, 16320, 0, 0, 0, 16320, 0, 0, 0, 0))),
])
def test_layout(o, payload, want):
    assert layout(o, payload) == want
    assert L.ccsds_tm_frame_layout(ctypes.byref(o), payload, None) == want[0]


@pytest.mark.parametrize("o,payload", [
    (opts(), 0),
    (opts(2), 223),          # depth 2 needs 446 octets
    (opts(1), 224),
    (opts(6), 6 * 223), (opts(7), 7 * 223), (opts(9), 9 * 223),
    (opts(), 2**61),         # the bit count overflows
    (opts(asm=1), 2**61 - 1),
    (opts(conv=1), 2**60),
])
def test_layout_refusals(o, payload):
    assert layout(o, payload) == (0, (99,) * 11)


CASES = [opts(), opts(1, 1, 1, 1), opts(2, 1, 1, 1), opts(0, 1, 1, 0), opts(3, 0, 1, 0), opts(8, 1, 0, 1),
         opts(0, 0, 0, 1), opts(5, 1, 0, 0)]


def payload_for(o, seed=0):
    n = o.rs_depth * 223 if o.rs_depth else 37
    return np.random.default_rng(seed).integers(0, 256, n).astype(np.uint8)


@pytest.mark.parametrize("o", CASES, ids=lambda o: "rs%d-rand%d-asm%d-conv%d" % tuple(getattr(o, f) for f, _ in o._fields_))
def test_encode_matches_the_primitives_and_decode_inverts_it(o):
    payload = payload_for(o)
    n, out = encode(o, payload)
    want = model_channel(o, payload)
    assert n == len(want) == layout(o, len(payload))[0]
    assert np.array_equal(out[:n], want) and out[n] == 7
    frame = model_frame(o, payload)
    got, octets, rep = decode(o, frame)
    assert got == len(payload) and np.array_equal(octets, payload)
    assert rep == ((len(payload), o.rs_depth, o.rs_depth, 0, 0))


def test_plain_frame_is_the_payload_bits():
    payload = np.arange(10, dtype=np.uint8) * 25
    n, out = encode(opts(), payload)
    assert n == 80 and np.array_equal(out[:80], np.unpackbits(payload))


def test_given_encoder_state_continues_the_stream():
    o = opts(0, 1, 1, 1)
    a, b = payload_for(o, 1), payload_for(o, 2)
    st = ctypes.c_uint32(0)
    na, oa = encode(o, a, ctypes.byref(st))
    nb, ob = encode(o, b, ctypes.byref(st))
    stream = shift_register_model(7, [0x79, 0x5B], 2, np.concatenate([model_frame(o, a), model_frame(o, b)]))
    assert np.array_equal(np.concatenate([oa[:na], ob[:nb]]), stream)
    # Without a state every frame starts from zero.
    assert np.array_equal(encode(o, b)[1][:nb], model_channel(o, b))


def test_encode_refuses_a_short_output_without_writing():
    o = opts(1, 1, 1, 1)
    n, out = encode(o, payload_for(o), cap=4143)
    assert n == 0 and np.all(out == 7)
    assert encode(opts(2, 1, 1, 1), payload_for(opts(1)))[0] == 0


def corrupt_codewords(frame, o, per_codeword, rng):
    """Flip whole octets of the codeblock: per_codeword[i] octets of codeword i."""
    bad = frame.copy()
    start = 32 if o.asm else 0
    for i, k in enumerate(per_codeword):
        for j in rng.choice(255, k, replace=False):
            octet = i + j * o.rs_depth
            bad[start + 8 * octet: start + 8 * octet + 8] ^= 1
    return bad


def test_decode_corrects_and_reports():
    o = opts(3, 1, 1, 1)
    payload = payload_for(o, 4)
    frame = model_frame(o, payload)
    rng = np.random.default_rng(9)
    n, octets, rep = decode(o, corrupt_codewords(frame, o, [16, 0, 5], rng))
    assert n == 669 and np.array_equal(octets, payload)
    assert rep == (669, 3, 3, 2, 21)
    # A codeword beyond repair is reported; the payload octets still come back.
    n, octets, rep = decode(o, corrupt_codewords(frame, o, [0, 60, 1], rng))
    assert n == 669 and rep == (669, 3, 2, 1, 1)
    assert np.array_equal(octets[0::3], payload[0::3]) and np.array_equal(octets[2::3], payload[2::3])


def test_decode_ignores_the_marker_bits():
    o = opts(0, 1, 1, 0)
    payload = payload_for(o)
    frame = model_frame(o, payload)
    frame[:32] ^= 1
    assert np.array_equal(decode(o, frame)[1], payload)


@pytest.mark.parametrize("o,n_bits,cap", [
    (opts(asm=1), 32, 100),
    (opts(), 0, 100),
    (opts(), 81, 100),
    (opts(asm=1), 32 + 8 * 10 + 4, 100),
    (opts(1), 8 * 254, 300),
    (opts(2), 8 * 255, 300),
    (opts(6), 8 * 6 * 255, 2000),
    (opts(), 80, 9),
    (opts(1, 0, 1), 32 + 2040, 222),
])
def test_decode_refusals(o, n_bits, cap):
    n, octets, rep = decode(o, np.zeros(n_bits, dtype=np.uint8), cap)
    assert n == 0 and rep == (99, 99, 99, 99, 99)


# ---------------------------------------------------------------- stage operations


def table(context=None):
    ops = Ops()
    L.ccsds_tm_frame_ops(ctypes.byref(ops), context)
    return ops


def test_operations_table():
    ctx = ctypes.c_uint32(5)
    ops = table(ctypes.addressof(ctx))
    assert ops.count == 3 and ops.context == ctypes.addressof(ctx)
    e = [ops.entries[i] for i in range(3)]
    assert [x.kind for x in e] == [1, 2, 3]
    has = lambda f: bool(ctypes.cast(f, ctypes.c_void_p).value)
    assert [(has(x.in_unit), has(x.emit), has(x.undo)) for x in e] == \
        [(True, False, True), (True, False, True), (False, True, False)]
    L.ccsds_tm_frame_ops(None, None)  # does nothing
    assert table().context is None


def run_in_unit(kind, depth, bits):
    st = Stage(kind=kind, depth=depth)
    bits = np.ascontiguousarray(bits, dtype=np.uint8)
    r = table().entries[kind - 1].in_unit(ctypes.byref(st), ptr(bits), len(bits), None)
    return r, bits


def run_undo(kind, depth, bits):
    st = Stage(kind=kind, depth=depth)
    bits = np.ascontiguousarray(bits, dtype=np.uint8)
    v = Verdict(9, 9, 9, 9, 9)
    r = table().entries[kind - 1].undo(ctypes.byref(st), ptr(bits), len(bits), ctypes.byref(v), None)
    return r, bits, tuple(getattr(v, n) for n, _ in Verdict._fields_)


@pytest.mark.parametrize("depth", [1, 2, 8])
def test_outer_code_stage_fills_parity_and_undoes_errors(depth):
    payload = np.random.default_rng(depth).integers(0, 256, depth * 223).astype(np.uint8)
    span = np.concatenate([bits_of(payload), np.full(depth * 256, 1, dtype=np.uint8)])
    r, coded = run_in_unit(1, depth, span)
    assert r == 0 and np.array_equal(coded, bits_of(block_encode(payload, depth)))
    bad = coded.copy()
    bad[8 * 3: 8 * 3 + 8] ^= 1        # one octet of codeword 3 % depth
    bad[-1] ^= 1                       # and the last parity octet
    r, fixed, v = run_undo(1, depth, bad)
    corrected = len({3 % depth, (depth * 255 - 1) % depth})  # codewords hit
    assert r == 0 and np.array_equal(fixed, coded)
    assert v == (depth, depth, corrected, 2, 1)


def test_outer_code_undo_reports_a_failed_codeword_and_leaves_it():
    coded = bits_of(block_encode(np.arange(223, dtype=np.uint8), 1))
    bad = coded.copy()
    bad[: 8 * 40] ^= 1
    r, out, v = run_undo(1, 1, bad)
    assert r == 0 and v == (1, 0, 0, 0, 1) and np.array_equal(out, bad)


@pytest.mark.parametrize("depth,nbits", [(1, 2039), (1, 2048), (2, 2040), (0, 2040), (0, 0), (6, 6 * 2040),
                                          (7, 7 * 2040), (9, 9 * 2040)])
def test_outer_code_stage_refuses_other_spans_and_depths(depth, nbits):
    bits = np.zeros(max(nbits, 1), dtype=np.uint8)[:nbits]
    assert run_in_unit(1, depth, bits)[0] == -1
    r, _, v = run_undo(1, depth, bits)
    assert r == -1 and v == (9, 9, 9, 9, 9)


@pytest.mark.parametrize("depth,legacy", [(0, False), (1, False), (2, True), (3, False), (255, False)])
def test_randomiser_stage_sequence_choice(depth, legacy):
    want = seq(LEGACY if legacy else None, 600)
    r, out = run_in_unit(2, depth, np.zeros(600, dtype=np.uint8))
    assert r == 0 and np.array_equal(out, want)
    r, back, v = run_undo(2, depth, out)
    assert r == 0 and not back.any() and v == (1, 1, 0, 0, 1)


def test_inner_code_emit():
    frame = np.random.default_rng(0).integers(0, 2, 100).astype(np.uint8)
    emit = table().entries[2].emit
    st = Stage(kind=3, emit_num=2, emit_den=1)
    out = np.zeros(200, dtype=np.uint8)
    assert emit(ctypes.byref(st), ptr(frame), 100, ptr(out), 200, None) == 200
    want = shift_register_model(7, [0x79, 0x5B], 2, frame)
    assert np.array_equal(out, want)
    assert emit(ctypes.byref(st), ptr(frame), 100, ptr(out), 199, None) == 0
    # A context is the encoder state, continued from one emit to the next.
    state = ctypes.c_uint32(0)
    halves = []
    for part in (frame[:40], frame[40:]):
        part = np.ascontiguousarray(part)
        o = np.zeros(2 * len(part), dtype=np.uint8)
        assert emit(ctypes.byref(st), ptr(part), len(part), ptr(o), len(o), ctypes.addressof(state)) == len(o)
        halves.append(o)
    assert np.array_equal(np.concatenate(halves), want)


# ---------------------------------------------------------------- descriptions


def fields_of(d):
    return [(f.gen.kind, f.gen.nbits, f.reps, f.bits, f.derived_by, f.name) for f in d.fields[:d.n_fields]]


def stages_of(d):
    return [tuple(getattr(s, n) for n, _ in Stage._fields_) for s in d.stages[:d.n_stages]]


def describe(o, payload_octets, payload_bits=None):
    d = Desc()
    d.n_fields = 5  # overwritten: the description is cleared first
    r = L.ccsds_tm_frame_describe(ctypes.byref(o), payload_octets, ptr(payload_bits), ctypes.byref(d))
    return r, d


@pytest.mark.parametrize("o,octets,fields,stages", [
    (opts(2, 1, 1, 1), 446,
     [(0, 32, 0, 0, 0, b""), (0, 3568, 0, 0, 0, b""), (0, 0, 0, 512, 1, b"")],
     [(1, 1, 2, 2, 0, 0, 0), (2, 1, 2, 0, 0, 0, 0), (3, 0, 3, 0, 0, 2, 1)]),
    (opts(0, 1, 0, 0), 10,
     [(0, 0, 0, 0, 0, b""), (0, 80, 0, 0, 0, b""), (0, 0, 0, 0, 1, b"")],
     [(1, 1, 0, 0, 0, 0, 0), (2, 1, 1, 0, 0, 0, 0), (3, 0, 0, 0, 0, 2, 1)]),
    (opts(), 3,
     [(0, 0, 0, 0, 0, b""), (0, 24, 0, 0, 0, b""), (0, 0, 0, 0, 1, b"")],
     [(1, 1, 0, 0, 0, 0, 0), (2, 1, 0, 0, 0, 0, 0), (3, 0, 0, 0, 0, 2, 1)]),
])
def test_describe_records(o, octets, fields, stages):
    bits = np.zeros(octets * 8, dtype=np.uint8)
    r, d = describe(o, octets, bits)
    assert r == 0 and fields_of(d) == fields and stages_of(d) == stages
    assert ctypes.addressof(d.fields[1].gen.bits.contents) == bits.ctypes.data
    if o.asm:
        assert [d.fields[0].gen.bits[i] for i in range(32)] == MARKER


def test_describe_refusals():
    assert describe(opts(2), 223)[0] == -1
    assert describe(opts(), 0)[0] == -1
    assert L.ccsds_tm_frame_describe(ctypes.byref(opts()), 10, None, None) == -1
    assert L.ccsds_tm_frame_describe(None, 10, None, ctypes.byref(Desc())) == -1


def desc_of(**kw):
    cfg = DescCfg(**kw)
    d = Desc()
    d.n_stages = 7
    assert L.ccsds_tm_frame_desc_of(ctypes.byref(cfg), ctypes.byref(d)) == 0
    return d


def test_full_description_with_every_coding():
    d = desc_of(crc=1, rs_depth=1, randomise=1, interleave_depth=2, interleave_unit=8, conv=1, payload_nbits=1784)
    assert fields_of(d) == [(0, 1784, 0, 0, 0, b""), (0, 0, 0, 16, 1, b""), (0, 0, 0, 256, 2, b"")]
    assert stages_of(d) == [(0, 0, 2, 0, 0, 0, 0), (1, 0, 3, 1, 0, 0, 0), (2, 0, 3, 1, 0, 0, 0),
                            (4, 0, 3, 2, 8, 0, 0), (3, 0, 3, 0, 0, 2, 1)]


def test_full_description_puts_marker_preamble_and_sync_ahead_of_the_coded_fields():
    pre, sync = np.ones(4, dtype=np.uint8), np.zeros(8, dtype=np.uint8)
    d = desc_of(asm=1, preamble_bits=ptr(pre), preamble_nbits=4, preamble_reps=3, sync_bits=ptr(sync), sync_nbits=8,
                payload_nbits=64, rs_depth=2, randomise=2)
    assert fields_of(d) == [(0, 32, 0, 0, 0, b""), (0, 4, 3, 0, 0, b""), (0, 8, 0, 0, 0, b""),
                            (0, 64, 0, 0, 0, b""), (0, 0, 0, 512, 1, b"")]
    assert stages_of(d) == [(1, 3, 2, 2, 0, 0, 0), (2, 3, 2, 2, 0, 0, 0)]


@pytest.mark.parametrize("kw,n_fields", [
    (dict(preamble_nbits=4, preamble_reps=0), 1),   # no repeats: no preamble
    (dict(preamble_nbits=0, preamble_reps=2), 1),
    (dict(payload_nbits=0), 1),                     # the payload is always present
    (dict(crc=1), 2),
])
def test_full_description_optional_fields(kw, n_fields):
    d = desc_of(**kw)
    assert d.n_fields == n_fields
    assert d.n_stages == (1 if kw.get("crc") else 0)


def test_full_description_refuses_null_arguments():
    assert L.ccsds_tm_frame_desc_of(None, ctypes.byref(Desc())) == -1
    assert L.ccsds_tm_frame_desc_of(ctypes.byref(DescCfg()), None) == -1


# ---------------------------------------------------------------- assembly and checking


def assemble(d, context=None, cap=None):
    ops = table(context)
    cap = 40000 if cap is None else cap
    out = np.full(cap, 7, dtype=np.uint8)
    n = frames.wfm_frame_assemble(ctypes.byref(d), ctypes.byref(ops), ptr(out), cap)
    return n, out[:n]


def check(d, bits):
    ops = table()
    bits = np.ascontiguousarray(bits, dtype=np.uint8).copy()
    rep = Report()
    r = frames.wfm_frame_check(ctypes.byref(d), ctypes.byref(ops), ptr(bits), ctypes.byref(rep))
    verdicts = [tuple(getattr(rep.verdicts[i], n) for n, _ in Verdict._fields_) for i in range(d.n_stages)]
    return r, bits, verdicts, rep.n_undone


@pytest.mark.parametrize("o", CASES, ids=lambda o: "rs%d-rand%d-asm%d-conv%d" % tuple(getattr(o, f) for f, _ in o._fields_))
def test_described_frame_assembles_to_the_standalone_encoding(o):
    payload = payload_for(o, 5)
    pbits = bits_of(payload)
    r, d = describe(o, len(payload), pbits)
    assert r == 0
    n, out = assemble(d)
    want = encode(o, payload)
    assert n == want[0] and np.array_equal(out, want[1][:n])


def test_described_frames_continue_the_encoder_state_given_as_context():
    o = opts(2, 1, 1, 1)
    payload = payload_for(o, 6)
    pbits = bits_of(payload)
    _, d = describe(o, 446, pbits)
    ctx, st = ctypes.c_uint32(0), ctypes.c_uint32(0)
    for _ in range(2):
        n, out = assemble(d, ctypes.addressof(ctx))
        assert n == 8224
        want = encode(o, payload, ctypes.byref(st))
        assert np.array_equal(out, want[1][:n])
    assert ctx.value == st.value


def test_described_frame_checks_corrects_and_restores_the_codeblock():
    o = opts(2, 1, 1, 0)
    payload = payload_for(o, 7)
    pbits = bits_of(payload)
    _, d = describe(o, 446, pbits)
    n, frame = assemble(d)
    bad = corrupt_codewords(frame, o, [3, 16], np.random.default_rng(1))
    r, undone, verdicts, n_undone = check(d, bad)
    assert r == 1 and n_undone == 2
    assert verdicts == [(2, 2, 2, 19, 1), (1, 1, 0, 0, 1), (0, 0, 0, 0, 0)]
    assert np.array_equal(undone, np.concatenate([MARKER, bits_of(block_encode(payload, 2))]))
    # The inner code has no undo: the same check works on the description with it.
    _, d_conv = describe(opts(2, 1, 1, 1), 446, pbits)
    r2, undone2, _, _ = check(d_conv, bad)
    assert r2 == 1 and np.array_equal(undone2, undone)
    # Too many errors in one codeword: the frame verdict is bad, not a failure.
    r, _, verdicts, _ = check(d, corrupt_codewords(frame, o, [0, 40], np.random.default_rng(2)))
    assert r == 0 and verdicts[0] == (2, 1, 0, 0, 1)


def crc16(bits):
    reg = 0xFFFF
    for b in bits:
        fb = (int(b) & 1) ^ (reg >> 15)
        reg = ((reg << 1) & 0xFFFF) ^ (0x1021 if fb else 0)
    return [(reg >> (15 - i)) & 1 for i in range(16)]


def interleave(bits, rows, unit):
    units = np.asarray(bits).reshape(-1, unit)
    cols = len(units) // rows
    return units.reshape(rows, cols, unit).transpose(1, 0, 2).reshape(-1)


@pytest.mark.parametrize("randomise,legacy", [(1, False), (2, True)])
def test_full_description_codes_payload_crc_and_parity(randomise, legacy):
    rng = np.random.default_rng(randomise)
    payload = rng.integers(0, 2, 1768).astype(np.uint8)
    pre, sync = np.array([1, 1, 0], dtype=np.uint8), rng.integers(0, 2, 16).astype(np.uint8)
    cfg = dict(asm=1, preamble_bits=ptr(pre), preamble_nbits=3, preamble_reps=2, sync_bits=ptr(sync),
               sync_nbits=16, payload_bits=ptr(payload), payload_nbits=1768, crc=1, rs_depth=1,
               randomise=randomise, interleave_depth=3, interleave_unit=8)
    data = np.concatenate([payload, crc16(payload)]).astype(np.uint8)
    coded = bits_of(block_encode(octets_of(data), 1))
    coded = coded ^ seq(LEGACY if legacy else None, 2040)
    head = np.concatenate([MARKER, pre, pre, sync]).astype(np.uint8)
    frame = np.concatenate([head, interleave(coded, 3, 8)])

    n, got = assemble(desc_of(**cfg))
    assert n == len(frame) == 32 + 6 + 16 + 2040 and np.array_equal(got, frame)
    n, got = assemble(desc_of(**cfg, conv=1))
    assert n == 2 * len(frame) and np.array_equal(got, shift_register_model(7, [0x79, 0x5B], 2, frame))

    bad = frame.copy()
    bad[len(head) + np.array([5, 700, 1999])] ^= 1
    r, undone, verdicts, n_undone = check(desc_of(**cfg, conv=1), bad)
    assert r == 1 and n_undone == 4
    assert verdicts[:4] == [(1, 1, 0, 0, 1), (1, 1, 1, 3, 1), (1, 1, 0, 0, 1), (1, 1, 0, 0, 1)]
    assert np.array_equal(undone[len(head):len(head) + 1784], data)


def test_outer_code_of_an_unsupported_depth_fails_assembly():
    payload = np.zeros(6 * 1784, dtype=np.uint8)
    d = desc_of(payload_bits=ptr(payload), payload_nbits=len(payload), rs_depth=6)
    assert assemble(d)[0] == 0
    d = desc_of(payload_bits=ptr(payload), payload_nbits=1783, rs_depth=1)  # span one bit short
    assert assemble(d)[0] == 0
