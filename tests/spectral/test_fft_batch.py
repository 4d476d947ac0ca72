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


rows_oop = fn("dsss", "pocketfft_plan_rows_oop_cf32", P, u64, u64, P, P, C.c_int)
swaps = fn("dsss", "kn_fft_measured_swaps", u64)


def aligned(rng, n):
    """n complex64 samples at a 64-byte boundary (as the worker's planning arrays are)."""
    raw = np.zeros(n + 8, np.complex64)
    skip = (-raw.ctypes.data % 64) // 8
    a = raw[skip:skip + n]
    a[:] = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    return a


@pytest.mark.parametrize("n, sign", [(3000, -1), (2560, 1)])
def test_out_of_place_rows_move_to_a_measured_plan(n, sign):
    # A batch that has run long enough swaps its estimated plan for a measured one between
    # two executions; every execution, before and after, transforms the input it is given.
    rng = np.random.default_rng(n)
    x, y = aligned(rng, n), aligned(rng, n)
    want = lambda: np.fft.fft(x) if sign < 0 else np.fft.ifft(x) * n
    b = rows_oop(n, 1, x.ctypes.data, y.ctypes.data, sign)
    assert b
    start, runs = swaps(), 0
    while swaps() == start and runs < 400000:
        if runs % 997 == 0:
            x[:] = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        run(b)
        runs += 1
        if runs % 997 == 1:
            np.testing.assert_allclose(y, want(), rtol=0, atol=2e-6 * np.abs(want()).max() * np.log2(n))
    assert swaps() == start + 1, "no measured plan after %d runs" % runs
    run(b)
    np.testing.assert_allclose(y, want(), rtol=0, atol=2e-6 * np.abs(want()).max() * np.log2(n))
    # A batch destroyed while its measurement may still run lets go of it; the planner keeps
    # what it measured, so a new batch of the shape starts on a measured plan.
    other = rows_oop(n, 1, x.ctypes.data, y.ctypes.data, -sign)
    for _ in range(runs):
        run(other)
    destroy(other)
    again = rows_oop(n, 1, x.ctypes.data, y.ctypes.data, sign)
    run(again)
    np.testing.assert_allclose(y, want(), rtol=0, atol=2e-6 * np.abs(want()).max() * np.log2(n))
    destroy(again)
    destroy(b)
