"""Module resample: the binding rules every type shares (life cycle, state methods, the
two `out` checks, final types, docstrings) and each type's own output strategy."""
import threading

import numpy as np
import pytest

from kelvane import resample

C64 = np.complex64
STRICT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype"
WRITABLE_MSG = "out must be a writable ndarray of the output dtype"


def ramp(n, dt=C64):
    return np.arange(n).astype(dt)


def read_only(n, dt=C64):
    a = np.zeros(n, dt)
    a.flags.writeable = False
    return a


class Sub(np.ndarray):
    pass


FUNCTIONS = []
TYPE_ORDER = ["Resampler", "HalfbandDecimator", "CIC", "RateConverter", "Farrow", "HalfbandDecimatorQ15",
              "MatchedRateConverter", "HalfbandDecimatorKn", "HalfbandDecimatorR2C"]

# name -> factory of a working instance
MAKE = {
    "Farrow": lambda: resample.Farrow("cubic"),
}

# name -> (method, args) calls that need a live object; state methods are listed apart
CALLS = {
    "Farrow": [("delay", (ramp(4), 0.5)), ("delay", ()), ("delay_max_out", ()), ("reset", ())],
}

PROPS = {
    "Farrow": ["group_delay"],
}

# types whose state methods say "object is closed" after destroy()
CLOSED_STATE = set()
STATEFUL = {"Farrow"}


def feed(name, obj):
    """Moves a stateful object away from its start state."""
    if name == "Farrow":
        obj.delay(ramp(5) + 1j, 0.25)


def run(name, obj):
    """A deterministic output of the object's streaming method from its current state."""
    if name == "Farrow":
        return obj.delay(ramp(6) * (1 - 2j), 0.75).copy()


# ---- types --------------------------------------------------------------------------------

def test_module_layout():
    names = [k for k in vars(resample) if not k.startswith("__")]
    assert names == FUNCTIONS + [n for n in TYPE_ORDER if n in MAKE]
    assert resample.__doc__.startswith(
        "Sample-rate conversion: polyphase resampling (Resampler, RateConverter), halfband decimation "
        "(HalfbandDecimator), CIC decimation, and Farrow fractional resampling.")
    for name in MAKE:
        t = getattr(resample, name)
        assert t.__name__ == name and t.__module__ == "resample"


@pytest.mark.parametrize("name", sorted(MAKE))
def test_types_are_final_without_dict(name):
    t = getattr(resample, name)
    with pytest.raises(TypeError):
        type("Sub", (t,), {})
    obj = MAKE[name]()
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize("name", sorted(MAKE))
def test_docstrings(name):
    t = getattr(resample, name)
    assert t.__doc__
    for attr in dir(t):
        if not attr.startswith("_") or attr in ("__enter__", "__exit__"):
            assert getattr(t, attr).__doc__, attr
    for attr in ("state_bytes", "get_state", "set_state") if name in STATEFUL else ():
        assert getattr(t, attr).__doc__.startswith(attr + "(")
    assert t.__exit__.__doc__.endswith("Exit a context manager, releasing the %s." % name)
    assert "Release the underlying C resources immediately." in t.destroy.__doc__
    assert t.reset.__doc__.startswith("reset() -> None")


@pytest.mark.parametrize("owner, method, line", [
    ("Farrow", "delay", "delay(x, mu) -> ndarray"),
    ("Farrow", "delay_max_out", "delay_max_out() -> int"),
])
def test_signature_lines(owner, method, line):
    assert getattr(getattr(resample, owner), method).__doc__.startswith(line)


