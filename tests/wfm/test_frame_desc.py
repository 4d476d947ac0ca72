import ctypes as C

import pytest

from support.kn_wfm import (DOTTED, GOLD, LITERAL, PN, CRC16, INTERLEAVE, RS, Desc, Lay, Stage, build, codes, frames,
                    layout, lit, names, seq, u8buf)
from support.kn_sync import ptr, u8p


def expand(gen, cap=None):
    out = u8buf(max(gen.nbits, 1) + 4, 0xEE)
    n = frames.wfm_seq_bits(C.byref(gen), ptr(out, u8p), gen.nbits if cap is None else cap)
    return n, out


def pn_ref(poly, seed, nbits, form, count):
    g = codes.pn_create(poly, seed, nbits, form)
    out = u8buf(count)
    codes.pn_generate(g, count, ptr(out, u8p), count)
    codes.pn_destroy(g)
    return out


def gold_ref(ta, sa, tb, sb, nbits, count):
    g = codes.gold_create(ta, sa, tb, sb, nbits)
    out = u8buf(count)
    codes.gold_generate(g, count, ptr(out, u8p), count)
    codes.gold_destroy(g)
    return out


def test_kind_name_tables():
    assert names("SEQ_KIND_NAMES", 4) == ["literal", "pn", "gold", "dotted"]
    assert names("STAGE_KIND_NAMES", 5) == ["crc16", "rs", "randomise", "conv", "interleave"]


# ---- sequence generators -------------------------------------------------------------------------

SEQ_CASES = [
    ("literal keeps the low bit", lambda: lit([1, 2, 3, 0xFE, 0xFF]), [1, 0, 1, 0, 1]),
    ("dotted", lambda: seq(DOTTED, 4), [1, 0, 1, 0]),
    ("dotted odd", lambda: seq(DOTTED, 5), [1, 0, 1, 0, 1]),
    ("pn default 7-bit polynomial", lambda: seq(PN, 40, reg_bits=7, seed=5), pn_ref(0x41, 5, 7, 0, 40)),
    ("pn seed 0 counts as 1", lambda: seq(PN, 40, reg_bits=9, poly=0x108), pn_ref(0x108, 1, 9, 0, 40)),
    ("pn fibonacci", lambda: seq(PN, 40, reg_bits=7, poly=0x41, seed=9, lfsr=1), pn_ref(0x41, 9, 7, 1, 40)),
    ("pn other lfsr is galois", lambda: seq(PN, 40, reg_bits=7, poly=0x41, seed=9, lfsr=2),
     pn_ref(0x41, 9, 7, 0, 40)),
    ("pn 1-bit register keeps poly 0", lambda: seq(PN, 6, reg_bits=1), [1, 0, 0, 0, 0, 0]),
    ("gold seeds 0 count as 1", lambda: seq(GOLD, 50, reg_bits=5, taps_a=0x14, taps_b=0x17),
     gold_ref(0x14, 1, 0x17, 1, 5, 50)),
    ("gold", lambda: seq(GOLD, 50, reg_bits=10, taps_a=0x204, seed_a=7, taps_b=0x3A6, seed_b=0x155),
     gold_ref(0x204, 7, 0x3A6, 0x155, 10, 50)),
]


@pytest.mark.parametrize("what,make,expected", SEQ_CASES, ids=[c[0] for c in SEQ_CASES])
def test_seq_bits_expands(what, make, expected):
    gen = make()
    n, out = expand(gen)
    assert n == gen.nbits
    assert out[:n].tolist() == list(expected)
    assert (out[n:] == 0xEE).all()
    # Every expansion starts from the seeds.
    assert expand(gen)[1][:n].tolist() == list(expected)


SEQ_FAILURES = [
    ("cap one below nbits", lambda: seq(DOTTED, 8), 7),
    ("no bits", lambda: seq(DOTTED, 0), 10),
    ("literal without an array", lambda: seq(LITERAL, 4), 10),
    ("unknown kind", lambda: seq(4, 4), 10),
    ("pn width 0", lambda: seq(PN, 4, reg_bits=0), 10),
    ("pn width 65", lambda: seq(PN, 4, reg_bits=65), 10),
    ("gold width 0", lambda: seq(GOLD, 4, reg_bits=0), 10),
]


