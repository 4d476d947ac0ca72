"""The Python surface of module spectral: constructors, `out` rules, state methods,
destroyed objects, final types and messages."""
import gc
import re

import numpy as np
import pytest

from kelvane import spectral

CF = np.complex64
OUT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype"
W_MSG = "w must be a writable, C-contiguous ndarray of the output dtype"
DESTROYED = "destroyed"


def ref1(n=8):
    r = np.zeros(n, CF)
    r[0] = 1
    return r


def ref2(ny=2, nx=4):
    r = np.zeros((ny, nx), CF)
    r[0, 0] = 1
    r[1, 1] = 0.5
    return r


def fed_psd():
    p = spectral.PSD(16)
    p.accumulate(np.ones(16, CF))
    return p


MAKE = {
    "Corr": lambda: spectral.Corr(ref1()),
    "Corr2D": lambda: spectral.Corr2D(ref2()),
    "CorrDetector": lambda: spectral.CorrDetector(ref1()),
    "CorrDetector2D": lambda: spectral.CorrDetector2D(ref2()),
    "PSD": fed_psd,
}


# ---- module and types ----------------------------------------------------------------------------

def test_module_layout():
    names = [k for k in vars(spectral) if not k.startswith("__")]
    assert names == ["kaiser_enbw", "kaiser_window", "kaiser_beta_for_sidelobe", "hann_window",
                     "blackman_harris_window", "magnitude_db_cf32", "magnitude_db_cf64", "find_peaks_f32",
                     "obw_from_power", "noise_floor_db", "FFT", "FFT2D", "Corr", "Corr2D", "CorrDetector",
                     "CorrDetector2D", "PSD"]
    assert spectral.__doc__.startswith(
        "Spectral transforms: reusable FFT and FFT2D engines (fixed length, FFTW plans cached at "
        "construction) plus Corr / Corr2D cross-correlators and PSD power-spectrum estimators.")


@pytest.mark.parametrize("name", MAKE)
def test_types_are_final_without_dict(name):
    t = getattr(spectral, name)
    assert t.__name__ == name and t.__module__ == "spectral"
    with pytest.raises(TypeError):
        type("Sub", (t,), {})
    o = MAKE[name]()
    with pytest.raises(AttributeError):
        o.extra = 1
    assert not hasattr(o, "__dict__")
    assert not gc.is_tracked(o)  # no part in cyclic garbage collection


@pytest.mark.parametrize("name", MAKE)
def test_shared_docstrings(name):
    t = getattr(spectral, name)
    assert t.destroy.__doc__.endswith("Release the underlying C resources immediately.")
    assert t.state_bytes.__doc__.endswith("Size in bytes of this object's serialized state.")
    assert t.get_state.__doc__.endswith("Serialize this object's mutable state to bytes.")
    assert t.set_state.__doc__.endswith("Restore mutable state from a `get_state()` blob.")
    assert t.__enter__.__doc__.endswith("Enter a context manager, returning this object.")
    assert t.__exit__.__doc__.endswith(f"Exit a context manager, releasing the {name}.")
    assert t.reset.__doc__.startswith("reset() -> None")


@pytest.mark.parametrize("owner, method, line", [
    ("Corr", "execute", "execute(x) -> ndarray"),
    ("Corr2D", "execute", "execute(x) -> ndarray"),
    ("Corr", "execute_max_out", "execute_max_out() -> int"),
    ("CorrDetector", "push", "push(x) -> list[tuple]"),
    ("CorrDetector2D", "push", "push(x) -> list[tuple]"),
    ("PSD", "psd_db", "psd_db(count=1) -> ndarray"),
    ("PSD", "psd_dbhz", "psd_dbhz(count=1) -> ndarray"),
    ("PSD", "power_twosided", "power_twosided(count=1) -> ndarray"),
    ("PSD", "power_onesided", "power_onesided(count=1) -> ndarray"),
    ("PSD", "band_power", "band_power(bands, out) -> ndarray"),
    ("PSD", "psd_db_max_out", "psd_db_max_out() -> int"),
])
def test_signature_lines(owner, method, line):
    assert getattr(getattr(spectral, owner), method).__doc__.split("\n")[0] == line


