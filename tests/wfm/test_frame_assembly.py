import binascii
import ctypes as C

import numpy as np
import pytest

from support.kn_wfm import (CONV, CRC16, DOTTED, INTERLEAVE, PN, RS, Desc, Emit, InUnit, Op, Ops, Report, Simple,
                    SimpleLay, Undo, build, bytes_to_bits, frames, layout, lit, seq, u8buf)
from support.kn_sync import ptr, u8p

rng = np.random.default_rng(20261215)


def bits_value(bits):
    v = 0
    for b in bits:
        v = (v << 1) | int(b & 1)
    return v


def crc_ref(bits):
    """CRC-16/CCITT-FALSE of a bit string, one bit at a time."""
    r = 0xFFFF
    for b in bits:
        fb = (int(b) & 1) ^ (r >> 15)
        r = ((r << 1) & 0xFFFF) ^ (0x1021 if fb else 0)
    return r


def assemble(d, ops=None, cap=None, fill=0xEE, extra=8):
    rc, lay = layout(d)
    n = lay.total_bits if rc == 0 else 0
    out = u8buf(n + extra, fill)
    got = frames.wfm_frame_assemble(C.byref(d), C.byref(ops) if ops else None, ptr(out, u8p),
                                    n if cap is None else cap)
    return got, out


def check(d, bits, ops=None, report=True):
    rep = Report()
    rc = frames.wfm_frame_check(C.byref(d), C.byref(ops) if ops else None, ptr(bits, u8p),
                                C.byref(rep) if report else None)
    return rc, rep


def verdict(rep, s):
    v = rep.verdicts[s]
    return (v.units, v.units_ok, v.units_corrected, v.symbols_corrected, v.valid)


def arr(p, n):
    return np.ctypeslib.as_array(p, (n,)) if n else np.zeros(0, np.uint8)


def table(*entries, context=None):
    e = (Op * len(entries))(*entries)
    ops = Ops(C.cast(e, C.POINTER(Op)), len(entries), context)
    ops._keep = e
    return ops


# ---- CRC-16 --------------------------------------------------------------------------------------

def crc_bits(bits):
    b = np.ascontiguousarray(bits, np.uint8)
    return frames.wfm_crc16_bits(ptr(b, u8p), len(b))


def test_crc16_check_value():
    assert crc_bits(bytes_to_bits(b"123456789")) == 0x29B1
    assert crc_bits(np.zeros(0, np.uint8)) == 0xFFFF


@pytest.mark.parametrize("nbytes", [1, 2, 7, 64, 255])
def test_crc16_against_the_byte_oriented_reference(nbytes):
    data = rng.integers(0, 256, nbytes, dtype=np.uint8).tobytes()
    # Bytes other than 0/1 count by their low bit only.
    bits = bytes_to_bits(data) | (rng.integers(0, 128, nbytes * 8, dtype=np.uint8) << 1)
    assert crc_bits(bits) == binascii.crc_hqx(data, 0xFFFF)


@pytest.mark.parametrize("nbits", [1, 3, 17, 61, 100])
def test_crc16_against_the_bitwise_reference(nbits):
    bits = rng.integers(0, 2, nbits, dtype=np.uint8)
    assert crc_bits(bits) == crc_ref(bits)


# ---- simple frames ------------------------------------------------------------------------------------

def simple(sync, payload, crc, preamble=None, reps=0):
    f = Simple()
    f.sync, f.payload, f.crc = sync, payload, crc
    if preamble is not None:
        f.preamble, f.preamble_reps = preamble, reps
    f._keep = (sync, payload, preamble)
    return f


def simple_bits(f, cap=None):
    n = frames.wfm_frame_nbits(C.byref(f))
    out = u8buf(n + 4, 0xEE)
    got = frames.wfm_frame_bits(C.byref(f), ptr(out, u8p), n if cap is None else cap)
    return got, out


PAYLOAD16 = [1, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0]


def test_simple_frame_with_crc():
    f = simple(seq(DOTTED, 8), lit(PAYLOAD16), 1)
    n, out = simple_bits(f)
    assert n == 40 and (out[40:] == 0xEE).all()
    assert out[:8].tolist() == [1, 0] * 4
    assert out[8:24].tolist() == PAYLOAD16
    assert bits_value(out[24:40]) == binascii.crc_hqx(np.packbits(PAYLOAD16).tobytes(), 0xFFFF)
    assert frames.wfm_frame_crc_ok(C.byref(f), ptr(out, u8p)) == 1
    for i in (8, 23, 24, 39):
        bad = out.copy()
        bad[i] ^= 1
        assert frames.wfm_frame_crc_ok(C.byref(f), ptr(bad, u8p)) == 0


