"""PSD readouts against scipy.signal.welch on the same frames, and the trace accumulator."""
import ctypes as C

import numpy as np
import pytest
import scipy.signal
import scipy.signal.windows as sw
import scipy.stats

from kelvane import spectral
from support.kn_ctypes import fn

F32 = np.float32
WINDOWS = {
    "hann": lambda n, beta: sw.hann(n, sym=True),
    "kaiser": lambda n, beta: sw.kaiser(n, beta, sym=True),
    "blackman-harris": lambda n, beta: sw.blackmanharris(n, sym=True),
}


def cnoise(rng, k, sigma=1.0):
    return (sigma / np.sqrt(2) * (rng.standard_normal(k) + 1j * rng.standard_normal(k))).astype(np.complex64)


def win32(name, n, beta=0.0):
    w = np.zeros(n, F32)
    if name == "kaiser":
        spectral.kaiser_window(w, beta)
    elif name == "hann":
        spectral.hann_window(w)
    else:
        spectral.blackman_harris_window(w)
    return w


def welch(x, p, window="hann", beta=0.0, onesided=False, scaling="spectrum"):
    w = win32(window, p.n, beta).astype(float)
    f, s = scipy.signal.welch(x.astype(np.complex128 if np.iscomplexobj(x) else float), p.fs, window=w,
                              nperseg=p.n, noverlap=0, nfft=p.nfft, detrend=False, return_onesided=onesided,
                              scaling=scaling)
    return s if onesided else np.fft.fftshift(s)


@pytest.fixture
def rng():
    return np.random.default_rng(11)


