"""Module resample: the binding rules every type shares (life cycle, state methods, the
two `out` checks, final types, docstrings) and each type's own output strategy."""
import gc
import re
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


FUNCTIONS = ["ciccompmf", "kaiser_beta", "kaiser_num_taps"]
TYPE_ORDER = ["Resampler", "HalfbandDecimator", "CIC", "RateConverter", "Farrow", "HalfbandDecimatorQ15",
              "MatchedRateConverter", "HalfbandDecimatorKn", "HalfbandDecimatorR2C"]

# the FIR branch of the rate converter's halfband stages
HB = np.array([0.001579053234308958, -0.004675773438066244, 0.010443178936839104, -0.020174624398350716,
               0.035798925906419754, -0.06086637079715729, 0.10411340743303299, -0.19753780961036682,
               0.6316009163856506], np.float32)
HB = np.concatenate([HB, HB[::-1], [0]]).astype(np.float32)

# name -> factory of a working instance
MAKE = {
    "Resampler": lambda: resample.Resampler(0.75),
    "HalfbandDecimator": lambda: resample.HalfbandDecimator(HB),
    "CIC": lambda: resample.CIC(8),
    "RateConverter": lambda: resample.RateConverter(0.3, compensate=1),
    "Farrow": lambda: resample.Farrow("cubic"),
    "HalfbandDecimatorQ15": lambda: resample.HalfbandDecimatorQ15(HB),
    "MatchedRateConverter": lambda: resample.MatchedRateConverter(0.4, pulse_sps=2.0, num_phases=64),
    "HalfbandDecimatorKn": lambda: resample.HalfbandDecimatorKn(HB),
    "HalfbandDecimatorR2C": lambda: resample.HalfbandDecimatorR2C(HB),
}

# name -> (method, args) calls that need a live object; state methods are listed apart
CALLS = {
    "Resampler": [("execute", (ramp(4),)), ("execute", ()), ("execute_ctrl", (ramp(4), np.zeros(4))),
                  ("execute_max_out", ()), ("execute_ctrl_max_out", ()), ("reset", ())],
    "HalfbandDecimator": [("execute", (ramp(4),)), ("execute", ("not an array",)), ("execute", ()),
                          ("execute", (ramp(4), ramp(4))), ("execute_max_out", ()), ("reset", ())],
    "CIC": [("decimate", (ramp(8),)), ("decimate", ()), ("decimate_max_out", ()), ("reconfigure", (4,)),
            ("reconfigure", ()), ("reset", ())],
    "Farrow": [("delay", (ramp(4), 0.5)), ("delay", ()), ("delay_max_out", ()), ("reset", ())],
    "RateConverter": [("execute", (ramp(4),)), ("execute", ()), ("execute_ctrl", (ramp(4), 0.0)),
                      ("execute_ctrl_push", (1j, 0.0)), ("execute_ctrl_push", ("x", "y", "z", "w")),
                      ("execute_max_out", ()), ("execute_ctrl_push_max_out", ()), ("reset", ())],
    "HalfbandDecimatorQ15": [("execute", (np.zeros(8, np.int16),)), ("execute", ()), ("execute_max_out", ()),
                             ("reset", ())],
    "HalfbandDecimatorKn": [("execute", (ramp(4),)), ("execute", ()), ("reset", ())],
    "HalfbandDecimatorR2C": [("execute", (np.zeros(4, np.float32),)), ("execute", (1, 2)), ("reset", ())],
}

PROPS = {
    "Resampler": ["rate", "num_phases", "num_taps", "ctrl_acc"],
    "HalfbandDecimator": ["rate", "num_taps"],
    "CIC": ["R", "shift", "clipped"],
    "Farrow": ["group_delay"],
    "RateConverter": ["rate", "clipped", "narrow_pulse", "stages", "bank_shape"],
    "MatchedRateConverter": ["rate", "clipped", "narrow_pulse", "stages", "bank_shape"],
    "HalfbandDecimatorQ15": ["num_taps", "rate"],
    "HalfbandDecimatorKn": ["rate", "num_taps"],
    "HalfbandDecimatorR2C": ["rate", "num_taps"],
}

# types whose state methods say "object is closed" after destroy()
CALLS["MatchedRateConverter"] = CALLS["RateConverter"]

CLOSED_STATE = {"Resampler", "HalfbandDecimator"}
STATEFUL = {"Resampler", "HalfbandDecimator", "CIC", "Farrow", "HalfbandDecimatorQ15", "RateConverter",
            "MatchedRateConverter"}
# types without destroy() and state methods, whose methods carry no docstrings
PLAIN = {"HalfbandDecimatorKn", "HalfbandDecimatorR2C"}

NOISE = (np.random.default_rng(11).standard_normal(600) * (0.4 + 0.3j)).astype(C64)
NOISE_LONG = (np.random.default_rng(12).standard_normal(200000) * (0.4 + 0.3j)).astype(C64)


def feed(name, obj):
    """Moves a stateful object away from its start state."""
    if name == "HalfbandDecimatorQ15":
        obj.execute((NOISE[:101].view(np.float32) * 3000).astype(np.int16))
    elif name == "CIC":
        obj.decimate(NOISE[:101])
    elif name == "Farrow":
        obj.delay(NOISE[:5], 0.25)
    else:
        obj.execute(NOISE[:101])


