"""ctypes view of the decimators exported by kelvane.dsss: halfbands (cf32, real-to-complex,
Q15), CIC and the droop-compensator design."""
import ctypes as C

import numpy as np

from .kn_sync import Api, blob_api, f32p, f64p, ptr, u8p

i16p = C.POINTER(C.c_int16)
vp = C.c_void_p

# Halfband FIR branch of the rate converter and the real-input down-converter.
KN_HB_FIR = np.array([
    0.001579053234308958, -0.004675773438066244, 0.010443178936839104, -0.020174624398350716,
    0.035798925906419754, -0.06086637079715729, 0.10411340743303299, -0.19753780961036682,
    0.6316009163856506, 0.6316009163856506, -0.19753780961036682, 0.10411340743303299,
    -0.06086637079715729, 0.035798925906419754, -0.020174624398350716, 0.010443178936839104,
    -0.004675773438066244, 0.001579053234308958, 0.0], np.float32)


class HbQ15(C.Structure):
    _fields_ = [("num_taps", C.c_uint64), ("half", C.c_uint64), ("padded_half", C.c_uint64),
                ("centre", C.c_uint64), ("even", C.c_uint32), ("taps", vp), ("ring_ai", vp),
                ("ring_aq", vp), ("ring_bi", vp), ("ring_bq", vp), ("size", C.c_uint64),
                ("mask", C.c_uint64), ("idx_a", C.c_uint64), ("idx_b", C.c_uint64),
                ("pending", C.c_uint32), ("held_i", C.c_int16), ("held_q", C.c_int16), ("taps_rev", vp),
                ("line_ai", vp), ("line_aq", vp), ("line_bi", vp), ("line_bq", vp), ("narrow", C.c_uint32)]


class Cic(C.Structure):
    _fields_ = [("integ_i", C.c_uint64 * 4), ("integ_q", C.c_uint64 * 4), ("comb_i", C.c_uint64 * 4),
                ("comb_q", C.c_uint64 * 4), ("R", C.c_uint32), ("phase", C.c_uint32),
                ("shift", C.c_uint32), ("clip", C.c_uint8)]


Q15P = C.POINTER(HbQ15)
CICP = C.POINTER(Cic)


def halfband_api(prefix, x_t, y_t, obj=vp, max_out=False):
    t = {
        prefix + "_create": (obj, C.c_uint64, f32p),
        prefix + "_destroy": (None, obj),
        prefix + "_reset": (None, obj),
        prefix + "_execute": (C.c_uint64, obj, x_t, C.c_uint64, y_t, C.c_uint64),
        prefix + "_get_rate": (C.c_double, obj),
        prefix + "_get_num_taps": (C.c_uint64, obj),
        **blob_api(prefix, obj),
    }
    if max_out:
        t[prefix + "_execute_max_out"] = (C.c_uint64, obj)
    return t


hb = Api({**halfband_api("hbdecim", vp, vp), "hbdecim_dc_gain": (C.c_double, vp)})
r2c = Api(halfband_api("hbdecim_r2c", f32p, vp))
q15 = Api(halfband_api("hbdecim_q15", i16p, i16p, Q15P, max_out=True))
fwd = Api({
    "HalfbandDecimator_create": (vp, f32p, C.c_uint64),
    **{k.replace("hbdecim", "HalfbandDecimator"): v for k, v in halfband_api("hbdecim", vp, vp, max_out=True).items()
       if not k.endswith("_create")},
})
cic = Api({
    "cic_create": (CICP, C.c_uint32),
    "cic_destroy": (None, CICP),
    "cic_reset": (None, CICP),
    "cic_reconfigure": (None, CICP, C.c_uint32),
    "cic_decimate": (C.c_uint64, CICP, vp, C.c_uint64, vp, C.c_uint64),
    "cic_decimate_max_out": (C.c_uint64, CICP),
    "cic_dc_gain": (C.c_double, CICP),
    **blob_api("cic", CICP),
    "ciccompmf": (C.c_int, f64p, C.c_uint32, C.c_uint32, C.c_uint32),
    "ciccomp_solve": (C.c_int, f64p, f64p, C.c_uint32),
})
