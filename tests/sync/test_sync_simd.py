"""The vector variants of the tracking kernels against the generic ones, bit for bit: the
delay-locked loop's correlators (outputs and the whole state blob) over codes, sample
rates, spacings and segment counts, with blocks cut around the eight-sample rounds."""
import ctypes as C

import numpy as np
import pytest

from support.kn_ctypes import fn
from support.kn_simd import assert_same_bits, forced, wide, with_specials

U64, D, P = C.c_uint64, C.c_double, C.c_void_p
c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
_create = fn("dsss", "dll_create", P, P, U64, U64, U64, D, D, D, D)
_destroy = fn("dsss", "dll_destroy", None, P)
_steps = fn("dsss", "dll_steps", U64, P, c64, U64, c64, U64)
_state_bytes = fn("dsss", "dll_state_bytes", U64, P)
_get_state = fn("dsss", "dll_get_state", None, P, C.c_char_p)

rng = np.random.default_rng(21)
CUTS = [1, 7, 8, 9, 15, 16, 17, 64, 333, 1000, 4093]


def signal(code, spc, n, offset, noise=0.3):
    chips = 1.0 - 2.0 * code[(np.arange(n) // spc + offset) % len(code)]
    w = noise * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return (chips * np.exp(0.3j) + w).astype(np.complex64)


def run(variant, code, spc, segments, spacing, x, cuts):
    with forced(variant):
        d = _create(code.ctypes.data, len(code), spc, segments, 0.25, 0.01, 0.707, spacing)
        try:
            outs, k = [], 0
            for c in cuts * (len(x) // sum(cuts) + 1):
                b = np.ascontiguousarray(x[k:k + c])
                if not len(b):
                    break
                y = np.zeros(len(b) // spc + segments + 2, np.complex64)
                outs.append(y[:_steps(d, b, len(b), y, len(y))])
                k += c
            blob = C.create_string_buffer(_state_bytes(d))
            _get_state(d, blob)
            return np.concatenate(outs), blob.raw
        finally:
            _destroy(d)


CASES = {
    # name: (code length, spc, segments, spacing)
    "L1023 spc2": (1023, 2, 1, 0.5),
    "L1023 spc2 seg4": (1023, 2, 4, 0.5),
    "L127 spc4 seg3": (127, 4, 3, 0.25),
    "L31 spc1": (31, 1, 1, 0.5),
    "L7 spc3": (7, 3, 1, 1.0),
    "L5 spc2 seg5": (5, 2, 5, 0.5),
    "L3 spc4": (3, 4, 1, 0.5),
    "L1 spc8": (1, 8, 1, 0.0),
    "L63 spc2 negative spacing": (63, 2, 1, -0.3),
    "L63 spc2 wide spacing": (63, 2, 2, 70.0),
}


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("case", CASES)
def test_dll_steps(variant, case):
    L, spc, segments, spacing = CASES[case]
    code = rng.integers(0, 2, L).astype(np.uint8)
    x = signal(code, spc, 30 * L * spc + 5000, 3)
    ref_y, ref_blob = run("generic", code, spc, segments, spacing, x, CUTS)
    y, blob = run(variant, code, spc, segments, spacing, x, CUTS)
    assert_same_bits(y, ref_y)
    assert blob == ref_blob


@pytest.mark.parametrize("variant", wide())
def test_dll_steps_non_finite_input(variant):
    code = rng.integers(0, 2, 255).astype(np.uint8)
    x = with_specials(signal(code, 2, 20000, 0), rng, count=1)
    ref_y, _ = run("generic", code, 2, 1, 0.5, x, CUTS)
    y, _ = run(variant, code, 2, 1, 0.5, x, CUTS)
    assert_same_bits(y, ref_y)


# ---- mixing: the oscillator alone, and the down-converters that mix before converting ----

from support.kn_symsync import ddc  # noqa: E402
from support.kn_sync import f32p, lo, ptr  # noqa: E402

LENGTHS = [1, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1000]


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("freq", [0.0, 0.123456, -0.3, 0.5, 1e-9])
def test_lo_steps(variant, freq):
    def gen(name):
        with forced(name):
            o = lo.lo_create(freq)
            lo.lo_set_phase(o, 0xFFFF0123)
            out = []
            for n in LENGTHS:
                y = np.zeros(n, np.complex64)
                assert lo.lo_steps(o, n, ptr(y, f32p), n) == n
                out.append(y)
            phase = lo.lo_get_phase(o)
            lo.lo_destroy(o)
            return np.concatenate(out), phase

    (ref, p0), (got, p1) = gen("generic"), gen(variant)
    assert_same_bits(got, ref)
    assert p0 == p1


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("real", [False, True])
@pytest.mark.parametrize("osc_dev", [0.0, 0.0371, -0.2])
def test_down_converter(variant, real, osc_dev):
    p = "ddcr" if real else "ddc"
    n = sum(LENGTHS) * 3
    x = with_specials((rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64), rng, count=1)
    src = np.ascontiguousarray(x.real if real else x)

    def gen(name):
        with forced(name):
            d = getattr(ddc, p + "_create")(0.0871, 0.3 if real else 0.7)
            out, k = [], 0
            for m in LENGTHS * 3:
                b = src[k:k + m]
                k += m
                y = np.zeros(m + 8, np.complex64)
                got = getattr(ddc, p + "_execute_ctrl")(d, ptr(b, f32p), m, ptr(y, f32p), len(y), 0.001, osc_dev)
                out.append(y[:got])
            getattr(ddc, p + "_destroy")(d)
            return np.concatenate(out)

    ref = gen("generic")
    assert len(ref) > 1000
    assert_same_bits(gen(variant), ref)