# ---- constructors -----------------------------------------------------------------------------------

@pytest.mark.parametrize("call, exc, msg", [
    (lambda: spectral.CorrDetector(object(), noise_mode="avg"), ValueError,
     "noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got 'avg'"),
    (lambda: spectral.CorrDetector(ref1(), noise_mode="Mean"), ValueError,
     "noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got 'Mean'"),
    (lambda: spectral.CorrDetector2D(ref1(), noise_mode="x"), ValueError,
     "noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got 'x'"),
    (lambda: spectral.CorrDetector2D(ref1()), ValueError, "ref must be a 2-D array"),
    (lambda: spectral.CorrDetector2D(np.zeros((2, 2, 2), CF)), ValueError, "ref must be a 2-D array"),
    (lambda: spectral.Corr2D(ref1()), ValueError, "ref must be a 2-D (ny, nx) array"),
    (lambda: spectral.PSD(window="hamming", mode="bad"), ValueError,
     "window must be one of \"hann\", \"kaiser\", \"blackman-harris\", got 'hamming'"),
    (lambda: spectral.PSD(mode="max"), ValueError,
     "mode must be one of \"mean\", \"exp\", \"maxhold\", \"minhold\", got 'max'"),
    (lambda: spectral.PSD(n=1), ValueError, "n must be >= 2, got 1"),
    (lambda: spectral.Corr(ref1(8), n_out=4), ValueError, "n_out must be 0 (the reference size) or >= 8, got 4"),
    (lambda: spectral.Corr(np.zeros(0, CF)), ValueError, "ref must hold at least 1 sample, got 0"),
    (lambda: spectral.Corr2D(ref2(), dwell=0), ValueError, "dwell must be >= 1, got 0"),
    (lambda: spectral.Corr2D(ref2(), ny_out=1), ValueError, "ny_out must be 0 (the reference size) or >= 2, got 1"),
    (lambda: spectral.Corr2D(np.zeros((0, 3), CF)), ValueError,
     "ref must have at least one row and one column, got (0, 3)"),
    (lambda: spectral.CorrDetector(np.zeros(0, CF)), ValueError, "ref must hold at least 1 sample, got 0"),
    (lambda: spectral.CorrDetector(ref1(), threshold=float("nan")), ValueError, "threshold must be a number, got nan"),
    (lambda: spectral.CorrDetector2D(ref2(), dwell=0), ValueError, "dwell must be >= 1, got 0"),
    (lambda: spectral.Corr(np.ones(4)), TypeError,          # float64 does not cast safely to complex64
     "Cannot cast array data from dtype('float64') to dtype('complex64') according to the rule 'safe': "
     "expected complex64 data; convert it with x.astype(np.complex64)"),
    (lambda: spectral.Corr(), TypeError, None),
    (lambda: spectral.Corr(ref1(), dwell=-1.5), TypeError, None),
])
def test_constructor_errors(call, exc, msg):
    with pytest.raises(exc) as e:
        call()
    if msg is not None:
        assert str(e.value) == msg


