"""Python surface of module ber: names, arguments, records, messages, lifecycle."""
import math

import numpy as np
import pytest

from kelvane import ber

BER_PROPS = ["errors", "symbols", "bit_errors", "bits", "skipped", "target_errors", "align_occurrences",
             "align_slips", "m", "lag", "enough", "align_saturated", "align_ok", "conf", "phase", "align_stat",
             "align_margin_db", "align_runner_db"]
FRAME_PROPS = ["frames", "sync_detected", "crc_passed", "errors", "enough"]
FIELDS = ("p_hat", "lo", "hi", "rel", "conf", "errors", "symbols")


def test_module_attributes():
    public = {n for n in dir(ber) if not n.startswith("_")}
    assert public == {"BerMeter", "FrameMeter", "ber_theory_ser", "ber_theory_ber", "ber_esn0_db_for_ser",
                      "ber_evm_scatter_floor_db", "ber_settle_syms", "ber_lock_symbol", "ber_evm_db",
                      "ber_settle_from"}
    assert ber.BerMeter.__name__ == "BerMeter" and ber.BerMeter.__module__ == "ber"
    assert ber.FrameMeter.__module__ == "ber"


@pytest.mark.parametrize("cls", [ber.BerMeter, ber.FrameMeter])
def test_types_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("make, msg", [
    (lambda: ber.BerMeter(m=3), "m must be 2, 4 or 8 and conf must lie in (0, 1)"),
    (lambda: ber.BerMeter(m=16), "m must be 2, 4 or 8 and conf must lie in (0, 1)"),
    (lambda: ber.BerMeter(conf=1.0), "m must be 2, 4 or 8 and conf must lie in (0, 1)"),
    (lambda: ber.BerMeter(conf=-0.5), "m must be 2, 4 or 8 and conf must lie in (0, 1)"),
    (lambda: ber.FrameMeter(conf=1.0), "conf must lie in (0, 1)"),
    (lambda: ber.FrameMeter(conf=-0.1), "conf must lie in (0, 1)"),
    (lambda: ber.FrameMeter(conf=math.inf), "conf must lie in (0, 1)"),
])
def test_constructor_messages(make, msg):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == msg


@pytest.mark.parametrize("truth", [[9], [4], np.array([0, 1, 4], np.uint8), np.zeros(0, np.uint8)])
def test_set_truth_message(truth):
    with ber.BerMeter(m=4) as m:
        with pytest.raises(ValueError) as e:
            m.set_truth(truth)
        assert str(e.value) == "set_truth failed (rc=-4)"


def test_set_truth_keeps_the_old_truth_on_failure():
    with ber.BerMeter(m=2) as m:
        m.set_truth(np.zeros(300, np.uint8))
        with pytest.raises(ValueError):
            m.set_truth([0, 2])
        assert m.score(np.ones(300, np.complex64), 0, 300) == 44


@pytest.mark.parametrize("call", [
    lambda m: m.set_truth(np.array([0, 1, 2])),                   # int64 does not cast safely to uint8
    lambda m: m.align(np.ones(300, np.complex128)),
    lambda m: m.score(np.ones(300, np.complex128), 0, 10),
    lambda m: ber.ber_evm_db(np.ones(30, np.complex128)),
    lambda m: ber.ber_lock_symbol(np.ones(300, np.int32)),
])
def test_unsafe_casts_are_refused(call):
    with ber.BerMeter() as m:
        with pytest.raises(TypeError):
            call(m)


def test_inputs_are_read_flat():
    t = np.random.default_rng(0).integers(0, 4, 800).astype(np.uint8)
    rx = np.exp(1j * (np.pi / 2 * t + np.pi / 4)).astype(np.complex64)
    with ber.BerMeter() as m:
        m.set_truth(t.reshape(20, 40))
        assert m.align(rx.reshape(8, 100), n_marker=64) == 1
        assert m.score(rx[::-1].copy()[::-1].reshape(40, 20), 0, 800) == 736
    assert ber.ber_lock_symbol(np.ones((30, 10), np.uint8)) == 0


