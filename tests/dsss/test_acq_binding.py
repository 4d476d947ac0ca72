"""Module dsss: the acquisition types' Python surface (constructors, errors, warnings,
properties, lifecycle, state methods) and bin_to_signed."""
import threading
import warnings

import numpy as np
import pytest

from kelvane import dsss

from support.acq_oracle import Search, m_sequence_127, noise, spread

MSEQ = m_sequence_127()


@pytest.mark.parametrize("n", range(1, 17))
def test_bin_to_signed_is_the_fftfreq_fold(n):
    want = (np.fft.fftfreq(n) * n).round().astype(int)
    assert [dsss.bin_to_signed(b, n) for b in range(n)] == list(want)


@pytest.mark.parametrize("args, want", [((4, 8), -4), ((4, 7), -3), ((0, 1), 0), ((3, 0), 3),
                                        ((2**64 - 1, 2**64 - 1), 0), ((2**63, 2**64 - 1), 1 - 2**63)])
def test_bin_to_signed_edges(args, want):
    assert dsss.bin_to_signed(*args) == want
    assert dsss.bin_to_signed(bin=args[0], n_bins=args[1]) == want


def quiet(make, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return make(*args, **kw)


def acquisition():
    return dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0)


def burst_acquisition():
    return dsss.BurstAcquisition(MSEQ, reps=2, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0)


MAKERS = {"Acquisition": acquisition, "BurstAcquisition": burst_acquisition}

# ---- constructors ----------------------------------------------------------------------

SEARCH_TOO_BIG = r"a search over .* operations a frame, more than 1e9"
BAD_CREATES = [
    (dsss.Acquisition, dict(code=[]), "the code must hold at least 1 chip"),
    (dsss.Acquisition, dict(code=MSEQ, spc=0), "spc must be >= 1, got 0"),
    (dsss.Acquisition, dict(code=MSEQ, chip_rate=0.0), r"chip_rate must be a finite number > 0, got 0"),
    (dsss.Acquisition, dict(code=MSEQ, chip_rate=float("nan")), "chip_rate must be a finite number > 0, got nan"),
    (dsss.Acquisition, dict(code=MSEQ, cn0_dbhz=0.0), "cn0_dbhz must be a finite number > 0, got 0"),
    (dsss.Acquisition, dict(code=MSEQ, cn0_dbhz=float("inf")), "cn0_dbhz must be a finite number > 0, got inf"),
    (dsss.Acquisition, dict(code=MSEQ, pfa=0.0), r"pfa must lie in \(0, 1\), got 0"),
    (dsss.Acquisition, dict(code=MSEQ, pfa=1.0), r"pfa must lie in \(0, 1\), got 1"),
    (dsss.Acquisition, dict(code=MSEQ, pd=1.0), r"pd must lie in \(0, 1\), got 1"),
    (dsss.Acquisition, dict(code=MSEQ, pd=float("nan")), r"pd must lie in \(0, 1\), got nan"),
    (dsss.Acquisition, dict(code=MSEQ, doppler_uncertainty=-1.0),
     "doppler_uncertainty must be a finite number >= 0, got -1"),
    # sizes from outside: a non-finite or astronomically wide uncertainty, and sample
    # counts whose products overflow or exceed what a frame can hold
    (dsss.Acquisition, dict(code=MSEQ, doppler_uncertainty=float("nan")),
     "doppler_uncertainty must be a finite number >= 0, got nan"),
    (dsss.Acquisition, dict(code=MSEQ, doppler_uncertainty=float("inf")),
     "doppler_uncertainty must be a finite number >= 0, got inf"),
    (dsss.Acquisition, dict(code=MSEQ, spc=2**62), "Acquisition: " + SEARCH_TOO_BIG),
    (dsss.Acquisition, dict(code=MSEQ, spc=2**31), "Acquisition: " + SEARCH_TOO_BIG),
    (dsss.Acquisition, dict(code=MSEQ, spc=2**20), "Acquisition: " + SEARCH_TOO_BIG),
    (dsss.BurstAcquisition, dict(code=MSEQ, reps=0), "reps must be >= 1, got 0"),
    (dsss.BurstAcquisition, dict(code=MSEQ, cn0_dbhz=-1.0), "cn0_dbhz must be a finite number >= 0, got -1"),
    (dsss.BurstAcquisition, dict(code=MSEQ, cn0_dbhz=float("nan")), "cn0_dbhz must be a finite number >= 0, got nan"),
    (dsss.BurstAcquisition, dict(code=MSEQ, spc=2**60), "BurstAcquisition: " + SEARCH_TOO_BIG),
    (dsss.BurstAcquisition, dict(code=MSEQ, reps=2**62), "BurstAcquisition: " + SEARCH_TOO_BIG),
    (dsss.BurstAcquisition, dict(code=MSEQ, doppler_uncertainty=float("inf")),
     "doppler_uncertainty must be a finite number >= 0, got inf"),
]