def run(name, obj):
    """A deterministic output of the object's streaming method from its current state."""
    if name == "HalfbandDecimatorQ15":
        return obj.execute((NOISE[101:].view(np.float32) * 3000).astype(np.int16))
    if name == "CIC":
        return obj.decimate(NOISE[101:]).copy()
    if name == "Farrow":
        return obj.delay(NOISE[5:60], 0.75).copy()
    return obj.execute(NOISE[101:]).copy()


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
    assert not gc.is_tracked(obj) and not t.__flags__ & (1 << 14)    # no cyclic GC
    assert repr(t) == "<class 'resample.%s'>" % name


@pytest.mark.parametrize("name", sorted(set(MAKE) - PLAIN))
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


@pytest.mark.parametrize("name, doc", [
    ("HalfbandDecimatorKn", "HbDecimKn(h) \u2014 C-library halfband 2:1 decimator (CF32\u2192CF32)."),
    ("HalfbandDecimatorR2C", "HbDecimR2C(h) \u2014 Architecture D2 halfband decimator (float32\u2192CF32)."),
])
def test_plain_halfbands_have_only_execute_reset_and_the_context_methods(name, doc):
    t = getattr(resample, name)
    assert t.__doc__ == doc
    public = sorted(a for a in dir(t) if not a.startswith("_"))
    assert public == ["execute", "num_taps", "rate", "reset"]
    for attr in ("execute", "reset", "__enter__", "__exit__"):
        assert getattr(t, attr).__doc__ is None, attr
    assert t.rate.__doc__ and t.num_taps.__doc__


@pytest.mark.parametrize("owner, method, line", [
    ("Resampler", "execute", "execute(x, out=None) -> ndarray"),
    ("Resampler", "execute_ctrl", "execute_ctrl(x, ctrl, out=None) -> ndarray"),
    ("Resampler", "execute_max_out", "execute_max_out() -> int"),
    ("HalfbandDecimator", "execute", "execute(x) -> ndarray"),
    ("HalfbandDecimatorQ15", "execute", "execute(x) -> ndarray"),
    ("CIC", "decimate", "decimate(x) -> ndarray"),
    ("CIC", "reconfigure", "reconfigure(R) -> None"),
    ("CIC", "reset", "reset() -> None"),
    ("RateConverter", "execute", "execute(x, out) -> ndarray"),
    ("RateConverter", "execute_ctrl", "execute_ctrl(x, ctrl) -> ndarray"),
    ("MatchedRateConverter", "execute_ctrl_push", "execute_ctrl_push(x, ctrl, out) -> ndarray"),
    ("ciccompmf", None, "ciccompmf(N, R, M) -> ndarray"),
    ("kaiser_beta", None, "kaiser_beta(atten) -> float"),
    ("kaiser_num_taps", None, "kaiser_num_taps(num_phases, atten, pb, sb) -> int"),
    ("Farrow", "delay", "delay(x, mu) -> ndarray"),
    ("Farrow", "delay_max_out", "delay_max_out() -> int"),
])
def test_signature_lines(owner, method, line):
    obj = getattr(resample, owner)
    assert (getattr(obj, method) if method else obj).__doc__.startswith(line)


# ---- life cycle -------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["destroy", "exit", "never built"])
@pytest.mark.parametrize("name", sorted(MAKE))
def test_destroyed(name, how):
    t = getattr(resample, name)
    if how == "never built":
        obj = t.__new__(t)
    else:
        obj = MAKE[name]()
        if how == "destroy" and name in PLAIN:
            assert not hasattr(obj, "destroy")
            return
        assert (obj.destroy() if how == "destroy" else obj.__exit__(None, None, None)) is None
    if name not in PLAIN:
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
        for method, args in (("state_bytes", ()), ("get_state", ()), ("set_state", (b"",)), ("set_state", (1,)),
                             ("set_state", ())):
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


# ---- the writable-only `out` check (Resampler.execute, Resampler.execute_ctrl, Farrow.delay) ------

