"""ctypes view of the symbol synchroniser and the down-converters exported by kelvane.dsss."""
import ctypes as C

import numpy as np

from .kn_resample import CF32
from .kn_sync import Api, LoopFilter, Lockdet, f32p, get_state, i32p, ptr, set_state, u8p


class Farrow(C.Structure):
    _fields_ = [("line", C.c_float * 8), ("order", C.c_int32)]


class Symsync(C.Structure):
    _fields_ = [("phase", C.c_uint32), ("phase_inc", C.c_uint32), ("reserved0", C.c_uint8 * 16),
                ("interp", Farrow), ("reserved1", C.c_uint8 * 4), ("lf", LoopFilter), ("sps", C.c_uint64),
                ("nominal_inc", C.c_uint32), ("ted", C.c_int32), ("primed", C.c_uint32),
                ("prev_sym", C.c_float * 2), ("mid", C.c_float * 2), ("reserved2", C.c_uint8 * 4),
                ("bn", C.c_double), ("zeta", C.c_double), ("timing_error", C.c_double), ("rate", C.c_double),
                ("power", C.c_double), ("lock_sum", C.c_double), ("looks", C.c_uint64),
                ("n_looks", C.c_uint64), ("lock_stat", C.c_double), ("lock", Lockdet), ("tlm", C.c_void_p),
                ("tlm_ids", C.c_int32 * 5)]


SSP = C.POINTER(Symsync)
D, U64, I32 = C.c_double, C.c_uint64, C.c_int32

symsync = Api({
    "symsync_init": (None, SSP, U64, I32, I32, D, D),
    "symsync_create": (SSP, U64, I32, I32, D, D),
    "symsync_destroy": (None, SSP),
    "symsync_reset": (None, SSP),
    "symsync_configure": (None, SSP, D, D),
    "symsync_set_bn": (None, SSP, D),
    "symsync_get_bn": (D, SSP),
    "symsync_configure_lock_raw": (None, SSP, D, D, U64, C.c_uint32, C.c_uint32),
    "symsync_configure_lock": (I32, SSP, D, D, D, D),
    "symsync_steps": (U64, SSP, f32p, U64, f32p, U64),
    "symsync_steps_max_out": (U64,),
    "symsync_get_timing_error": (D, SSP),
    "symsync_get_rate": (D, SSP),
    "symsync_get_lock_stat": (D, SSP),
    "symsync_get_locked": (I32, SSP),
    "symsync_set_telemetry": (I32, SSP, C.c_void_p, C.c_char_p, I32),
    "symsync_tlm_flush": (None, SSP),
    "symsync_state_bytes": (U64, SSP),
    "symsync_get_state": (None, SSP, u8p),
    "symsync_set_state": (I32, SSP, u8p),
    "symsync_s_curve": (D, I32, I32, U64, D, D),
    "symsync_ted_slope": (D, I32, I32, U64, D),
})


def steps(ss, x, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    out = np.zeros(len(x) + 1, np.complex64)
    m = symsync.symsync_steps(ss, ptr(x, f32p), len(x), ptr(out, f32p), len(x) if cap is None else cap)
    return out[:m]


def sync_state(ss):
    return get_state(symsync, "symsync", ss)


def sync_restore(ss, blob):
    return set_state(symsync, "symsync", ss, blob)


class Ddc(C.Structure):
    _fields_ = [("osc", C.c_void_p), ("conv", C.c_void_p), ("narrow", C.c_uint32)]


class Ddcr(C.Structure):
    _fields_ = [("hb", C.c_void_p), ("osc", C.c_void_p), ("conv", C.c_void_p), ("rate", C.c_double),
                ("narrow", C.c_uint32)]


def _ddc_family(p, obj, sample):
    """Signatures of the ddc_ (sample f32p pairs) or ddcr_ (real f32p) family."""
    xin = f32p
    return {
        p + "_create": (obj, D, D),
        p + "_create_matched": (obj, I32, U64, U64, D, D, D, D),
        p + "_destroy": (None, obj),
        p + "_reset": (None, obj),
        p + "_get_norm_freq": (D, obj),
        p + "_set_norm_freq": (None, obj, D),
        p + "_get_rate": (D, obj),
        p + "_get_bank_sps": (D, obj),
        p + "_get_clipped": (I32, obj),
        p + "_get_narrow_pulse": (C.c_uint32, obj),
        p + "_set_telemetry": (I32, obj, C.c_void_p, C.c_char_p, I32),
        p + "_execute": (U64, obj, xin, U64, f32p, U64),
        p + "_execute_ctrl": (U64, obj, xin, U64, f32p, U64, D, D),
        p + "_execute_ctrl_push_tap2": (U64, obj, f32p, U64, f32p, i32p, f32p, i32p, sample, D, D),
        p + "_execute_ctrl_push_tap": (U64, obj, f32p, U64, f32p, i32p, sample, D, D),
        p + "_execute_ctrl_push": (U64, obj, f32p, U64, sample, D, D),
        p + "_execute_max_out": (U64, obj, U64),
        p + "_execute_ctrl_max_out": (U64, obj, U64),
        p + "_execute_ctrl_push_max_out": (U64, obj),
        p + "_state_bytes": (U64, obj),
        p + "_get_state": (None, obj, u8p),
        p + "_set_state": (I32, obj, u8p),
        p + "_run": (U64, obj, u8p, u8p, xin, U64, f32p, U64),
    }


DDCP = C.POINTER(Ddc)
DDCRP = C.POINTER(Ddcr)
ddc = Api({**_ddc_family("ddc", DDCP, CF32), **_ddc_family("ddcr", DDCRP, C.c_float)})