@pytest.mark.parametrize("cls, kw, msg", BAD_CREATES,
                         ids=[f"{c.__name__}-{'-'.join(f'{k}={v}' for k, v in kw.items() if k != 'code') or 'empty'}"
                              for c, kw, _ in BAD_CREATES])
def test_invalid_parameters_are_refused_by_name(cls, kw, msg):
    with pytest.raises(ValueError, match=f"^{msg}"):
        cls(**kw)


@pytest.mark.parametrize("cls", [dsss.Acquisition, dsss.BurstAcquisition])
def test_noise_mode_is_checked_first(cls):
    with pytest.raises(ValueError, match=r"""^noise_mode must be one of "mean", "median", "min", "max", got 'Mean'$"""):
        cls(np.array([0.5]), noise_mode="Mean")  # the code would fail conversion too
    for mode in ("mean", "median", "min", "max"):
        quiet(cls, MSEQ, noise_mode=mode)


def test_code_conversion_follows_safe_casting():
    with pytest.raises(TypeError):
        dsss.Acquisition(MSEQ.astype(np.int64))
    e = dsss.Acquisition(MSEQ.tolist(), spc=1, chip_rate=1.27e5, cn0_dbhz=60.0)
    f = dsss.Acquisition(MSEQ.reshape(1, 127), spc=1, chip_rate=1.27e5, cn0_dbhz=60.0)
    assert e.sf == f.sf == 127


def test_defaults_and_argument_order():
    a = dsss.Acquisition(MSEQ)
    assert (a.spc, a.chip_rate, a.symbol_rate, a.cn0_dbhz, a.pd) == (4, 1e6, 1000.0, 50.0, 0.9)
    b = dsss.Acquisition(MSEQ, 2, 2e6, 500.0, 55.0, 1000.0, 0.01, 0.8, "median")
    assert (b.spc, b.chip_rate, b.symbol_rate, b.cn0_dbhz, b.pd, b.fs) == (2, 2e6, 500.0, 55.0, 0.8, 4e6)
    c = dsss.BurstAcquisition(MSEQ)
    assert (c.reps, c.spc, c.chip_rate, c.cn0_dbhz, c.pd) == (1, 4, 1e6, 0.0, 0.9)
    d = dsss.BurstAcquisition(MSEQ, 3, 2, 2e6, 0.0, 0.0, 0.01, 0.8, "max")
    assert (d.reps, d.spc, d.chip_rate, d.doppler_bins) == (3, 2, 2e6, 3)


def test_docstrings_open_with_their_sentences():
    assert dsss.Acquisition.__doc__.startswith("Create a streaming DSSS acquisition engine.")
    assert dsss.BurstAcquisition.__doc__.startswith(
        "Create a burst-mode acquisition engine (forwards to acq_create_burst() -- see its doc comment in "
        "acq_core.h for the full physics).")


def test_warning_as_error_keeps_the_engine_attached():
    e = dsss.Acquisition.__new__(dsss.Acquisition)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning):
            e.__init__(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=20.0)
    assert e.n_noncoh == 256


@pytest.mark.parametrize("bad, err", [(dict(spc=0), ValueError), (dict(spc="x"), TypeError),
                                      (dict(noise_mode="avg"), ValueError)])
def test_failed_reinit_leaves_the_object_destroyed(bad, err):
    e = acquisition()
    e.__init__(MSEQ, spc=1, chip_rate=1.27e5, cn0_dbhz=60.0)
    assert e.spc == 1
    with pytest.raises(err):
        e.__init__(MSEQ, **bad)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        e.spc


# ---- properties, lifecycle -------------------------------------------------------------

INT_PROPS = ["code_bins", "sf", "spc", "n_noncoh", "ring_cap", "noise_lo", "noise_hi", "doppler_bins"]
FLOAT_PROPS = ["threshold", "eta", "eta_nc", "pfa_cell", "pd_predicted", "straddle_loss", "fs", "chip_rate",
               "cn0_dbhz", "doppler_span_hz", "doppler_res_hz", "pd"]
PROPS = ([(t, p, int) for t in MAKERS for p in INT_PROPS] + [(t, p, float) for t in MAKERS for p in FLOAT_PROPS]
         + [(t, "underpowered", bool) for t in MAKERS]
         + [("Acquisition", "symbol_rate", float), ("Acquisition", "epochs_per_symbol", float),
            ("BurstAcquisition", "reps", int)])


@pytest.mark.parametrize("tname, prop, typ", PROPS)
def test_property_types(tname, prop, typ):
    v = getattr(MAKERS[tname](), prop)
    assert type(v) is typ
    with pytest.raises(AttributeError):
        setattr(MAKERS[tname](), prop, v)