# (name, call(obj, x, out), need for an input of L samples)
WRITABLE_FORMS = [
    ("Resampler", lambda o, x, out: o.execute(x, out=out), lambda L: max(L, 65536)),
    ("Resampler", lambda o, x, out: o.execute_ctrl(x, np.zeros(len(x)), out), lambda L: max(L, 65536)),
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


# ---- the strict `out` check (CIC.decimate, the rate converters' execute forms) -------------------

# (name, call(obj, x, out), need for an input of L samples)
STRICT_FORMS = [
    ("CIC", lambda o, x, out: o.decimate(x, out=out), lambda o, L: L),
    ("RateConverter", lambda o, x, out: o.execute(x, out), lambda o, L: max(L, o.execute_max_out())),
    ("MatchedRateConverter", lambda o, x, out: o.execute(x, out=out), lambda o, L: max(L, o.execute_max_out())),
    ("RateConverter", lambda o, x, out: o.execute_ctrl_push(1 + 2j, 0.0, out), lambda o, L: 3),
    ("MatchedRateConverter", lambda o, x, out: o.execute_ctrl_push(x=0.5, ctrl=0.01, out=out),
     lambda o, L: o.execute_ctrl_push_max_out()),
]

BAD_STRICT_OUT = dict(BAD_WRITABLE_OUT, strided=lambda n: np.zeros(2 * n, C64)[::2],
                      fortran=lambda n: np.zeros((2, n), C64, order="F"))


@pytest.mark.parametrize("bad", sorted(BAD_STRICT_OUT))
@pytest.mark.parametrize("name, call, need", STRICT_FORMS)
def test_strict_out_refused(name, call, need, bad):
    obj = MAKE[name]()
    with pytest.raises(TypeError) as e:
        call(obj, ramp(16), BAD_STRICT_OUT[bad](need(obj, 16)))
    assert str(e.value) == STRICT_MSG


@pytest.mark.parametrize("name, call, need", STRICT_FORMS)
def test_strict_out_too_small_then_exact(name, call, need):
    obj = MAKE[name]()
    n = need(obj, 16)
    with pytest.raises(ValueError) as e:
        call(obj, ramp(16), np.zeros(n - 1, C64))
    assert str(e.value) == "out has %d elements, need >= %d" % (n - 1, n)
    out = np.full(n + 2, 9, C64).view(Sub)
    r = call(obj, NOISE[:16], out)
    want = call(MAKE[name](), NOISE[:16], None)
    assert type(r) is np.ndarray and r.ctypes.data == out.ctypes.data and r.flags.writeable
    np.testing.assert_array_equal(r, want)
    assert (out[len(r):] == 9).all()
    fresh = call(MAKE[name](), NOISE[:16], None)
    assert fresh.base is None and fresh.flags.owndata and fresh.ndim == 1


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


# ---- Resampler ------------------------------------------------------------------------------

def test_resampler_views_of_its_own_buffers():
    r = resample.Resampler(rate=2.0)
    a = r.execute(np.ones(100, C64))
    assert a.shape == (200,) and a.base is r and a.flags.writeable and a.dtype == C64
    kept = a.copy()
    b = r.execute(np.full(100, 3, C64))
    assert b.ctypes.data == a.ctypes.data
    assert not np.array_equal(a, kept) and np.array_equal(a, b)
    c = r.execute_ctrl(np.ones(10, C64), np.zeros(10))
    assert c.base is r and c.ctypes.data != a.ctypes.data       # a second buffer of its own
    np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError) as e:
        r.execute(np.ones(100, C64), out=np.zeros(100, C64))
    assert str(e.value) == "out has 100 elements, need >= 65536"


# A block whose result cannot hold all it yields is refused before the state moves: the most
# a call takes, the rate's rounding and phase included, is exactly what the stream can spare.
@pytest.mark.parametrize("rate", [2.0, 1.5, 1.37, 1.0, 0.7317, 0.5, 0.01])
def test_resampler_takes_whole_blocks_or_refuses(rate):
    x = NOISE_LONG[:200000] if rate > 0.3 else np.resize(NOISE_LONG, 7000000)
    r = resample.Resampler(rate)
    r.execute(x[:333])                       # an arbitrary phase to start from
    blob = r.get_state()
    with pytest.raises(ValueError, match=r"^x has \d+ samples, but a result without out= holds 65536 outputs, "
                                         r"which take at most (\d+) of them") as e:
        r.execute(x[333:])
    most = int(re.search(r"at most (\d+)", str(e.value)).group(1))
    assert r.get_state() == blob             # nothing was consumed
    twin = resample.Resampler(rate)
    twin.set_state(blob)
    whole = twin.execute(x[333:333 + most + 1], out=np.zeros(most + 70000, C64)).copy()
    part = r.execute(x[333:333 + most]).copy()
    assert len(part) <= 65536
    tail = r.execute(x[333 + most:333 + most + 1]).copy()
    np.testing.assert_array_equal(np.concatenate([part, tail]), whole)


def test_resampler_out_must_hold_the_whole_block():
    r = resample.Resampler(2.0)
    with pytest.raises(ValueError, match=r"^out has 79999 elements, need >= 80000$"):
        r.execute(np.ones(40000, C64), out=np.zeros(79999, C64))
    assert r.execute(np.ones(40000, C64), out=np.zeros(80000, C64)).shape[0] == 80000


def test_resampler_construction():
    r = resample.Resampler(0.5)
    assert (r.rate, r.num_phases, r.num_taps) == (0.5, 4096, 19)
    bank = np.zeros((4, 3), np.float32)
    bank[:, 0] = 1
    c = resample.Resampler(bank=bank, rate=1.0)
    assert (c.num_phases, c.num_taps) == (4, 3)
    for bad, msg in ((lambda: resample.Resampler(bank=bank), "rate must be a finite number > 0, got 0"),
                     (lambda: resample.Resampler(-1.0, bank), "rate must be a finite number > 0, got -1"),
                     (lambda: resample.Resampler(1.0, np.zeros((0, 3), np.float32)),
                      "bank rows (num_phases) must be a power of two >= 1, got 0"),
                     (lambda: resample.Resampler(1.0, np.zeros((3, 3), np.float32)),
                      "bank rows (num_phases) must be a power of two >= 1, got 3")):
        with pytest.raises(ValueError) as e:
            bad()
        assert str(e.value) == msg
    for bank in (np.zeros(12, np.float32), np.zeros((2, 2, 3), np.float32), 1.0):
        with pytest.raises(ValueError) as e:
            resample.Resampler(1.0, bank)
        assert str(e.value) == "bank must be 2-D float32"
    with pytest.raises(TypeError):
        resample.Resampler(1.0, np.zeros((4, 3), np.float64))
    assert resample.Resampler(1.0, [[1.0, 0.5]]).num_taps == 2


