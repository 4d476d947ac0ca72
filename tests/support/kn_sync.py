"""ctypes view of the tracking blocks exported by kelvane.dsss (records and signatures)."""
import ctypes as C

import numpy as np

from .kn_ctypes import fn, lib

u8p = C.POINTER(C.c_uint8)
u32p = C.POINTER(C.c_uint32)
i32p = C.POINTER(C.c_int32)
f32p = C.POINTER(C.c_float)
f64p = C.POINTER(C.c_double)


class Lo(C.Structure):
    _fields_ = [("phase", C.c_uint32), ("phase_inc", C.c_uint32), ("norm_freq", C.c_double)]


class Nco(C.Structure):
    _fields_ = [("phase", C.c_uint32), ("phase_inc", C.c_uint32), ("norm_freq", C.c_double),
                ("scale", C.c_uint32)]


class LoopFilter(C.Structure):
    _fields_ = [(n, C.c_double) for n in ("kp", "ki", "integ", "bn", "zeta", "scale")]


class Lockdet(C.Structure):
    _fields_ = [("up_thresh", C.c_double), ("down_thresh", C.c_double), ("n_up", C.c_uint32),
                ("n_down", C.c_uint32), ("count", C.c_uint32), ("locked", C.c_int32)]


def ptr(a, t):
    """ctypes pointer on a NumPy array's data."""
    return a.ctypes.data_as(t)


class Api:
    """Signatures of one object family, looked up on first use by attribute name."""

    def __init__(self, table):
        self._table = table

    def __getattr__(self, name):
        if name not in self._table:
            raise AttributeError(name)
        restype, *args = self._table[name]
        f = fn("dsss", name, restype, *args)
        setattr(self, name, f)
        return f


def blob_api(prefix, obj):
    return {
        prefix + "_state_bytes": (C.c_uint64, obj),
        prefix + "_get_state": (None, obj, u8p),
        prefix + "_set_state": (C.c_int, obj, u8p),
    }


LOP = C.POINTER(Lo)
NCOP = C.POINTER(Nco)
LFP = C.POINTER(LoopFilter)
LDP = C.POINTER(Lockdet)

lo = Api({
    "lo_init": (None, LOP, C.c_double),
    "lo_create": (LOP, C.c_double),
    "lo_destroy": (None, LOP),
    "lo_reset": (None, LOP),
    "lo_get_norm_freq": (C.c_double, LOP),
    "lo_set_norm_freq": (None, LOP, C.c_double),
    "lo_get_phase": (C.c_uint32, LOP),
    "lo_set_phase": (None, LOP, C.c_uint32),
    "lo_get_phase_inc": (C.c_uint32, LOP),
    "lo_steps": (C.c_uint64, LOP, C.c_uint64, f32p, C.c_uint64),
    "lo_steps_ctrl": (C.c_uint64, LOP, f64p, C.c_uint64, f32p, C.c_uint64),
    "lo_steps_max_out": (C.c_uint64,),
    "lo_steps_ctrl_max_out": (C.c_uint64,),
    **blob_api("lo", LOP),
})

nco = Api({
    "nco_create": (NCOP, C.c_double, C.c_uint32),
    "nco_destroy": (None, NCOP),
    "nco_reset": (None, NCOP),
    "nco_get_norm_freq": (C.c_double, NCOP),
    "nco_set_norm_freq": (None, NCOP, C.c_double),
    "nco_get_phase": (C.c_uint32, NCOP),
    "nco_set_phase": (None, NCOP, C.c_uint32),
    "nco_get_phase_inc": (C.c_uint32, NCOP),
    "nco_steps_u32": (C.c_uint64, NCOP, C.c_uint64, u32p, C.c_uint64),
    "nco_steps_u32_scaled": (C.c_uint64, NCOP, C.c_uint64, u32p, C.c_uint64),
    "nco_steps_u32_ovf": (C.c_uint64, NCOP, C.c_uint64, u32p, u8p, C.c_uint64),
    "nco_steps_u32_ctrl": (C.c_uint64, NCOP, f64p, C.c_uint64, u32p, C.c_uint64),
    "nco_steps_u32_scaled_ctrl": (C.c_uint64, NCOP, f64p, C.c_uint64, u32p, C.c_uint64),
    "nco_steps_u32_ovf_ctrl": (C.c_uint64, NCOP, f64p, C.c_uint64, u32p, u8p, C.c_uint64),
    **{f"nco_steps_u32{s}_max_out": (C.c_uint64,)
       for s in ("", "_scaled", "_ovf", "_ctrl", "_scaled_ctrl", "_ovf_ctrl")},
    **blob_api("nco", NCOP),
})