def test_constructor_keywords_and_properties():
    c = spectral.Corr(ref=ref1(8), dwell=3, nthreads=2, n_out=16)
    assert (c.n, c.n_out, c.dwell, c.count) == (8, 16, 3, 0)
    c2 = spectral.Corr2D(ref2(2, 4), 2, 1, 4, 6)
    assert (c2.ny, c2.nx, c2.ny_out, c2.nx_out, c2.n_out, c2.dwell, c2.count) == (2, 4, 4, 6, 24, 2, 0)
    d = spectral.CorrDetector(ref1(100), dwell=2, noise_lo=-1, noise_hi=5, noise_mode="max", threshold=2.5)
    assert (d.n, d.dwell, d.count, d.ring_cap, d.noise_lo, d.noise_hi, d.threshold) == (100, 2, 0, 512, 5, 99, 2.5)
    d2 = spectral.CorrDetector2D(ref2(2, 4), noise_lo=3)
    assert (d2.ny, d2.nx, d2.n, d2.noise_lo, d2.noise_hi) == (2, 4, 8, 3, 7)
    p = spectral.PSD(n=100, fs=10.0, window="kaiser", beta=5.0, pad=3, full_scale=2.0, bits=0, mode="minhold",
                     alpha=0.3)
    assert (p.n, p.nfft, p.fs, p.full_scale, p.bits, p.mode, p.count) == (100, 512, 10.0, 2.0, 0, 3, 0)
    assert p.rbw == pytest.approx(p.enbw * 10.0 / 100)


def test_list_reference_converts():
    c = spectral.Corr([1, 0, 0, 0])
    np.testing.assert_allclose(c.execute([1, 2, 3, 4]), [1, 2, 3, 4], atol=1e-6)


# ---- execute and `out` -------------------------------------------------------------------------------

def test_corr_dwell_two_none_then_data_and_out_untouched():
    c = spectral.Corr(ref1(8), dwell=2)
    out = np.full(10, 9 + 9j, CF)
    x = np.arange(8).astype(CF)
    assert c.execute(x, out=out) is None
    np.testing.assert_array_equal(out, 9 + 9j)
    assert c.count == 1
    r = c.execute(x, out)
    assert r.base is out and np.shares_memory(r, out) and r.size == 8 and r.flags.writeable
    np.testing.assert_allclose(r, 2 * x, atol=1e-5)


def test_corr_long_input_uses_first_frame_and_need_is_its_length():
    c = spectral.Corr(ref1(4))
    x = np.arange(6).astype(CF)
    r = c.execute(x)
    assert r.size == 4
    np.testing.assert_allclose(r, x[:4], atol=1e-6)
    with pytest.raises(ValueError, match=r"^out has 5 elements, need >= 6$"):
        c.execute(x, out=np.zeros(5, CF))


@pytest.mark.parametrize("make, x, msg", [
    (lambda: spectral.Corr(ref1(8)), np.zeros(7, CF), "x has 7 elements, need >= 8"),
    (lambda: spectral.Corr2D(ref2(2, 4)), np.zeros((2, 3), CF), "x has 6 elements, need >= 8"),
])
def test_short_frames_are_refused(make, x, msg):
    c = make()
    with pytest.raises(ValueError) as e:
        c.execute(x)
    assert str(e.value) == msg
    assert c.count == 0


def _ro(a):
    a.flags.writeable = False
    return a


BAD_OUT = {
    "dtype": lambda dt, n: np.zeros(n, np.complex128 if dt == CF else np.float64),
    "byteswapped": lambda dt, n: np.zeros(n, np.dtype(dt).newbyteorder()),
    "read-only": lambda dt, n: _ro(np.zeros(n, dt)),
    "strided": lambda dt, n: np.zeros(2 * n, dt)[::2],
    "list": lambda dt, n: [0] * n,
}


OUT_CALLS = {
    "Corr.execute": (lambda: spectral.Corr(ref1(8)), lambda o, out: o.execute(np.ones(8, CF), out=out), CF, 8),
    "Corr2D.execute": (lambda: spectral.Corr2D(ref2()), lambda o, out: o.execute(np.ones(8, CF), out), CF, 8),
    "PSD.psd_db": (fed_psd, lambda o, out: o.psd_db(out=out), np.float32, 16),
    "PSD.psd_dbhz": (fed_psd, lambda o, out: o.psd_dbhz(1, out), np.float32, 16),
    "PSD.power_twosided": (fed_psd, lambda o, out: o.power_twosided(out=out), np.float32, 16),
    "PSD.power_onesided": (fed_psd, lambda o, out: o.power_onesided(out=out), np.float32, 9),
    "PSD.band_power": (fed_psd, lambda o, out: o.band_power([0.0, 0.1, 0.2, 0.3], out=out), np.float32, 4),
}