def test_resampler_custom_bank_against_convolution():
    taps = np.array([[0.5, 0.25, -0.125]], np.float32)
    x = NOISE[:50]
    y = resample.Resampler(1.0, taps).execute(x).copy()
    # one output per input, from the history before that input enters it
    want = np.convolve(np.concatenate([[0], x[:-1]]), taps[0])[:50]
    np.testing.assert_allclose(y, want, rtol=0, atol=1e-6)


def test_resampler_execute_ctrl_checks():
    r = resample.Resampler(0.8)
    with pytest.raises(ValueError) as e:
        r.execute_ctrl(np.ones(4, C64), np.zeros(3))
    assert str(e.value) == "ctrl must be at least as long as x"
    with pytest.raises(TypeError):
        r.execute_ctrl(np.ones(4), np.zeros(4))
    assert r.execute_ctrl([1, 2, 3, 4], [0, 0, 0, 0, 0]).shape[0] > 0
    assert r.execute_ctrl(x=[1j], ctrl=[0.0], out=None).ndim == 1


def test_resampler_control_port_counts_and_block_equivalence():
    one = resample.Resampler(0.8)
    counts = [len(one.execute_ctrl([k], [0.0])) for k in range(1, 11)]
    assert counts == [1, 1, 1, 1, 0, 1, 1, 1, 1, 0]
    x, dev = NOISE[:300], np.full(300, 0.013)
    block = resample.Resampler(0.8).execute_ctrl(x, dev).copy()
    pushed = resample.Resampler(0.8)
    pieces = np.concatenate([pushed.execute_ctrl(x[i:i + 7], dev[i:i + 7]).copy() for i in range(0, 300, 7)])
    np.testing.assert_array_equal(block, pieces)
    assert 0.0 <= pushed.ctrl_acc < 1.0


def test_resampler_rate_property():
    r = resample.Resampler(0.5)
    r.rate = 0.25
    assert r.rate == 0.25
    r.rate = 2
    assert r.rate == 2.0 and len(r.execute(np.ones(10, C64))) == 20
    for bad in ("fast", None, [1.0]):
        with pytest.raises(TypeError):
            r.rate = bad
    with pytest.raises(TypeError):
        del r.rate
    assert r.rate == 2.0
    for prop in ("num_phases", "num_taps", "ctrl_acc"):
        with pytest.raises(AttributeError):
            setattr(r, prop, 1)
    r.destroy()
    with pytest.raises(RuntimeError) as e:
        r.rate = 1.0
    assert str(e.value) == "destroyed"


def test_resampler_views_survive_destroy():
    r = resample.Resampler(2.0)
    v = r.execute(np.ones(50, C64))
    kept = v.copy()
    r.destroy()
    np.testing.assert_array_equal(v, kept)
    with pytest.raises(RuntimeError) as e:
        r.state_bytes()
    assert str(e.value) == "object is closed"
    with pytest.raises(RuntimeError) as e:
        r.execute(np.ones(2, C64))
    assert str(e.value) == "destroyed"


def test_resampler_reinit_replaces_the_object():
    r = resample.Resampler(2.0)
    r.execute(NOISE[:30])
    r.__init__(0.5)
    np.testing.assert_array_equal(r.execute(NOISE[:64]), resample.Resampler(0.5).execute(NOISE[:64]))
    with pytest.raises(ValueError):
        r.__init__(0.0, np.ones((1, 1), np.float32))
    assert r.rate == 0.5         # a failed re-initialisation keeps the working object


# ---- halfband decimators --------------------------------------------------------------------

def test_halfband_output_bound_and_copies():
    d = resample.HalfbandDecimator(HB)
    assert d.execute_max_out() == 32768 and (d.rate, d.num_taps) == (0.5, 19)
    with pytest.raises(ValueError, match=r"^x has 70000 samples, but one call decimates at most 65537 "):
        d.execute(np.ones(70000, C64))
    y = d.execute(np.ones(65537, C64))             # 32768 pairs and one held input
    assert y.shape == (32768,) and y.base is None and y.flags.owndata
    with pytest.raises(ValueError, match=r"at most 65536 "):
        d.execute(np.ones(65537, C64))             # the held input pairs with the first
    z = d.execute(np.ones(10, C64))
    assert not np.shares_memory(y, z)
    with pytest.raises(TypeError):
        d.execute(x=np.ones(4, C64))
    with pytest.raises(TypeError):
        d.execute(np.ones(4, C64), None)


