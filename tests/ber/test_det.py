"""Detection-theory functions, reached through ctypes on module ber, against SciPy."""
import math
from ctypes import c_double, c_int

import numpy as np
import pytest
from scipy import optimize, stats

from support.kn_ctypes import fn

D, I = c_double, c_int
marcum_q = fn("ber", "marcum_q", D, I, D, D)
det_threshold = fn("ber", "det_threshold", D, D)
det_pd = fn("ber", "det_pd", D, I, D, D)
det_dwell = fn("ber", "det_dwell", I, I, D, D, D)
det_snr = fn("ber", "det_snr", D, I, D, D)
det_threshold_noncoherent = fn("ber", "det_threshold_noncoherent", D, I, D)
det_pd_noncoherent = fn("ber", "det_pd_noncoherent", D, I, I, D, D)
det_n_noncoh = fn("ber", "det_n_noncoh", I, I, I, D, D, D)
det_q_inv = fn("ber", "det_q_inv", D, D)
det_dwell_gauss = fn("ber", "det_dwell_gauss", I, D, D, D, D)
det_threshold_gauss = fn("ber", "det_threshold_gauss", D, D, D, D)
det_ema_alpha = fn("ber", "det_ema_alpha", D, D, D)
det_verify_count = fn("ber", "det_verify_count", I, D, D)
det_verify_delay = fn("ber", "det_verify_delay", D, I, D)
det_threshold_f = fn("ber", "det_threshold_f", D, I, D)
det_threshold_power = fn("ber", "det_threshold_power", D, D)
det_pd_power = fn("ber", "det_pd_power", D, I, D, D)
det_dwell_power = fn("ber", "det_dwell_power", I, I, D, D, D)
det_snr_power = fn("ber", "det_snr_power", D, I, D, D)

INT_MAX = 2147483647
nan, inf = math.nan, math.inf


def ncx2_sf(M, a, b):
    return stats.ncx2.sf(b * b, 2 * M, a * a) if a > 0 else stats.chi2.sf(b * b, 2 * M)


def close(got, ref, rel=1e-10, abs_=1e-15):
    return abs(got - ref) <= max(rel * abs(ref), abs_)


# ---- marcum_q ----------------------------------------------------------------------

OFFSETS = (-8, -4, -2, -1, -0.3, 0, 0.3, 1, 2, 4, 8)


@pytest.mark.parametrize("M", [1, 2, 8, 32, 256, 2000])
@pytest.mark.parametrize("a", [0, 0.5, 2, 5, 10, 30, 60, 100, 200])
def test_marcum_q_matches_ncx2(M, a):
    med = math.sqrt(2 * M + a * a)
    bs = sorted({b for c in (a, med) for d in OFFSETS if (b := c + d) > 0})
    bad = [(b, marcum_q(M, a, b), ncx2_sf(M, a, b)) for b in bs
           if not close(marcum_q(M, a, b), ncx2_sf(M, a, b))]
    assert not bad


@pytest.mark.parametrize("M, a", [(1, 1000), (100000, 0), (100000, 1000), (5000, 300), (1, 400)])
def test_marcum_q_large_arguments(M, a):
    # Far beyond a fixed iteration budget: the Poisson mean reaches 5e5 and Q(M + k, x)
    # sits at its median.
    med = math.sqrt(2 * M + a * a)
    for b in (med - 3, med, med + 3, a + 1):
        assert close(marcum_q(M, a, b), ncx2_sf(M, a, b)), b


def test_marcum_q_rice_order_one():
    for a, b in [(0.1, 0.2), (1.5, 3.0), (7.0, 5.0), (3.0, 9.0)]:
        assert close(marcum_q(1, a, b), stats.rice.sf(b, a))


@pytest.mark.parametrize("M, a, b, want", [
    (1, 0.0, 1.7, math.exp(-1.7 ** 2 / 2)),
    (3, 2.0, 0.0, 1.0),
    (3, 2.0, -1.0, 1.0),
    (1, 400.0, 3.0, 1.0),      # far above b: exactly 1
    (2, 5.0, 1e-200, 1.0),     # b^2 underflows
    (2, 5.0, inf, 0.0),
    (1, 0.0, inf, 0.0),
])
def test_marcum_q_edges(M, a, b, want):
    assert marcum_q(M, a, b) == pytest.approx(want, rel=1e-14, abs=0)


@pytest.mark.parametrize("M, a, b", [(0, 1.0, 2.0), (-3, 1.0, 2.0), (1, nan, 2.0), (1, 1.0, nan)])
def test_marcum_q_out_of_domain_is_nan(M, a, b):
    assert math.isnan(marcum_q(M, a, b))