def test_records_are_named_tuples_with_per_meter_docs():
    with ber.BerMeter() as m, ber.FrameMeter() as f:
        f.add(1, 0)
        f.add(1, 1)
        recs = [m.interval(8, 20000), m.ser(), m.ber(), f.fer(), f.sync_miss()]
        for r in recs:
            assert type(r).__name__ == "BerInterval" and type(r).__module__ == "kelvane.ber"
            assert type(r).__doc__ == ("Error-rate point estimate with a Gamma/chi-square confidence interval. "
                                       "Assert on `lo`, never `p_hat`.")
            assert len(r) == 7 and tuple(r) == tuple(getattr(r, k) for k in FIELDS)
            assert type(r.errors) is int and type(r.symbols) is int
        bt, ft = type(recs[0]), type(recs[3])
        assert bt.conf.__doc__ == "Two-sided confidence level." and bt.errors.__doc__ == "Symbol errors counted."
        assert bt.symbols.__doc__ == "Symbols scored."
        assert ft.conf.__doc__ == "config: confidence level for the interval"
        assert ft.errors.__doc__ == "running: frames not delivered"
        assert ft.symbols.__doc__ == "`N` (or bits, for a BER)."
        for t in (bt, ft):
            assert t.p_hat.__doc__ == "Unbiased point estimate `(r-1)/(N-1)`."
            assert t.rel.__doc__ == "Relative standard error `1/sqrt(r)`."
        assert type(m.ser()) is bt and type(f.fer()) is ft   # created once, then kept


def test_interval_reference_values():
    with ber.BerMeter() as m:
        r = m.interval(errors=8, symbols=20000)
        assert (round(r.p_hat, 6), round(r.lo, 6), round(r.hi, 6)) == (0.00035, 0.000129, 0.000857)
        assert tuple(r)[4:] == (0.99, 8, 20000)
        big = m.interval(2 ** 64 - 1, 2 ** 64 - 1)
        assert (big.errors, big.symbols) == (2 ** 64 - 1, 2 ** 64 - 1)


def test_ser_and_ber_compare_as_tuples():
    t = np.zeros(400, np.uint8)
    with ber.BerMeter(m=2) as m:
        m.set_truth(t)
        rx = np.ones(400, np.complex64)
        rx[300:305] = -1
        m.score(rx, 0, 400)
        s, b = m.ser(), m.ber()
        assert s == b == tuple(s) and s[5:] == (5, 144)


@pytest.mark.parametrize("cls, props", [(ber.BerMeter, BER_PROPS), (ber.FrameMeter, FRAME_PROPS)])
def test_properties_types(cls, props):
    with cls() as o:
        for p in props:
            v = getattr(o, p)
            assert type(v) is (float if p in ("conf", "phase", "align_stat", "align_margin_db",
                                              "align_runner_db") else int), p


@pytest.mark.parametrize("cls, prop", [(ber.BerMeter, p) for p in BER_PROPS] +
                         [(ber.FrameMeter, p) for p in FRAME_PROPS])
def test_property_after_destroy(cls, prop):
    o = cls()
    o.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        getattr(o, prop)


@pytest.mark.parametrize("call", [
    lambda m: m.set_truth([0]), lambda m: m.align(np.ones(10, np.complex64)),
    lambda m: m.score(np.ones(10, np.complex64)), lambda m: m.interval(1, 2), lambda m: m.ser(),
    lambda m: m.ber(), lambda m: m.reset(), lambda m: m.state_bytes(), lambda m: m.get_state(),
    lambda m: m.set_state(b"x"), lambda m: m.__enter__(),
    lambda m: m.set_truth(), lambda m: m.set_state(),   # before the arguments are counted
])
def test_ber_methods_after_destroy(call):
    m = ber.BerMeter()
    m.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(m)
    assert m.destroy() is None and m.__exit__(None, None, None) is None


