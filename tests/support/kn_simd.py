"""Forcing the streaming kernels' instruction-set variant of a module, and comparing
outputs bit for bit."""
import contextlib
import ctypes as C

import numpy as np
import pytest

from .kn_ctypes import fn

VARIANTS = {"generic": 0, "avx2": 1, "avx512": 2}


@contextlib.contextmanager
def forced(name, module="dsss"):
    """Runs the block with the named variant in force in the module, then returns to the
    detected one; skips the test when the CPU lacks the variant."""
    force = fn(module, "kn_simd_force", C.c_int32, C.c_int32)
    want = VARIANTS[name]
    if force(want) != want:
        pytest.skip(f"{name} kernels need a CPU that runs them")
    try:
        yield
    finally:
        force(-1)


def wide():
    """The vector variants, for parametrising a comparison with the generic kernels."""
    return [n for n in VARIANTS if n != "generic"]


def bits(a):
    """Bit patterns of a float array, every NaN folded to one pattern."""
    a = np.ascontiguousarray(a)
    f = a.view(np.float32 if a.dtype in (np.float32, np.complex64) else np.float64)
    u = f.view(np.uint32 if f.dtype == np.float32 else np.uint64).copy()
    u[np.isnan(f)] = 0x7FC00000 if f.dtype == np.float32 else 0x7FF8000000000000
    return u


def assert_same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape
    ba, bb = bits(a), bits(b)
    bad = np.flatnonzero(ba != bb)
    assert bad.size == 0, f"{bad.size} of {ba.size} floats differ, the first at float {bad[0]}"


def with_specials(x, rng, count=2):
    """x with a few NaN, +-inf, -0.0 and huge values scattered over both parts."""
    x = np.array(x, copy=True)
    f = x.view(np.float32 if x.dtype == np.complex64 else x.dtype)
    for v in (np.nan, np.inf, -np.inf, -0.0, 3e38):
        f[rng.integers(0, f.size, count)] = v
    return x
