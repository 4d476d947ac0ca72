"""Every vector variant of the streaming kernels against the generic one, bit for bit:
lengths around the vector widths and their tails, NaN, infinities and signed zeros among
the inputs, blocks of changing size so that history and phase carry across calls."""
import numpy as np
import pytest

from support.kn_resample import cf32, fir, fir_run, ptr
from support.kn_simd import assert_same_bits, forced, wide, with_specials

rng = np.random.default_rng(13)
# Block lengths around 4, 8, 16, 32 and 64 outputs (one register, one block of registers).
BLOCKS = [1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 257, 1000]


def crandn(n):
    return cf32(rng.standard_normal(n) + 1j * rng.standard_normal(n))


def stream(name, make, run, destroy, blocks):
    """Outputs of a fresh object fed the blocks in turn, with the variant in force."""
    with forced(name):
        obj = make()
        try:
            return [run(obj, b) for b in blocks]
        finally:
            destroy(obj)


def compare(variant, make, run, destroy, blocks):
    ref = stream("generic", make, run, destroy, blocks)
    got = stream(variant, make, run, destroy, blocks)
    for r, g in zip(ref, got):
        assert_same_bits(g, r)


@pytest.fixture(scope="module")
def fir_blocks():
    x = with_specials(crandn(sum(BLOCKS)), rng)
    return np.split(x, np.cumsum(BLOCKS)[:-1])


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("taps", [1, 2, 7, 16, 19, 64, 65])
@pytest.mark.parametrize("cplx", [False, True])
def test_fir(variant, taps, cplx, fir_blocks):
    h = crandn(taps) if cplx else rng.standard_normal(taps).astype(np.float32)
    make = (lambda: fir.fir_create(ptr(h), taps)) if cplx else (lambda: fir.fir_create_real(ptr(h), taps))
    compare(variant, make, fir_run, fir.fir_destroy, fir_blocks)