@pytest.mark.parametrize("what,make,cap", SEQ_FAILURES, ids=[c[0] for c in SEQ_FAILURES])
def test_seq_bits_fails_writing_nothing(what, make, cap):
    n, out = expand(make(), cap)
    assert n == 0 and (out == 0xEE).all()


def test_seq_bits_null_generator():
    out = u8buf(4)
    assert frames.wfm_seq_bits(None, ptr(out, u8p), 4) == 0


# ---- builders ------------------------------------------------------------------------------------------

def snapshot(d):
    return bytes(d)


def test_field_names_unique_truncated_and_found():
    d = Desc()
    g = seq(DOTTED, 4)
    add = lambda name: frames.wfm_frame_add_field(C.byref(d), name, C.byref(g), 0)
    assert add(b"payload") == 0
    before = snapshot(d)
    assert add(b"payload") == -1 and snapshot(d) == before
    assert add(None) == 1 and add(b"") == 2  # unnamed fields never clash
    long = b"abcdefghijklmnopqrst"
    assert add(long) == 3
    assert d.fields[3].name == long[:15]
    assert frames.wfm_frame_field_index(C.byref(d), long) == -1
    assert frames.wfm_frame_field_index(C.byref(d), long[:15]) == 3
    assert frames.wfm_frame_field_index(C.byref(d), b"payload") == 0
    assert frames.wfm_frame_field_index(C.byref(d), b"") == -1
    assert frames.wfm_frame_field_index(C.byref(d), None) == -1
    assert frames.wfm_frame_field_index(None, b"payload") == -1
    # A name whose stored form is taken is refused: stored names stay unique.
    assert add(long[:15] + b"XYZ") == -1
    assert frames.wfm_frame_add_derived(C.byref(d), b"payload", 16) == -1


def test_add_field_copies_the_generator_record():
    d = Desc()
    g = seq(PN, 33, poly=0x41, seed=3, reg_bits=7, lfsr=1)
    assert frames.wfm_frame_add_field(C.byref(d), b"a", C.byref(g), 4) == 0
    f = d.fields[0]
    assert bytes(f.gen) == bytes(g) and f.reps == 4 and f.bits == 0 and f.derived_by == 0
    assert d.n_fields == 1


def full(n_fields):
    d = Desc()
    g = seq(DOTTED, 1)
    for i in range(n_fields):
        assert frames.wfm_frame_add_field(C.byref(d), f"f{i}".encode(), C.byref(g), 0) == i
    return d, g


def test_builders_refuse_past_the_limits_without_writing():
    d, g = full(16)
    before = snapshot(d)
    assert frames.wfm_frame_add_field(C.byref(d), b"x", C.byref(g), 0) == -1
    assert frames.wfm_frame_add_derived(C.byref(d), b"x", 8) == -1
    assert snapshot(d) == before
    for s in range(8):
        assert frames.wfm_frame_add_stage(C.byref(d), CRC16, b"f0", b"f1") == s
    before = snapshot(d)
    assert frames.wfm_frame_add_stage(C.byref(d), CRC16, b"f0", b"f1") == -1
    assert snapshot(d) == before


@pytest.mark.parametrize("call", [
    lambda d, g: frames.wfm_frame_add_field(None, b"x", C.byref(g), 0),
    lambda d, g: frames.wfm_frame_add_field(C.byref(d), b"x", None, 0),
    lambda d, g: frames.wfm_frame_add_derived(None, b"x", 8),
    lambda d, g: frames.wfm_frame_add_derived(C.byref(d), b"x", 0),
    lambda d, g: frames.wfm_frame_add_stage(None, 0, b"f0", b"f1"),
    lambda d, g: frames.wfm_frame_add_stage(C.byref(d), 0, b"f1", b"f0"),
    lambda d, g: frames.wfm_frame_add_stage(C.byref(d), 0, b"f0", b"nope"),
    lambda d, g: frames.wfm_frame_add_stage(C.byref(d), 0, None, b"f1"),
])
def test_builders_refuse_bad_arguments_without_writing(call):
    d, g = full(2)
    before = snapshot(d)
    assert call(d, g) == -1
    assert snapshot(d) == before


