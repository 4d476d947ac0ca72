"""The despreader's de-rotation and code correlation with every vector variant against the
generic kernels, bit for bit (outputs and state blob), for blocks cut anywhere."""
import ctypes as C

import numpy as np
import pytest

from support.kn_ctypes import fn
from support.kn_simd import assert_same_bits, forced, wide

U64, D, P = C.c_uint64, C.c_double, C.c_void_p
c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
_create = fn("dsss", "despreader_create", P, P, U64, U64, U64, D, D, D, D, D, D, D)
_destroy = fn("dsss", "despreader_destroy", None, P)
_steps = fn("dsss", "despreader_steps", U64, P, c64, U64, c64, U64)
_state_bytes = fn("dsss", "despreader_state_bytes", U64, P)
_get_state = fn("dsss", "despreader_get_state", None, P, C.c_char_p)


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("code_len, sps", [(127, 4), (31, 2), (3, 3)])
def test_despreader_steps(variant, code_len, sps):
    rng = np.random.default_rng(code_len)
    code = rng.integers(0, 2, code_len).astype(np.uint8)
    n = 40 * code_len * sps + 777
    pos = (np.arange(n) + 0.5) / sps + 0.3
    x = (1.0 - 2.0 * code[np.floor(pos).astype(np.int64) % code_len]) * np.exp(2j * np.pi * 0.0031 * np.arange(n))
    x = (x + 0.2 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    cuts = [1, 9, 16, 255, 256, 257, 1000]

    def run(name):
        with forced(name):
            d = _create(code.ctypes.data, code_len, sps, 1, 0.0031, 0.2, 0.05, 0.005, 0.01, 0.707, 0.5)
            out, k, i = [], 0, 0
            while k < n:
                b = np.ascontiguousarray(x[k:k + cuts[i % len(cuts)]])
                y = np.zeros(len(b) // (code_len * sps) + 2, np.complex64)
                out.append(y[:_steps(d, b, len(b), y, len(y))])
                k += len(b)
                i += 1
            blob = C.create_string_buffer(_state_bytes(d))
            _get_state(d, blob)
            _destroy(d)
            return np.concatenate(out), blob.raw

    (ref, ref_blob), (got, blob) = run("generic"), run(variant)
    assert len(ref) >= 39
    assert_same_bits(got, ref)
    assert blob == ref_blob