def test_simple_frame_of_the_check_string_ends_in_the_check_value():
    f = simple(seq(DOTTED, 0), lit(bytes_to_bits(b"123456789")), 1)
    n, out = simple_bits(f)
    assert n == 88 and bits_value(out[72:88]) == 0x29B1


def test_simple_frame_without_crc():
    f = simple(seq(DOTTED, 8), lit(PAYLOAD16), 0)
    n, out = simple_bits(f)
    assert n == 24 and out[:24].tolist() == [1, 0] * 4 + PAYLOAD16
    assert frames.wfm_frame_crc_ok(C.byref(f), ptr(out, u8p)) == -1


SIMPLE_LAYOUTS = [
    # preamble nbits, reps, sync, payload, crc -> (pre off, len, sync off, len, pay off, len, crc off, len, bits)
    (3, 2, 8, 16, 1, (0, 6, 6, 8, 14, 16, 30, 16, 46)),
    (3, 0, 8, 16, 1, (0, 0, 0, 8, 8, 16, 24, 16, 40)),
    (0, 4, 8, 16, 0, (0, 0, 0, 8, 8, 16, 24, 0, 24)),
    (0, 0, 8, 0, 1, (0, 0, 0, 8, 8, 0, 8, 0, 8)),  # no payload, no check bits
    (0, 0, 0, 0, 1, (0, 0, 0, 0, 0, 0, 0, 0, 0)),
]


@pytest.mark.parametrize("pre,reps,sync,payload,crc,expected", SIMPLE_LAYOUTS)
def test_simple_frame_layout(pre, reps, sync, payload, crc, expected):
    f = simple(seq(DOTTED, sync), seq(DOTTED, payload), crc, preamble=seq(DOTTED, pre), reps=reps)
    lay = SimpleLay()
    assert frames.wfm_frame_layout(C.byref(f), C.byref(lay)) == 0
    assert tuple(getattr(lay, n) for n, _ in SimpleLay._fields_) == expected
    assert frames.wfm_frame_nbits(C.byref(f)) == expected[-1]


def test_simple_frame_description():
    pre = seq(PN, 7, reg_bits=3)
    f = simple(seq(DOTTED, 8), seq(DOTTED, 16), 5, preamble=pre, reps=3)
    d = Desc()
    assert frames.wfm_frame_describe(C.byref(f), C.byref(d)) == 0
    assert (d.n_fields, d.n_stages) == (4, 1)
    assert bytes(d.fields[0].gen) == bytes(pre) and d.fields[0].reps == 3
    assert [d.fields[i].name for i in range(4)] == [b""] * 4
    assert (d.fields[3].bits, d.fields[3].derived_by, d.fields[3].gen.nbits) == (16, 1, 0)
    st = d.stages[0]
    assert (st.kind, st.first_field, st.n_fields) == (CRC16, 2, 2)
    f.crc, f.preamble_reps = 0, 0
    assert frames.wfm_frame_describe(C.byref(f), C.byref(d)) == 0
    assert d.stages[0].n_fields == 0 and d.fields[0].gen.nbits == 0 and d.fields[0].reps == 0


def test_simple_frame_null_arguments():
    f, d, lay = simple(seq(DOTTED, 8), seq(DOTTED, 8), 1), Desc(), SimpleLay()
    out = u8buf(40)
    assert frames.wfm_frame_describe(None, C.byref(d)) == -1
    assert frames.wfm_frame_describe(C.byref(f), None) == -1
    assert frames.wfm_frame_layout(None, C.byref(lay)) == -1
    assert frames.wfm_frame_layout(C.byref(f), None) == -1
    assert frames.wfm_frame_nbits(None) == 0
    assert frames.wfm_frame_bits(None, ptr(out, u8p), 40) == 0
    assert frames.wfm_frame_crc_ok(None, ptr(out, u8p)) == -1
    assert frames.wfm_frame_crc_ok(C.byref(f), None) == -1


# ---- assembly ----------------------------------------------------------------------------------------

