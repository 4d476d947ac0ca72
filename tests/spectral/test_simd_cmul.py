"""The complex-product kernels of every instruction-set variant against the generic one, bit
for bit, through the chirp-z row transforms (lengths with a prime factor above 13), which
multiply by the chirp and the kernel spectrum with them."""
import ctypes as C

import numpy as np
import pytest

from support.kn_ctypes import fn

force = fn("spectral", "kn_simd_force", C.c_int32, C.c_int32)
detected = fn("spectral", "kn_simd_detected", C.c_int32)
plan_rows = fn("spectral", "pocketfft_plan_rows_cf32", C.c_void_p, C.c_uint64, C.c_uint64, C.c_void_p, C.c_int)
execute = fn("spectral", "pocketfft_execute_batch", None, C.c_void_p)
destroy = fn("spectral", "pocketfft_destroy_batch", None, C.c_void_p)


def aligned(n):
    raw = np.empty(n + 8, np.complex64)
    off = (-raw.ctypes.data % 64) // 8
    return raw[off:off + n]


def rows(variant, x, n, howmany, sign):
    buf = aligned(n * howmany)
    assert force(variant) == variant
    try:
        b = plan_rows(n, howmany, buf.ctypes.data, sign)
        assert b
        buf[:] = x
        execute(b)
        destroy(b)
    finally:
        force(-1)
    return buf.copy()


# odd lengths leave a tail of 1 to 7 products after the vector blocks
@pytest.mark.parametrize("n, howmany, sign", [(2046, 3, -1), (67, 5, 1), (1031, 1, -1), (94, 7, 1)])
@pytest.mark.parametrize("variant", range(1, 3))
def test_vector_products_match_the_generic_bits(variant, n, howmany, sign):
    if variant > detected():
        pytest.skip("the CPU does not run this variant")
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n * howmany) + 1j * rng.standard_normal(n * howmany)).astype(np.complex64)
    want = rows(0, x, n, howmany, sign)
    got = rows(variant, x, n, howmany, sign)
    assert got.view(np.uint32).tobytes() == want.view(np.uint32).tobytes()
    ref = np.fft.fft(x.reshape(howmany, n).astype(np.complex128), axis=1) if sign < 0 else \
        np.fft.ifft(x.reshape(howmany, n).astype(np.complex128), axis=1) * n
    np.testing.assert_allclose(want.reshape(howmany, n), ref, rtol=0, atol=2e-4 * np.abs(ref).max())