def test_halfband_settles_to_its_dc_gain_and_matches_the_direct_type():
    x = np.ones(400, C64)
    y = resample.HalfbandDecimator(HB).execute(x)
    np.testing.assert_allclose(y[-50:], HB[:9].astype(np.float64).sum() + 0.5, rtol=0, atol=1e-6)
    np.testing.assert_array_equal(resample.HalfbandDecimator(HB).execute(NOISE),
                                  resample.HalfbandDecimatorKn(HB).execute(NOISE))


def halfband_oracle(x, h):
    """The halfband filter of 4m - 1 taps (odd n) by direct convolution, output k taken at input
    2k - 1 (the first output, before any input has passed the delay branch, is 0)."""
    m = len(h) // 2
    g = np.zeros(4 * m - 1)
    g[2 * m - 1] = 0.5
    for k in range(m):
        g[2 * m - 1 - (2 * (m - 1 - k) + 1)] = g[2 * m - 1 + (2 * (m - 1 - k) + 1)] = 0.5 * h[k]
    full = np.convolve(x.astype(np.complex128), g)
    return np.concatenate([[0], full[1:len(x) - 2:2]])


@pytest.mark.parametrize("split", [1, 2, 7, 100])
def test_halfband_against_convolution_in_any_blocks(split):
    d = resample.HalfbandDecimator(HB)
    got = np.concatenate([d.execute(NOISE[i:i + split]) for i in range(0, 600, split)])
    np.testing.assert_allclose(got, halfband_oracle(NOISE, HB), rtol=0, atol=2e-6)


@pytest.mark.parametrize("make", [resample.HalfbandDecimator, resample.HalfbandDecimatorR2C])
def test_taps_cast_safely(make):
    with pytest.raises(TypeError):
        make(HB.astype(np.float64))
    for h in (HB.reshape(1, -1), np.float32(1.0)):
        with pytest.raises(ValueError) as e:
            make(h)
        assert str(e.value) == "h must be a 1-D float32 array"


@pytest.mark.parametrize("make", [resample.HalfbandDecimator, resample.HalfbandDecimatorKn,
                                  resample.HalfbandDecimatorR2C, resample.HalfbandDecimatorQ15])
def test_empty_taps_fail_construction(make):
    with pytest.raises(ValueError) as e:
        make(np.zeros(0, np.float32))
    assert str(e.value) == "len(h) must be >= 1, got 0"


def test_kn_forces_its_taps_and_slices_a_fresh_array():
    d = resample.HalfbandDecimatorKn(HB.astype(np.float64))
    y = d.execute(NOISE[:11])
    assert y.base is not None and y.base.shape == (19 + 6 + 2,) and y.shape == (5,)
    with pytest.raises(TypeError):
        d.execute(np.ones(4))                     # samples: safe cast only
    assert resample.HalfbandDecimatorKn([0.5, 0.5]).num_taps == 2


def test_plain_halfbands_reinit_and_with_block():
    d = resample.HalfbandDecimatorKn(HB)
    d.execute(NOISE[:33])
    d.__init__(HB)                                # the decimator held is released first
    np.testing.assert_array_equal(d.execute(NOISE[:40]), resample.HalfbandDecimatorKn(HB).execute(NOISE[:40]))
    with pytest.raises(ValueError):
        d.__init__(np.zeros((2, 2)))
    assert d.num_taps == 19                        # refused before anything was released
    with pytest.raises(ValueError):
        d.__init__(np.zeros(0))
    assert d.num_taps == 19                        # refused before anything was released
    with resample.HalfbandDecimatorR2C(HB) as r:
        assert r.execute(np.ones(8)).shape == (4,)
    with pytest.raises(RuntimeError) as e:
        r.execute(np.ones(8))
    assert str(e.value) == "destroyed"


def test_r2c_shifts_a_quarter_rate_tone_down():
    n = np.arange(4000)
    f = 0.25 + 0.01
    x = np.cos(2 * np.pi * f * n)                  # float64, cast by force
    y = resample.HalfbandDecimatorR2C(HB).execute(x)[100:]
    k = np.arange(100, 100 + len(y))
    ref = np.exp(2j * np.pi * 2 * (f - 0.25) * k)
    ratio = y / ref
    np.testing.assert_allclose(np.abs(ratio), 1.0, atol=2e-3)
    np.testing.assert_allclose(ratio, ratio[0], atol=4e-3)     # one constant phase
    dc = resample.HalfbandDecimatorR2C(HB).execute(np.ones(200, np.float32))[30:]
    assert (np.sign(dc.real[::2]) == -np.sign(dc.real[1::2])).all() or \
           (np.sign(dc.imag[::2]) == -np.sign(dc.imag[1::2])).all()


def test_q15_interleaved_io():
    d = resample.HalfbandDecimatorQ15(HB)
    y = d.execute(np.zeros(2 * 50, np.int16))
    assert y.dtype == np.int16 and y.shape == (50,) and d.execute_max_out() == 0
    assert d.execute(np.zeros(7, np.int16)).shape == (2,)        # 3 samples + the held one: 2 outputs, odd value dropped
    assert d.execute([]).shape == (0,)
    with pytest.raises(TypeError):
        d.execute(np.zeros(8, np.int32))
    assert d.execute(np.zeros(8, np.int8)).shape == (4,)
    assert (d.rate, d.num_taps) == (0.5, 19)