@pytest.mark.parametrize("call", OUT_CALLS)
@pytest.mark.parametrize("kind", BAD_OUT)
def test_out_type_errors(call, kind):
    make, run, dt, need = OUT_CALLS[call]
    o = make()
    with pytest.raises(TypeError) as e:
        run(o, BAD_OUT[kind](dt, need + 3))
    assert str(e.value) == OUT_MSG


@pytest.mark.parametrize("call", OUT_CALLS)
def test_out_too_small_and_exact(call):
    make, run, dt, need = OUT_CALLS[call]
    o = make()
    with pytest.raises(ValueError) as e:
        run(o, np.zeros(need - 1, dt))
    assert str(e.value) == f"out has {need - 1} elements, need >= {need}"
    big = np.zeros(need + 5, dt)
    r = run(o, big)
    assert r.base is big and r.dtype == dt and r.ndim == 1
    assert r.size == (2 if call == "PSD.band_power" else need)


def test_readout_count_sizes_the_output():
    p = fed_psd()
    assert p.psd_db(count=40).size == 16  # capacity 40, shrunk to what was written
    with pytest.raises(ValueError, match=r"^out has 16 elements, need >= 40$"):
        p.psd_db(40, np.zeros(16, np.float32))
    with pytest.raises(ValueError, match=r"^out has 16 elements, need >= 18446744073709551615$"):
        p.psd_db(count=-1, out=np.zeros(16, np.float32))
    with pytest.raises((MemoryError, ValueError)):
        p.psd_db(count=-1)


def test_readout_out_is_checked_before_the_empty_test():
    p = spectral.PSD(16)
    with pytest.raises(TypeError, match=re.escape(OUT_MSG)):
        p.psd_db(out=np.zeros(16))
    assert p.psd_db(out=np.zeros(16, np.float32)) is None


def test_band_power_sizes():
    p = fed_psd()
    assert p.band_power(np.array([-0.5, 0.0, 0.0, 0.5])).size == 2
    assert p.band_power([0.1, 0.2, 0.3]).size == 1
    e = p.band_power([])
    assert e.size == 0 and e.dtype == np.float32
    with pytest.raises(ValueError) as ei:
        p.band_power([-0.5, 0.0, 0.0, 0.5], out=np.zeros(3, np.float32))
    assert str(ei.value) == "out has 3 elements, need >= 4"
    assert p.band_power([0.7, 0.9])[0] == -200.0


@pytest.mark.parametrize("call", [
    lambda: spectral.Corr(ref1()).execute(np.ones(8, np.complex128)),
    lambda: fed_psd().accumulate(np.ones(16, np.complex128)),
    lambda: fed_psd().accumulate_real(np.ones(16)),
    lambda: fed_psd().band_power(np.ones(2, np.complex64)),
    lambda: spectral.CorrDetector(ref1()).push(np.ones(8)),
    lambda: spectral.kaiser_enbw(np.ones(4)),
    lambda: spectral.magnitude_db_cf32(np.ones(4, np.complex128), 0.0, 0.0),
    lambda: spectral.noise_floor_db(np.ones(4)),
    lambda: spectral.find_peaks_f32(np.ones(4), 2, 0.0),
])
def test_unsafe_casts_are_refused_by_numpy(call):
    with pytest.raises(TypeError, match="safe"):
        call()


# ---- detectors -------------------------------------------------------------------------------------

