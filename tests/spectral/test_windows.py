"""Window and spectrum functions of module spectral against SciPy/NumPy and closed forms."""
import numpy as np
import pytest
import scipy.signal.windows as sw
from scipy.special import i0

from kelvane import spectral

F32 = np.float32


def window(name, n, *args):
    w = np.full(n, np.nan, F32)
    assert getattr(spectral, name)(w, *args) is None
    return w


@pytest.mark.parametrize("n", [2, 3, 8, 9, 255, 1024])
@pytest.mark.parametrize("name, ref", [
    ("hann_window", lambda n: sw.hann(n, sym=True)),
    ("blackman_harris_window", lambda n: sw.blackmanharris(n, sym=True)),
    ("kaiser_window", lambda n: sw.kaiser(n, 6.0, sym=True)),
])
def test_windows_match_scipy_symmetric(name, ref, n):
    args = (6.0,) if name == "kaiser_window" else ()
    np.testing.assert_allclose(window(name, n, *args), ref(n), rtol=0, atol=2e-7)


@pytest.mark.parametrize("name, want", [
    ("hann_window", [0.0, 0.1883, 0.6113, 0.9505, 0.9505, 0.6113, 0.1883, 0.0]),
    ("blackman_harris_window", [0.0001, 0.0334, 0.3328, 0.8894, 0.8894, 0.3328, 0.0334, 0.0001]),
])
def test_window_tables_of_eight(name, want):
    np.testing.assert_allclose(window(name, 8), want, atol=5e-5)


def test_hann_rounds_the_cosine_to_float_before_subtracting():
    n = 1000
    c = np.cos(2 * np.pi * np.arange(n) / (n - 1)).astype(F32)
    np.testing.assert_array_equal(window("hann_window", n), F32(0.5) * (F32(1) - c))


@pytest.mark.parametrize("beta", [0.0, 1.5, 6.0, 14.0, 20.0])
@pytest.mark.parametrize("n", [8, 33, 512])
def test_kaiser_against_exact_bessel(n, beta):
    b = float(F32(beta))
    x = 2 * np.arange(n) / (n - 1) - 1
    np.testing.assert_allclose(window("kaiser_window", n, beta), i0(b * np.sqrt(1 - x * x)) / i0(b),
                               rtol=2e-7, atol=1e-12)


@pytest.mark.parametrize("name", ["hann_window", "blackman_harris_window", "kaiser_window"])
def test_window_of_one_and_zero(name):
    args = (5.0,) if name == "kaiser_window" else ()
    np.testing.assert_array_equal(window(name, 1, *args), [1.0])
    assert window(name, 0, *args).size == 0


def kaiser_schafer(a):
    if a > 60:
        return 0.12438 * (a + 6.3)
    if a > 13.26:
        return 0.76609 * (a - 13.26) ** 0.4 + 0.09834 * (a - 13.26)
    return 0.0


@pytest.mark.parametrize("a", [-5.0, 0.0, 10.0, 13.26, 13.27, 30.0, 50.0, 60.0, 60.0001, 90.0, 150.0])
def test_kaiser_beta_for_sidelobe(a):
    assert spectral.kaiser_beta_for_sidelobe(a) == pytest.approx(kaiser_schafer(a), rel=1e-15, abs=0)


def test_kaiser_beta_known_value():
    assert round(spectral.kaiser_beta_for_sidelobe(90.0), 4) == 11.9778
    assert spectral.kaiser_beta_for_sidelobe(atten_db=10.0) == 0.0


@pytest.mark.parametrize("w", [
    sw.hann(8, sym=True), np.ones(17), sw.blackmanharris(100, sym=True), sw.kaiser(64, 9.0), [1, 2, 3],
])
def test_enbw(w):
    w = np.asarray(w, F32)
    want = w.size * np.sum(w.astype(float) ** 2) / np.sum(w.astype(float)) ** 2
    assert spectral.kaiser_enbw(w) == pytest.approx(want, rel=1e-7)


def test_enbw_hann8_and_empty():
    assert spectral.kaiser_enbw(window("hann_window", 8)) == pytest.approx(1.7142857, abs=1e-6)
    assert np.isnan(spectral.kaiser_enbw(np.zeros(0, F32)))


@pytest.mark.parametrize("floor, off", [(1e-12, 0.0), (0.05, 3.5), (1e-3, -10.0)])
def test_magnitude_db_cf32_in_single_precision(floor, off):
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(300) + 1j * rng.standard_normal(300)).astype(np.complex64)
    x[:3] = [1, 0.1, 0]
    mag = np.sqrt(x.real * x.real + x.imag * x.imag)
    want = F32(20) * np.log10(np.maximum(mag, F32(floor))) + F32(off)
    np.testing.assert_allclose(spectral.magnitude_db_cf32(x, floor, off), want, rtol=0, atol=2e-5)


@pytest.mark.parametrize("floor, off", [(1e-12, 0.0), (0.05, 3.5)])
def test_magnitude_db_cf64(floor, off):
    rng = np.random.default_rng(2)
    x = rng.standard_normal(300) + 1j * rng.standard_normal(300)
    want = (20 * np.log10(np.maximum(np.abs(x), floor))).astype(F32) + F32(off)
    got = spectral.magnitude_db_cf64(x, lin_floor=floor, offset_db=off)
    assert got.dtype == F32
    np.testing.assert_array_equal(got, want)


def test_magnitude_db_known_values():
    x = np.array([1, 0.1, 0], np.complex64)
    np.testing.assert_allclose(spectral.magnitude_db_cf32(x, 1e-12, 0.0), [0.0, -20.0, -240.0], atol=1e-4)