@pytest.mark.parametrize("call", [
    lambda f: f.add(1, 1), lambda f: f.fer(), lambda f: f.sync_miss(), lambda f: f.reset(),
    lambda f: f.state_bytes(), lambda f: f.get_state(), lambda f: f.set_state(b"x"), lambda f: f.__enter__(),
])
def test_frame_methods_after_destroy(call):
    f = ber.FrameMeter()
    f.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(f)


@pytest.mark.parametrize("cls", [ber.BerMeter, ber.FrameMeter])
def test_with_block_destroys(cls):
    with cls() as o:
        assert o.__enter__() is o
    with pytest.raises(RuntimeError, match="^destroyed$"):
        o.errors


@pytest.mark.parametrize("cls, size", [(ber.BerMeter, 64), (ber.FrameMeter, 48)])
@pytest.mark.parametrize("blob, exc, msg", [
    ("text", TypeError, "set_state expects bytes"),
    (bytearray(64), TypeError, "set_state expects bytes"),
    (b"\0" * 10, ValueError, "state blob size mismatch"),
    (None, ValueError, "set_state rejected the blob"),
])
def test_set_state_messages(cls, size, blob, exc, msg):
    with cls() as o:
        if blob is None:
            good = o.get_state()
            blob = b"XXXX" + good[4:]
        elif isinstance(blob, (bytes, bytearray)) and len(blob) == 64:
            blob = bytearray(size)
        with pytest.raises(exc) as e:
            o.set_state(blob)
        assert str(e.value) == msg


@pytest.mark.parametrize("cls", [ber.BerMeter, ber.FrameMeter])
@pytest.mark.parametrize("byte, value", [(4, 2), (6, 0), (8, 0)])
def test_set_state_header_checks(cls, byte, value):
    with cls() as o:
        blob = bytearray(o.get_state())
        blob[byte] = value
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            o.set_state(bytes(blob))


# ---- functions -----------------------------------------------------------------------------

@pytest.mark.parametrize("call, want", [
    (lambda: ber.ber_theory_ser(4, 0.0), 0.75),
    (lambda: ber.ber_theory_ser(m=2, esn0=0.0), 0.5),
    (lambda: ber.ber_theory_ber(m=4, esn0=0.0), 0.5),
    (lambda: ber.ber_esn0_db_for_ser(m=4, ser=0.0), -10.0),
    (lambda: round(ber.ber_evm_scatter_floor_db(m=4), 1), -7.0),
    (lambda: ber.ber_settle_syms(bn_timing=0.01, bn_carrier=0.02), 1500),
    (lambda: ber.ber_lock_symbol(np.zeros(500, np.uint8)), -1),
    (lambda: ber.ber_lock_symbol([0] * 300 + [1] * 500), 300),
    (lambda: ber.ber_lock_symbol([1] * 100), -1),
    (lambda: ber.ber_lock_symbol(flags=[1] * 100, sustain=50, min_frac=0.5), 0),
    (lambda: ber.ber_evm_db(np.ones(30, np.complex64)), 0.0),
    (lambda: ber.ber_evm_db(np.ones(30, np.complex64), hi=30, m=2), -120.0),
    (lambda: ber.ber_evm_db(rx=np.ones(30, np.complex64), lo=0, hi=19, m=2), 0.0),
    (lambda: ber.ber_settle_from(1000, 1200), 1200),
    (lambda: ber.ber_settle_from(budget=1000, timing_lock=500, carrier_lock=800), 1000),
    (lambda: ber.ber_settle_from(1000), 1000),
])
def test_functions(call, want):
    got = call()
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("call", [
    lambda: ber.ber_theory_ser(4), lambda: ber.ber_theory_ser("4", 1.0), lambda: ber.ber_evm_scatter_floor_db(),
    lambda: ber.ber_settle_from(), lambda: ber.ber_lock_symbol(), lambda: ber.ber_evm_db(),
])
def test_function_argument_errors(call):
    with pytest.raises(TypeError):
        call()