def test_fields_are_generated_in_order_with_repeats():
    keep = []
    d = build([("pre", seq(DOTTED, 3), 3), ("code", seq(PN, 20, reg_bits=5, seed=3)), ("tail", lit([1, 1, 0]), 2)],
              keep=keep)
    n, out = assemble(d)
    pn = u8buf(20)
    frames.wfm_seq_bits(C.byref(keep[1]), ptr(pn, u8p), 20)
    assert n == 35
    assert out[:35].tolist() == [1, 0, 1] * 3 + pn.tolist() + [1, 1, 0] * 2


def test_assembly_capacity_and_empty_frames():
    d = build([("a", seq(DOTTED, 9))])
    n, out = assemble(d, cap=8)
    assert n == 0 and (out == 0xEE).all()
    assert assemble(d, cap=9)[0] == 9
    assert assemble(Desc())[0] == 0
    assert assemble(build([("a", seq(DOTTED, 0))]))[0] == 0
    out = u8buf(16)
    assert frames.wfm_frame_assemble(None, None, ptr(out, u8p), 16) == 0
    assert frames.wfm_frame_assemble(C.byref(d), None, None, 16) == 0


@pytest.mark.parametrize("payload,declared,n", [(1, 15, 0), (1, 16, 17), (8, 8, 0), (9, 8, 17)])
def test_crc_stage_needs_more_than_16_bits(payload, declared, n):
    d = build([("p", seq(DOTTED, payload)), ("c", declared)], [(CRC16, "p", "c")])
    got, out = assemble(d)
    assert got == n
    if n:
        # The check bits are always the span's last 16 bits.
        assert bits_value(out[n - 16:n]) == crc_ref(out[:n - 16])


def test_derived_bits_not_written_by_a_stage_are_zero():
    payload = [1, 0, 1, 1, 0, 0, 1, 0, 1]
    d = build([("p", lit(payload)), ("c", 32)], [(CRC16, "p", "c")])
    n, out = assemble(d, fill=0xFF)
    assert n == 41
    assert (out[9:25] == 0).all()
    assert bits_value(out[25:41]) == crc_ref(out[:25])
    # The check without undo agrees with the stage about where the check bits lie.
    assert frames.wfm_frame_desc_crc_ok(C.byref(d), ptr(out, u8p)) == 1
    out[3] ^= 1
    assert frames.wfm_frame_desc_crc_ok(C.byref(d), ptr(out, u8p)) == 0


# Operations written in Python: kind 1 inverts its span, kind 3 repeats every bit twice.
calls = []


@InUnit
def invert_in_unit(st, bits, n, ctx):
    a = arr(bits, n)
    a ^= 1
    calls.append(("in_unit", st.contents.kind, n, ctx))
    return 0


@Undo
def invert_undo(st, bits, n, v, ctx):
    a = arr(bits, n)
    a ^= 1
    bad = int(st.contents.depth)  # the test's way of asking for bad units
    v.contents.units, v.contents.units_ok, v.contents.valid = 3, 3 - bad, 1
    calls.append(("undo", st.contents.kind, n, ctx))
    return 0


@Undo
def failing_undo(st, bits, n, v, ctx):
    calls.append(("undo", st.contents.kind, n, ctx))
    return -1


@InUnit
def failing_in_unit(st, bits, n, ctx):
    return 5


frame_seen = {}


@Emit
def repeat_emit(st, frame, nbits, out, cap, ctx):
    frame_seen["offset"] = C.cast(frame, C.c_void_p).value - C.cast(out, C.c_void_p).value
    src = C.cast(frame, C.c_void_p).value
    dst = C.cast(out, C.c_void_p).value
    for i in range(nbits):
        b = C.c_uint8.from_address(src + i).value
        C.c_uint8.from_address(dst + 2 * i).value = b
        C.c_uint8.from_address(dst + 2 * i + 1).value = b
    return 2 * nbits


@Emit
def short_emit(st, frame, nbits, out, cap, ctx):
    return 2 * nbits - 1


NULL_IN, NULL_EMIT, NULL_UNDO = InUnit(), Emit(), Undo()