def test_detector_push_records_and_last_corr():
    d = spectral.CorrDetector(ref1(8), dwell=1, noise_lo=1, noise_hi=7, threshold=0.0)
    assert d.last_corr is None
    assert d.push(np.ones(3, CF)) == []
    r = d.push(np.ones(5, CF))
    assert r == [(0, 1.0, 1.0, 1.0)] and isinstance(r[0][0], int)
    v = d.last_corr
    assert v.dtype == CF and v.size == 8 and v.base is d and v.flags.writeable
    np.testing.assert_allclose(v, 1, atol=1e-6)
    d.push(2 * np.ones(8, CF))
    np.testing.assert_allclose(v, 2, atol=1e-6)  # the view shares the detector's buffer
    d.reset()
    assert d.last_corr is None


def test_detector2d_push_tuple_layout():
    r = np.zeros((4, 4), CF)
    r[0, 0] = 1
    d = spectral.CorrDetector2D(r, noise_lo=1, noise_hi=15)
    x = np.ones((4, 4), CF)
    x[2, 3] = 5
    (rec,) = d.push(x)
    assert rec[:2] == (2, 3) and len(rec) == 5
    assert d.last_corr.shape == (16,)


def test_push_is_positional_only():
    d = spectral.CorrDetector(ref1())
    with pytest.raises(TypeError):
        d.push(x=np.ones(8, CF))
    with pytest.raises(TypeError):
        d.push()


def test_push_of_65_frames_returns_64():
    d = spectral.CorrDetector(ref1(8), threshold=0.0)
    assert len(d.push(np.ones(65 * 8, CF))) == 64


def test_last_corr_view_survives_destroy():
    d = spectral.CorrDetector(ref1(8))
    d.push(np.ones(8, CF))
    v = d.last_corr
    d.destroy()
    with pytest.raises(RuntimeError, match=DESTROYED):
        d.last_corr
    v[:] = 3  # still valid memory (kept until the detector object goes)
    assert v.sum() == 24
    del d
    assert v.base is not None and v.sum() == 24


def test_last_corr_views_survive_reconstruction():
    d = spectral.CorrDetector(ref1(8))
    d.push(np.ones(8, CF))
    v = d.last_corr
    d.__init__(ref1(16))
    d.push(np.ones(16, CF))
    d.destroy()
    v[:] = 1
    assert d.__class__ is spectral.CorrDetector and v.sum() == 8


# ---- state methods ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name", MAKE)
@pytest.mark.parametrize("blob, exc, msg", [
    (lambda b: bytearray(b), TypeError, "set_state expects bytes"),
    (lambda b: memoryview(b), TypeError, "set_state expects bytes"),
    (lambda b: b[:-1], ValueError, "state blob size mismatch"),
    (lambda b: b + b"\0", ValueError, "state blob size mismatch"),
    (lambda b: b"XXXX" + b[4:], ValueError, "set_state rejected the blob"),
    (lambda b: b[:4] + b"\2" + b[5:], ValueError, "set_state rejected the blob"),
])
def test_state_errors(name, blob, exc, msg):
    o = MAKE[name]()
    good = o.get_state()
    assert len(good) == o.state_bytes()
    with pytest.raises(exc) as e:
        o.set_state(blob(good))
    assert str(e.value) == msg
    assert o.get_state() == good


@pytest.mark.parametrize("name", MAKE)
def test_state_accepts_bytes_subclass_and_round_trips(name):
    class B(bytes):
        pass

    o = MAKE[name]()
    assert o.set_state(B(o.get_state())) is None
    with pytest.raises(TypeError):
        o.set_state()


# ---- destroyed objects -------------------------------------------------------------------------------

