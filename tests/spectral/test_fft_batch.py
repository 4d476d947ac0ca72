"""Batched in-place transforms of the plan layer (rows and columns of a grid) against
NumPy, including row lengths with large prime factors (the chirp-z path)."""
import ctypes as C

import numpy as np
import pytest

from support.kn_ctypes import fn

P, u64 = C.c_void_p, C.c_uint64
rows = fn("dsss", "pocketfft_plan_rows_cf32", P, u64, u64, P, C.c_int)
cols = fn("dsss", "pocketfft_plan_columns_cf32", P, u64, u64, P, C.c_int)
run = fn("dsss", "pocketfft_execute_batch", None, P)
destroy = fn("dsss", "pocketfft_destroy_batch", None, P)


def grid(rng, r, c):
    return (rng.standard_normal((r, c)) + 1j * rng.standard_normal((r, c))).astype(np.complex64)


@pytest.mark.parametrize("n, howmany", [(2046, 11), (1023, 3), (254, 1), (127, 2), (62, 5), (64, 4),
                                        (4096, 2), (1, 3), (97, 1), (3 * 37, 2)])
@pytest.mark.parametrize("sign", [-1, 1])
def test_rows(n, howmany, sign):
    rng = np.random.default_rng(n)
    x = grid(rng, howmany, n)
    want = np.fft.fft(x, axis=1) if sign < 0 else np.fft.ifft(x, axis=1) * n
    b = rows(n, howmany, x.ctypes.data, sign)
    assert b
    run(b)
    run(b)  # the plan stays bound to its buffer: a second run transforms the result again
    destroy(b)
    again = np.fft.fft(want, axis=1) if sign < 0 else np.fft.ifft(want, axis=1) * n
    scale = np.abs(again).max()
    np.testing.assert_allclose(x, again, rtol=0, atol=2e-6 * scale * np.log2(max(n, 2)))


@pytest.mark.parametrize("n, howmany", [(2, 254), (8, 31), (16, 3)])
def test_columns(n, howmany):
    rng = np.random.default_rng(howmany)
    x = grid(rng, n, howmany)
    want = np.fft.fft(x, axis=0)
    b = cols(n, howmany, x.ctypes.data, -1)
    run(b)
    destroy(b)
    np.testing.assert_allclose(x, want, rtol=0, atol=1e-5 * np.abs(want).max())


def test_refusals():
    x = np.zeros(4, np.complex64)
    assert not rows(0, 1, x.ctypes.data, -1)
    assert not rows(4, 0, x.ctypes.data, -1)
    assert not rows(2**62, 4, x.ctypes.data, -1)
    assert not cols(4, 1, None, -1)
    destroy(None)