def test_table_stage_runs_in_place_and_undoes():
    calls.clear()
    payload = rng.integers(0, 2, 24, dtype=np.uint8)
    d = build([("hdr", seq(DOTTED, 4)), ("p", lit(payload))], [(RS, "p", "p")])
    ops = table(Op(RS, invert_in_unit, NULL_EMIT, invert_undo), context=1234)
    n, out = assemble(d, ops)
    assert n == 28 and out[:4].tolist() == [1, 0, 1, 0]
    assert np.array_equal(out[4:28], payload ^ 1)
    assert calls == [("in_unit", RS, 24, 1234)]
    assert assemble(d)[0] == 0  # kind 1 has no built-in operation
    rc, rep = check(d, out, ops)
    assert rc == 1 and np.array_equal(out[4:28], payload)
    assert verdict(rep, 0) == (3, 3, 0, 0, 1) and (rep.n_stages, rep.n_undone) == (1, 1)
    d.stages[0].depth = 1
    rc, rep = check(d, out, ops)
    assert rc == 0 and verdict(rep, 0) == (3, 2, 0, 0, 1)


def test_table_entry_takes_precedence_over_the_built_in_stage():
    payload = rng.integers(0, 2, 20, dtype=np.uint8)
    d = build([("p", lit(payload)), ("c", 16)], [(CRC16, "p", "c")])
    n, out = assemble(d, table(Op(CRC16, invert_in_unit, NULL_EMIT, NULL_UNDO)))
    assert n == 36 and np.array_equal(out[:20], payload ^ 1) and (out[20:36] == 1).all()


BAD_ENTRIES = [
    ("both", lambda: Op(RS, invert_in_unit, repeat_emit, NULL_UNDO)),
    ("neither", lambda: Op(RS, NULL_IN, NULL_EMIT, invert_undo)),
]


@pytest.mark.parametrize("what,entry", BAD_ENTRIES, ids=[b[0] for b in BAD_ENTRIES])
def test_entry_must_set_exactly_one_operation_when_used(what, entry):
    ops = table(entry())
    d = build([("p", seq(DOTTED, 8))], [(RS, "p", "p")])
    got, out = assemble(d, ops)
    assert got == 0 and (out == 0xEE).all()
    # A stage over no bits never looks at its entry.
    d = build([("p", seq(DOTTED, 8)), ("e", seq(DOTTED, 0))], [(RS, "e", "e")])
    assert assemble(d, ops)[0] == 8


def test_first_matching_entry_serves_and_failure_of_in_unit_fails():
    d = build([("p", seq(DOTTED, 8))], [(RS, "p", "p")])
    n, out = assemble(d, table(Op(RS, invert_in_unit, NULL_EMIT, NULL_UNDO), Op(RS, failing_in_unit, NULL_EMIT, NULL_UNDO)))
    assert n == 8 and out[:8].tolist() == [0, 1] * 4
    assert assemble(d, table(Op(RS, failing_in_unit, NULL_EMIT, NULL_UNDO), Op(RS, invert_in_unit, NULL_EMIT, NULL_UNDO)))[0] == 0


def test_unknown_kind_without_entry_fails_assembly():
    d = build([("p", seq(DOTTED, 8))], [(9, "p", "p")])
    assert assemble(d)[0] == 0
    assert assemble(d, table(Op(9, invert_in_unit, NULL_EMIT, NULL_UNDO)))[0] == 8


def emitting(num=2, den=1, n=10):
    payload = rng.integers(0, 2, n, dtype=np.uint8)
    d = build([("p", lit(payload)), ("c", 16)], [(CRC16, "p", "c"), (CONV, "p", "c", {"emit_num": num, "emit_den": den})])
    return d, payload


def test_emitting_stage_writes_the_output_from_the_frame_region():
    d, payload = emitting()
    n, out = assemble(d, table(Op(CONV, NULL_IN, repeat_emit, NULL_UNDO)))
    assert n == 52 and frame_seen["offset"] == 26
    frame = np.concatenate((payload, [int(c) for c in format(crc_ref(payload), "016b")]))
    assert np.array_equal(out[:52], np.repeat(frame, 2))
    assert (out[52:] == 0xEE).all()


@pytest.mark.parametrize("what,num,den,entry", [
    ("count differs", 2, 1, lambda: Op(CONV, NULL_IN, short_emit, NULL_UNDO)),
    ("ratio below 1", 1, 2, lambda: Op(CONV, NULL_IN, repeat_emit, NULL_UNDO)),
    ("longer output but no stage emits", 2, 1, lambda: Op(CONV, invert_in_unit, NULL_EMIT, NULL_UNDO)),
])
def test_emitting_stage_failures(what, num, den, entry):
    d, _ = emitting(num, den)
    assert assemble(d, table(entry()), cap=64)[0] == 0


# ---- block interleaver ---------------------------------------------------------------------------