def test_q15_without_fir_taps_halves_the_delay_branch():
    rng = np.random.default_rng(5)
    iq = rng.integers(-32768, 32768, size=2 * 400, dtype=np.int16)
    y = resample.HalfbandDecimatorQ15([0.0]).execute(iq).astype(np.int64)
    first = iq.reshape(-1, 2, 2)[:, 0, :].reshape(-1).astype(np.int64)   # the first sample of each pair
    np.testing.assert_array_equal(y, (first * 16384 + 16384) >> 15)


def test_q15_scratch_grows_and_results_are_copies():
    d = resample.HalfbandDecimatorQ15(HB)
    a = d.execute(np.full(40, 1000, np.int16))
    b = d.execute(np.full(4000, 1000, np.int16))
    c = d.execute(np.full(40, 1000, np.int16))
    assert not np.shares_memory(a, b) and not np.shares_memory(b, c)
    assert a.shape == (20,) and b.shape == (2000,) and c.shape == (20,)


# ---- CIC ------------------------------------------------------------------------------------

def cic_oracle(x, R):
    """The four-stage CIC on the offset-binary image: four length-R running sums, every R-th."""
    def image(v):
        v = v.astype(np.float32)
        u = np.trunc(np.float32(16384) * v).astype(np.int64).astype(np.int16).astype(np.int64) + 32768
        return np.where(v > np.float32(32767 / 16384), 65535, np.where(v < -2, 0, u))
    out = []
    for comp in (x.real, x.imag):
        s = image(comp)
        for _ in range(4):
            s = np.convolve(s, np.ones(R, np.int64))[:len(comp)]
        shift = 4 * int(np.log2(R))
        out.append((((s[R - 1::R] >> shift) & 0xFFFF) - 32768) / 16384.0)
    return (out[0] + 1j * out[1]).astype(C64)


@pytest.mark.parametrize("R", [2, 8, 16, 64])
def test_cic_against_the_running_sum_model(R):
    x = (NOISE * 3).astype(C64)
    c = resample.CIC(R=R)
    got = np.concatenate([c.decimate(x[i:i + 37]) for i in range(0, 600, 37)])
    np.testing.assert_array_equal(got, cic_oracle(x, R))
    assert c.clipped == bool((np.abs(x.view(np.float32)) >= 2).any())


def test_cic_counts_zeros_and_reconfigure():
    c = resample.CIC(R=16)
    assert [len(c.decimate(np.zeros(16, C64))) for _ in range(4)] == [1] * 4
    np.testing.assert_array_equal(c.decimate(np.zeros(16, C64)), [0j])
    c = resample.CIC(R=4)
    assert (c.R, c.shift) == (4, 8)
    assert c.reconfigure(8) is None and (c.R, c.shift) == (8, 12)
    assert c.reconfigure(R=3) is None and (c.R, c.shift) == (8, 12)
    assert c.decimate_max_out() == 0 and resample.CIC().R == 16


def test_cic_clip_flag_is_sticky():
    c = resample.CIC(2)
    c.decimate(np.full(8, 1.5, C64))
    assert not c.clipped
    c.decimate(np.full(4, 2.0 + 0j, C64))
    c.decimate(np.zeros(8, C64))
    assert c.clipped
    c.reset()
    assert not c.clipped


@pytest.mark.parametrize("R, exc", [
    (3, ValueError), (0, ValueError), (4096, ValueError), (1, ValueError),
    (-1, OverflowError), (2 ** 32 + 16, OverflowError), (16.0, TypeError), ("16", TypeError),
])
def test_cic_ratio_checks(R, exc):
    with pytest.raises(exc) as e:
        resample.CIC(R)
    if exc is ValueError:
        assert str(e.value) == f"R must be a power of two in 2 to 2048, got {R}"
    c = resample.CIC(4)
    if exc is not ValueError:
        with pytest.raises(exc):
            c.reconfigure(R)
        assert c.R == 4


# ---- module functions -----------------------------------------------------------------------

def test_ciccompmf_design():
    h = resample.ciccompmf(4, 16, 5)
    assert h.dtype == np.float64 and h.shape == (5,)
    np.testing.assert_allclose(h, [0.029, -0.282, 1.5061, -0.282, 0.029], atol=6e-4)
    np.testing.assert_array_equal(h, h[::-1])
    for M in (1, 2, 6, 7, 18, 19):
        np.testing.assert_allclose(resample.ciccompmf(N=4, R=8, M=M).sum(), 1.0, atol=1e-12)
    assert not resample.ciccompmf(4, 16, 20).any() and resample.ciccompmf(4, 16, 20).shape == (20,)
    assert resample.ciccompmf(4, 16, 0).shape == (0,)


@pytest.mark.parametrize("args", [(4, 16, -1), (-4, 16, 5), (4, 2 ** 32, 5), (4, 16, 2 ** 32 + 5)])
def test_ciccompmf_refuses_values_that_would_wrap(args):
    with pytest.raises(OverflowError):
        resample.ciccompmf(*args)