def test_noise_reference_is_the_whole_surface():
    e = quiet(dsss.BurstAcquisition, MSEQ, reps=4, spc=2)
    assert (e.noise_lo, e.noise_hi) == (0, 4 * 2 * 254 - 1)
    assert e.reps == 4 and "symbol_rate" not in dir(e)


ARGS = {"push": (np.zeros(4, np.complex64),), "configure_search_raw": (1, 1), "set_state": (b"",)}


@pytest.mark.parametrize("tname", list(MAKERS))
@pytest.mark.parametrize("how", ["destroyed", "unborn", "exited"])
def test_dead_objects_raise_destroyed(tname, how):
    cls = getattr(dsss, tname)
    if how == "unborn":
        e = cls.__new__(cls)
    else:
        e = MAKERS[tname]()
        if how == "destroyed":
            assert e.destroy() is None
            assert e.destroy() is None
        else:
            with e as same:
                assert same is e
    names = [n for n in dir(cls) if not n.startswith("__") and n != "destroy"]
    assert "push" in names and "code_bins" in names
    for n in names:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            attr = getattr(e, n)
            if callable(attr):
                attr(*ARGS.get(n, ()))
    for n in ("push", "set_state"):  # the handle is tested before the arguments are counted
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(e, n)()
    assert e.__exit__(None, None, None) is None
    assert e.__exit__(exc_type=None, anything=1) is None


@pytest.mark.parametrize("cls", [dsss.Acquisition, dsss.BurstAcquisition])
def test_types_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_push_argument_rules():
    e = acquisition()
    with pytest.raises(TypeError):
        e.push(x=np.zeros(4, np.complex64))
    with pytest.raises(TypeError):
        e.push(np.zeros(4, np.complex128))
    assert e.push(np.zeros((2, 254), np.complex64)) == []


# ---- state methods ---------------------------------------------------------------------

def test_state_blob_errors():
    e = acquisition()
    blob = e.get_state()
    assert isinstance(blob, bytes) and len(blob) == e.state_bytes() == 56 + 8 * e.ring_cap
    assert blob[:4] == b"ACQR"
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        e.set_state(blob + b"\0")
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        e.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        e.set_state(b"X" + blob[1:])
    class B(bytes):
        pass
    assert e.set_state(B(blob)) is None


def patched(blob, offset, fmt, value):
    b = bytearray(blob)
    b[offset:offset + np.dtype(fmt).itemsize] = np.array([value], fmt).tobytes()
    return bytes(b)


def test_state_blob_from_another_grid_is_rejected():
    a = dsss.Acquisition(MSEQ, spc=1, chip_rate=1.27e5, cn0_dbhz=60.0)
    b = dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0)
    assert a.state_bytes() == b.state_bytes()
    with pytest.raises(ValueError, match="rejected"):
        b.set_state(a.get_state())
    a.configure_search_raw(1, 2)
    c = dsss.Acquisition(MSEQ, spc=1, chip_rate=1.27e5, cn0_dbhz=60.0)
    c.configure_search_raw(1, 3)
    with pytest.raises(ValueError, match="rejected"):
        c.set_state(a.get_state())
    blob = a.get_state()
    with pytest.raises(ValueError, match="rejected"):
        a.set_state(patched(blob, 44, "<u4", a.ring_cap + 1))
    a.set_state(patched(blob, 44, "<u4", a.ring_cap))


# engine maker, coherent depth, looks; the stream stops half-way through the third frame
BLOB_CASES = {
    # no data symbols: the frames keep their place after a decision without a hit
    "one-look": (lambda: dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, symbol_rate=0.0, cn0_dbhz=60.0), 1, 1),
    "four-looks": (lambda: dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0), 1, 4),
    "burst-depth-2-three-looks": (lambda: dsss.BurstAcquisition(MSEQ, reps=2, spc=2, chip_rate=1.27e5), 2, 3),
    # three windows on two-period frames: the frames keep their place, the last period is held
    "two-period-frames": (lambda: dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0,
                                                   doppler_uncertainty=1500.0), 1, 1),
}