def db_spectrum(n=32, peaks=()):
    d = np.full(n, -60.0, F32)
    for i, v in peaks:
        d[i] = v
    return d


@pytest.mark.parametrize("db, n_peaks, min_db, want", [
    (db_spectrum(peaks=[(7, -15), (8, -10), (9, -15)]), 5, -30.0, [(-0.25, -10.0)]),
    (db_spectrum(peaks=[(0, -5), (31, -5)]), 5, -100.0, []),                       # edge bins never count
    (db_spectrum(peaks=[(4, -20), (5, -20), (6, -30)]), 5, -100.0, "plateau"),
    (db_spectrum(peaks=[(8, -10)]), 5, -10.0, []),                                 # needs v > min_db
    (db_spectrum(), 0, -100.0, []),
    (np.array([0, 5], F32), 3, -100.0, []),
])
def test_find_peaks_cases(db, n_peaks, min_db, want):
    got = spectral.find_peaks_f32(db, n_peaks, min_db)
    if want == "plateau":
        assert len(got) == 1
        # first bin of the plateau, refined towards its partner: p = 0.5*(l-r)/(l-2v+r)
        l, v, r = -60.0, -20.0, -20.0
        p = 0.5 * (l - r) / (l - 2 * v + r)
        assert got[0][0] == pytest.approx((4 - 16 + p) / 32, abs=1e-7)
        assert got[0][1] == pytest.approx(v + 0.25 * (r - l) * p, abs=1e-5)
    else:
        assert [(pytest.approx(f, abs=1e-7), pytest.approx(d, abs=1e-5)) for f, d in want] == got


@pytest.mark.parametrize("i0, n", [(10.3, 64), (20.0, 64), (40.45, 101), (5.5, 16)])
def test_find_peaks_recovers_parabola_vertex(i0, n):
    i = np.arange(n)
    db = (-3.0 * (i - i0) ** 2).astype(F32)
    db = np.maximum(db, F32(-1000))
    (f, level), = spectral.find_peaks_f32(db, 4, -500.0)
    assert f == pytest.approx((i0 - n // 2) / n, abs=1e-5)
    assert level == pytest.approx(0.0, abs=2e-3)


def test_find_peaks_orders_by_level_and_caps_count():
    rng = np.random.default_rng(5)
    db = rng.uniform(-80, 0, 4001).astype(F32)
    l, v, r = db[:-2], db[1:-1], db[2:]
    is_peak = (v > l) & (v >= r) & (v > -70)
    l, v, r = l[is_peak], v[is_peak], r[is_peak]
    p = np.clip(F32(0.5) * (l - r) / (l - F32(2) * v + r), -0.5, 0.5).astype(F32)
    want = np.sort(v + F32(0.25) * (r - l) * p)[::-1]
    all_peaks = spectral.find_peaks_f32(db, 2**63, -70.0)  # a huge request only sizes the room
    np.testing.assert_allclose([d for _, d in all_peaks], want, rtol=0, atol=1e-5)
    top = spectral.find_peaks_f32(db, 10, -70.0)
    assert top == all_peaks[:10]


@pytest.mark.parametrize("db, want", [([1, 3, 2, 4], 2.5), ([5, 1, 3], 3.0), ([], 0.0), ([7], 7.0)])
def test_noise_floor_db(db, want):
    assert spectral.noise_floor_db(np.array(db, F32)) == want


def test_noise_floor_db_is_the_median():
    x = np.random.default_rng(3).standard_normal(1000).astype(F32)
    assert spectral.noise_floor_db(x) == pytest.approx(np.median(x.astype(float)), abs=0)


def obw_oracle(p, span, frac):
    c = np.cumsum(p)
    t = c[-1]
    lo = min(np.searchsorted(c, (1 - frac) / 2 * t, "left"), len(p) - 1)
    hi = min(np.searchsorted(c, (1 + frac) / 2 * t, "left"), len(p) - 1)
    return (hi - lo + 1) * span / len(p)


@pytest.mark.parametrize("frac", [0.0, 0.5, 0.9, 0.99, 1.0])
def test_obw_matches_cumsum_search(frac):
    p = np.exp(-0.5 * ((np.arange(512) - 300) / 20.0) ** 2) + 1e-6
    assert spectral.obw_from_power(p, 1e6, frac) == pytest.approx(obw_oracle(p, 1e6, frac), rel=1e-12)


@pytest.mark.parametrize("frac", [-0.5, -3.0, float("nan")])
def test_obw_negative_fraction_is_taken_as_zero(frac):
    p = np.exp(-0.5 * ((np.arange(256) - 100) / 9.0) ** 2)
    got = spectral.obw_from_power(p, 2.0, frac)
    assert got == spectral.obw_from_power(p, 2.0, 0.0)
    assert 0 < got <= 2.0


# Above 1 the upper edge is never reached: the band runs from bin 0 to the last bin, even
# where the last bins hold no power (fraction 1 stops at the last bin with power).
@pytest.mark.parametrize("frac, want", [(1.0, 7.0), (1.5, 8.0), (1e300, 8.0), (float("inf"), 8.0)])
def test_obw_fraction_above_one_reaches_the_last_bin(frac, want):
    p = np.array([0, 1, 1, 1, 1, 1, 1, 0], float)
    assert spectral.obw_from_power(p, 8.0, frac) == want


@pytest.mark.parametrize("p", [[], [0, 0, 0], [-1, 0.5]])
def test_obw_without_power_is_zero(p):
    assert spectral.obw_from_power(np.array(p, float), 1.0, 0.9) == 0.0
