"""ctypes view of the timing loop and the rate synchroniser exported by kelvane.dsss, and
the shaped test signals their tests and the receiver's share."""
import ctypes as C

import numpy as np

from .kn_rcvt import RCP
from .kn_resample import RP
from .kn_sync import Api, LoopFilter, Lockdet, f32p, u8p

CF = C.c_float * 2


class RatesyncLoop(C.Structure):
    _fields_ = [("lf", LoopFilter), ("sps", C.c_double), ("m_out", C.c_uint64), ("stage_rate", C.c_double),
                ("stage_taps", C.c_uint64), ("stage", RP), ("bn", C.c_double), ("zeta", C.c_double),
                ("ted", C.c_int32), ("ted_gain", C.c_double), ("ctrl", C.c_double),
                ("timing_error", C.c_double), ("rate", C.c_double), ("primed", C.c_uint32),
                ("warmup", C.c_uint64), ("out_count", C.c_uint64), ("hist", CF * 5), ("hist_fill", C.c_uint64),
                ("prev_sym", CF), ("lock_sum", C.c_double), ("looks", C.c_uint64), ("n_looks", C.c_uint64),
                ("lock_stat", C.c_double), ("lock", Lockdet), ("tlm", C.c_void_p), ("tlm_ids", C.c_int32 * 6)]


class Ratesync(C.Structure):
    _fields_ = [("conv", RCP), ("loop", RatesyncLoop), ("pulse", C.c_uint32), ("beta", C.c_double),
                ("span", C.c_uint64), ("num_phases", C.c_uint64)]


LP = C.POINTER(RatesyncLoop)
RSP = C.POINTER(Ratesync)

rs = Api({
    "ratesync_loop_init": (None, LP, C.c_uint64, C.c_int32, C.c_double, C.c_double, C.c_double),
    "ratesync_loop_reset": (None, LP),
    "ratesync_loop_set_cascade": (None, LP, C.c_uint64, C.c_double),
    "ratesync_loop_bind_cascade": (None, LP, RCP),
    "ratesync_loop_configure": (None, LP, C.c_double, C.c_double),
    "ratesync_loop_configure_lock_raw": (None, LP, C.c_double, C.c_double, C.c_uint64, C.c_uint32, C.c_uint32),
    "ratesync_loop_set_telemetry": (C.c_int32, LP, C.c_void_p, C.c_char_p, C.c_int32),
    "ratesync_loop_tlm_flush": (None, LP),
    "ratesync_loop_state_bytes": (C.c_uint64, LP),
    "ratesync_loop_get_state": (None, LP, u8p),
    "ratesync_loop_set_state": (C.c_int32, LP, u8p),
    "ratesync_create": (RSP, C.c_uint32, C.c_uint64, C.c_uint64, C.c_uint64, C.c_int32, C.c_double, C.c_double,
                        C.c_double, C.c_double),
    "ratesync_destroy": (None, RSP),
    "ratesync_reset": (None, RSP),
    "ratesync_steps": (C.c_uint64, RSP, f32p, C.c_uint64, f32p, C.c_uint64),
    "ratesync_steps_max_out": (C.c_uint64,),
    "ratesync_configure": (None, RSP, C.c_double, C.c_double),
    "ratesync_set_bn": (None, RSP, C.c_double),
    "ratesync_get_bn": (C.c_double, RSP),
    "ratesync_configure_lock_raw": (None, RSP, C.c_double, C.c_double, C.c_uint64, C.c_uint32, C.c_uint32),
    "ratesync_set_telemetry": (C.c_int32, RSP, C.c_void_p, C.c_char_p, C.c_int32),
    "ratesync_get_timing_error": (C.c_double, RSP),
    "ratesync_get_rate": (C.c_double, RSP),
    "ratesync_get_ctrl": (C.c_double, RSP),
    "ratesync_get_lock_stat": (C.c_double, RSP),
    "ratesync_get_locked": (C.c_int32, RSP),
    "ratesync_get_clipped": (C.c_int32, RSP),
    "ratesync_state_bytes": (C.c_uint64, RSP),
    "ratesync_get_state": (None, RSP, u8p),
    "ratesync_set_state": (C.c_int32, RSP, u8p),
    "symsync_ted_slope": (C.c_double, C.c_int32, C.c_int32, C.c_uint64, C.c_double),
})


def cf(v):
    """A ctypes cf32 pair as a Python complex."""
    return complex(v[0], v[1])


# ---- shaped test signals -----------------------------------------------------------------

def rrc(t, beta):
    """Root-raised-cosine pulse of unit symbol period at times t (in symbols)."""
    t = np.asarray(t, float)
    out = np.empty_like(t)
    zero = np.abs(t) < 1e-9
    edge = (np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9) if beta > 0 else np.zeros_like(zero)
    rest = ~(zero | edge)
    out[zero] = 1 - beta + 4 * beta / np.pi
    if edge.any():
        a = np.pi / (4 * beta)
        out[edge] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(a) + (1 - 2 / np.pi) * np.cos(a))
    tr = t[rest]
    out[rest] = ((np.sin(np.pi * tr * (1 - beta)) + 4 * beta * tr * np.cos(np.pi * tr * (1 + beta)))
                 / (np.pi * tr * (1 - (4 * beta * tr) ** 2)))
    return out


def shaped(symbols, sps, beta, span=8, delay=0.0):
    """Symbols shaped by the RRC pulse, sampled at sps samples per symbol (any real sps,
    so a sample-rate offset is a non-integer sps); the first pulse peaks at sample
    span * sps + delay."""
    symbols = np.asarray(symbols, complex)
    n = int((len(symbols) + 2 * span) * sps)
    t = np.arange(n) / sps - span - delay / sps
    y = np.zeros(n, complex)
    k0 = np.floor(t).astype(int)
    for d in range(-span - 1, span + 2):
        k = k0 - d
        ok = (k >= 0) & (k < len(symbols))
        y[ok] += symbols[k[ok]] * rrc(t[ok] - k[ok], beta)
    return y.astype(np.complex64)


def psk(rng, m, n):
    """n random M-PSK symbols on the points exp(j 2 pi k / M) and their indices."""
    k = rng.integers(0, m, n)
    return np.exp(2j * np.pi * k / m), k