@pytest.mark.parametrize("atten", [0.0, 20.0, 21.0, 30.0, 50.0, 50.5, 60.0, 120.0])
def test_kaiser_beta_against_scipy(atten):
    from scipy.signal import kaiser_beta
    assert resample.kaiser_beta(atten) == pytest.approx(kaiser_beta(atten), abs=1e-12)
    assert resample.kaiser_beta(atten=atten) == resample.kaiser_beta(atten)


def test_kaiser_helpers():
    assert resample.kaiser_beta(60.0) == pytest.approx(5.6533, abs=1e-4)
    assert resample.kaiser_beta(20.0) == 0.0
    assert resample.kaiser_num_taps(4096, 60.0, 0.4, 0.6) == 19
    assert resample.kaiser_num_taps(num_phases=0, atten=60.0, pb=0.4, sb=0.6) == 0
    with pytest.raises(OverflowError):
        resample.kaiser_num_taps(2 ** 31, 60.0, 0.4, 0.6)


# ---- rate converters ------------------------------------------------------------------------

INVALID = ("RateConverter: invalid parameter (need rate > 0, 0 <= beta <= 1, span >= 1, pulse_sps > 0, "
           "num_phases a power of two >= 2)")
NARROW = ("pulse=\"iandd\" with pulse_sps < 4: the rectangle is one symbol wide, so its matched filter is a 2-3 tap "
          "sum here and barely opens the eye (measured on the timing loop this feeds: lock statistic -0.34 at 2 "
          "samples/symbol against +0.95 at 4). Use pulse_sps >= 4, or pulse=\"rrc\".")


def test_rate_converter_counts():
    assert len(resample.RateConverter(rate=0.5, compensate=0).execute(np.zeros(1024, C64))) == 512
    ones = np.ones(1000, C64)
    assert len(resample.RateConverter(rate=0.8, compensate=0).execute_ctrl(ones, 0.0)) == 800
    assert len(resample.RateConverter(rate=0.8, compensate=0).execute_ctrl(x=ones, ctrl=0.05)) == 851
    assert abs(len(resample.RateConverter(2.0).execute(ones)) - 2000) <= 2
    c = resample.RateConverter(rate=0.8, compensate=0)
    assert [len(c.execute_ctrl_push(k, 0.0)) for k in range(1, 11)] == [1, 1, 1, 1, 0, 1, 1, 1, 1, 0]
    assert (c.execute_max_out(), c.execute_ctrl_push_max_out()) == (65538, 3)
    assert resample.RateConverter(2.0).execute_max_out() == 131074


def test_rate_converter_half_is_the_halfband():
    np.testing.assert_array_equal(resample.RateConverter(0.5).execute(NOISE), resample.HalfbandDecimator(HB).execute(NOISE))


@pytest.mark.parametrize("rate, split", [(2.0, 9_000), (3.7, 5_000), (1.0, 30_000), (0.3, 20_000)])
def test_long_blocks_are_converted_whole(rate, split):
    x = (np.random.default_rng(2).standard_normal(100_000) * (0.2 + 0.1j)).astype(C64)
    whole = resample.RateConverter(rate).execute(x)
    c = resample.RateConverter(rate)
    pieces = np.concatenate([c.execute(x[i:i + split]) for i in range(0, len(x), split)])
    np.testing.assert_array_equal(whole, pieces)
    assert abs(len(whole) - rate * len(x)) <= 3


def test_long_deviated_blocks_are_converted_whole():
    x = np.ones(90_000, C64)
    whole = resample.RateConverter(1.2).execute_ctrl(x, 0.4)
    c = resample.RateConverter(1.2)
    pieces = np.concatenate([c.execute_ctrl(x[i:i + 10_000], 0.4) for i in range(0, len(x), 10_000)])
    np.testing.assert_array_equal(whole, pieces)
    assert abs(len(whole) - 1.6 * len(x)) <= 3


def test_push_form_equals_the_block_form():
    for make in (lambda: resample.RateConverter(0.3), lambda: MAKE["MatchedRateConverter"]()):
        block = make().execute_ctrl(NOISE, 0.02)
        p = make()
        pushed = np.concatenate([p.execute_ctrl_push(complex(v), 0.02) for v in NOISE])
        np.testing.assert_array_equal(block, pushed)


@pytest.mark.parametrize("rate, labels, shape", [
    (0.5, ["HalfbandDecimator"], []),
    (0.25, ["HalfbandDecimator", "HalfbandDecimator"], []),
    (0.8, ["Resampler(0.8)"], [4096, 19]),
    (0.1, ["CIC(8)", "Resampler(0.8)"], [4096, 19]),
    (1 / 8, ["CIC(8)"], []),
])
def test_rate_converter_plans(rate, labels, shape):
    c = resample.RateConverter(rate)
    assert c.stages == labels and c.bank_shape == shape
    assert c.stages is not c.stages and type(c.stages) is list
    assert resample.RateConverter(1 / 8, compensate=1).stages == ["CIC(8)+FIR"]


