"""ctypes view of the rate converter exported by kelvane.dsss (record and signatures)."""
import ctypes as C

import numpy as np

from .kn_resample import CF32, RP, ptr
from .kn_sync import Api, f32p, f64p, i32p, u8p
from .kn_sync import factory as made  # noqa: F401

STAGE_HB, STAGE_CIC, STAGE_RESAMP = 0, 1, 2
PULSE_IANDD, PULSE_RRC, PULSE_NONE = 0, 1, 2


class RateConverter(C.Structure):
    _fields_ = [("rate", C.c_double), ("compensate", C.c_int32), ("num_stages", C.c_int32),
                ("kinds", C.c_int32 * 3), ("stages", C.c_void_p * 3), ("work_a", C.c_void_p),
                ("work_b", C.c_void_p), ("work_cap", C.c_uint64), ("pulse", C.c_int32),
                ("beta", C.c_double), ("span", C.c_uint64), ("pulse_sps", C.c_double),
                ("num_phases", C.c_uint64), ("narrow_pulse", C.c_uint8), ("agc", C.c_void_p),
                ("bank_sps", C.c_double), ("pulse_energy", C.c_double), ("agc_ref_db", C.c_double),
                ("agc_bw", C.c_double), ("agc_alpha", C.c_double), ("tlm", C.c_void_p),
                ("prefix", C.c_char * 32), ("decim", C.c_uint32)]


class Agc(C.Structure):
    _fields_ = [("ref_db", C.c_double), ("step", C.c_double), ("alpha", C.c_double),
                ("block_len", C.c_uint64), ("clip_db", C.c_double), ("update_period", C.c_uint64),
                ("gain_db", C.c_double), ("smoothed", C.c_double), ("lin_gain", C.c_double),
                ("counter", C.c_uint64), ("clip_amp", C.c_float), ("tlm", C.c_void_p),
                ("gain_id", C.c_uint32), ("level_id", C.c_uint32)]


class CicStage(C.Structure):
    _fields_ = [("cic", C.c_void_p), ("comp", C.c_void_p), ("R", C.c_uint32), ("compensate", C.c_uint32)]


RCP = C.POINTER(RateConverter)
VP = C.c_void_p

rc = Api({
    "RateConverter_create": (RCP, C.c_int32, C.c_double),
    "RateConverter_create_matched": (RCP, C.c_int32, C.c_uint32, C.c_uint64, C.c_uint64, C.c_double,
                                     C.c_double, C.c_double),
    "RateConverter_destroy": (None, RCP),
    "RateConverter_reset": (None, RCP),
    "RateConverter_execute": (C.c_uint64, RCP, f32p, C.c_uint64, f32p, C.c_uint64),
    "RateConverter_execute_ctrl": (C.c_uint64, RCP, f32p, C.c_uint64, f32p, C.c_uint64, C.c_double),
    "RateConverter_execute_ctrl_push_tap": (C.c_uint64, RCP, f32p, C.c_uint64, f32p, i32p, CF32, C.c_double),
    "RateConverter_execute_ctrl_push": (C.c_uint64, RCP, f32p, C.c_uint64, CF32, C.c_double),
    "RateConverter_convert": (C.c_uint64, C.c_int32, f32p, C.c_uint64, f32p, C.c_uint64, C.c_double),
    "RateConverter_execute_max_out": (C.c_uint64, RCP),
    "RateConverter_execute_ctrl_max_out": (C.c_uint64, RCP),
    "RateConverter_execute_ctrl_push_max_out": (C.c_uint64, RCP),
    "RateConverter_set_rate": (None, RCP, C.c_double),
    "RateConverter_get_rate": (C.c_double, RCP),
    "RateConverter_num_stages": (C.c_int32, RCP),
    "RateConverter_get_narrow_pulse": (C.c_int32, RCP),
    "RateConverter_get_clipped": (C.c_int32, RCP),
    "RateConverter_gain": (C.c_double, RCP),
    "RateConverter_num_bank_shape": (C.c_uint64, RCP),
    "RateConverter_bank_shape_value": (C.c_uint64, RCP, C.c_uint64),
    "RateConverter_stage_label": (C.c_int32, RCP, C.c_int32, C.c_char_p, C.c_uint64),
    "RateConverter_stages_value": (C.c_void_p, RCP, C.c_uint64),
    "RateConverter_state_bytes": (C.c_uint64, RCP),
    "RateConverter_get_state": (None, RCP, u8p),
    "RateConverter_set_state": (C.c_int32, RCP, u8p),
    "RateConverter_enable_agc": (C.c_int32, RCP, C.c_double, C.c_double),
    "RateConverter_agc_ref_db": (C.c_double, RCP),
    "RateConverter_agc_gain_db": (C.c_double, RCP),
    "RateConverter_set_telemetry": (C.c_int32, RCP, C.c_void_p, C.c_char_p, C.c_int32),
    "RateConverter_get_bank_sps": (C.c_double, RCP),
    "ciccompmf": (C.c_int32, f64p, C.c_uint32, C.c_uint32, C.c_uint32),
})


def agc_of(r):
    """The converter's AGC record (None without one)."""
    p = r.contents.agc
    return C.cast(p, C.POINTER(Agc)).contents if p else None


def labels(r):
    out = []
    for i in range(rc.RateConverter_num_stages(r)):
        p = rc.RateConverter_stages_value(r, i)
        out.append(C.string_at(p).decode())
    return out


def terminal(r):
    """The last stage as a resampler record."""
    s = r.contents
    return C.cast(s.stages[s.num_stages - 1], RP)


def execute(r, x, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    if cap is None:
        cap = int(len(x) * max(r.contents.rate, 1.0)) + 8
    y = np.zeros(max(cap, 1), np.complex64)
    m = rc.RateConverter_execute(r, ptr(x), len(x), ptr(y), cap)
    return y[:m]


def execute_ctrl(r, x, dev, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    if cap is None:
        cap = int(len(x) * max(r.contents.rate, 1.0) * 1.5) + 8
    y = np.zeros(max(cap, 1), np.complex64)
    m = rc.RateConverter_execute_ctrl(r, ptr(x), len(x), ptr(y), cap, dev)
    return y[:m]


def push(r, x, dev, cap=8, tap=False):
    """One sample through the push form; with tap=True also (tap sample, tap valid)."""
    y = np.zeros(max(cap, 1), np.complex64)
    x = complex(x)
    if not tap:
        m = rc.RateConverter_execute_ctrl_push(r, ptr(y), cap, CF32(x.real, x.imag), dev)
        return y[:m]
    t = np.zeros(1, np.complex64)
    v = C.c_int32(7)
    m = rc.RateConverter_execute_ctrl_push_tap(r, ptr(y), cap, ptr(t), C.byref(v), CF32(x.real, x.imag), dev)
    return y[:m], t[0], v.value


def get_state(r):
    buf = np.zeros(rc.RateConverter_state_bytes(r), np.uint8)
    rc.RateConverter_get_state(r, ptr(buf, u8p))
    return buf.tobytes()


def set_state(r, blob):
    buf = np.frombuffer(bytearray(blob), np.uint8)
    return rc.RateConverter_set_state(r, ptr(buf, u8p))


def ciccomp(R):
    h = np.zeros(7)
    rc.ciccompmf(ptr(h, f64p), 4, R, 7)
    return h


def tone(n, f, amp=0.5):
    return (amp * np.exp(2j * np.pi * f * np.arange(n))).astype(np.complex64)
