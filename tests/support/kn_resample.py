"""ctypes view of the FIR filter and the polyphase resampler exported by kelvane.dsss."""
import ctypes as C

import numpy as np

from . import kn_sync
from .kn_sync import Api, f32p, f64p, u8p
from .kn_sync import factory as made  # noqa: F401  (fixture body shared with the loop tests)


class CF32(C.Structure):
    """One cf32 sample passed by value."""
    _fields_ = [("re", C.c_float), ("im", C.c_float)]


class Fir(C.Structure):
    _fields_ = [("taps", f32p), ("taps_real", f32p), ("history", f32p), ("work", f32p),
                ("work_cap", C.c_uint64), ("num_taps", C.c_uint64)]


class Resamp(C.Structure):
    _fields_ = [("rate", C.c_double), ("num_phases", C.c_uint64), ("num_taps", C.c_uint64),
                ("phase_bits", C.c_uint32), ("interp", C.c_uint32), ("bank", f32p),
                ("phase", C.c_uint32), ("inc", C.c_uint32), ("ring", f32p), ("ring_size", C.c_uint64),
                ("mask", C.c_uint64), ("widx", C.c_uint64), ("tapbuf", f32p), ("partial", f32p),
                ("ctrl_acc", C.c_uint32), ("countdown", C.c_uint32), ("pending", C.c_uint32)]


FP = C.POINTER(Fir)
RP = C.POINTER(Resamp)


def _blob(prefix, obj):
    return {prefix + "_state_bytes": (C.c_uint64, obj), prefix + "_get_state": (None, obj, u8p),
            prefix + "_set_state": (C.c_int32, obj, u8p)}


fir = Api({
    "fir_create": (FP, f32p, C.c_uint64),
    "fir_create_real": (FP, f32p, C.c_uint64),
    "fir_destroy": (None, FP),
    "fir_reset": (None, FP),
    "fir_execute": (C.c_uint64, FP, f32p, C.c_uint64, f32p),
    "fir_execute_max_out": (C.c_uint64,),
    "fir_get_num_taps": (C.c_uint64, FP),
    "fir_get_is_real": (C.c_int32, FP),
    "fir_dc_gain": (C.c_double, FP),
    **_blob("fir", FP),
})


def _resamp_table(p):
    return {
        p + "_create": (RP, C.c_double),
        p + "_create_custom": (RP, C.c_uint64, C.c_uint64, f32p, C.c_double),
        p + "_destroy": (None, RP),
        p + "_reset": (None, RP),
        p + "_get_rate": (C.c_double, RP),
        p + "_set_rate": (None, RP, C.c_double),
        p + "_get_num_phases": (C.c_uint64, RP),
        p + "_get_num_taps": (C.c_uint64, RP),
        p + "_get_ctrl_acc": (C.c_double, RP),
        p + "_execute": (C.c_uint64, RP, f32p, C.c_uint64, f32p, C.c_uint64),
        **_blob(p, RP),
    }


resamp = Api({
    **_resamp_table("resamp"),
    "resamp_dc_gain": (C.c_double, RP),
    "resamp_interp_inputs_needed": (C.c_uint64, RP, C.c_uint64),
    "resamp_interp_fill": (C.c_uint64, RP, f32p, f32p, C.c_uint64),
    "resamp_execute_ctrl_push": (C.c_uint64, RP, f32p, C.c_uint64, CF32, C.c_double),
    "resamp_execute_ctrl": (C.c_uint64, RP, f32p, f64p, C.c_uint64, f32p, C.c_uint64),
    **_resamp_table("Resampler"),
    "Resampler_execute_max_out": (C.c_uint64,),
    "Resampler_execute_ctrl": (C.c_uint64, RP, f32p, C.c_uint64, f64p, C.c_uint64, f32p, C.c_uint64),
    "Resampler_execute_ctrl_max_out": (C.c_uint64,),
    "kaiser_beta": (C.c_double, C.c_double),
    "kaiser_num_taps": (C.c_uint32, C.c_int32, C.c_double, C.c_double, C.c_double),
})


def ptr(a, t=f32p):
    """Pointer on an array's data, as cf32 floats unless told otherwise."""
    return kn_sync.ptr(a, t)


def cf32(a):
    return np.ascontiguousarray(a, np.complex64)


def get_state(prefix, obj):
    api = fir if prefix == "fir" else resamp
    buf = np.zeros(getattr(api, prefix + "_state_bytes")(obj), np.uint8)
    getattr(api, prefix + "_get_state")(obj, ptr(buf, u8p))
    return buf.tobytes()


def set_state(prefix, obj, blob):
    api = fir if prefix == "fir" else resamp
    buf = np.frombuffer(bytearray(blob), np.uint8)
    return getattr(api, prefix + "_set_state")(obj, ptr(buf, u8p))


def bank_of(r):
    """The resampler's bank as a (P, T) float32 array (a copy)."""
    s = r.contents
    return np.ctypeslib.as_array(s.bank, (s.num_phases * s.num_taps,)).reshape(s.num_phases, s.num_taps).copy()


def fir_run(f, x):
    x = cf32(x)
    y = np.zeros_like(x)
    m = fir.fir_execute(f, ptr(x), len(x), ptr(y))
    return y[:m]


def resamp_run(r, x, cap=None):
    """resamp_execute with room for cap outputs (default: enough for the whole block)."""
    x = cf32(x)
    if cap is None:
        rate = r.contents.rate
        cap = int(len(x) * max(rate, 1.0)) + 4
    y = np.zeros(max(cap, 1), np.complex64)
    m = resamp.resamp_execute(r, ptr(x), len(x), ptr(y), cap)
    return y[:m]


def ctrl_run(r, x, dev, cap=None):
    x = cf32(x)
    dev = np.ascontiguousarray(np.broadcast_to(dev, x.shape), np.float64)
    if cap is None:
        cap = 4 * len(x) + 4
    y = np.zeros(max(cap, 1), np.complex64)
    m = resamp.resamp_execute_ctrl(r, ptr(x), ptr(dev, f64p), len(x), ptr(y), cap)
    return y[:m]


def ctrl_push(r, x, dev, cap):
    y = np.zeros(max(cap, 1), np.complex64)
    m = resamp.resamp_execute_ctrl_push(r, ptr(y), cap, CF32(x.real, x.imag), dev)
    return y[:m]