@pytest.mark.parametrize("n, pad, window, beta", [
    (1024, 1, "hann", 0.0), (1000, 1, "blackman-harris", 0.0), (256, 4, "kaiser", 8.0), (100, 0, "hann", 0.0),
])
def test_twosided_db_and_dbhz_match_welch(rng, n, pad, window, beta):
    fs, fsc = 2.5e6, 3.0
    x = cnoise(rng, 7 * n + n // 2, 2.0)
    x[: 7 * n] += (1.5 * np.exp(2j * np.pi * 0.1 * np.arange(7 * n))).astype(np.complex64)
    p = spectral.PSD(n, fs=fs, window=window, beta=beta, pad=pad, full_scale=fsc)
    p.accumulate(x)
    assert p.count == 7
    want = welch(x, p, window, beta)
    np.testing.assert_allclose(p.power_twosided(), want, rtol=2e-5, atol=1e-9 * want.max())
    np.testing.assert_allclose(p.psd_db(), 10 * np.log10(np.maximum(want / fsc**2, 1e-20)), atol=2e-4)
    dens = welch(x, p, window, beta, scaling="density")
    np.testing.assert_allclose(p.psd_dbhz(), 10 * np.log10(dens) - 20 * np.log10(fsc), atol=2e-4)


@pytest.mark.parametrize("n, pad", [(512, 1), (300, 2)])
def test_onesided_of_real_input_matches_welch(rng, n, pad):
    x = rng.standard_normal(9 * n).astype(F32) + F32(0.5)
    p = spectral.PSD(n, fs=48000.0, pad=pad)
    p.accumulate_real(x)
    got = p.power_onesided()
    assert got.size == p.nfft // 2 + 1
    want = welch(x, p, onesided=True)
    np.testing.assert_allclose(got, want, rtol=3e-5, atol=1e-9 * want.max())


def test_onesided_nyquist_is_not_doubled():
    n = 16
    x = np.tile(np.array([1, -1], F32), 8 * 4)  # all power at Nyquist
    p = spectral.PSD(n, window="kaiser", beta=0.0)  # beta 0: rectangular window
    p.accumulate_real(x)
    two, one = p.power_twosided(), p.power_onesided()
    assert one[-1] == pytest.approx(two[0]) == pytest.approx(1.0)


def per_frame(x, p):
    return np.array([welch(x[i * p.n:(i + 1) * p.n], p) for i in range(len(x) // p.n)])


@pytest.mark.parametrize("mode, reduce", [("maxhold", np.max), ("minhold", np.min), ("mean", np.mean)])
def test_hold_modes_against_per_frame_periodograms(rng, mode, reduce):
    p = spectral.PSD(128, mode=mode)
    x = cnoise(rng, 6 * 128)
    p.accumulate(x)
    want = reduce(per_frame(x, p), axis=0)
    np.testing.assert_allclose(p.power_twosided(), want, rtol=3e-5, atol=1e-12)


@pytest.mark.parametrize("alpha", [0.25, 1.0, 2.0])
def test_exponential_mode_recursion(rng, alpha):
    p = spectral.PSD(64, mode="exp", alpha=alpha)
    x = cnoise(rng, 3 * 64)
    p.accumulate(x)
    a, b, c = per_frame(x, p)
    acc = a
    for v in (b, c):
        acc = v if alpha >= 1 else acc + (v - acc) * alpha
    np.testing.assert_allclose(p.power_twosided(), acc, rtol=3e-5, atol=1e-12)


def test_trailing_partial_frame_is_dropped_not_carried(rng):
    p = spectral.PSD(100)
    p.accumulate(cnoise(rng, 250))
    assert p.count == 2
    q = spectral.PSD(100)
    q.accumulate(cnoise(rng, 50))
    q.accumulate(cnoise(rng, 50))
    assert q.count == 0 and q.psd_db() is None


@pytest.mark.parametrize("kw, nfft, full_scale", [
    (dict(n=1000), 1024, 1.0), (dict(n=1024, pad=2), 2048, 1.0), (dict(n=1000, pad=0), 1024, 1.0),
    (dict(n=2, pad=1, window="blackman-harris"), 2, 1.0), (dict(n=64, bits=16, full_scale=5.0), 64, 32768.0),
    (dict(n=64, bits=1), 64, 1.0), (dict(n=64, full_scale=0.25), 64, 0.25),
])
def test_sizes_and_full_scale(kw, nfft, full_scale):
    p = spectral.PSD(**kw)
    assert (p.nfft, p.full_scale) == (nfft, full_scale)
    assert p.bits == kw.get("bits", 0)


@pytest.mark.parametrize("kw, exc, text", [
    (dict(n=1), ValueError, "n must be >= 2, got 1"), (dict(n=0), ValueError, "n must be >= 2, got 0"),
    (dict(fs=0.0), ValueError, "fs must be a finite number > 0, got 0"),
    (dict(fs=-1.0), ValueError, "fs must be a finite number > 0, got -1"),
    (dict(fs=float("inf")), ValueError, "fs must be a finite number > 0, got inf"),
    (dict(full_scale=0.0), ValueError, "full_scale must be a finite number > 0, got 0"),
    (dict(full_scale=-2.0), ValueError, "full_scale must be a finite number > 0, got -2"),
    (dict(bits=65), ValueError, "bits must lie in 0 to 64 (0: full_scale is given), got 65"),
    (dict(mode="exp", alpha=0.0), ValueError, 'alpha must be > 0 for mode "exp", got 0'),
    (dict(window="kaiser", beta=-1.0), ValueError, "beta must be a finite number >= 0, got -1"),
    (dict(window="kaiser", beta=np.nan), ValueError, "beta must be a finite number >= 0, got nan"),
    (dict(n=1024, pad=2**54), MemoryError, "PSD would need about"),
    (dict(n=2**40, pad=2**30), MemoryError, "PSD would need about"),
    (dict(n=2**63, pad=2), ValueError, "n must be below 2^63, got 9223372036854775808"),
    (dict(n=-1), ValueError, "n must be >= 2, got -1"),
    (dict(n=2**43), MemoryError, "PSD would need about"),
])
def test_create_refuses(kw, exc, text):
    with pytest.raises(exc) as e:
        spectral.PSD(**kw)
    assert str(e.value).startswith(text)


# Windows that sum to 0 (or to no number) would scale every readout by 1/0.
@pytest.mark.parametrize("kw", [
    dict(n=2), dict(n=2, pad=8), dict(n=2, window="kaiser", beta=1000.0),
])
def test_create_refuses_a_window_without_gain(kw):
    with pytest.raises(ValueError, match="sums to 0 or is not finite"):
        spectral.PSD(**kw)


@pytest.mark.parametrize("kw", [dict(n=3), dict(n=2, window="blackman-harris"), dict(n=2, window="kaiser", beta=6.0)])
def test_shortest_usable_windows_give_finite_spectra(kw):
    p = spectral.PSD(**kw)
    p.accumulate(np.ones(2 * kw["n"], np.complex64))
    assert np.all(np.isfinite(p.psd_db())) and np.all(np.isfinite(p.power_twosided()))


def test_enbw_and_rbw_use_frame_length():
    p = spectral.PSD(1000, fs=1e6, pad=4)
    w = win32("hann", 1000).astype(float)
    enbw = 1000 * np.sum(w * w) / np.sum(w) ** 2
    assert p.enbw == pytest.approx(enbw, rel=1e-12)
    assert p.rbw == pytest.approx(enbw * 1e6 / 1000, rel=1e-12)


def test_exact_bin_tone_reads_full_scale():
    n, fs_amp = 256, 4.0
    k = 32
    t = np.arange(4 * n)
    p = spectral.PSD(n, full_scale=fs_amp)
    p.accumulate((fs_amp * np.exp(2j * np.pi * k / n * t)).astype(np.complex64))
    db = p.psd_db()
    assert db[n // 2 + k] == pytest.approx(0.0, abs=1e-4)
    assert int(np.argmax(db)) == n // 2 + k
    r = spectral.PSD(n, full_scale=fs_amp)
    r.accumulate_real((fs_amp * np.cos(2 * np.pi * k / n * t)).astype(F32))
    assert r.psd_db()[n // 2 + k] == pytest.approx(-6.0206, abs=1e-3)


def test_constant_input_peaks_at_dc():
    p = spectral.PSD(64, pad=2)
    p.accumulate(np.ones(64, np.complex64))
    assert int(np.argmax(p.power_twosided())) == p.nfft // 2


def bin_of(f, p):
    v = np.clip(f * p.nfft / p.fs + p.nfft / 2, -1, p.nfft)
    return int(np.sign(v) * np.floor(abs(v) + 0.5))


def band_oracle(x, p, lo, hi):
    dens = welch(x, p, scaling="density") * p.fs / p.nfft / p.full_scale**2
    a, b = bin_of(min(lo, hi), p), bin_of(max(lo, hi), p)
    if b < 0 or a >= p.nfft:
        return -200.0
    return 10 * np.log10(max(dens[max(a, 0):min(b, p.nfft - 1) + 1].sum(), 1e-20))


BANDS = [(-0.5, 0.0), (0.0, 0.5), (0.1, -0.2), (-0.5, 0.5), (0.6, 0.9), (-3.0, -0.51), (0.013, 0.0131),
         (-1e300, 1e300), (0.0, np.inf), (-np.inf, 0.0), (0.25, 0.25)]


def test_band_power_and_total_against_welch(rng):
    p = spectral.PSD(512, fs=1.0, full_scale=2.0)
    x = cnoise(rng, 8 * 512, 1.3)
    p.accumulate(x)
    edges = np.array(BANDS, float).ravel()
    got = p.band_power(edges)
    assert got.dtype == F32 and got.size == len(BANDS)
    want = [band_oracle(x, p, lo, hi) for lo, hi in BANDS]
    np.testing.assert_allclose(got, want, atol=1e-4)
    lin = sum(10 ** (w / 10) for w in want if w > -200)
    assert p.total_band_power(edges) == pytest.approx(10 * np.log10(lin), abs=1e-4)


@pytest.mark.parametrize("lo, hi", [(np.nan, 0.2), (0.1, np.nan), (np.nan, np.nan)])
def test_nan_band_edge_is_off_spectrum(rng, lo, hi):
    p = spectral.PSD(64)
    p.accumulate(cnoise(rng, 64))
    assert p.band_power([lo, hi])[0] == -200.0
    assert p.total_band_power([lo, hi]) == -200.0
    assert p.snr(lo, hi) == 0.0


def test_parseval_total_band_power_of_white_noise(rng):
    sigma, fsc = 0.7, 1.5
    p = spectral.PSD(1024, fs=8.0, full_scale=fsc)
    p.accumulate(cnoise(rng, 64 * 1024, sigma))
    assert p.total_band_power([-4.0, 4.0]) == pytest.approx(10 * np.log10(sigma**2 / fsc**2), abs=0.05)


@pytest.mark.parametrize("pad", [1, 2])
def test_noise_floor_of_averaged_white_noise(rng, pad):
    K, n, sigma = 8, 1024, 0.5
    p = spectral.PSD(n, pad=pad)
    p.accumulate(cnoise(rng, K * n, sigma))
    w = win32("hann", n).astype(float)
    s1, s2 = w.sum(), (w * w).sum()
    want = 10 * np.log10(sigma**2 * s2 / s1**2 * scipy.stats.gamma(K).median() / K)
    assert p.noise_floor() == pytest.approx(want, abs=0.3)
    assert p.noise_floor() == pytest.approx(float(np.median(p.psd_db().astype(float))), abs=1e-9)


def test_snr_and_sfdr_of_two_tones(rng):
    n = 1024
    t = np.arange(16 * n)
    x = (0.9 * np.exp(2j * np.pi * 100 / n * t) + 0.09 * np.exp(-2j * np.pi * 37 / n * t)).astype(np.complex64)
    x += cnoise(rng, x.size, 1e-4)
    p = spectral.PSD(n, window="blackman-harris")
    p.accumulate(x)
    assert p.sfdr(-150.0) == pytest.approx(20.0, abs=0.01)
    db = p.psd_db()
    floor = p.noise_floor()
    lo, hi = 90 / n, 110 / n
    assert p.snr(lo, hi) == pytest.approx(db[n // 2 + 90:n // 2 + 111].max() - floor, abs=1e-5)
    assert p.snr(hi, lo) == p.snr(lo, hi)
    assert p.snr(0.6, 0.7) == 0.0  # above fs/2


def test_sfdr_with_one_peak_is_zero():
    n = 64
    p = spectral.PSD(n, window="kaiser", beta=0.0)
    p.accumulate(np.exp(2j * np.pi * 5 / n * np.arange(n)).astype(np.complex64))
    assert p.sfdr(-100.0) == 0.0


@pytest.mark.parametrize("frac", [0.5, 0.9, 0.99, -1.0, 2.0, np.nan])
def test_occupied_bw_matches_cumsum_search(rng, frac):
    p = spectral.PSD(256, fs=1e3)
    x = cnoise(rng, 8 * 256)
    x = scipy.signal.lfilter(np.ones(8) / 8, 1, x).astype(np.complex64)
    p.accumulate(x)
    pw = p.power_twosided().astype(float)
    f = 0.0 if np.isnan(frac) else min(max(frac, 0.0), 1.0)
    c = np.cumsum(pw)
    lo = min(np.searchsorted(c, (1 - f) / 2 * c[-1]), pw.size - 1)
    hi = min(np.searchsorted(c, (1 + f) / 2 * c[-1]), pw.size - 1)
    assert p.occupied_bw(frac) == pytest.approx((hi - lo + 1) * 1e3 / 256, rel=1e-12)


def test_readouts_before_any_frame():
    p = spectral.PSD(64)
    for name in ("psd_db", "psd_dbhz", "power_twosided", "power_onesided"):
        assert getattr(p, name)() is None
    assert p.band_power([0.0, 0.1]).size == 0
    assert p.total_band_power([0.0, 0.1]) == -200.0
    assert (p.occupied_bw(0.9), p.noise_floor(), p.snr(0.0, 0.1), p.sfdr(-100.0)) == (0.0, 0.0, 0.0, 0.0)


def test_total_band_power_needs_a_pair(rng):
    p = spectral.PSD(64)
    p.accumulate(cnoise(rng, 64))
    assert p.total_band_power([0.1]) == -200.0


def test_state_round_trip_continues_the_mean(rng):
    x = cnoise(rng, 10 * 128)
    a, b, c = (spectral.PSD(128, pad=2) for _ in range(3))
    a.accumulate(x)
    b.accumulate(x[:4 * 128])
    blob = b.get_state()
    assert len(blob) == 40 + 8 * 256 and blob[:4] == b"PSD " and blob[16:20] == b"ATRC"
    c.set_state(blob)
    assert c.count == 4
    c.accumulate(x[4 * 128:])
    np.testing.assert_array_equal(c.power_twosided(), a.power_twosided())


def test_reset_empties_the_trace(rng):
    p = spectral.PSD(64)
    p.accumulate(cnoise(rng, 128))
    p.reset()
    assert p.count == 0 and p.psd_db() is None


# ---- trace accumulator ---------------------------------------------------------------------

P, U64 = C.c_void_p, C.c_uint64


def trace_fns():
    return dict(
        create=fn("spectral", "acc_trace_create", P, U64, C.c_uint, C.c_double),
        acc=fn("spectral", "acc_trace_accumulate", None, P, P, U64),
        value=fn("spectral", "acc_trace_value", U64, P, U64, P, U64),
        destroy=fn("spectral", "acc_trace_destroy", None, P),
    )


@pytest.mark.parametrize("mode, alpha, want", [(0, 0.1, 2.0), (2, 0.1, 3.0), (3, 0.1, 1.0), (1, 0.5, 2.0),
                                               (1, 1.0, 3.0)])
def test_trace_modes_on_two_frames(mode, alpha, want):
    f = trace_fns()
    t = f["create"](1, mode, alpha)
    out = np.zeros(1, F32)
    assert f["value"](t, 0, out.ctypes.data, 1) == 0
    for v in (1.0, 3.0):
        f["acc"](t, np.array([v], F32).ctypes.data, 1)
    assert f["value"](t, 0, out.ctypes.data, 1) == 1
    assert out[0] == want
    f["destroy"](t)


def test_trace_ignores_short_frames_and_refuses_bad_parameters():
    f = trace_fns()
    assert not f["create"](0, 0, 0.1) and not f["create"](4, 4, 0.1)
    t = f["create"](4, 0, 0.1)
    f["acc"](t, np.ones(3, F32).ctypes.data, 3)
    out = np.zeros(4, F32)
    assert f["value"](t, 0, out.ctypes.data, 4) == 0
    f["destroy"](t)