CALLS = {
    "Corr": ["execute(np.ones(8, CF))", "execute_max_out()", "reset()", "state_bytes()", "get_state()",
             "set_state(b'')", "n", "n_out", "dwell", "count"],
    "Corr2D": ["execute(np.ones(8, CF))", "execute_max_out()", "reset()", "get_state()", "ny", "nx", "ny_out",
               "nx_out", "n_out", "dwell", "count"],
    "CorrDetector": ["push(np.ones(8, CF))", "reset()", "state_bytes()", "set_state(1)", "n", "dwell", "count",
                     "ring_cap", "noise_lo", "noise_hi", "threshold", "last_corr",
                     # the handle test comes before the arguments are counted
                     "push()", "push(x=1)", "set_state()", "set_state(b'', b'')"],
    "CorrDetector2D": ["push(np.ones(8, CF))", "reset()", "get_state()", "ny", "nx", "n", "last_corr", "push(1, 2)"],
    "PSD": ["accumulate(np.ones(16, CF))", "accumulate_real(np.ones(16, np.float32))", "psd_db()", "psd_dbhz()",
            "power_twosided()", "power_onesided()", "band_power([0.0, 1.0])", "total_band_power([0.0, 1.0])",
            "occupied_bw(0.9)", "noise_floor()", "snr(0.0, 0.1)", "sfdr(-50.0)", "psd_db_max_out()",
            "psd_dbhz_max_out()", "power_twosided_max_out()", "power_onesided_max_out()", "band_power_max_out()",
            "reset()", "get_state()", "n", "nfft", "fs", "full_scale", "bits", "enbw", "rbw", "count", "mode",
            "psd_db(out='not even an array')"],
}


@pytest.mark.parametrize("name, expr", [(k, e) for k, v in CALLS.items() for e in v])
def test_destroyed_object_raises(name, expr):
    o = MAKE[name]()
    assert o.destroy() is None
    assert o.destroy() is None
    with pytest.raises(RuntimeError) as e:
        eval("o." + expr)
    assert str(e.value) == DESTROYED


@pytest.mark.parametrize("name", MAKE)
def test_with_block_destroys_and_propagates(name):
    with pytest.raises(KeyError):
        with MAKE[name]() as o:
            assert o.state_bytes() > 0
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match=DESTROYED):
        o.get_state()
    assert o.__exit__(1, 2, 3) is None


# ---- module functions ----------------------------------------------------------------------------------

@pytest.mark.parametrize("fn", ["hann_window", "blackman_harris_window", "kaiser_window"])
@pytest.mark.parametrize("w", [
    np.zeros(8), np.zeros(16, np.float32)[::2], _ro(np.zeros(8, np.float32)), [0.0] * 8,
    np.zeros(8, ">f4"),
])
def test_window_output_errors(fn, w):
    args = (1.0,) if fn == "kaiser_window" else ()
    with pytest.raises(TypeError) as e:
        getattr(spectral, fn)(w, *args)
    assert str(e.value) == W_MSG


def test_window_fills_any_shape_in_place():
    w = np.zeros((2, 4), np.float32)
    assert spectral.kaiser_window(w, beta=6.0) is None
    np.testing.assert_allclose(w.ravel(), [0.0149, 0.1998, 0.5913, 0.9454, 0.9454, 0.5913, 0.1998, 0.0149],
                               atol=5e-5)


def test_find_peaks_results():
    db = np.full(32, -60, np.float32)
    db[7:10] = [-15, -10, -15]
    assert spectral.find_peaks_f32(db, n_peaks=0, min_db=-30.0) == []
    assert spectral.find_peaks_f32(db, 2**64 - 1, -30.0) == [(-0.25, -10.0)]
    assert spectral.find_peaks_f32([], 4, 0.0) == []


def test_functions_take_keywords():
    assert spectral.obw_from_power(pwr=[1.0, 1.0, 1.0, 1.0], fs=4.0, frac=1.0) == 4.0
    assert spectral.noise_floor_db(db=[1, 2, 3]) == 2.0
    assert spectral.kaiser_enbw(w=[1, 1]) == 1.0
    assert spectral.magnitude_db_cf64(x=[1j], lin_floor=0.0, offset_db=1.0).tolist() == [1.0]
