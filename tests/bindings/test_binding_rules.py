"""The common binding rules, on the FFT types of module spectral."""
import gc

import numpy as np
import pytest

from kelvane import spectral

OUT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype"
C64, C128 = np.complex64, np.complex128


def read_only(n, dt):
    a = np.zeros(n, dt)
    a.flags.writeable = False
    return a


class Sub(np.ndarray):
    pass


# (type, method, input dtype) of every execute form that takes `out`
FORMS = [(kind, form, dt)
         for kind in ("FFT", "FFT2D")
         for form, dt in (("execute_cf64", C128), ("execute_cf32", C64),
                          ("execute_inplace_cf64", C128), ("execute_inplace_cf32", C64))]


def make(kind):
    return spectral.FFT(8) if kind == "FFT" else spectral.FFT2D(2, 4)


def other(dt):
    return C128 if dt == C64 else C64


BAD_OUT = {
    "other dtype": lambda dt: np.zeros(16, other(dt)),
    "byte-swapped": lambda dt: np.zeros(8, np.dtype(dt).newbyteorder()),
    "read-only": lambda dt: read_only(8, dt),
    "strided": lambda dt: np.zeros(16, dt)[::2],
    "fortran 2-D": lambda dt: np.zeros((4, 4), dt, order="F"),
    "float view": lambda dt: np.zeros(16, np.float64 if dt == C128 else np.float32),
    "list": lambda dt: [0j] * 8,
    "bytearray": lambda dt: bytearray(256),
}


@pytest.mark.parametrize("bad", sorted(BAD_OUT))
@pytest.mark.parametrize("kind, form, dt", FORMS)
def test_bad_out_kind(kind, form, dt, bad):
    out = BAD_OUT[bad](dt)
    with make(kind) as f:
        with pytest.raises(TypeError) as e:
            getattr(f, form)(np.zeros(8, dt), out=out)
    assert str(e.value) == OUT_MSG


@pytest.mark.parametrize("L, n_out, need", [(8, 7, 8), (8, 0, 8), (11, 10, 11), (11, 8, 11)])
@pytest.mark.parametrize("kind, form, dt", FORMS)
def test_out_too_small(kind, form, dt, L, n_out, need):
    with make(kind) as f:
        with pytest.raises(ValueError) as e:
            getattr(f, form)(np.zeros(L, dt), out=np.zeros(n_out, dt))
    assert str(e.value) == "out has %d elements, need >= %d" % (n_out, need)


@pytest.mark.parametrize("kind, form, dt", FORMS)
@pytest.mark.parametrize("shape", [(8,), (13,), (4, 4)])
def test_out_view(kind, form, dt, shape):
    out = np.full(shape, 5, dt)
    with make(kind) as f:
        r = getattr(f, form)(np.ones(8, dt), out=out)
        fresh = getattr(f, form)(np.ones(8, dt))
    assert r.base is out and r.dtype == dt and r.shape == (8,) and r.flags.writeable
    assert np.shares_memory(r, out) and r.ctypes.data == out.ctypes.data
    np.testing.assert_array_equal(r, fresh)
    assert (out.ravel()[8:] == 5).all()
    assert fresh.base is None and fresh.shape == (8,) and fresh.flags.c_contiguous


def test_out_of_a_subclass_and_explicit_none():
    with spectral.FFT(8) as f:
        out = np.zeros(8, C64).view(Sub)
        r = f.execute_cf32(np.ones(8, C64), out=out)
        assert type(r) is np.ndarray and r.ctypes.data == out.ctypes.data
        np.testing.assert_array_equal(out, [8, 0, 0, 0, 0, 0, 0, 0])
        assert f.execute_cf32(np.ones(8, C64), None).shape == (8,)
        assert f.execute_cf32(x=np.ones(8, C64), out=None).shape == (8,)


@pytest.mark.parametrize("kind, form, dt", [f for f in FORMS if "inplace" not in f[1]])
@pytest.mark.parametrize("L", [0, 1, 7])
def test_short_input_refused(kind, form, dt, L):
    with make(kind) as f:
        for out in (None, np.zeros(8, dt)):
            with pytest.raises(ValueError) as e:
                getattr(f, form)(np.zeros(L, dt), out=out)
            assert str(e.value) == "x has %d elements, need >= 8" % L


@pytest.mark.parametrize("form, dt", [("execute_ci16", np.int16), ("execute_ci8", np.int8)])
@pytest.mark.parametrize("count", [0, 1, 15])
def test_short_integer_input_refused(form, dt, count):
    with spectral.FFT(8) as f:
        with pytest.raises(ValueError) as e:
            getattr(f, form)(np.zeros(count, dt))
    assert str(e.value) == "iq has %d elements, need >= 16" % count


