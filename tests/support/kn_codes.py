"""ctypes records and signatures of the code, coding and CCSDS functions of module dsss."""
import ctypes

import numpy as np

from .kn_ctypes import lib
from .kn_sync import Api
from .kn_wfm import Desc, Ops

u8p = ctypes.POINTER(ctypes.c_uint8)
u32, u64, i32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int


class ConvCode(ctypes.Structure):
    _fields_ = [("K", u32), ("n", u32), ("generators", u32 * 6), ("invert", u32)]


class RsParams(ctypes.Structure):
    _fields_ = [("m", u32), ("poly", u32), ("nroots", u32), ("fcr", u32), ("prim", u32)]


class RsCodec(ctypes.Structure):
    _fields_ = [("m", u32), ("poly", u32), ("nroots", u32), ("fcr", u32), ("prim", u32),
                ("nn", u32), ("kk", u32), ("t", u32),
                ("alpha_to", ctypes.c_uint8 * 509), ("index_of", ctypes.c_uint8 * 256),
                ("genpoly", ctypes.c_uint8 * 65)]


class RandTable(ctypes.Structure):
    _fields_ = [("taps", u32), ("seed", u32), ("stages", u32), ("period", u64)]


class RandState(ctypes.Structure):
    _fields_ = [("reg", u32), ("taps", u32), ("stages", u32)]


class AsmResult(ctypes.Structure):
    _fields_ = [("position", u64), ("inverted", u32), ("errors", u32)]


class RsStats(ctypes.Structure):
    _fields_ = [("depth", u32), ("corrected", u32), ("failed", u32), ("symbols_corrected", u32)]


def ptr(a):
    """uint8 pointer to a C-contiguous uint8 array (None stays a null pointer)."""
    if a is None:
        return None
    assert a.dtype == np.uint8 and a.flags.c_contiguous
    return a.ctypes.data_as(u8p)


def const(name, rec):
    return rec.in_dll(lib("dsss"), name)


_sig = {
    "conv_code_valid": (i32, ctypes.POINTER(ConvCode)),
    "conv_enc_init": (None, ctypes.POINTER(u32)),
    "conv_outputs": (u32, ctypes.POINTER(ConvCode), u32, u32),
    "conv_encode": (u64, ctypes.POINTER(u32), ctypes.POINTER(ConvCode), u8p, u64, u8p, u64),
    "rs_code_valid": (i32, ctypes.POINTER(RsParams)),
    "rs_init": (i32, ctypes.POINTER(RsCodec), ctypes.POINTER(RsParams)),
    "rs_generator": (u8p, ctypes.POINTER(RsCodec)),
    "rs_encode": (None, ctypes.POINTER(RsCodec), u8p, u8p),
    "rs_syndromes": (None, ctypes.POINTER(RsCodec), u8p, u8p),
    "rs_codeword_ok": (i32, ctypes.POINTER(RsCodec), u8p),
    "rs_decode": (i32, ctypes.POINTER(RsCodec), u8p),
    "ccsds_tm_rand_init": (None, ctypes.POINTER(RandState), ctypes.POINTER(RandTable)),
    "ccsds_tm_rand_step": (u32, ctypes.POINTER(RandState)),
    "ccsds_tm_rand_seq_with": (None, ctypes.POINTER(RandTable), u8p, u64),
    "ccsds_tm_rand_seq": (None, u8p, u64),
    "ccsds_tm_randomise_with": (None, ctypes.POINTER(RandTable), u8p, u64),
    "ccsds_tm_randomise": (None, u8p, u64),
    "ccsds_tm_asm_bits": (None, u8p),
    "ccsds_tm_asm_find": (i32, u8p, u64, u32, ctypes.POINTER(AsmResult)),
    "ccsds_tm_rs_conv_to_dual": (ctypes.c_uint8, ctypes.c_uint8),
    "ccsds_tm_rs_dual_to_conv": (ctypes.c_uint8, ctypes.c_uint8),
    "ccsds_tm_rs_generator": (u8p,),
    "ccsds_tm_rs_encode": (None, u8p, u8p),
    "ccsds_tm_rs_codeword_ok": (i32, u8p),
    "ccsds_tm_rs_decode": (i32, u8p),
    "ccsds_tm_rs_encode_block": (u64, u8p, u32, u8p),
    "ccsds_tm_rs_decode_block": (u64, u8p, u32, ctypes.POINTER(RsStats)),
}


L = Api(_sig)


def bits_of(octets):
    """Octets unpacked most significant bit first, one bit per byte."""
    return np.unpackbits(np.asarray(octets, dtype=np.uint8))


def octets_of(bits):
    return np.packbits(np.asarray(bits, dtype=np.uint8) & 1)


# ---------------------------------------------------------------- frame descriptions


# Frame description records, stage operations table and verdicts: kn_wfm.


class FrameOpts(ctypes.Structure):
    _fields_ = [("rs_depth", u32), ("randomise", u32), ("asm", u32), ("conv", u32)]


class FrameLay(ctypes.Structure):
    _fields_ = [(n, u64) for n in ("codeblock_bits", "frame_bits", "channel_bits", "asm_offset",
                                   "codeblock_offset", "rs_offset", "rs_length", "rand_offset",
                                   "rand_length", "conv_offset", "conv_length")]


class DecodeReport(ctypes.Structure):
    _fields_ = [("payload_octets", u64), ("codewords", u32), ("codewords_ok", u32),
                ("codewords_corrected", u32), ("symbols_corrected", u32)]


class DescCfg(ctypes.Structure):
    _fields_ = [("asm", u32), ("preamble_bits", u8p), ("preamble_nbits", u64), ("preamble_reps", u64),
                ("sync_bits", u8p), ("sync_nbits", u64), ("payload_bits", u8p), ("payload_nbits", u64),
                ("crc", u32), ("rs_depth", u32), ("randomise", u32), ("conv", u32),
                ("interleave_depth", u32), ("interleave_unit", u32)]


P = ctypes.POINTER
_sig.update({
    "ccsds_tm_frame_layout": (u64, P(FrameOpts), u64, P(FrameLay)),
    "ccsds_tm_frame_encode": (u64, P(FrameOpts), P(u32), u8p, u64, u8p, u64),
    "ccsds_tm_frame_decode": (u64, P(FrameOpts), u8p, u64, u8p, u64, P(DecodeReport)),
    "ccsds_tm_frame_ops": (None, P(Ops), ctypes.c_void_p),
    "ccsds_tm_frame_describe": (i32, P(FrameOpts), u64, u8p, P(Desc)),
    "ccsds_tm_frame_desc_of": (i32, P(DescCfg), P(Desc)),
})