def ilv_model(x, d, u):
    return x.reshape(d, -1, u).transpose(1, 0, 2).reshape(-1)


def test_interleaver_example_moves_whole_units():
    # Units u0..u5 of two bits; as bits cannot tell six units apart, run each unit's
    # one-hot pattern through and see where it lands.
    for k in range(6):
        x = np.zeros(12, np.uint8)
        x[2 * k:2 * k + 2] = [1, 0]
        d = build([("p", lit(x))], [(INTERLEAVE, "p", "p", {"depth": 3, "unit_bits": 2})])
        n, out = assemble(d)
        assert n == 12
        pos = [0, 2, 4, 1, 3, 5].index(k)
        expected = np.zeros(12, np.uint8)
        expected[2 * pos:2 * pos + 2] = [1, 0]
        assert np.array_equal(out[:12], expected)


@pytest.mark.parametrize("depth,unit,cols", [(3, 2, 2), (1, 1, 9), (0, 0, 7), (4, 3, 5), (7, 1, 1), (2, 8, 3)])
def test_interleaver_is_the_transposition_and_check_undoes_it(depth, unit, cols):
    dd, uu = depth or 1, unit or 1
    x = rng.integers(0, 2, dd * uu * cols, dtype=np.uint8)
    d = build([("p", lit(x))], [(INTERLEAVE, "p", "p", {"depth": depth, "unit_bits": unit})])
    n, out = assemble(d)
    assert n == len(x)
    assert np.array_equal(out[:n], ilv_model(x, dd, uu))
    rc, rep = check(d, out)
    assert rc == 1 and np.array_equal(out[:n], x)
    assert verdict(rep, 0) == (1, 1, 0, 0, 1)


def test_interleaver_span_not_a_multiple_fails():
    x = rng.integers(0, 2, 14, dtype=np.uint8)
    d = build([("p", lit(x))], [(INTERLEAVE, "p", "p", {"depth": 3, "unit_bits": 2})])
    assert assemble(d)[0] == 0
    bits = x.copy()
    assert check(d, bits)[0] == -1


# ---- checking ----------------------------------------------------------------------------------------

def crc_then_interleave():
    payload = rng.integers(0, 2, 28, dtype=np.uint8)
    d = build([("sync", seq(DOTTED, 4)), ("p", lit(payload)), ("c", 16)],
              [(CRC16, "p", "c"), (INTERLEAVE, "sync", "c", {"depth": 4, "unit_bits": 1})])
    return d, payload


def test_check_undoes_the_stages_in_reverse_and_reports():
    d, payload = crc_then_interleave()
    n, out = assemble(d)
    assert n == 48
    frame = out[:48].copy()
    rc, rep = check(d, frame)
    assert rc == 1
    assert frame[:4].tolist() == [1, 0, 1, 0] and np.array_equal(frame[4:32], payload)
    assert verdict(rep, 0) == verdict(rep, 1) == (1, 1, 0, 0, 1)
    assert (rep.n_stages, rep.n_undone) == (2, 2)
    bad = out[:48].copy()
    bad[17] ^= 1
    rc, rep = check(d, bad)
    assert rc == 0 and verdict(rep, 0) == (1, 0, 0, 0, 1) and verdict(rep, 1) == (1, 1, 0, 0, 1)
    # Without a report the result is the same.
    bad = out[:48].copy()
    bad[17] ^= 1
    assert check(d, bad, report=False)[0] == 0


def test_check_order_skips_and_failures():
    calls.clear()
    d = build([("a", seq(DOTTED, 8)), ("b", seq(DOTTED, 8))],
              [(RS, "a", "a"), (RS, "b", "b", {"depth": 1}), (5, "a", "b"), (RANDOMISE := 2, "a", "a")])
    ops = table(Op(RS, invert_in_unit, NULL_EMIT, invert_undo), Op(RANDOMISE, invert_in_unit, NULL_EMIT, NULL_UNDO),
                context=77)
    bits = u8buf(16)
    rc, rep = check(d, bits, ops)
    # Stage 3 has no undo and kind 5 no operation at all: both skipped.
    assert [c[:3] for c in calls] == [("undo", RS, 8), ("undo", RS, 8)] and calls[0][3] == 77
    assert rc == 0 and rep.n_undone == 2 and verdict(rep, 1) == (3, 2, 0, 0, 1) and verdict(rep, 2)[4] == 0
    # A failing undo stops at once and leaves the report alone.
    calls.clear()
    ops = table(Op(RS, invert_in_unit, NULL_EMIT, failing_undo))
    rep = Report()
    C.memset(C.byref(rep), 0x33, C.sizeof(rep))
    before = bytes(rep)
    assert frames.wfm_frame_check(C.byref(d), C.byref(ops), ptr(bits, u8p), C.byref(rep)) == -1
    assert bytes(rep) == before and len(calls) == 1