def test_marcum_q_is_a_probability():
    for M, a in [(1, 5.0), (4, 20.0), (64, 60.0)]:
        vals = [marcum_q(M, a, b) for b in np.linspace(0.01, a + 30, 80)]
        assert all(0 <= v <= 1 + 1e-12 for v in vals)
        assert all(x >= y - 1e-15 for x, y in zip(vals, vals[1:]))


# ---- single look ---------------------------------------------------------------------

@pytest.mark.parametrize("pfa", [0.5, 1e-3, 1e-9, 1e-30])
def test_single_look_thresholds(pfa):
    assert det_threshold(pfa) == pytest.approx(stats.rayleigh.isf(pfa), rel=1e-14)
    assert det_threshold_power(pfa) == pytest.approx(stats.expon.isf(pfa), rel=1e-14)


def test_threshold_takes_pfa_as_it_comes():
    assert det_threshold(0.0) == inf and det_threshold_power(0.0) == inf
    assert math.isnan(det_threshold(-0.1))


@pytest.mark.parametrize("n, amp, T", [(1, 0.5, 3.0), (16, 0.3, 3.7), (1000, 0.05, 5.2), (4, 2.0, 1.0)])
def test_pd_forms(n, amp, T):
    assert close(det_pd(n, amp, T), stats.ncx2.sf(T * T, 2, 2 * n * amp ** 2))
    snr = amp * amp
    assert close(det_pd_power(n, snr, T), stats.ncx2.sf(2 * T, 2, 2 * snr * n))


def brute_dwell(nmax, amp, pd, pfa, power=False):
    T2 = 2 * -math.log(pfa)  # envelope threshold squared, both forms
    for n in range(1, nmax + 1):
        if stats.ncx2.sf(T2, 2, 2 * n * amp * amp) >= pd:
            return n
    return -1


@pytest.mark.parametrize("nmax, amp, pd, pfa", [
    (100, 0.4, 0.9, 1e-3), (500, 0.1, 0.5, 1e-6), (50, 0.1, 0.99, 1e-6), (10, 3.0, 0.9, 1e-3),
])
def test_dwell_searches_match_brute_force(nmax, amp, pd, pfa):
    want = brute_dwell(nmax, amp, pd, pfa)
    assert det_dwell(nmax, amp, pd, pfa) == want
    assert det_dwell_power(nmax, amp * amp, pd, pfa) == want


@pytest.mark.parametrize("n, pd, pfa", [(1, 0.9, 1e-3), (64, 0.5, 1e-6), (1000, 0.99, 1e-9), (8, 0.1, 0.05)])
def test_snr_inverts_pd(n, pd, pfa):
    T = stats.rayleigh.isf(pfa)
    ref = optimize.brentq(lambda a: stats.ncx2.sf(T * T, 2, 2 * n * a * a) - pd, 1e-9, 100, xtol=1e-15)
    assert det_snr(n, pd, pfa) == pytest.approx(ref, rel=1e-9)
    assert det_snr_power(n, pd, pfa) == pytest.approx(ref * ref, rel=2e-9)


@pytest.mark.parametrize("n, pd, pfa, want", [
    (0, 0.9, 1e-3, nan), (-5, 0.9, 1e-3, nan), (10, nan, 1e-3, nan),
    (10, 0.9, 0.0, nan), (10, 0.9, 1.0, nan), (10, 0.9, nan, nan), (10, 0.9, -1.0, nan),
    (10, 1.5, 1e-3, inf),
])
def test_snr_refuses_what_no_amplitude_solves(n, pd, pfa, want):
    for f in (det_snr, det_snr_power):
        got = f(n, pd, pfa)
        assert (math.isnan(got) if math.isnan(want) else got == want)


# ---- several looks -----------------------------------------------------------------

@pytest.mark.parametrize("K", [1, 2, 10, 256, 2000, 20000])
@pytest.mark.parametrize("pfa", [0.5, 1e-3, 1e-9])
def test_threshold_noncoherent_is_the_chi2_quantile(K, pfa):
    assert det_threshold_noncoherent(K, pfa) == pytest.approx(math.sqrt(stats.chi2.isf(pfa, 2 * K)), rel=1e-11)


def test_threshold_noncoherent_single_look_is_the_coherent_one():
    for K in (-3, 0, 1):
        assert det_threshold_noncoherent(K, 1e-4) == det_threshold(1e-4)


@pytest.mark.parametrize("n, K, amp, T", [
    (16, 4, 0.3, 5.0), (128, 64, 0.05, 12.0), (1 << 20, 1 << 14, 1e-4, 200.0), (100000, 100000, 1e-4, 450.0),
])
def test_pd_noncoherent(n, K, amp, T):
    # The last two have 2 n K beyond the int range.
    assert close(det_pd_noncoherent(n, K, amp, T), stats.ncx2.sf(T * T, 2 * K, 2 * n * K * amp ** 2))