# ---- life cycle -------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["destroy", "exit", "never built"])
@pytest.mark.parametrize("name", sorted(MAKE))
def test_destroyed(name, how):
    t = getattr(resample, name)
    if how == "never built":
        obj = t.__new__(t)
    else:
        obj = MAKE[name]()
        assert (obj.destroy() if how == "destroy" else obj.__exit__(None, None, None)) is None
    if hasattr(obj, "destroy"):
        assert obj.destroy() is None and obj.destroy() is None
    for method, args in CALLS[name]:
        with pytest.raises(RuntimeError) as e:
            getattr(obj, method)(*args)
        assert str(e.value) == "destroyed", method
    for prop in PROPS[name]:
        with pytest.raises(RuntimeError) as e:
            getattr(obj, prop)
        assert str(e.value) == "destroyed", prop
    if name in STATEFUL:
        text = "object is closed" if name in CLOSED_STATE else "destroyed"
        for method, args in (("state_bytes", ()), ("get_state", ()), ("set_state", (b"",)), ("set_state", (1,))):
            with pytest.raises(RuntimeError) as e:
                getattr(obj, method)(*args)
            assert str(e.value) == text, method
    assert obj.__enter__() is obj


@pytest.mark.parametrize("name", sorted(MAKE))
def test_with_block_destroys_and_propagates(name):
    with MAKE[name]() as obj:
        pass
    with pytest.raises(RuntimeError):
        getattr(obj, CALLS[name][-1][0])()
    with pytest.raises(KeyError):
        with MAKE[name]() as obj:
            raise KeyError("inside")
    assert obj.__exit__() is None and obj.__exit__(1, 2, 3, 4) is None


# ---- state methods ------------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(STATEFUL))
def test_state_round_trip_resumes_the_stream(name):
    a = MAKE[name]()
    feed(name, a)
    blob = a.get_state()
    assert type(blob) is bytes and len(blob) == a.state_bytes()
    b = MAKE[name]()
    assert b.set_state(blob) is None
    np.testing.assert_array_equal(run(name, b), run(name, a))
    b.reset()
    c = MAKE[name]()
    np.testing.assert_array_equal(run(name, b), run(name, c))


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("name", sorted(STATEFUL))
@pytest.mark.parametrize("blob, exc, msg", [
    (lambda b: bytearray(b), TypeError, "set_state expects bytes"),
    (lambda b: memoryview(b), TypeError, "set_state expects bytes"),
    (lambda b: None, TypeError, "set_state expects bytes"),
    (lambda b: b[:-1], ValueError, "state blob size mismatch"),
    (lambda b: b + b"\0", ValueError, "state blob size mismatch"),
    (lambda b: b"", ValueError, "state blob size mismatch"),
    (lambda b: b"X" + b[1:], ValueError, "set_state rejected the blob"),
    (lambda b: b[:4] + b"\x09\x00" + b[6:], ValueError, "set_state rejected the blob"),
    (lambda b: b[:6] + b"\x00" + b[7:], ValueError, "set_state rejected the blob"),
])
def test_state_errors_leave_the_object_as_it_was(name, blob, exc, msg):
    a = MAKE[name]()
    feed(name, a)
    good = a.get_state()
    b = MAKE[name]()
    feed(name, b)
    with pytest.raises(exc) as e:
        b.set_state(blob(good))
    assert str(e.value) == msg
    assert b.get_state() == good
    assert b.set_state(BytesSub(good)) is None


@pytest.mark.parametrize("name", sorted(STATEFUL))
def test_set_state_takes_one_positional_argument(name):
    obj = MAKE[name]()
    blob = obj.get_state()
    for call in (lambda: obj.set_state(), lambda: obj.set_state(blob, blob), lambda: obj.set_state(blob=blob)):
        with pytest.raises(TypeError):
            call()


# ---- the writable-only `out` check (Farrow.delay) ---------------------------------------------

# (name, call(obj, x, out), need for an input of L samples)
WRITABLE_FORMS = [
    ("Farrow", lambda o, x, out: o.delay(x, 0.5, out=out), lambda L: L),
]

BAD_WRITABLE_OUT = {
    "complex128": lambda n: np.zeros(n, np.complex128),
    "byte-swapped": lambda n: np.zeros(n, np.dtype(C64).newbyteorder()),
    "float32": lambda n: np.zeros(2 * n, np.float32),
    "read-only": lambda n: read_only(n),
    "list": lambda n: [0j] * n,
    "bytearray": lambda n: bytearray(8 * n),
}


