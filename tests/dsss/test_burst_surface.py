"""Python surface of BurstDespreader, PolynomialPhaseEstimator and BurstDemod: lifecycle,
destroyed objects, state methods, the `out` rules, bounds and argument names."""
import gc

import numpy as np
import pytest

from kelvane import dsss

from support.burst_signals import CODE7, burst, stream

OUT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype"
CODE = np.array([0, 1, 1, 0, 1, 0, 0, 1], np.uint8)


def despreader():
    return dsss.BurstDespreader(CODE, sf=8, sps=2)


def estimator():
    return dsss.PolynomialPhaseEstimator(64)


def demod():
    d = dsss.BurstDemod(CODE, frame_syms=93)
    d.set_sync(np.zeros(13, np.uint8))
    return d


MAKERS = {"BurstDespreader": despreader, "PolynomialPhaseEstimator": estimator, "BurstDemod": demod}
X = np.zeros(64, np.complex64)

# Every method and property of a live object, as a call on it.
CALLS = {
    "BurstDespreader": {
        "steps": lambda o: o.steps(X), "bits": lambda o: o.bits(X), "steps_max_out": lambda o: o.steps_max_out(),
        "bits_max_out": lambda o: o.bits_max_out(), "set_acq": lambda o: o.set_acq(CODE, 2),
        "reset": lambda o: o.reset(), "state_bytes": lambda o: o.state_bytes(), "get_state": lambda o: o.get_state(),
        "set_state": lambda o: o.set_state(b"x"), "bn_carrier": lambda o: o.bn_carrier,
        "bn_code": lambda o: o.bn_code, "norm_freq": lambda o: o.norm_freq, "code_phase": lambda o: o.code_phase,
        "lock_metric": lambda o: o.lock_metric, "snr_est": lambda o: o.snr_est, "lock_stat": lambda o: o.lock_stat,
        "stat_n": lambda o: o.stat_n, "set norm_freq": lambda o: setattr(o, "norm_freq", 0.1),
        "set bn_carrier": lambda o: setattr(o, "bn_carrier", 0.1),
        "set bn_code": lambda o: setattr(o, "bn_code", 0.1),
    },
    "PolynomialPhaseEstimator": {
        "estimate": lambda o: o.estimate(X), "reset": lambda o: o.reset(), "max_len": lambda o: o.max_len,
        "nfft": lambda o: o.nfft, "n_rate": lambda o: o.n_rate, "max_rate": lambda o: o.max_rate,
    },
    "BurstDemod": {
        "demod": lambda o: o.demod(X), "demod_max_out": lambda o: o.demod_max_out(),
        "symbols": lambda o: o.symbols(), "llrs": lambda o: o.llrs(),
        "symbols_max_out": lambda o: o.symbols_max_out(1), "llrs_max_out": lambda o: o.llrs_max_out(1),
        "set_preamble": lambda o: o.set_preamble(CODE, 2), "set_sync": lambda o: o.set_sync(CODE),
        "set_prior": lambda o: o.set_prior(0.0, 0), "reset": lambda o: o.reset(),
        "frame_offset": lambda o: o.frame_offset, "n_symbols": lambda o: o.n_symbols,
        "frame_syms": lambda o: o.frame_syms, "est_freq_hz": lambda o: o.est_freq_hz,
        "est_rate_hz": lambda o: o.est_rate_hz, "est_snr_db": lambda o: o.est_snr_db, "est_n0": lambda o: o.est_n0,
    },
}
ALL_CALLS = [(t, name, call) for t, calls in CALLS.items() for name, call in calls.items()]


@pytest.mark.parametrize("tname, name, call", ALL_CALLS, ids=[f"{t}.{n}" for t, n, _ in ALL_CALLS])
def test_destroyed_and_unborn_objects(tname, name, call):
    o = MAKERS[tname]()
    assert o.destroy() is None
    assert o.destroy() is None
    with pytest.raises(RuntimeError, match="destroyed"):
        call(o)
    t = getattr(dsss, tname)
    with pytest.raises(RuntimeError, match="destroyed"):
        call(t.__new__(t))