def test_add_stage_marks_only_a_declared_field_without_bits():
    gen = seq(DOTTED, 8)
    d = build([("payload", gen), ("crc", 16), ("tail", gen)])
    assert frames.wfm_frame_add_stage(C.byref(d), CRC16, b"payload", b"crc") == 0
    assert d.fields[1].derived_by == 1
    st = d.stages[0]
    assert (st.kind, st.first_field, st.n_fields, st.depth, st.unit_bits, st.emit_num, st.emit_den) == (0, 0, 2, 0, 0, 0, 0)
    assert frames.wfm_frame_add_stage(C.byref(d), INTERLEAVE, b"payload", b"tail") == 1
    assert d.fields[2].derived_by == 0
    # Already derived: a second stage over it leaves derived_by alone.
    assert frames.wfm_frame_add_stage(C.byref(d), RS, b"crc", b"crc") == 2
    assert d.fields[1].derived_by == 1
    # Any kind value is stored as it is.
    assert frames.wfm_frame_add_stage(C.byref(d), 77, b"payload", b"payload") == 3
    assert d.stages[3].kind == 77 and d.n_stages == 4


# ---- layout ------------------------------------------------------------------------------------------

def raw(fields, stages=()):
    """Description written directly: fields as (nbits, reps, declared, derived_by),
    stages as (kind, first_field, n_fields, emit_num, emit_den)."""
    d = Desc()
    for i, (nbits, reps, bits, derived_by) in enumerate(fields):
        d.fields[i].gen = seq(DOTTED, nbits)
        d.fields[i].reps, d.fields[i].bits, d.fields[i].derived_by = reps, bits, derived_by
    for i, (kind, first, n, num, den) in enumerate(stages):
        d.stages[i] = Stage(kind, first, n, 0, 0, num, den)
    d.n_fields, d.n_stages = len(fields), len(stages)
    return d