def test_check_with_nothing_undone():
    f = simple(seq(DOTTED, 8), lit(PAYLOAD16), 0)
    d = Desc()
    frames.wfm_frame_describe(C.byref(f), C.byref(d))
    bits = u8buf(24)
    rep = Report()
    C.memset(C.byref(rep), 0x33, C.sizeof(rep))
    assert frames.wfm_frame_check(C.byref(d), None, ptr(bits, u8p), C.byref(rep)) == -1
    assert (rep.n_stages, rep.n_undone) == (1, 0) and verdict(rep, 0) == (0, 0, 0, 0, 0)
    assert frames.wfm_frame_check(None, None, ptr(bits, u8p), None) == -1
    assert frames.wfm_frame_check(C.byref(d), None, None, None) == -1


def test_check_of_a_layout_failure():
    d = Desc()
    d.n_fields = 17
    assert check(d, u8buf(8))[0] == -1


CRC_OK_CASES = [
    ("no stages", lambda: build([("p", seq(DOTTED, 20))]), -1),
    ("no crc stage", lambda: build([("p", seq(DOTTED, 20))], [(INTERLEAVE, "p", "p")]), -1),
    ("inactive crc stage", lambda: build([("p", seq(DOTTED, 20)), ("e", seq(DOTTED, 0))], [(CRC16, "e", "e")]), -1),
    ("good", lambda: build([("p", seq(DOTTED, 20)), ("c", 16)], [(CRC16, "p", "c")]), 1),
    ("first crc stage counts", lambda: build([("x", seq(DOTTED, 0)), ("p", seq(DOTTED, 20)), ("c", 16)],
                                             [(CRC16, "x", "x"), (CRC16, "p", "c"), (CRC16, "c", "c")]), 1),
]


@pytest.mark.parametrize("what,make,expected", CRC_OK_CASES, ids=[c[0] for c in CRC_OK_CASES])
def test_desc_crc_ok(what, make, expected):
    d = make()
    n, out = assemble(d)
    assert frames.wfm_frame_desc_crc_ok(C.byref(d), ptr(out, u8p)) == expected


# ---- DSSS burst chips ------------------------------------------------------------------------------

def chips_model(acq, reps, code, frame):
    return np.concatenate((np.tile(np.asarray(acq, np.uint8) & 1, reps),
                           ((np.asarray(code, np.uint8)[None, :] & 1) ^ (np.asarray(frame, np.uint8)[:, None] & 1)).ravel()))


def frame40():
    return simple(seq(DOTTED, 8), lit(PAYLOAD16), 1)


def described(f):
    d = Desc()
    assert frames.wfm_frame_describe(C.byref(f), C.byref(d)) == 0
    return d


NCHIPS = [
    # acq_len, reps, code_len, frame -> chips
    (31, 2, 15, "frame40", 662),
    (31, 2, 0, "frame40", 0),
    (31, 2, 15, "empty", 62),
    (31, 0, 15, "empty", 0),
    (0, 5, 15, "frame40", 600),
    (1 << 40, 1 << 30, 15, "frame40", 0),  # overflowing counts are not counts
    (1, 1, 1 << 60, "frame40", 0),
]


@pytest.mark.parametrize("acq_len,reps,code_len,frame,expected", NCHIPS)
def test_dsss_chip_counts(acq_len, reps, code_len, frame, expected):
    f = frame40() if frame == "frame40" else simple(seq(DOTTED, 0), seq(DOTTED, 0), 1)
    d = described(f)
    assert frames.wfm_dsss_desc_nchips(C.byref(d), acq_len, reps, code_len) == expected
    sync, payload = (8, 16) if frame == "frame40" else (0, 0)
    assert frames.wfm_frame_dsss_nchips(acq_len, reps, code_len, sync, payload, 1) == expected


def test_dsss_chip_count_failures():
    d = Desc()
    d.n_stages = 9
    assert frames.wfm_dsss_desc_nchips(C.byref(d), 31, 2, 15) == 0
    assert frames.wfm_dsss_desc_nchips(None, 31, 2, 15) == 0