@pytest.mark.parametrize("tname", MAKERS)
def test_type_rules(tname):
    t = getattr(dsss, tname)
    with pytest.raises(TypeError):
        type("Sub", (t,), {})
    o = MAKERS[tname]()
    assert not gc.is_tracked(o) and not hasattr(o, "__dict__")
    with o as inside:
        assert inside is o
    with pytest.raises(RuntimeError, match="destroyed"):
        o.reset()
    with pytest.raises(KeyError):
        with MAKERS[tname]():
            raise KeyError("propagates")


def test_context_manager_on_demod():
    with dsss.BurstDemod(CODE) as d:
        assert d.n_symbols == 0
    with pytest.raises(RuntimeError, match="destroyed"):
        d.n_symbols
    assert d.destroy() is None


@pytest.mark.parametrize("tname, has_state", [("BurstDespreader", True), ("PolynomialPhaseEstimator", False),
                                              ("BurstDemod", False)])
def test_state_methods_only_where_a_blob_exists(tname, has_state):
    o = MAKERS[tname]()
    for name in ("state_bytes", "get_state", "set_state"):
        assert hasattr(o, name) == has_state


def test_state_method_errors():
    d = despreader()
    blob = d.get_state()
    assert len(blob) == d.state_bytes() == 296
    despreader().set_state(blob)
    with pytest.raises(TypeError, match="set_state expects bytes"):
        d.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="state blob size mismatch"):
        d.set_state(blob + b"\0")


def test_reinit_replaces_and_failed_reinit_destroys():
    d = dsss.BurstDemod(CODE, frame_syms=5)
    d.__init__(CODE, frame_syms=7)
    assert d.frame_syms == 7
    with pytest.raises(ValueError, match="^spc must be >= 1, got 0$"):
        d.__init__(CODE, spc=0)
    with pytest.raises(RuntimeError, match="destroyed"):
        d.frame_syms


def strided(dt, n):
    return np.zeros(2 * n, dt)[::2]


def read_only(dt, n):
    a = np.zeros(n, dt)
    a.flags.writeable = False
    return a


# (method call taking out, output dtype, need)
OUT_FORMS = {
    "steps": (lambda out: despreader().steps(X, out=out), np.complex64, 64),
    "bits": (lambda out: despreader().bits(X, out), np.uint8, 64),
    "demod short input": (lambda out: demod().demod(X[:10], out=out), np.uint8, 93),
    "demod long input": (lambda out: demod().demod(np.zeros(200, np.complex64), out=out), np.uint8, 200),
    "symbols": (lambda out: demod().symbols(1, out), np.complex64, 93),
    "llrs": (lambda out: demod().llrs(out=out), np.float32, 93),
}


@pytest.mark.parametrize("form, dt, need", OUT_FORMS.values(), ids=OUT_FORMS.keys())
def test_out_rules(form, dt, need):
    other = np.float64 if dt != np.float64 else np.float32
    for bad in (np.zeros(need, other), strided(dt, need), read_only(dt, need), list(range(need))):
        with pytest.raises(TypeError, match=OUT_MSG):
            form(bad)
    with pytest.raises(ValueError, match=f"out has {need - 1} elements, need >= {need}"):
        form(np.zeros(need - 1, dt))
    out = np.zeros(need, dt)
    r = form(out)
    assert r.base is out and r.flags.writeable and r.dtype == dt
    r2 = form(None)
    assert r2.dtype == dt and r2.ndim == 1 and len(r2) == len(r)


def test_results_share_out_memory():
    code = np.array([0, 1, 1, 0, 1, 0, 0, 1], np.uint8)
    x = np.repeat(np.tile(1 - 2.0 * code, 5), 2).astype(np.complex64)
    out = np.zeros(len(x), np.complex64)
    r = dsss.BurstDespreader(code, sf=8, sps=2).steps(x, out)
    assert len(r) == 5 and np.shares_memory(r, out)
    r[0] = 9
    assert out[0] == 9