lf = Api({
    "loop_filter_wn": (C.c_double, C.c_double, C.c_double),
    "loop_filter_init": (None, LFP, C.c_double, C.c_double, C.c_double),
    "loop_filter_create": (LFP, C.c_double, C.c_double, C.c_double),
    "loop_filter_destroy": (None, LFP),
    "loop_filter_configure": (None, LFP, C.c_double, C.c_double, C.c_double),
    "loop_filter_reset": (None, LFP),
    "loop_filter_steps": (None, LFP, f64p, f64p, C.c_uint64),
    **blob_api("loop_filter", LFP),
})

ld = Api({
    "lockdet_init": (None, LDP, C.c_double, C.c_double, C.c_uint32, C.c_uint32),
    "lockdet_create": (LDP, C.c_double, C.c_double, C.c_uint32, C.c_uint32),
    "lockdet_destroy": (None, LDP),
    "lockdet_configure": (None, LDP, C.c_double, C.c_double, C.c_uint32, C.c_uint32),
    "lockdet_reset": (None, LDP),
    "lockdet_steps": (C.c_uint64, LDP, f64p, i32p, C.c_uint64),
    **blob_api("lockdet", LDP),
})


def get_state(api, prefix, obj):
    n = getattr(api, prefix + "_state_bytes")(obj)
    buf = np.zeros(n, np.uint8)
    getattr(api, prefix + "_get_state")(obj, ptr(buf, u8p))
    return buf.tobytes()


def set_state(api, prefix, obj, blob):
    buf = np.frombuffer(bytearray(blob), np.uint8)
    return getattr(api, prefix + "_set_state")(obj, ptr(buf, u8p))


def sin_lut():
    """The exported sine table as a NumPy view (filled once an oscillator exists)."""
    lo.lo_destroy(lo.lo_create(0.0))
    return np.ctypeslib.as_array((C.c_float * 65536).in_dll(lib("dsss"), "lo_sin_lut"))


def factory(create, destroy):
    """Generator body of a fixture that makes objects and destroys them afterwards."""
    made = []

    def make(*args):
        o = create(*args)
        assert o, "create returned null"
        made.append(o)
        return o

    yield make
    for o in made:
        destroy(o)


class Costas(C.Structure):
    _fields_ = [("osc", Lo), ("lf", LoopFilter), ("period", C.c_uint64), ("start_freq", C.c_double),
                ("bn", C.c_double), ("zeta", C.c_double), ("bn_fll", C.c_double), ("fll_gain", C.c_double),
                ("prompt_acc", C.c_float * 2), ("acc_count", C.c_uint64), ("prev_prompt", C.c_float * 2),
                ("have_prev", C.c_uint32), ("lock_metric", C.c_double), ("lock", Lockdet),
                ("last_error", C.c_double), ("tlm", C.c_void_p), ("tlm_ids", C.c_int32 * 4)]


CSP = C.POINTER(Costas)

costas = Api({
    "costas_init": (None, CSP, C.c_uint64, C.c_double, C.c_double, C.c_double, C.c_double),
    "costas_create": (CSP, C.c_uint64, C.c_double, C.c_double, C.c_double, C.c_double),
    "costas_destroy": (None, CSP),
    "costas_reset": (None, CSP),
    "costas_set_norm_freq": (None, CSP, C.c_double),
    "costas_configure": (None, CSP, C.c_double, C.c_double),
    "costas_set_bn": (None, CSP, C.c_double),
    "costas_get_bn": (C.c_double, CSP),
    "costas_set_bn_fll": (None, CSP, C.c_double),
    "costas_get_bn_fll": (C.c_double, CSP),
    "costas_configure_lock": (None, CSP, C.c_double, C.c_double, C.c_uint32, C.c_uint32),
    "costas_get_norm_freq": (C.c_double, CSP),
    "costas_get_nco_freq": (C.c_double, CSP),
    "costas_get_lock_metric": (C.c_double, CSP),
    "costas_get_locked": (C.c_int32, CSP),
    "costas_get_last_error": (C.c_double, CSP),
    "costas_steps": (C.c_uint64, CSP, f32p, C.c_uint64, f32p, C.c_uint64),
    "costas_steps_max_out": (C.c_uint64,),
    "costas_set_telemetry": (C.c_int32, CSP, C.c_void_p, C.c_char_p, C.c_int32),
    "costas_tlm_flush": (None, CSP),
    **blob_api("costas", CSP),
})


_get_ptr = C.pythonapi.PyCapsule_GetPointer
_get_ptr.restype, _get_ptr.argtypes = C.c_void_p, [C.py_object, C.c_char_p]


def tlm_ptr(t):
    """The context behind a kelvane.telemetry.Telemetry, as library code receives it."""
    return _get_ptr(t._capsule, b"kelvane.telemetry.kn_tlm")


def mseq(degree=5, taps=(5, 3)):
    """Maximal-length code from a Fibonacci register (0/1 chips)."""
    reg = [1] * degree
    out = []
    for _ in range(2 ** degree - 1):
        out.append(reg[-1])
        fb = 0
        for t in taps:
            fb ^= reg[t - 1]
        reg = [fb] + reg[:-1]
    return np.array(out, np.uint8)
