"""The FFT planner held from another thread, for tests of what waits for it and what must not.

A plan of a large prime length, made through the planner's own entry points (reached through
the module) takes about half a second even as an estimate, whatever the planner has seen
before; double and single precision have a planner each.
"""
import ctypes
import threading

import numpy as np

from kelvane import spectral

HELD_N = 2000003
_fftw = ctypes.CDLL(spectral.__file__)
for _pfx in ("fftw", "fftwf"):
    getattr(_fftw, _pfx + "_plan_dft_1d").restype = ctypes.c_void_p
    getattr(_fftw, _pfx + "_plan_dft_1d").argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                                      ctypes.c_uint]
    getattr(_fftw, _pfx + "_destroy_plan").argtypes = [ctypes.c_void_p]


def _hold(pfx, dtype, ready):
    a, b = np.empty(HELD_N, dtype), np.empty(HELD_N, dtype)
    plan, destroy = getattr(_fftw, pfx + "_plan_dft_1d"), getattr(_fftw, pfx + "_destroy_plan")
    ready.set()
    destroy(plan(HELD_N, a.ctypes.data, b.ctypes.data, -1, 1 << 6))  # an estimate


def hold_planners():
    """Started threads holding both planners for about half a second each; join them. Returns once
    both are about to plan: on a loaded machine a thread started but not yet run let a constructor
    take the planner first."""
    ready = [threading.Event(), threading.Event()]
    holders = [threading.Thread(target=_hold, args=a + (e,))
               for a, e in zip((("fftw", np.complex128), ("fftwf", np.complex64)), ready)]
    for h in holders:
        h.start()
    for e in ready:
        e.wait(10.0)
    return holders
