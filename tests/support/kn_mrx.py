"""ctypes view of the M-PSK receiver and its loop set exported by kelvane.dsss."""
import ctypes as C

import numpy as np

from .kn_resample import CF32
from .kn_rsync import CF, RatesyncLoop
from .kn_sync import Api, LoopFilter, Lockdet, f32p, ptr, u8p


class MpskRx(C.Structure):
    _fields_ = [("sync", RatesyncLoop), ("car_lf", LoopFilter), ("nco_cmd", C.c_double), ("car_scale", C.c_double),
                ("car_error", C.c_double), ("lock_ema", C.c_double), ("car_lock", Lockdet), ("m", C.c_uint32),
                ("sps", C.c_double), ("sps_car", C.c_double), ("m_out", C.c_uint64), ("bn_car", C.c_double),
                ("bn_agc_ratio", C.c_double), ("zeta", C.c_double), ("sym_count", C.c_uint64),
                ("lock_time", C.c_int64), ("differential", C.c_uint32), ("mem_valid", C.c_uint32),
                ("prev_index", C.c_uint32), ("rotation", CF), ("tlm", C.c_void_p), ("tlm_ids", C.c_int32 * 7)]


class MpskReceiver(C.Structure):
    _fields_ = [("ddc", C.c_void_p), ("loops", MpskRx), ("real_input", C.c_uint32), ("norm_freq", C.c_double)]


MLP = C.POINTER(MpskRx)
MRP = C.POINTER(MpskReceiver)
D, U64, U32, I32 = C.c_double, C.c_uint64, C.c_uint32, C.c_int32
CREATE_ARGS = (U32, U64, I32, U64, U32, U64, D, D, D, D, D, D, D, D, I32)

mrx = Api({
    "mpsk_rx_loops_init": (None, MLP, U32, U64, I32, U32, D, D, D, D, D, D, D),
    "mpsk_rx_config_carrier": (None, MLP),
    "mpsk_rx_loops_reset": (None, MLP),
    "mpsk_rx_freq_est": (D, MLP),
    "mpsk_rx_set_freq_est": (None, MLP, D),
    "mpsk_rx_symbol_to_bits": (U32, MLP, u8p, CF32),
    "mpsk_rx_set_telemetry": (I32, MLP, C.c_void_p, C.c_char_p, I32),
    "mpsk_rx_tlm_flush": (None, MLP, CF32),
    "mpsk_rx_loops_state_bytes": (U64, MLP),
    "mpsk_rx_loops_get_state": (None, MLP, u8p),
    "mpsk_rx_loops_set_state": (I32, MLP, u8p),
    "mpsk_receiver_create": (MRP, *CREATE_ARGS),
    "mpsk_receiver_create_real": (MRP, *CREATE_ARGS),
    "mpsk_receiver_create_bpsk": (MRP, I32, U64, U32, I32, D, D, D, D, D, D),
    "mpsk_receiver_destroy": (None, MRP),
    "mpsk_receiver_reset": (None, MRP),
    "mpsk_receiver_steps": (U64, MRP, f32p, U64, f32p, U64),
    "mpsk_receiver_steps_real": (U64, MRP, f32p, U64, f32p, U64),
    "mpsk_receiver_bits": (U64, MRP, f32p, U64, u8p, U64),
    "mpsk_receiver_bits_real": (U64, MRP, f32p, U64, u8p, U64),
    "mpsk_receiver_steps_max_out": (U64,),
    "mpsk_receiver_steps_real_max_out": (U64,),
    "mpsk_receiver_bits_max_out": (U64,),
    "mpsk_receiver_bits_real_max_out": (U64,),
    "mpsk_receiver_set_norm_freq": (None, MRP, D),
    "mpsk_receiver_get_norm_freq": (D, MRP),
    "mpsk_receiver_get_nco_freq": (D, MRP),
    "mpsk_receiver_get_lock": (D, MRP),
    "mpsk_receiver_get_locked": (I32, MRP),
    "mpsk_receiver_get_lock_time": (C.c_int64, MRP),
    "mpsk_receiver_get_last_error": (D, MRP),
    "mpsk_receiver_get_timing_rate": (D, MRP),
    "mpsk_receiver_get_m": (U32, MRP),
    "mpsk_receiver_get_sps": (D, MRP),
    "mpsk_receiver_get_m_out": (U64, MRP),
    "mpsk_receiver_get_zeta": (D, MRP),
    "mpsk_receiver_get_bn_agc_ratio": (D, MRP),
    "mpsk_receiver_get_lock_thresh": (D, MRP),
    "mpsk_receiver_get_lock_drop_thresh": (D, MRP),
    "mpsk_receiver_get_sync_lock_thresh": (D, MRP),
    "mpsk_receiver_get_sync_lock_drop_thresh": (D, MRP),
    "mpsk_receiver_get_num_phases": (U64, MRP),
    "mpsk_receiver_get_clipped": (I32, MRP),
    "mpsk_receiver_get_agc_gain_db": (D, MRP),
    "mpsk_receiver_set_telemetry": (I32, MRP, C.c_void_p, C.c_char_p, I32),
    "mpsk_receiver_state_bytes": (U64, MRP),
    "mpsk_receiver_get_state": (None, MRP, u8p),
    "mpsk_receiver_set_state": (I32, MRP, u8p),
})


def receiver_args(m=2, m_out=0, pulse=1, span=8, differential=0, num_phases=0, sps=4.0, beta=0.35, bn_car=0.01,
                  zeta=0.0, bn_timing=0.005, lock_thresh=0.0, norm_freq=0.0, bn_agc_ratio=0.0, agc=0):
    return (m, m_out, pulse, span, differential, num_phases, sps, beta, bn_car, zeta, bn_timing, lock_thresh,
            norm_freq, bn_agc_ratio, agc)


def run(rx, x, bits=False, cap=None, real=False):
    """One streaming call: symbols (complex64) or bits (uint8)."""
    x = np.ascontiguousarray(x, np.float32 if real else np.complex64)
    if cap is None:
        cap = len(x) * (3 if bits else 1)
    out = np.zeros(max(cap, 1), np.uint8 if bits else np.complex64)
    name = "mpsk_receiver_" + ("bits" if bits else "steps") + ("_real" if real else "")
    n = getattr(mrx, name)(rx, ptr(x, f32p), len(x), ptr(out, u8p if bits else f32p), cap)
    return out[:n]