def brute_n_noncoh(n, Kmax, amp, pd, pfa):
    for K in range(1, Kmax + 1):
        T2 = stats.chi2.isf(pfa, 2 * K)
        if stats.ncx2.sf(T2, 2 * K, 2 * n * K * amp * amp) >= pd:
            return K
    return -1


@pytest.mark.parametrize("n, Kmax, amp, pd, pfa", [
    (64, 8, 0.176, 0.5, 1e-3),   # answer 6: a search that sets hi before testing the bracket says 5
    (64, 2, 0.176, 0.5, 1e-3),   # -1
    (64, 3, 0.3, 0.5, 1e-3),     # 1
    (32, 3, 0.2, 0.9, 1e-3),
    (16, 8, 0.25, 0.9, 1e-4),
    (100, 8, 0.11, 0.7, 1e-6),   # Kmax itself
    (256, 200, 0.04, 0.9, 1e-6),
])
def test_n_noncoh_matches_brute_force(n, Kmax, amp, pd, pfa):
    assert det_n_noncoh(n, Kmax, amp, pd, pfa) == brute_n_noncoh(n, Kmax, amp, pd, pfa)


def test_n_noncoh_random_cases_match_brute_force():
    rng = np.random.default_rng(7)
    for _ in range(40):
        n = int(rng.integers(8, 200))
        Kmax = int(rng.integers(2, 12))
        amp = float(rng.uniform(0.05, 0.4))
        pd, pfa = float(rng.uniform(0.3, 0.95)), float(10.0 ** -rng.uniform(2, 7))
        assert det_n_noncoh(n, Kmax, amp, pd, pfa) == brute_n_noncoh(n, Kmax, amp, pd, pfa)


@pytest.mark.parametrize("Kmax", [0, -1])
def test_n_noncoh_without_looks(Kmax):
    assert det_n_noncoh(64, Kmax, 1.0, 0.5, 1e-3) == -1


# ---- Gaussian approximations ----------------------------------------------------------

@pytest.mark.parametrize("lo, hi, rel", [(1e-15, 1e-3, 1e-13), (1e-3, 0.4, 1e-11), (0.6, 0.999, 1e-11),
                                          (1e-100, 1e-15, 1e-8)])
def test_q_inv_matches_norm_isf(lo, hi, rel):
    p = np.geomspace(lo, hi, 400)
    got = np.array([det_q_inv(x) for x in p])
    np.testing.assert_allclose(got, stats.norm.isf(p), rtol=rel, atol=1e-14)


@pytest.mark.parametrize("p", [0.0, 1.0, -0.5, 1.5, nan])
def test_q_inv_outside_unit_interval_is_zero(p):
    assert det_q_inv(p) == 0.0


def test_q_inv_deep_tail_stays_finite():
    assert det_q_inv(1e-20) == pytest.approx(stats.norm.isf(1e-20), rel=1e-12)
    for p in (1e-300, 1e-310, 5e-324):
        x = det_q_inv(p)
        assert math.isfinite(x) and x == pytest.approx(stats.norm.isf(p), rel=1e-2)
    assert abs(det_q_inv(0.5)) < 1e-15


def test_lock_design_of_the_rate_synchroniser():
    d = (0.26 + 0.21) * (1 - math.exp(-2.75))
    assert det_dwell_gauss(d, 1.343, 0.9, 0.001) == 133
    assert det_threshold_gauss(d, 0.9, 0.001) == pytest.approx(0.31099, abs=5e-6)


@pytest.mark.parametrize("d, k, pd, pfa", [(0.3, 1.0, 0.9, 1e-3), (0.05, 1.343, 0.99, 1e-6), (2.0, 1.0, 0.6, 0.1)])
def test_gauss_forms_closed_form(d, k, pd, pfa):
    q = stats.norm.isf
    assert det_dwell_gauss(d, k, pd, pfa) == max(1, math.ceil(k * ((q(pfa) - q(pd)) / d) ** 2))
    assert det_threshold_gauss(d, pd, pfa) == pytest.approx(d * q(pfa) / (q(pfa) - q(pd)), rel=1e-11)


@pytest.mark.parametrize("d, k, pd, pfa", [
    (0.0, 1.0, 0.9, 1e-3), (-1.0, 1.0, 0.9, 1e-3), (nan, 1.0, 0.9, 1e-3), (0.3, 0.0, 0.9, 1e-3),
    (0.3, 1.0, 0.9, 0.0), (0.3, 1.0, 0.9, 1.0), (0.3, 1.0, 1.0, 1e-3), (0.3, 1.0, 0.0, 1e-3),
    (0.3, 1.0, 0.1, 0.2), (0.3, 1.0, 0.2, 0.2), (0.3, 1.0, nan, 1e-3),
])
def test_gauss_forms_refuse_invalid_designs(d, k, pd, pfa):
    assert det_dwell_gauss(d, k, pd, pfa) == -1
    if k > 0:
        assert det_threshold_gauss(d, pd, pfa) == 0.0


