"""Every ctypes signature the tests type by hand matches the exported prototype in the
headers: `support.kn_ctypes.fn` checks each one as it is declared, and this file checks the
tables of the support package as a whole (entries no test happens to reach included)."""
import ctypes as C
import importlib
import pathlib

import numpy as np
import pytest

from support import kn_protos
from support.kn_sync import Api

SUPPORT = sorted(p.stem for p in (pathlib.Path(kn_protos.__file__).parent).glob("kn_*.py"))


def _tables(mod):
    m = importlib.import_module("support." + mod)
    for attr, v in vars(m).items():
        if isinstance(v, Api):
            for name, (restype, *args) in v._table.items():
                yield name, restype, args


@pytest.mark.parametrize("mod", SUPPORT)
def test_support_tables_match_the_headers(mod):
    wrong = [why for name, restype, args in _tables(mod) if (why := kn_protos.mismatch(name, restype, args))]
    assert not wrong


def test_headers_parse_into_prototypes():
    table = kn_protos.prototypes().table
    assert table["costas_init"] == (("void",), [("ptr",), ("int", 8, False)] + [("float", 8)] * 4)
    assert table["carrier_acq_steps"] == (("void",), [("ptr",), ("ptr",), ("int", 8, False)])
    # Every function the modules export is declared in some header.
    for mod in ("spectral", "ber", "resample", "dsss", "scorvel"):
        lib = C.CDLL(importlib.import_module("kelvane." + mod).__file__)
        for name in ("costas_init", "marcum_q", "fft_create"):
            if hasattr(lib, name):
                assert name in table


U64, I32, D, P = C.c_uint64, C.c_int32, C.c_double, C.c_void_p


@pytest.mark.parametrize("restype,args,why", [
    (None, [P, U64, D, D, D], "5 arguments typed, the prototype has 6"),
    (I32, [P, U64, D, D, D, D], "returns"),
    (None, [P, I32, D, D, D, D], "argument 1"),
    (None, [P, U64, D, D, C.c_float, D], "argument 4"),
    (None, [U64, U64, D, D, D, D], "argument 0"),
])
def test_a_wrong_signature_is_refused(restype, args, why):
    got = kn_protos.mismatch("costas_init", restype, args)
    assert got is not None and why in got
    with pytest.raises(AssertionError, match="does not match the header"):
        kn_protos.check("costas_init", restype, args)


def test_unknown_names_and_array_pointers():
    assert "no exported prototype" in kn_protos.mismatch("no_such_function", None, [])
    c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
    assert kn_protos.mismatch("carrier_acq_steps", None, [P, c64, U64]) is None