@pytest.mark.parametrize("form, x", [
    ("execute_cf32", np.zeros(8, C128)),
    ("execute_cf32", np.zeros(8, np.float64)),
    ("execute_cf64", np.zeros(8, np.complex256) if hasattr(np, "complex256") else np.zeros(8, object)),
    ("execute_ci16", np.zeros(16, np.int32)),
    ("execute_ci16", np.zeros(16, np.float32)),
    ("execute_ci8", np.zeros(16, np.int16)),
    ("execute_ci8", np.zeros(16, np.uint8)),
])
def test_unsafe_cast_refused(form, x):
    with spectral.FFT(8) as f:
        with pytest.raises(TypeError):
            getattr(f, form)(x)


@pytest.mark.parametrize("form, x", [
    ("execute_cf64", [0, 0, 0, 0, 0, 0, 0, 0]),
    ("execute_cf64", np.zeros(8, np.float32)),
    ("execute_cf32", np.zeros(8, np.float32)),
    ("execute_cf32", np.zeros((2, 4), C64)),
    ("execute_cf32", np.zeros(16, C64)[::2]),
    ("execute_cf32", np.zeros(8, np.dtype(C64).newbyteorder())),
    ("execute_ci16", np.zeros(16, np.int8)),
    ("execute_ci16", [0] * 16),
    ("execute_ci8", np.zeros((8, 2), np.int8)),
])
def test_safe_inputs_convert(form, x):
    with spectral.FFT(8) as f:
        r = getattr(f, form)(x)
    assert r.shape == (8,) and not r.any()


MORE_THAN_MEMORY = r"^%s would need about \S+ GB, more than this machine's \S+ GB of memory$"


@pytest.mark.parametrize("make_it, exc, text", [
    (lambda: spectral.FFT(0), ValueError, "^n must be >= 1, got 0$"),
    (lambda: spectral.FFT(-1), ValueError, "^n must be >= 1, got -1$"),
    (lambda: spectral.FFT(n=-1 << 70), ValueError, "^n must be >= 1, got -9223372036854775808$"),
    (lambda: spectral.FFT(8, sign=2), ValueError, r"^sign must be -1 \(forward\) or \+1 \(inverse\), got 2$"),
    (lambda: spectral.FFT(n=1 << 64), MemoryError, MORE_THAN_MEMORY % "FFT"),
    (lambda: spectral.FFT(n=1 << 42), MemoryError, MORE_THAN_MEMORY % "FFT"),
    (lambda: spectral.FFT(n=(1 << 36) + 1), MemoryError, MORE_THAN_MEMORY % "FFT"),
    (lambda: spectral.FFT2D(0, 4), ValueError, "^ny must be >= 1, got 0$"),
    (lambda: spectral.FFT2D(4, 0), ValueError, "^nx must be >= 1, got 0$"),
    (lambda: spectral.FFT2D(-1, -1), ValueError, "^ny must be >= 1, got -1$"),
    (lambda: spectral.FFT2D(1 << 32, 1 << 32), MemoryError, MORE_THAN_MEMORY % "FFT2D"),
    (lambda: spectral.FFT2D(ny=1 << 20, nx=(1 << 20) + 1), MemoryError, MORE_THAN_MEMORY % "FFT2D"),
])
def test_create_failure(make_it, exc, text):
    with pytest.raises(exc, match=text):
        make_it()


@pytest.mark.parametrize("call", [
    lambda: spectral.FFT(8, -1, 1, 2),
    lambda: spectral.FFT(size=8),
    lambda: spectral.FFT(n=8.0),
    lambda: spectral.FFT2D(4, 4, -1, 1, 0),
    lambda: spectral.FFT(8).execute_ci16(iq=np.zeros(16, np.int16)),
    lambda: spectral.FFT(8).execute_ci16(np.zeros(16, np.int16), np.zeros(16, np.int16)),
    lambda: spectral.FFT(8).execute_cf32(),
    lambda: spectral.FFT(8).execute_cf32(np.zeros(8, C64), np.zeros(8, C64), 1),
    lambda: spectral.FFT(8).execute_cf32_max_out(1),
    lambda: spectral.FFT(8).reset(1),
])
def test_calling_conventions(call):
    with pytest.raises(TypeError):
        call()


