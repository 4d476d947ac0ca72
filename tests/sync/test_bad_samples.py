"""One bad sample (a spike of 1e2 or 1e4, a NaN, an infinity) in a clean stream: every
tracking loop decides as it would without it again within a stated number of symbols,
keeps producing symbols, ends with the clean run's lock flags, and its state stays
finite."""
import ctypes as C
from functools import lru_cache

import numpy as np
import pytest

from support.kn_bad import BAD, BAD_IDS, Case, assert_recovers, clean_run, spread_periods, truth_errors
from support.kn_ctypes import fn
from support.kn_mrx import mrx, receiver_args, run as mrx_run
from support.kn_rsync import psk, rs, shaped
from support.kn_symsync import steps as symsync_steps, symsync
from support.kn_sync import costas, f32p, ptr

c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
U64, D, P = C.c_uint64, C.c_double, C.c_void_p
dll_create = fn("dsss", "dll_create", P, P, U64, U64, U64, D, D, D, D)
dll_destroy = fn("dsss", "dll_destroy", None, P)
dll_steps = fn("dsss", "dll_steps", U64, P, c64, U64, c64, U64)
dll_get = {name: fn("dsss", "dll_get_" + name, D, P)
           for name in ("code_phase", "code_rate", "last_error", "lock_stat", "noise_est")}
dll_locked = fn("dsss", "dll_get_locked", C.c_int, P)


# ---- builders ---------------------------------------------------------------------------

def costas_case():
    per, f, periods = 100, 0.01, 600
    rng = np.random.default_rng(1)
    bits = rng.integers(0, 2, periods)
    n = np.arange(periods * per)
    x = ((1.0 - 2.0 * np.repeat(bits, per)) * np.exp(2j * np.pi * f * n + 0.5j)).astype(np.complex64)

    def run(c, x):
        x = np.ascontiguousarray(x, np.complex64)
        out = np.zeros(len(x) // per + 2, np.complex64)
        return out[:costas.costas_steps(c, ptr(x, f32p), len(x), ptr(out, f32p), len(out))]

    return Case(lambda: costas.costas_create(per, 0.01, 0.707, f + 2e-5, 0.0), run,
                lambda c: [costas.costas_get_norm_freq(c), costas.costas_get_nco_freq(c),
                           costas.costas_get_lock_metric(c), costas.costas_get_last_error(c)],
                x, bits, 300 * per + 37, lambda c: [costas.costas_get_locked(c)])


def dll_case(segments):
    spc = 4
    code, x, data = spread_periods(800, spc)
    L = len(code)

    def run(h, x):
        x = np.ascontiguousarray(x, np.complex64)
        out = np.zeros((len(x) // (L * spc) + 2) * segments, np.complex64)
        y = out[:dll_steps(h, x, len(x), out, len(out))]
        return y.reshape(-1, segments).sum(axis=1)  # one value per code period

    return Case(lambda: dll_create(code.ctypes.data, L, spc, segments, 3.2, 0.01, 0.707, 0.5), run,
                lambda h: [g(h) for g in dll_get.values()], x, data, 300 * L * spc + 17, lambda h: [dll_locked(h)])


def symsync_case():
    s, k = psk(np.random.default_rng(1), 2, 3000)
    return Case(lambda: symsync.symsync_create(4, 2, 0, 0.01, 0.707), symsync_steps,
                lambda o: [symsync.symsync_get_rate(o), symsync.symsync_get_timing_error(o),
                           symsync.symsync_get_lock_stat(o), o.contents.lf.integ, o.contents.power],
                shaped(s, 4 * (1 + 1e-4), 0.35), k, 6002, lambda o: [symsync.symsync_get_locked(o)])


def ratesync_case():
    s, k = psk(np.random.default_rng(1), 2, 3000)

    def run(r, x):
        x = np.ascontiguousarray(x, np.complex64)
        out = np.zeros(len(x) + 1, np.complex64)
        return out[:rs.ratesync_steps(r, ptr(x, f32p), len(x), ptr(out, f32p), len(x))]

    return Case(lambda: rs.ratesync_create(1, 8, 4, 64, 0, 8.0, 0.35, 0.01, 0.7071), run,
                lambda r: [rs.ratesync_get_ctrl(r), rs.ratesync_get_rate(r), rs.ratesync_get_timing_error(r),
                           rs.ratesync_get_lock_stat(r), r.contents.loop.lf.integ],
                shaped(s, 8 * (1 + 1e-4), 0.35), k, 12004, lambda r: [rs.ratesync_get_locked(r)])


def mpsk_case(real):
    sps, f0 = (12.0, 0.2) if real else (4.0, 0.05)
    s, k = psk(np.random.default_rng(3), 2, 4000)
    x = shaped(s, sps * (1 + 1e-4), 0.35, delay=1.3).astype(np.complex128)
    x *= np.exp(2j * np.pi * (f0 + 2e-4) * np.arange(len(x)))
    x = (np.sqrt(2) * x.real).astype(np.float32) if real else x.astype(np.complex64)
    create = mrx.mpsk_receiver_create_real if real else mrx.mpsk_receiver_create
    # The gain control on, as the DSSS receivers run it.
    return Case(lambda: create(*receiver_args(m=2, sps=sps, norm_freq=f0, agc=1)),
                lambda rx, x: mrx_run(rx, x, real=real),
                lambda rx: [mrx.mpsk_receiver_get_norm_freq(rx), mrx.mpsk_receiver_get_nco_freq(rx),
                            mrx.mpsk_receiver_get_timing_rate(rx), mrx.mpsk_receiver_get_lock(rx),
                            mrx.mpsk_receiver_get_agc_gain_db(rx), rx.contents.loops.sync.ctrl],
                x, k, int(len(x) * 0.4),
                lambda rx: [mrx.mpsk_receiver_get_locked(rx), rx.contents.loops.sync.lock.locked])


DESTROY = {"costas": costas.costas_destroy, "dll-1": dll_destroy, "dll-4": dll_destroy,
           "symsync": symsync.symsync_destroy, "ratesync": rs.ratesync_destroy,
           "mpsk-complex": mrx.mpsk_receiver_destroy, "mpsk-real": mrx.mpsk_receiver_destroy}


@lru_cache(maxsize=None)
def case(name):
    """The case and its clean run's decisions and lock flags."""
    c = {"costas": costas_case, "dll-1": lambda: dll_case(1), "dll-4": lambda: dll_case(4),
         "symsync": symsync_case, "ratesync": ratesync_case, "mpsk-complex": lambda: mpsk_case(False),
         "mpsk-real": lambda: mpsk_case(True)}[name]()
    return c, clean_run(c, DESTROY[name])


# Symbols (code periods for the Costas loop and the code loop) after the bad sample by
# which the decisions agree with the clean run's again; the timing loops wait for the
# sample to leave the matched filter (about 16 symbols of span).
WITHIN = [("costas", 2), ("dll-1", 2), ("dll-4", 2), ("symsync", 4), ("ratesync", 25), ("mpsk-complex", 25),
          ("mpsk-real", 25)]


@pytest.mark.parametrize("name", list(DESTROY))
def test_clean_runs_decide_the_sent_symbols(name):
    c, clean = case(name)
    assert truth_errors(clean[0], c.truth, c.m) == 0
    assert c.locks is None or all(clean[1])


@pytest.mark.parametrize("value", BAD, ids=BAD_IDS)
@pytest.mark.parametrize("name,within", WITHIN)
def test_one_bad_sample_is_recovered_from(name, within, value):
    c, clean = case(name)
    assert_recovers(c, clean, value, within, DESTROY[name])