LAYOUTS = [
    # what, fields, stages, lengths, spans, total_bits (None: the layout fails)
    ("empty", [], [], [], [], 0),
    ("reps", [(5, 3, 0, 0), (5, 0, 0, 0), (5, 1, 0, 0)], [], [15, 5, 5], [], 25),
    ("declared bits of a generated field are ignored", [(5, 0, 99, 0)], [], [5], [], 5),
    ("zero field", [(0, 0, 0, 0), (4, 0, 0, 0)], [], [0, 4], [], 4),
    ("declared without bits or stage", [(0, 0, 16, 0)], [], None, None, None),
    ("derived at the end of its stage", [(8, 0, 0, 0), (0, 0, 16, 1)], [(0, 0, 2, 0, 0)], [8, 16], [(0, 24)], 24),
    ("derived not last", [(0, 0, 16, 1), (8, 0, 0, 0)], [(0, 0, 2, 0, 0)], None, None, None),
    ("derived by a missing stage", [(8, 0, 0, 0), (0, 0, 16, 2)], [(0, 0, 2, 0, 0)], None, None, None),
    ("derived by an inactive stage", [(8, 0, 0, 0), (0, 0, 16, 1)], [(0, 0, 0, 0, 0)], [8, 0], [(0, 0)], 8),
    ("stage over derived fields only", [(8, 0, 0, 0), (0, 0, 16, 1), (0, 0, 32, 2)],
     [(0, 0, 2, 0, 0), (1, 2, 1, 0, 0)], [8, 16, 0], [(0, 24), (0, 0)], 24),
    ("stage whose generated fields are empty", [(0, 0, 0, 0), (0, 0, 16, 1)], [(0, 0, 2, 0, 0)], [0, 0], [(0, 0)], 0),
    ("span of a middle stage", [(3, 0, 0, 0), (4, 0, 0, 0), (5, 0, 0, 0)], [(4, 1, 2, 0, 0)], [3, 4, 5], [(3, 9)], 12),
    ("stage past the fields", [(8, 0, 0, 0)], [(4, 0, 2, 0, 0)], None, None, None),
    ("stage range overflowing u32", [(8, 0, 0, 0)], [(4, 0xFFFFFFFF, 2, 0, 0)], None, None, None),
    ("emit doubles", [(8, 0, 0, 0), (4, 0, 0, 0)], [(3, 0, 2, 2, 1)], [8, 4], [(0, 12)], 24),
    ("emit truncates", [(7, 0, 0, 0)], [(3, 0, 1, 3, 2)], [7], [(0, 7)], 10),
    ("emit needs both terms", [(8, 0, 0, 0)], [(3, 0, 1, 2, 0)], [8], [(0, 8)], 8),
    ("two emitters", [(8, 0, 0, 0)], [(3, 0, 1, 2, 1), (3, 0, 1, 2, 1)], None, None, None),
    ("emitter over part of the frame", [(8, 0, 0, 0), (4, 0, 0, 0)], [(3, 0, 1, 2, 1)], None, None, None),
    ("empty emitter does not count", [(8, 0, 0, 0), (0, 0, 0, 0)], [(3, 1, 1, 2, 1), (3, 0, 2, 3, 1)],
     [8, 0], [(0, 0), (0, 8)], 24),
    # Sizes that do not fit 64 bits do not lay out.
    ("field length overflows", [(1 << 40, 1 << 30, 0, 0)], [], None, None, None),
    ("frame length overflows", [(1 << 63, 0, 0, 0), (1 << 63, 0, 0, 0)], [], None, None, None),
    ("emitted length overflows", [(1 << 62, 0, 0, 0)], [(3, 0, 1, 8, 1)], None, None, None),
]


@pytest.mark.parametrize("what,fields,stages,lengths,spans,total", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_layout(what, fields, stages, lengths, spans, total):
    rc, lay = layout(raw(fields, stages))
    if total is None:
        assert rc == -1
        return
    assert rc == 0
    assert list(lay.len[:len(fields)]) == lengths
    assert list(lay.off[:len(fields)]) == [sum(lengths[:i]) for i in range(len(lengths))]
    assert [(s.offset, s.length) for s in lay.spans[:len(stages)]] == spans
    assert (lay.n_fields, lay.n_stages) == (len(fields), len(stages))
    assert lay.frame_bits == sum(lengths) and lay.total_bits == total


@pytest.mark.parametrize("n_fields,n_stages", [(17, 0), (0, 9)])
def test_layout_refuses_past_the_limits_leaving_the_layout(n_fields, n_stages):
    d = Desc()
    d.n_fields, d.n_stages = n_fields, n_stages
    lay = Lay()
    C.memset(C.byref(lay), 0x5A, C.sizeof(lay))
    before = bytes(lay)
    assert frames.wfm_frame_desc_layout(C.byref(d), C.byref(lay)) == -1
    assert bytes(lay) == before


def test_layout_null_arguments():
    lay, d = Lay(), Desc()
    assert frames.wfm_frame_desc_layout(None, C.byref(lay)) == -1
    assert frames.wfm_frame_desc_layout(C.byref(d), None) == -1


def test_layout_of_built_description():
    gen = seq(DOTTED, 5)
    d = build([("pre", gen, 3), ("payload", gen), ("crc", 16)], [(CRC16, "payload", "crc")])
    rc, lay = layout(d)
    assert rc == 0
    assert list(lay.off[:3]) == [0, 15, 20] and list(lay.len[:3]) == [15, 5, 16]
    assert (lay.spans[0].offset, lay.spans[0].length) == (15, 21)
    assert lay.frame_bits == lay.total_bits == 36
