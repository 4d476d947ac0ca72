"""ctypes view of the code generators and frame descriptions exported by kelvane.dsss."""
import ctypes as C

import numpy as np

from .kn_ctypes import lib
from .kn_sync import Api, blob_api, ptr, u8p

vp = C.c_void_p
u64 = C.c_uint64


class SeqGen(C.Structure):
    _fields_ = [("kind", C.c_uint32), ("nbits", u64), ("bits", u8p), ("poly", u64), ("seed", u64),
                ("reg_bits", C.c_uint32), ("lfsr", C.c_uint32), ("taps_a", u64), ("seed_a", u64),
                ("taps_b", u64), ("seed_b", u64)]


class Field(C.Structure):
    _fields_ = [("name", C.c_char * 16), ("gen", SeqGen), ("reps", u64), ("bits", u64),
                ("derived_by", C.c_uint32)]


class Stage(C.Structure):
    _fields_ = [(n, C.c_uint32) for n in
                ("kind", "first_field", "n_fields", "depth", "unit_bits", "emit_num", "emit_den")]


class Desc(C.Structure):
    _fields_ = [("fields", Field * 16), ("n_fields", C.c_uint32), ("stages", Stage * 8),
                ("n_stages", C.c_uint32)]


class Span(C.Structure):
    _fields_ = [("offset", u64), ("length", u64)]


class Lay(C.Structure):
    _fields_ = [("off", u64 * 16), ("len", u64 * 16), ("n_fields", C.c_uint32), ("spans", Span * 8),
                ("n_stages", C.c_uint32), ("frame_bits", u64), ("total_bits", u64)]


class Verdict(C.Structure):
    _fields_ = [(n, C.c_uint32) for n in ("units", "units_ok", "units_corrected", "symbols_corrected", "valid")]


class Report(C.Structure):
    _fields_ = [("verdicts", Verdict * 8), ("n_stages", C.c_uint32), ("n_undone", C.c_uint32)]


StageP = C.POINTER(Stage)
InUnit = C.CFUNCTYPE(C.c_int, StageP, u8p, u64, vp)
Emit = C.CFUNCTYPE(u64, StageP, u8p, u64, u8p, u64, vp)
Undo = C.CFUNCTYPE(C.c_int, StageP, u8p, u64, C.POINTER(Verdict), vp)


class Op(C.Structure):
    _fields_ = [("kind", C.c_uint32), ("in_unit", InUnit), ("emit", Emit), ("undo", Undo)]


class Ops(C.Structure):
    _fields_ = [("entries", C.POINTER(Op)), ("count", C.c_uint32), ("context", vp)]


class Simple(C.Structure):
    _fields_ = [("preamble", SeqGen), ("preamble_reps", u64), ("sync", SeqGen), ("payload", SeqGen),
                ("crc", C.c_uint32)]


class SimpleLay(C.Structure):
    _fields_ = [(n, u64) for n in ("preamble_off", "preamble_len", "sync_off", "sync_len", "payload_off",
                                   "payload_len", "crc_off", "crc_len", "frame_bits")]


DescP, LayP, OpsP, SimpleP = C.POINTER(Desc), C.POINTER(Lay), C.POINTER(Ops), C.POINTER(Simple)

codes = Api({
    "pn_create": (vp, u64, u64, C.c_uint32, C.c_int32),
    "pn_destroy": (None, vp),
    "pn_reset": (None, vp),
    "pn_generate": (u64, vp, u64, u8p, u64),
    "pn_generate_max_out": (u64,),
    **blob_api("pn", vp),
    "gold_create": (vp, u64, u64, u64, u64, C.c_uint32),
    "gold_destroy": (None, vp),
    "gold_reset": (None, vp),
    "gold_generate": (u64, vp, u64, u8p, u64),
    "gold_generate_max_out": (u64,),
    **blob_api("gold", vp),
})