@pytest.mark.parametrize("d, pd, pfa, N", [
    (0.055340075331788786, 0.920128095527909, 0.0062876237853702645, 816),
    (1.3868068697373548, 0.81872504537123, 7.40149783728209e-07, 704),
    (0.4929573073900904, 0.8053617008961608, 0.0031326216026037104, 890),
])
def test_dwell_gauss_of_an_exact_count_is_that_count(d, pd, pfa, N):
    # k chosen so that k * ((Q^-1(pfa) - Q^-1(pd)) / d)^2 is exactly N: the ceiling is N.
    q = (det_q_inv(pfa) - det_q_inv(pd)) / d
    k = N / (q * q)
    assert k * (q * q) == N
    assert det_dwell_gauss(d, k, pd, pfa) == N


def test_dwell_gauss_bounds():
    assert det_dwell_gauss(1e-6, 1.0, 0.9, 1e-9) == INT_MAX
    assert det_dwell_gauss(100.0, 1.0, 0.9, 1e-3) == 1
    assert det_dwell_gauss(0.3, 1.0, 0.9, 1e-30) > 0    # tiny pfa: no NaN reaches the count


# ---- counting rules ----------------------------------------------------------------------

@pytest.mark.parametrize("a, b, want", [
    (0, 0, 1.0), (0, 10, 2 / 11), (3, 1, 1.0), (0, 3, 2 / (10 ** 0.3 + 1)), (-5, 20, 2 / (10 ** 2.5 + 1)),
])
def test_ema_alpha(a, b, want):
    assert det_ema_alpha(a, b) == pytest.approx(want, rel=1e-14)


def brute_verify_count(p, t):
    n = 1
    while p ** n > t:
        n += 1
    return n


@pytest.mark.parametrize("p, t", [(0.5, 0.001), (0.9, 1e-6), (0.999, 0.5), (0.3, 0.29), (0.99, 0.00099)])
def test_verify_count_matches_brute_force(p, t):
    assert det_verify_count(p, t) == brute_verify_count(p, t)


@pytest.mark.parametrize("p, t, want", [
    (0.5, 0.001, 10), (1.0, 0.5, INT_MAX), (1.5, 0.5, INT_MAX), (0.0, 0.5, 1), (-1.0, 0.5, 1),
    (0.3, 0.3, 1), (0.3, 0.5, 1), (1 - 1e-12, 1e-3, INT_MAX), (0.5, 0.0, INT_MAX), (0.5, -1.0, INT_MAX),
    (nan, 0.5, INT_MAX),
])
def test_verify_count_edges(p, t, want):
    assert det_verify_count(p, t) == want


def markov_delay(n, p):
    # Expected trials to n successes in a row: states 0..n-1 (current run length).
    A = np.zeros((n, n))
    for s in range(n):
        A[s, s] += 1
        if s + 1 < n:
            A[s, s + 1] -= p
        A[s, 0] -= 1 - p
    return np.linalg.solve(A, np.ones(n))[0]


@pytest.mark.parametrize("n, p", [(1, 0.3), (3, 0.5), (8, 0.9), (20, 0.7), (4, 0.2)])
def test_verify_delay_matches_markov_chain(n, p):
    assert det_verify_delay(n, p) == pytest.approx(markov_delay(n, p), rel=1e-12)


@pytest.mark.parametrize("n, p, want", [(3, 0.5, 14.0), (5, 1.0, 5.0), (0, 1.0, 1.0), (-2, 0.5, 2.0),
                                        (3, 0.0, inf), (3, -0.5, inf)])
def test_verify_delay_edges(n, p, want):
    assert det_verify_delay(n, p) == pytest.approx(want, rel=1e-14)


@pytest.mark.parametrize("n", [1, 2, 5, 20, 101])
@pytest.mark.parametrize("pfa", [0.5, 0.1, 1e-3, 1e-6])
def test_threshold_f_is_the_f_quantile(n, pfa):
    assert det_threshold_f(n, pfa) == pytest.approx(stats.f.isf(pfa, n, n), rel=1e-10)


@pytest.mark.parametrize("n, pfa", [(0, 0.1), (-1, 0.1), (4, 0.0), (4, 1.0), (4, nan)])
def test_threshold_f_invalid(n, pfa):
    assert det_threshold_f(n, pfa) == 0.0