@pytest.mark.parametrize("name", list(BLOB_CASES))
def test_state_blob_layout(name):
    make, J, L = BLOB_CASES[name]
    e = make()
    if L > 1:
        e.configure_search_raw(J, L)
    N = 254
    hop = J * N
    rng = np.random.default_rng(4)
    n = 2 * hop + hop // 2
    x = (spread(MSEQ, 2, n, 21.0, 0.0, 0.05) + noise(rng, n)).astype(np.complex64)
    assert e.push(x) == []
    blob = e.get_state()
    u32 = lambda o: int(np.frombuffer(blob, "<u4", 1, o)[0])
    u64 = lambda o: int(np.frombuffer(blob, "<u8", 1, o)[0])
    assert (blob[:4], int(np.frombuffer(blob, "<u2", 1, 4)[0]), blob[6], u32(8)) == (b"ACQR", 4, 1, len(blob))
    surface = hop * (2 if J > 1 else 1)
    held = 8 + 8 * N if name == "two-period-frames" else 0
    assert len(blob) == 56 + 8 * e.ring_cap + (4 * surface if L > 1 else 0) + held
    assert u64(len(blob) - 8 - held) == 0  # no frame skip pending
    if held:
        assert u64(len(blob) - held) == 1
        np.testing.assert_array_equal(np.frombuffer(blob, np.complex64, N, len(blob) - held + 8), x[hop:2 * hop])
    cells = hop * (e.doppler_bins if held else 1)
    assert (u32(16), u32(20), u64(24), u64(32), u32(40), u32(44)) == (int(L > 1), L, cells, 2 * hop, 2 % L, hop // 2)
    pending = np.frombuffer(blob, np.complex64, hop // 2, 48)
    np.testing.assert_array_equal(pending, x[2 * hop:])
    if L > 1:
        model = Search(MSEQ, 2, J=J)
        acc = sum(np.abs(model.surface(x[f * hop:(f + 1) * hop].astype(np.complex128))) ** 2 for f in range(2))
        got = np.frombuffer(blob, "<f4", surface, 48 + 8 * e.ring_cap).reshape(acc.shape)
        np.testing.assert_allclose(got, acc, rtol=1e-3, atol=1e-3 * acc.max())


@pytest.mark.parametrize("symbol_rate, skip", [(1000.0, 63), (500.0, 63), (0.0, 0), (250.0, 0)])
def test_frames_move_on_a_quarter_period_after_a_miss_when_symbols_span_one_or_two_periods(symbol_rate, skip):
    # one code period per frame; a symbol of one or two periods changes sign inside the
    # frames at a fixed place, so a decision without a hit moves the frames on by a quarter
    # period (carried in the blob); a hit found after it still names the right code phase
    e = dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, symbol_rate=symbol_rate, cn0_dbhz=60.0)
    N = 254
    rng = np.random.default_rng(3)
    assert e.n_noncoh == 1 and e.push(noise(rng, N).astype(np.complex64)) == []
    blob = e.get_state()
    assert int(np.frombuffer(blob, "<u8", 1, len(blob) - 8)[0]) == skip
    f = dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, symbol_rate=symbol_rate, cn0_dbhz=60.0)
    f.set_state(blob)
    assert f.get_state() == blob
    x = (spread(MSEQ, 2, 3 * N, 40.0, 0.0, 1.0) + 0.1 * noise(rng, 3 * N)).astype(np.complex64)
    hits = e.push(x)
    assert hits and hits[0][6] == 2 * N + skip
    # the code starts 40 samples into x; the deciding frame starts `skip` samples into it
    assert hits[0][1] == (40 - skip) % N


def test_restore_without_accumulator_flag_starts_from_zero_power():
    # a blob whose flag says "no accumulator" restores looks and samples but zero power
    e = dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0)
    e.configure_search_raw(1, 4)
    N = 254
    rng = np.random.default_rng(8)
    x = (spread(MSEQ, 2, 4 * N, 60.0, 0.0, 0.6) + noise(rng, 4 * N)).astype(np.complex64)
    e.push(x[:2 * N])
    twin = dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0)
    twin.configure_search_raw(1, 4)
    twin.set_state(patched(e.get_state(), 16, "<u4", 0))
    got = twin.push(x[2 * N:])
    # peak and noise of the power of the last two frames alone
    want = Search(MSEQ, 2, L=2).decisions(x[2 * N:].astype(np.complex128))
    assert len(got) == len(want) == 1
    assert got[0][1] == want[0][1] and got[0][6] == 4 * N
    np.testing.assert_allclose(got[0][2:4], want[0][2:4], rtol=2e-4)
    full = e.push(x[2 * N:])
    assert full[0][2] > 1.2 * got[0][2]


# ---- threads ---------------------------------------------------------------------------

def test_two_engines_in_two_threads_match_serial_runs():
    rng = np.random.default_rng(5)
    n = 254 * 200
    xs = [(spread(MSEQ, 2, n, d, 0.0, 0.5) + noise(rng, n)).astype(np.complex64) for d in (10, 99)]
    serial = [acquisition().push(x[:254 * 60]) for x in xs]
    out = [None, None]

    def run(i):
        e = acquisition()
        res = []
        for k in range(0, 254 * 60, 254 * 3):
            res += e.push(xs[i][k:k + 254 * 3])
        out[i] = res

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == serial and all(len(s) == 60 for s in serial)