BOUNDS = [
    (lambda: despreader().steps_max_out(), 0), (lambda: despreader().bits_max_out(), 0),
    (lambda: demod().demod_max_out(), 93), (lambda: demod().symbols_max_out(1), 93),
    (lambda: demod().llrs_max_out(12345), 93), (lambda: dsss.BurstDemod(CODE).demod_max_out(), 0),
]


@pytest.mark.parametrize("call, value", BOUNDS)
def test_bounds(call, value):
    assert call() == value


@pytest.mark.parametrize("call", [
    lambda: demod().symbols_max_out(n=1), lambda: demod().llrs_max_out(), lambda: demod().llrs_max_out(1, 2),
    lambda: demod().symbols_max_out("1"),
])
def test_bound_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_names():
    d = dsss.BurstDespreader(code=CODE, sf=8, sps=2, init_norm_freq=0.0, init_chip_phase=0.0, bn_carrier=0.05,
                             bn_code=0.01)
    d.set_acq(acq_code=CODE, acq_reps=2)
    d.steps(x=X, out=None)
    d.bits(x=X, out=None)
    dsss.PolynomialPhaseEstimator(max_len=16, max_rate=0.0)
    b = dsss.BurstDemod(data_code=CODE, spc=4, chip_rate=1e6, carrier_hz=0.0, max_rate=0.0, frame_syms=3,
                        est_segments=10)
    b.set_preamble(acq_code=CODE, reps=2)
    b.set_sync(sync=CODE)
    b.set_prior(f0_coarse=0.0, start=0)
    b.demod(x=X, out=None)
    b.symbols(count=1, out=None)
    b.llrs(count=1, out=None)


def test_defaults():
    d = dsss.BurstDespreader(CODE)
    assert (d.bn_carrier, d.bn_code, d.norm_freq, d.code_phase) == (0.05, 0.01, 0.0, 0.0)
    p = dsss.PolynomialPhaseEstimator()
    assert (p.max_len, p.max_rate, p.n_rate) == (4096, 0.0, 1)
    b = dsss.BurstDemod(CODE)
    assert b.frame_syms == 0 and len(b.demod(X)) == 0


