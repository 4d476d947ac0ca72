"""Python surface of dsss.BurstCapture and dsss.PersistentBurstCapture: construction, the
out rules of push and of the record read-backs, destroyed objects, state methods."""
import warnings

import numpy as np
import pytest

from kelvane import dsss

from support.burst_signals import CODE7, burst, stream

GEO = dict(burst_len=512, reps=4, spc=2, pfa=1e-6)


@pytest.fixture(params=["memory", "file"])
def cap(request, tmp_path):
    if request.param == "memory":
        return dsss.BurstCapture(CODE7, **GEO)
    return dsss.PersistentBurstCapture(tmp_path / "h.cf32", CODE7, **GEO)


@pytest.fixture
def pushed(cap):
    rng = np.random.default_rng(5)
    b = burst(CODE7, 4, 2, 512, rng)
    cap.push(stream(6000, [1000, 3000], b, 0.2, rng))
    return cap


@pytest.mark.parametrize("t", [dsss.BurstCapture, dsss.PersistentBurstCapture])
def test_types_are_final(t):
    with pytest.raises(TypeError):
        type("Sub", (t,), {})


def test_keyword_construction_and_defaults():
    c = dsss.BurstCapture(acq_code=CODE7)
    assert (c.burst_len, c.n_bursts, c.dropped) == (8192, 0, 0)
    assert c.retain_span == c.refine_span + 8192 and c.refine_span == (5 * 5 + 2) * 7 * 4


def test_noise_mode_words(tmp_path):
    for t, pre in ((dsss.BurstCapture, ()), (dsss.PersistentBurstCapture, (tmp_path / "n.cf32",))):
        with pytest.raises(ValueError, match=r"^noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", "
                                             r"got 'Mean'$"):
            t(*pre, CODE7, noise_mode="Mean")
        for mode in ("mean", "median", "min", "max"):
            t(*pre, CODE7, noise_mode=mode, **GEO).destroy()


def test_underpowered_warns_only_in_memory_form(tmp_path):
    kw = dict(burst_len=512, reps=1, spc=2, cn0_dbhz=30.0, pd=0.99)
    with pytest.warns(UserWarning, match="^BurstCapture: the search cannot meet the requested pd"):
        c = dsss.BurstCapture(CODE7, **kw)
    assert c.underpowered is True
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p = dsss.PersistentBurstCapture(tmp_path / "u.cf32", CODE7, **kw)
    assert p.underpowered is True


def test_warning_as_error_keeps_object_attached():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = dsss.BurstCapture.__new__(dsss.BurstCapture)
        with pytest.raises(UserWarning):
            c.__init__(CODE7, burst_len=512, reps=1, spc=2, cn0_dbhz=30.0, pd=0.99)
    assert c.burst_len == 512


def test_push_out_view(cap):
    n = cap.push_max_out(100)
    out = np.zeros(n, np.complex64)
    r = cap.push(np.ones(100, np.complex64), out=out)
    assert r.shape == (0,) and r.flags.writeable and r.base is out


@pytest.mark.parametrize("bad", [np.zeros(6000, np.complex128), np.zeros((2, 6000), np.complex64)[:, 0],
                                 np.zeros(6000, np.complex64)[::2], [0j] * 6000])
def test_push_out_kind_refused(cap, bad):
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        cap.push(np.zeros(10, np.complex64), out=bad)


def test_push_out_too_short(cap):
    need = cap.push_max_out(10)
    with pytest.raises(ValueError, match=f"^out has {need - 1} elements, need >= {need}$"):
        cap.push(np.zeros(10, np.complex64), out=np.zeros(need - 1, np.complex64))


def test_push_input_casting(cap):
    with pytest.raises(TypeError):
        cap.push(np.zeros(10, np.complex128))
    assert cap.push([0, 1, 2j]).dtype == np.complex64


@pytest.mark.parametrize("method, names", [
    ("detections", ["epoch", "doppler_hz", "cn0_dbhz", "test_stat", "peak_mag"]),
    ("events", ["preamble_start", "doppler_hz_est", "doppler_res_hz", "cn0_dbhz_est", "refine_margin"]),
])
def test_record_dtypes(pushed, method, names):
    r = getattr(pushed, method)()
    assert list(r.dtype.names) == names and r.dtype.itemsize == 40
    assert [r.dtype.fields[n][1] for n in names] == [0, 8, 16, 24, 32]
    assert r.dtype.fields[names[0]][0] == np.dtype("<u8")
    assert all(r.dtype.fields[n][0] == np.dtype("<f8") for n in names[1:])
    assert getattr(pushed, method)().dtype is r.dtype  # built once


def test_record_dtypes_separate_per_type(tmp_path):
    a = dsss.BurstCapture(CODE7, **GEO)
    b = dsss.PersistentBurstCapture(tmp_path / "s.cf32", CODE7, **GEO)
    assert a.events().dtype == b.events().dtype and a.events().dtype is not b.events().dtype


@pytest.mark.parametrize("method", ["detections", "events"])
def test_record_out_rules(pushed, method):
    m = getattr(pushed, method)
    fresh = m()
    need = getattr(pushed, method + "_max_out")(0)
    assert len(fresh) == need == (2 if method == "events" else len(fresh))
    out = np.zeros(need + 3, fresh.dtype)
    r = m(out=out)
    assert not r.flags.writeable and out.flags.writeable and r.base is out
    assert np.array_equal(r, fresh) and len(r) == need
    with pytest.raises(TypeError, match=r"^out must be a writable, C-contiguous ndarray of dtype .*, not "
                                        r"dtype\('float64'\)$"):
        m(out=np.zeros(need, np.float64))
    with pytest.raises(TypeError, match=r", not None$"):
        m(out=[1, 2])
    if need:
        with pytest.raises(ValueError, match=f"^out has {need - 1} elements, need >= {need}$"):
            m(5, out=np.zeros(need - 1, fresh.dtype))


def test_state_methods(pushed):
    blob = pushed.get_state()
    assert len(blob) == pushed.state_bytes()
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        pushed.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        pushed.set_state(blob + b"\0")


def test_destroyed(cap):
    with cap as c:
        assert c is cap
    assert cap.destroy() is None
    for call in (lambda: cap.push(np.zeros(4, np.complex64)), lambda: cap.push_max_out(1), cap.events,
                 cap.detections, lambda: cap.release(0), cap.reset, cap.get_state, cap.state_bytes,
                 lambda: cap.set_state(b""), lambda: cap.configure_search_raw(1, 1), lambda: cap.events_max_out(0)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    for prop in ("preamble_start", "pending", "doppler_res_hz", "underpowered", "code_bins", "refine_margin"):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(cap, prop)


def test_never_initialised():
    c = dsss.BurstCapture.__new__(dsss.BurstCapture)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        c.push(np.zeros(4, np.complex64))


def test_failed_reinit_destroys(tmp_path):
    c = dsss.BurstCapture(CODE7, **GEO)
    with pytest.raises(ValueError):
        c.__init__(CODE7, reps=0)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        c.burst_len