frames = Api({
    "wfm_seq_bits": (u64, C.POINTER(SeqGen), u8p, u64),
    "wfm_frame_field_index": (C.c_int, DescP, C.c_char_p),
    "wfm_frame_add_field": (C.c_int, DescP, C.c_char_p, C.POINTER(SeqGen), u64),
    "wfm_frame_add_derived": (C.c_int, DescP, C.c_char_p, u64),
    "wfm_frame_add_stage": (C.c_int, DescP, C.c_int32, C.c_char_p, C.c_char_p),
    "wfm_frame_desc_layout": (C.c_int, DescP, LayP),
    "wfm_frame_assemble": (u64, DescP, OpsP, u8p, u64),
    "wfm_frame_check": (C.c_int, DescP, OpsP, u8p, C.POINTER(Report)),
    "wfm_crc16_bits": (C.c_uint16, u8p, u64),
    "wfm_frame_desc_crc_ok": (C.c_int, DescP, u8p),
    "wfm_frame_describe": (C.c_int, SimpleP, DescP),
    "wfm_frame_layout": (C.c_int, SimpleP, C.POINTER(SimpleLay)),
    "wfm_frame_nbits": (u64, SimpleP),
    "wfm_frame_bits": (u64, SimpleP, u8p, u64),
    "wfm_frame_crc_ok": (C.c_int, SimpleP, u8p),
    "wfm_dsss_desc_nchips": (u64, DescP, u64, u64, u64),
    "wfm_dsss_desc_chips": (u64, DescP, OpsP, u8p, u64, u64, u8p, u64, u8p, u64),
    "wfm_frame_dsss_nchips": (u64, u64, u64, u64, u64, u64, C.c_int),
    "wfm_frame_dsss_chips": (u64, u8p, u64, u64, u8p, u64, u8p, u64, u8p, u64, C.c_int, u8p),
})

LITERAL, PN, GOLD, DOTTED = range(4)
CRC16, RS, RANDOMISE, CONV, INTERLEAVE = range(5)


def default_polys():
    return [int(v) for v in (C.c_uint64 * 63).in_dll(lib("dsss"), "pn_default_poly")]


def names(symbol, n):
    return [s.decode() for s in (C.c_char_p * n).in_dll(lib("dsss"), symbol)]


class Bits:
    """A bit array kept alive with the pointer handed to a record (descriptions borrow it)."""

    def __init__(self, bits):
        self.a = np.ascontiguousarray(bits, np.uint8)

    @property
    def p(self):
        return ptr(self.a, u8p)


def lit(bits):
    """Literal generator over bits; the array rides along on the record to stay alive."""
    b = Bits(bits)
    g = SeqGen(kind=LITERAL, nbits=len(b.a), bits=b.p)
    g._keep = b
    return g


def seq(kind, nbits, **kw):
    return SeqGen(kind=kind, nbits=nbits, **kw)


def u8buf(n, fill=0):
    return np.full(n, fill, np.uint8)


def bits_of_int(v, n):
    """n bits of v, most significant first."""
    return np.array([(v >> (n - 1 - i)) & 1 for i in range(n)], np.uint8)


def bytes_to_bits(data):
    return np.unpackbits(np.frombuffer(bytes(data), np.uint8))


def build(fields, stages=(), keep=None):
    """Description from ("name", generator, reps) and ("name", declared_bits) fields and
    (kind, first name, last name, {stage settings}) stages, through the builders."""
    d = Desc()
    for f in fields:
        if isinstance(f[1], int):
            assert frames.wfm_frame_add_derived(C.byref(d), f[0].encode(), f[1]) >= 0
        else:
            if keep is not None:
                keep.append(f[1])
            assert frames.wfm_frame_add_field(C.byref(d), f[0].encode(), C.byref(f[1]), f[2] if len(f) > 2 else 0) >= 0
    for kind, first, last, *extra in stages:
        s = frames.wfm_frame_add_stage(C.byref(d), kind, first.encode(), last.encode())
        assert s >= 0
        for k, v in (extra[0] if extra else {}).items():
            setattr(d.stages[s], k, v)
    return d


def layout(d):
    lay = Lay()
    rc = frames.wfm_frame_desc_layout(C.byref(d), C.byref(lay))
    return rc, lay