def test_properties():
    f = spectral.FFT(n=12, sign=1, nthreads=4)
    assert (f.n, f.sign) == (12, 1)
    assert spectral.FFT().n == 1024 and spectral.FFT().sign == -1
    g = spectral.FFT2D(ny=3, nx=5, sign=1)
    assert (g.ny, g.nx, g.sign) == (3, 5, 1)
    assert (spectral.FFT2D().ny, spectral.FFT2D().nx) == (64, 64)
    for obj, name in ((f, "n"), (f, "sign"), (g, "ny"), (g, "nx"), (g, "sign")):
        with pytest.raises(AttributeError):
            setattr(obj, name, 3)
    assert [f.execute_cf64_max_out(), f.execute_cf32_max_out(), f.execute_inplace_cf64_max_out(),
            f.execute_inplace_cf32_max_out()] == [12] * 4
    assert f.reset() is None and g.reset() is None


FFT_METHODS = [
    ("execute_cf64", (np.zeros(8, C128),)), ("execute_cf32", (np.zeros(8, C64),)),
    ("execute_inplace_cf64", (np.zeros(8, C128),)), ("execute_inplace_cf32", (np.zeros(8, C64),)),
    ("execute_ci16", (np.zeros(16, np.int16),)), ("execute_ci8", (np.zeros(16, np.int8),)),
    ("execute_cf64_max_out", ()), ("execute_cf32_max_out", ()), ("execute_inplace_cf64_max_out", ()),
    ("execute_inplace_cf32_max_out", ()), ("reset", ()),
    ("execute_cf32", ()),              # the handle test comes before argument parsing
    ("execute_ci16", ()), ("execute_ci8", (np.zeros(16, np.int8), 1)),
    ("execute_ci16", ("not an array",)),
]


@pytest.mark.parametrize("how", ["destroy", "exit", "never built"])
@pytest.mark.parametrize("kind", ["FFT", "FFT2D"])
def test_destroyed(kind, how):
    t = getattr(spectral, kind)
    if how == "never built":
        f = t.__new__(t)
    else:
        f = make(kind)
        assert (f.destroy() if how == "destroy" else f.__exit__(None, None, None)) is None
    assert f.destroy() is None and f.destroy() is None
    for name, args in FFT_METHODS:
        if not hasattr(f, name):
            continue
        with pytest.raises(RuntimeError) as e:
            getattr(f, name)(*args)
        assert str(e.value) == "destroyed", name
    for prop in ("n", "sign") if kind == "FFT" else ("ny", "nx", "sign"):
        with pytest.raises(RuntimeError) as e:
            getattr(f, prop)
        assert str(e.value) == "destroyed"
    assert f.__enter__() is f


def test_failed_constructor_leaves_a_dead_object():
    f = spectral.FFT.__new__(spectral.FFT)
    with pytest.raises(ValueError):
        f.__init__(0)
    with pytest.raises(RuntimeError):
        f.execute_cf32_max_out()


def test_with_block():
    with spectral.FFT(8) as f:
        assert f.n == 8
    with pytest.raises(RuntimeError):
        f.n
    with pytest.raises(KeyError):
        with spectral.FFT2D(2, 2) as g:
            raise KeyError("inside")
    with pytest.raises(RuntimeError):
        g.ny
    assert f.__exit__() is None and f.__exit__(1, 2, 3, 4) is None


@pytest.mark.parametrize("kind", ["FFT", "FFT2D"])
def test_types_are_final_and_closed(kind):
    t = getattr(spectral, kind)
    assert t.__name__ == kind and t.__module__ == "spectral" and repr(t) == "<class 'spectral.%s'>" % kind
    with pytest.raises(TypeError):
        type("Sub", (t,), {})
    obj = make(kind)
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "__dict__")
    assert not gc.is_tracked(obj)  # no part in cyclic garbage collection


def test_integer_entries_absent_from_fft2d():
    assert not hasattr(spectral.FFT2D, "execute_ci16") and not hasattr(spectral.FFT2D, "execute_ci8")
    assert not hasattr(spectral.FFT, "get_state") and not hasattr(spectral.FFT2D, "state_bytes")


def test_docstrings():
    for kind in ("FFT", "FFT2D"):
        t = getattr(spectral, kind)
        assert t.__doc__
        assert t.execute_cf32.__doc__.startswith("execute_cf32(x) -> ndarray")
        assert t.execute_cf64_max_out.__doc__.startswith("execute_cf64_max_out() -> int")
        assert t.reset.__doc__.startswith("reset() -> None")
        assert "Release the underlying C resources immediately." in t.destroy.__doc__
        assert "Enter a context manager, returning this object." in t.__enter__.__doc__
        assert t.__exit__.__doc__.endswith("Exit a context manager, releasing the %s." % kind)
        for name in dir(t):
            if not name.startswith("_") or name in ("__enter__", "__exit__"):
                assert getattr(t, name).__doc__, name