@pytest.mark.parametrize("bad", sorted(BAD_WRITABLE_OUT))
@pytest.mark.parametrize("name, call, need", WRITABLE_FORMS)
def test_writable_out_refused(name, call, need, bad):
    obj = MAKE[name]()
    with pytest.raises(TypeError) as e:
        call(obj, ramp(8), BAD_WRITABLE_OUT[bad](need(8)))
    assert str(e.value) == WRITABLE_MSG


@pytest.mark.parametrize("name, call, need", WRITABLE_FORMS)
def test_writable_out_too_small(name, call, need):
    obj = MAKE[name]()
    n = need(8)
    with pytest.raises(ValueError) as e:
        call(obj, ramp(8), np.zeros(n - 1, C64))
    assert str(e.value) == "out has %d elements, need >= %d" % (n - 1, n)


@pytest.mark.parametrize("layout", ["contiguous", "subclass", "2-D"])
@pytest.mark.parametrize("name, call, need", WRITABLE_FORMS)
def test_writable_out_receives_the_result(name, call, need, layout):
    n = need(8) + 3
    out = {"contiguous": np.full(n, 7, C64), "subclass": np.full(n, 7, C64).view(Sub),
           "2-D": np.full((1, n), 7, C64)}[layout]
    r = call(MAKE[name](), ramp(8), out)
    want = call(MAKE[name](), ramp(8), np.zeros(n, C64)).copy()
    assert type(r) is np.ndarray and r.dtype == C64 and r.ndim == 1 and r.flags.writeable
    assert r.ctypes.data == out.ctypes.data and np.shares_memory(r, out)
    assert r.base is out or layout == "subclass"
    np.testing.assert_array_equal(r, want)
    assert (out.ravel()[len(r):] == 7).all()


@pytest.mark.parametrize("name, call, need", WRITABLE_FORMS)
def test_strided_out_is_replaced_by_a_contiguous_copy(name, call, need):
    n = need(8)
    big = np.full(2 * n, 7, C64)
    out = big[::2]
    r = call(MAKE[name](), ramp(8), out)
    want = call(MAKE[name](), ramp(8), np.zeros(n, C64))
    np.testing.assert_array_equal(r, want)
    assert (big == 7).all() and not np.shares_memory(r, big)
    assert r.flags.c_contiguous and r.flags.writeable


# ---- Farrow ---------------------------------------------------------------------------------

def test_farrow_cubic_ramp_at_half():
    y = resample.Farrow(order="cubic").delay(ramp(8), 0.5)
    np.testing.assert_array_equal(y.real, [0.0, -0.0625, 0.4375, 1.5, 2.5, 3.5, 4.5, 5.5])
    assert y.dtype == C64 and not y.imag.any()


def lagrange_oracle(x, mu, order):
    """Output i interpolates the input at i - 2 + mu from x[i-3 .. i] (zeros before the start)."""
    p = np.concatenate([np.zeros(3, x.dtype), x])
    out = []
    for i in range(len(x)):
        a, b, c, d = p[i:i + 4]
        if order == "linear":
            out.append(b + mu * (c - b))
        elif order == "parabolic":
            out.append(b + mu * ((c - b) + ((a + d) - (b + c)) * 0.5 * (mu - 1)))
        else:
            out.append(np.polyval(np.polyfit([-1, 0, 1, 2], [a, b, c, d], 3), mu))
    return np.array(out)


@pytest.mark.parametrize("order", ["linear", "parabolic", "cubic"])
@pytest.mark.parametrize("mu", [0.0, 0.3, 0.5, 0.99, -0.25, 1.5])
def test_farrow_orders_against_the_interpolation_formulas(order, mu):
    rng = np.random.default_rng(7)
    x = (rng.standard_normal(40) + 1j * rng.standard_normal(40)).astype(C64)
    f = resample.Farrow(order)
    got = np.concatenate([f.delay(x[:13], mu).copy(), f.delay(x[13:], mu).copy()])
    np.testing.assert_allclose(got, lagrange_oracle(x.astype(np.complex128), mu, order), rtol=0, atol=2e-5)


