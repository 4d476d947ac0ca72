"""ctypes view of the noise generator, synthesiser, pulse-shaping and spreading functions,
Doppler channel and scene draws exported by kelvane.dsss."""
import ctypes as C

import numpy as np

from .kn_sync import Api, blob_api, f32p, f64p, ptr, u8p

vp = C.c_void_p
u32, u64, i32, f32, f64 = C.c_uint32, C.c_uint64, C.c_int32, C.c_float, C.c_double

noise = Api({
    "awgn_create": (vp, u64, f32),
    "awgn_destroy": (None, vp),
    "awgn_reset": (None, vp),
    "awgn_reseed": (None, vp, u64),
    "awgn_get_amplitude": (f32, vp),
    "awgn_set_amplitude": (None, vp, f32),
    "awgn_generate": (u64, vp, u64, f32p, u64),
    "awgn_generate_max_out": (u64,),
    **blob_api("awgn", vp),
    "awgn": (i32, u64, u64, f32p, f32),
    "awgn_amplitude_for_snr": (f32, f32, f32),
})

synth = Api({
    "wfm_synth_create": (vp, u32, i32, u32, i32, u32, u64, f64, f64, f64, f64, i32),
    "wfm_synth_destroy": (None, vp),
    "wfm_synth_set_rrc": (i32, vp, f32p, u64),
    "wfm_synth_set_bits": (i32, vp, u8p, u64, u32),
    "wfm_synth_set_dsss_chips": (i32, vp, u8p, u64),
    "wfm_synth_set_dsss": (i32, vp, u8p, u64, u64, u8p, u64, u8p, u64, u8p, u64, i32),
    "wfm_synth_set_dsss_cont": (i32, vp, u8p, u64, u32, u8p, u64, f64),
    "wfm_synth_set_symbols": (i32, vp, f32p, u64),
    "wfm_synth_set_chirp_span": (None, vp, u64),
    "wfm_synth_reset": (None, vp),
    "wfm_synth_reseed_noise": (None, vp, u32),
    **{f"wfm_synth_{d}_{name}": (t, vp) if d == "get" else (None, vp, t)
       for name, t in (("wtype", i32), ("nsps", i32), ("sym_pos", i32), ("cur_re", f32), ("cur_im", f32))
       for d in ("get", "set")},
    **blob_api("wfm_synth", vp),
    "wfm_synth_steps": (None, vp, f32p, u64),
    "wfm_synth_noise_steps": (None, vp, f32p, u64),
})

TONE, NOISE, PN, BPSK, QPSK, CHIRP, BITS, SYMBOLS, DSSS = range(9)
AUTO, FS, EBNO, ESNO = range(4)


def synth_steps(s, n, noise_only=False):
    out = np.zeros(max(n, 1), np.complex64)
    (synth.wfm_synth_noise_steps if noise_only else synth.wfm_synth_steps)(s, fptr(out), n)
    return out[:n]


dsp = Api({
    "wfm_rrc_taps": (None, i32, i32, f32p, f64),
    "wfm_polyphase_bank": (None, f32p, u64, u64, u64, f32p),
    "wfm_rrc_polyphase_bank": (None, i32, u32, f32p, f64),
    "wfm_dsss_spread": (None, f32p, u64, u8p, u64, f32p),
    "wfm_cont_dsss_chips": (u64, u8p, u64, u8p, u64, u64, u8p, f64),
})

doppler = Api({
    "doppler_channel_create": (vp, f64, f64, f64, f64),
    "doppler_channel_destroy": (None, vp),
    "doppler_channel_reset": (None, vp),
    "doppler_channel_execute_max_out": (u64, vp),
    "doppler_channel_execute": (u64, vp, f32p, u64, f32p, u64),
    "doppler_channel_get_elapsed_s": (f64, vp),
    "doppler_channel_get_offset_hz": (f64, vp),
    **blob_api("doppler_channel", vp),
})

draws = Api({
    "wfm_draw_range": (f64, u32, u32, u64, u64, u64, u32, f64, f64),
    "wfm_draw_samples": (u64, u32, u32, u64, u64, u32, u64, u64),
})


def cf32(x):
    return np.ascontiguousarray(x, np.complex64)


def fptr(a):
    """float pointer on a complex64 or float32 array."""
    return ptr(a, f32p)


def generate(g, n, cap=None):
    out = np.zeros(max(n, 1), np.complex64)
    m = noise.awgn_generate(g, n, fptr(out), n if cap is None else cap)
    return out[:m]


def channel_run(ch, x, cap=None):
    x = cf32(x)
    if cap is None:
        cap = 2 * len(x) + 8
    y = np.zeros(max(cap, 1), np.complex64)
    m = doppler.doppler_channel_execute(ch, fptr(x), len(x), fptr(y), cap)
    return y[:m]


__all__ = ["noise", "synth", "synth_steps", "dsp", "doppler", "draws", "cf32", "fptr", "generate", "channel_run",
           "ptr", "u8p", "f32p", "f64p"]
