"""The kernel-variant hook every module exports: refusals, read-back, return to the
detected variant, and one module's choice leaving the others alone."""
import ctypes as C

import pytest

from support.kn_ctypes import fn

MODULES = ["spectral", "ber", "resample", "dsss", "scorvel"]


def hook(module):
    return (fn(module, "kn_simd_force", C.c_int32, C.c_int32), fn(module, "kn_simd_variant", C.c_int32),
            fn(module, "kn_simd_detected", C.c_int32))


@pytest.mark.parametrize("module", MODULES)
def test_force_and_return(module):
    force, variant, detected = hook(module)
    best = detected()
    assert best in (0, 1, 2) and variant() == best
    try:
        for v in range(best + 1):
            assert force(v) == v and variant() == v
        for bad in (best + 1, 3, -2, 2**31 - 1):
            assert force(bad) == -4
        assert variant() == best  # refusals leave the last accepted variant in force
    finally:
        assert force(-1) == best
    assert variant() == best


def test_modules_choose_apart():
    f_dsss, v_dsss, _ = hook("dsss")
    f_res, v_res, d_res = hook("resample")
    try:
        assert f_dsss(0) == 0
        assert v_res() == d_res()
    finally:
        f_dsss(-1)