@pytest.mark.parametrize("call, exc", [
    (lambda: dsss.BurstDespreader(CODE, sf=-1), OverflowError),
    (lambda: dsss.BurstDemod(CODE, frame_syms=-1), OverflowError),
    (lambda: dsss.PolynomialPhaseEstimator(max_len=-4), OverflowError),
    (lambda: demod().set_prior(0.0, -1), OverflowError),
    (lambda: despreader().set_acq(CODE, -1), OverflowError),
    (lambda: dsss.BurstDespreader(CODE.astype(np.int64)), TypeError),    # unsafe cast of the code
    (lambda: despreader().steps(X.astype(np.complex128)), TypeError),
    (lambda: setattr(despreader(), "norm_freq", "fast"), TypeError),
    (lambda: setattr(despreader(), "lock_metric", 1.0), AttributeError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_lists_convert():
    d = dsss.BurstDespreader([0, 1, 1, 0], sf=4, sps=2)
    assert len(d.steps([1, -1, -1, -1, -1, 1, 1, 1] * 3)) == 3


def long_estimate():
    rng = np.random.default_rng(2)
    x = (rng.standard_normal(1 << 15) + 1j * rng.standard_normal(1 << 15)).astype(np.complex64)
    short = np.exp(2j * np.pi * (0.1 * np.arange(200) + 1e-4 * np.arange(200) ** 2)).astype(np.complex64)
    p = dsss.PolynomialPhaseEstimator(1 << 15, 1e-3)
    return p, lambda: p.estimate(x), lambda: p.estimate(short)


def long_despread():
    rng = np.random.default_rng(3)
    x = (rng.standard_normal(1 << 23) + 1j * rng.standard_normal(1 << 23)).astype(np.complex64)
    d = dsss.BurstDespreader(CODE, sf=8, sps=2)

    def again():
        d.reset()
        return d.steps(x[:5000]).tolist()
    return d, lambda: d.steps(x), again


def long_push():
    rng = np.random.default_rng(4)
    x = (rng.standard_normal(1 << 24) + 1j * rng.standard_normal(1 << 24)).astype(np.complex64)
    r = dsss.DsssBurstReceiver(rng.integers(0, 2, 63).astype(np.uint8), CODE, np.zeros(13, np.uint8), reps=4,
                               spc=2, frame_syms=64, doppler_uncertainty=20000.0, cn0_dbhz=60.0)

    def again():
        r.reset()
        return r.push(x[:50000]).tolist(), len(r.events())
    return r, lambda: r.push(x), again


def long_capture_push():
    rng = np.random.default_rng(6)
    x = (rng.standard_normal(1 << 24) + 1j * rng.standard_normal(1 << 24)).astype(np.complex64)
    b = burst(CODE7, 4, 2, 512, rng)
    y = stream(9000, [1000, 5003], b, 0.2, rng)
    x[-9000:] = y  # found only by a push that runs to the end
    c = dsss.BurstCapture(CODE7, burst_len=512, reps=4, spc=2, pfa=1e-6)
    seen = [0]

    def again():
        stopped = c.n_bursts == seen[0]
        # The interrupted capture's state is whole: a capture restored from its blob goes on
        # exactly as it does.
        twin = dsss.BurstCapture(CODE7, burst_len=512, reps=4, spc=2, pfa=1e-6)
        twin.set_state(c.get_state())
        got = [(k.push(y).tobytes(), k.events()["preamble_start"].tolist()) for k in (c, twin)]
        assert got[0] == got[1]
        c.reset()
        out = c.push(y).tobytes(), c.events()["preamble_start"].tolist(), stopped
        seen[0] = c.n_bursts
        return out
    return c, lambda: c.push(x), again


def long_demod():
    rng = np.random.default_rng(7)
    x = (rng.standard_normal(1 << 23) + 1j * rng.standard_normal(1 << 23)).astype(np.complex64)
    d = dsss.BurstDemod(CODE, spc=2, frame_syms=len(x) // 16, max_rate=1e-9)
    d.set_preamble(rng.integers(0, 2, 63).astype(np.uint8), 4)
    d.set_sync(np.zeros(13, np.uint8))

    def again():
        # A demodulation stopped part way leaves no symbols behind, as one that found no frame.
        stopped = d.n_symbols < 50000
        return d.demod(x[:50000]).tolist(), d.n_symbols, d.est_freq_hz, d.est_snr_db, stopped
    return d, lambda: d.demod(x), again


@pytest.mark.parametrize("make", [long_estimate, long_despread, long_push, long_capture_push, long_demod])
def test_a_long_call_is_interrupted_and_the_object_stays_usable(make):
    # Ctrl-C a fifth of a second into a call that runs for seconds: KeyboardInterrupt, and the
    # object then works as before.
    import os
    import signal
    import threading
    obj, long_call, short_call = make()
    before = short_call()
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            long_call()
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, handler)
    assert short_call() == before


def test_despreading_in_one_long_call_equals_any_split():
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2, 20000).astype(np.uint8)
    chips = 1.0 - 2.0 * (np.repeat(bits, 8) ^ np.tile(CODE, 20000))
    x = (np.repeat(chips, 2) * np.exp(0.01j * np.arange(320000))).astype(np.complex64)
    one = dsss.BurstDespreader(CODE, sf=8, sps=2)
    two = dsss.BurstDespreader(CODE, sf=8, sps=2)
    whole = one.steps(x)
    parts = np.concatenate([two.steps(x[:70001]), two.steps(x[70001:])])
    assert len(whole) == 20000 and np.array_equal(whole, parts)
    assert one.get_state() == two.get_state()