def test_rate_setter_replans():
    c = resample.RateConverter(0.5)
    c.execute(NOISE)
    c.rate = 0.25
    assert c.rate == 0.25 and c.stages == ["HalfbandDecimator", "HalfbandDecimator"]
    np.testing.assert_array_equal(c.execute(NOISE), resample.RateConverter(0.25).execute(NOISE))
    c.rate = 0                                      # refused by the library, silently
    assert c.rate == 0.25
    for bad in ("slow", None):
        with pytest.raises(TypeError):
            c.rate = bad
    with pytest.raises(TypeError):
        del c.rate
    for prop in ("stages", "bank_shape", "clipped", "narrow_pulse"):
        with pytest.raises(AttributeError):
            setattr(c, prop, 1)


def test_rate_converter_clip_flag():
    c = resample.RateConverter(1 / 16)
    c.execute(np.full(64, 1.5, C64))
    assert not c.clipped
    c.execute(np.full(64, 3.0, C64))
    assert c.clipped
    d = resample.RateConverter(0.8)
    d.execute(np.full(64, 300.0, C64))
    assert not d.clipped and not d.narrow_pulse


@pytest.mark.parametrize("make, exc", [
    (lambda: resample.RateConverter(rate=0.0), ValueError),
    (lambda: resample.RateConverter(-1.0), ValueError),
    (lambda: resample.RateConverter(float("nan")), ValueError),
    (lambda: resample.MatchedRateConverter(num_phases=1000), ValueError),
    (lambda: resample.MatchedRateConverter(num_phases=1), ValueError),
    (lambda: resample.MatchedRateConverter(beta=1.5), ValueError),
    (lambda: resample.MatchedRateConverter(span=0), ValueError),
    (lambda: resample.MatchedRateConverter(pulse_sps=0.0), ValueError),
    (lambda: resample.MatchedRateConverter(rate=0.0), ValueError),
])
def test_rate_converter_refused(make, exc):
    with pytest.raises(exc) as e:
        make()
    assert str(e.value).startswith(INVALID + ": ")


@pytest.mark.parametrize("kw", [dict(span=-1), dict(num_phases=-1024), dict(span=2 ** 64 + 8), dict(compensate=2 ** 31)])
def test_matched_integers_that_would_wrap(kw):
    with pytest.raises(OverflowError):
        resample.MatchedRateConverter(**kw)


@pytest.mark.parametrize("pulse", ["RRC", "rect", "", "rrc "])
def test_matched_pulse_text(pulse):
    with pytest.raises(ValueError) as e:
        resample.MatchedRateConverter(pulse=pulse)
    assert str(e.value) == "pulse must be one of \"iandd\", \"rrc\", got '%s'" % pulse


def test_matched_narrow_pulse_warning():
    with pytest.warns(UserWarning) as rec:
        m = resample.MatchedRateConverter(pulse="iandd", pulse_sps=2.0)
    assert [str(w.message) for w in rec] == [NARROW] and m.narrow_pulse
    assert m.stages == ["Resampler(1,iandd)"] and m.bank_shape == [1024, 4]
    with pytest.warns(UserWarning):
        assert resample.MatchedRateConverter(0.5, 1, "iandd", 0.35, 8, 3.9).narrow_pulse
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = resample.MatchedRateConverter(pulse="rrc")
        assert not r.narrow_pulse and r.bank_shape == [1024, 34]
        assert not resample.MatchedRateConverter(pulse="iandd", pulse_sps=4.0).narrow_pulse
        with pytest.raises(UserWarning) as e:
            resample.MatchedRateConverter(pulse="iandd", pulse_sps=2.0)
        assert str(e.value) == NARROW


def test_matched_converter_plans_and_bank():
    m = resample.MatchedRateConverter(rate=1 / 128, compensate=0, span=8, pulse_sps=2.0)
    assert m.stages == ["CIC(128)", "Resampler(1,rrc)"] and m.bank_shape == [1024, 34]
    assert resample.MatchedRateConverter(rate=1 / 128, compensate=1).bank_shape == [1024, 40]
    assert resample.MatchedRateConverter(rate=0.5).stages == ["HalfbandDecimator", "Resampler(1,rrc)"]



@pytest.mark.parametrize("name", [
    "kaiser_beta", "kaiser_num_taps", "ciccompmf", "Resampler_create", "Resampler_execute_max_out", "resamp_execute",
    "fir_create", "hbdecim_create", "HalfbandDecimator_execute", "hbdecim_r2c_execute", "hbdecim_q15_execute",
    "cic_decimate", "farrow_delay", "agc_steps", "settling_samples", "RateConverter_create_matched",
    "RateConverter_stages_value", "kn_tlm_create",
])
def test_library_functions_are_exported_by_the_module(name):
    import ctypes
    assert getattr(ctypes.CDLL(resample.__file__), name)



@pytest.mark.parametrize("x, ok", [(1, True), (2.5, True), (np.complex64(1 + 1j), True), (np.float64(3), True),
                                   ("1+1j", False), (None, False), ([1j], False)])
def test_push_takes_one_complex_number(x, ok):
    c = resample.RateConverter(0.8)
    if ok:
        assert c.execute_ctrl_push(x, 0.0).dtype == C64
    else:
        with pytest.raises(TypeError):
            c.execute_ctrl_push(x, 0.0)