def test_farrow_linear_zero_fraction_is_a_two_sample_delay():
    x = (ramp(10) * (2 + 1j)).astype(C64)
    np.testing.assert_array_equal(resample.Farrow("linear").delay(x, 0.0), np.concatenate([[0, 0], x[:-2]]))


def test_farrow_cubic_reproduces_a_cubic_after_the_transient():
    t = np.arange(30, dtype=np.float64)
    poly = lambda u: 0.001 * u ** 3 - 0.02 * u ** 2 + 0.3 * u - 1
    y = resample.Farrow().delay(poly(t).astype(C64), 0.4)
    np.testing.assert_allclose(y.real[3:], poly(t[3:] - 2 + 0.4), rtol=0, atol=1e-4)


@pytest.mark.parametrize("order", ["Cubic", "", "cubic ", "spline"])
def test_farrow_order_text(order):
    with pytest.raises(ValueError) as e:
        resample.Farrow(order)
    assert str(e.value) == "order must be one of \"linear\", \"parabolic\", \"cubic\", got '%s'" % order


def test_farrow_own_buffer_views():
    f = resample.Farrow("linear")
    first = f.delay(ramp(8), 0.0)
    kept = first.copy()
    assert first.base is f and first.flags.writeable and first.shape == (8,)
    second = f.delay(ramp(8) + 100, 0.0)   # fits: the same buffer is overwritten
    assert second.ctypes.data == first.ctypes.data
    np.testing.assert_array_equal(first, second)
    longer = f.delay(ramp(20), 0.0)         # grows: earlier arrays keep their samples
    assert longer.ctypes.data != first.ctypes.data
    np.testing.assert_array_equal(first, second)
    assert not np.array_equal(first, kept)
    shorter = f.delay(ramp(3), 0.0)
    assert shorter.ctypes.data == longer.ctypes.data and shorter.shape == (3,)
    assert f.delay([], 0.5).shape == (0,)


def test_farrow_views_outlive_destroy_and_many_growths():
    f = resample.Farrow("linear")
    views = [f.delay(np.full(n, n, C64), 0.0) for n in range(3, 40)]
    f.destroy()
    for n, v in zip(range(3, 40), views):
        assert v.shape == (n,) and v[2] == n and v.base is f


def test_farrow_restores_the_order_of_its_blob():
    lin, par = resample.Farrow("linear"), resample.Farrow("parabolic")
    lin.set_state(par.get_state())
    x = (ramp(9) ** 2).astype(C64)
    np.testing.assert_array_equal(lin.delay(x, 0.3), resample.Farrow("parabolic").delay(x, 0.3))


@pytest.mark.parametrize("x", [np.zeros(4, np.complex128), np.zeros(4, np.float64), "abc"])
def test_farrow_refuses_unsafe_input(x):
    with pytest.raises((TypeError, ValueError)):
        resample.Farrow().delay(x, 0.5)


def test_farrow_delay_keywords_and_reference_inputs():
    f = resample.Farrow()
    assert f.delay(x=[1, 2, 3], mu=0.5).shape == (3,)
    assert f.delay(np.zeros((2, 3), np.float32), 0.5).shape == (6,)
    assert f.delay_max_out() == 0 and f.group_delay == 2
    with pytest.raises(TypeError):
        f.delay(ramp(3))
    with pytest.raises(TypeError):
        f.delay(ramp(3), "half")


def test_farrow_delay_runs_in_threads():
    x = (np.random.default_rng(3).standard_normal(200_000)).astype(C64)
    want = resample.Farrow().delay(x, 0.3).copy()
    got = [None] * 4

    def work(i):
        got[i] = resample.Farrow().delay(x, 0.3).copy()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g in got:
        np.testing.assert_array_equal(g, want)


def test_farrow_destroy_while_delay_runs_elsewhere():
    f = resample.Farrow()
    x = np.ones(2_000_000, C64)
    done = []

    def work():
        try:
            done.append(f.delay(x, 0.5).shape)
        except RuntimeError as e:        # destroyed before the call began
            done.append(str(e))

    t = threading.Thread(target=work)
    t.start()
    f.destroy()
    t.join()
    assert done in ([(2_000_000,)], ["destroyed"])