def test_dsss_chips_spread_the_assembled_frame():
    f = simple(lit([1, 0] * 4), lit(PAYLOAD16), 1)
    _, frame = simple_bits(f)
    acq = rng.integers(0, 2, 31, dtype=np.uint8) | 0x10  # only the low bit is a chip
    code = rng.integers(0, 2, 15, dtype=np.uint8) | 0x80
    expected = chips_model(acq, 2, code, frame[:40])
    out = u8buf(662 + 4, 0xEE)
    assert frames.wfm_frame_dsss_chips(ptr(acq, u8p), 31, 2, ptr(code, u8p), 15, f.sync.bits, 8,
                                       f.payload.bits, 16, 1, ptr(out, u8p)) == 662
    assert np.array_equal(out[:662], expected) and (out[662:] == 0xEE).all()
    d = described(f)
    out2 = u8buf(700, 0xEE)
    assert frames.wfm_dsss_desc_chips(C.byref(d), None, ptr(acq, u8p), 31, 2, ptr(code, u8p), 15,
                                      ptr(out2, u8p), 700) == 662
    assert np.array_equal(out2[:662], expected)


def test_dsss_chips_with_stage_operations():
    payload = rng.integers(0, 2, 12, dtype=np.uint8)
    d = build([("p", lit(payload))], [(RS, "p", "p")])
    code = np.array([0, 1, 1], np.uint8)
    out = u8buf(36)
    ops = table(Op(RS, invert_in_unit, NULL_EMIT, NULL_UNDO))
    assert frames.wfm_dsss_desc_chips(C.byref(d), C.byref(ops), None, 0, 0, ptr(code, u8p), 3, ptr(out, u8p), 36) == 36
    assert np.array_equal(out, chips_model([], 0, code, payload ^ 1))
    assert frames.wfm_dsss_desc_chips(C.byref(d), None, None, 0, 0, ptr(code, u8p), 3, ptr(out, u8p), 36) == 0


def test_dsss_chips_of_an_empty_frame_are_the_acquisition_repeats():
    d = described(simple(seq(DOTTED, 0), seq(DOTTED, 0), 1))
    acq = np.array([1, 0, 0, 1, 1], np.uint8)
    out = u8buf(15)
    assert frames.wfm_dsss_desc_chips(C.byref(d), None, ptr(acq, u8p), 5, 3, None, 0, ptr(out, u8p), 15) == 15
    assert np.array_equal(out, np.tile(acq, 3))
    assert frames.wfm_dsss_desc_chips(C.byref(d), None, ptr(acq, u8p), 5, 0, None, 0, ptr(out, u8p), 15) == 0


@pytest.mark.parametrize("what,call", [
    ("capacity one short", lambda d, a, c, o: frames.wfm_dsss_desc_chips(d, None, a, 31, 2, c, 15, o, 661)),
    ("no output", lambda d, a, c, o: frames.wfm_dsss_desc_chips(d, None, a, 31, 2, c, 15, None, 662)),
    ("no acquisition code", lambda d, a, c, o: frames.wfm_dsss_desc_chips(d, None, None, 31, 2, c, 15, o, 662)),
    ("no data code", lambda d, a, c, o: frames.wfm_dsss_desc_chips(d, None, a, 31, 2, None, 15, o, 662)),
    ("zero-length data code", lambda d, a, c, o: frames.wfm_dsss_desc_chips(d, None, a, 31, 2, c, 0, o, 662)),
    ("no description", lambda d, a, c, o: frames.wfm_dsss_desc_chips(None, None, a, 31, 2, c, 15, o, 662)),
])
def test_dsss_chips_failures(what, call):
    d = described(frame40())
    acq, code, out = u8buf(31), u8buf(15), u8buf(662, 0xEE)
    assert call(C.byref(d) if what != "no description" else None, ptr(acq, u8p), ptr(code, u8p), ptr(out, u8p)) == 0
    assert (out == 0xEE).all()


def test_frame_dsss_chips_with_missing_payload_bits():
    code, acq = u8buf(15), u8buf(31)
    out = u8buf(662, 0xEE)
    sync = np.ones(8, np.uint8)
    assert frames.wfm_frame_dsss_chips(ptr(acq, u8p), 31, 2, ptr(code, u8p), 15, ptr(sync, u8p), 8,
                                       None, 16, 1, ptr(out, u8p)) == 0
