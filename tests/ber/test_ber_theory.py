"""Link-theory functions and the error-rate interval, through ctypes on module ber."""
import ctypes
import math
from ctypes import POINTER, c_double, c_int, c_int32, c_uint64, c_void_p

import numpy as np
import pytest
from scipy import integrate, stats

from support.kn_ctypes import fn

D, I, U = c_double, c_int, c_uint64


class BerInterval(ctypes.Structure):
    _fields_ = [("p_hat", D), ("lo", D), ("hi", D), ("rel", D), ("conf", D),
                ("errors", U), ("symbols", U)]


ber_qfunc = fn("ber", "ber_qfunc", D, D)
ser = fn("ber", "ber_theory_ser", D, I, D)
ber = fn("ber", "ber_theory_ber", D, I, D)
esn0_db = fn("ber", "ber_esn0_db_for_ser", D, I, D)
floor_db = fn("ber", "ber_evm_scatter_floor_db", D, I)
settle_syms = fn("ber", "ber_settle_syms", U, D, D)
_lock_symbol = fn("ber", "ber_lock_symbol", c_int32, c_void_p, U, U, D)
settle_from = fn("ber", "ber_settle_from", U, U, I, I)
_evm_db = fn("ber", "ber_evm_db", D, c_void_p, U, U, U, I)
_confidence = fn("ber", "ber_confidence", POINTER(BerInterval), POINTER(BerInterval), U, U, D)

Q = stats.norm.sf


def lock_symbol(flags, sustain=0, min_frac=0.0):
    f = np.ascontiguousarray(flags, dtype=np.uint8)
    return _lock_symbol(f.ctypes.data, f.size, sustain, min_frac)


def evm_db(rx, lo=0, hi=None, m=4):
    z = np.ascontiguousarray(rx, dtype=np.complex64)
    return _evm_db(z.ctypes.data, z.size, lo, z.size if hi is None else hi, m)


def confidence(r, N, conf):
    out = BerInterval()
    assert ctypes.addressof(_confidence(ctypes.byref(out), r, N, conf).contents) == ctypes.addressof(out)
    return out


# ---- theory ------------------------------------------------------------------------------

@pytest.mark.parametrize("x", [-3.0, 0.0, 0.7, 5.0, 20.0, 37.0])
def test_qfunc(x):
    assert ber_qfunc(x) == pytest.approx(Q(x), rel=1e-14)


@pytest.mark.parametrize("E", [1e-3, 0.1, 1.0, 4.0, 30.0, 300.0])
def test_theory_closed_forms(E):
    s8 = math.sin(math.pi / 8)
    assert ser(2, E) == pytest.approx(Q(math.sqrt(2 * E)), rel=1e-13)
    assert ser(4, E) == pytest.approx(2 * Q(math.sqrt(E)), rel=1e-13)     # the bound, not 2Q - Q^2
    assert ser(8, E) == pytest.approx(2 * Q(math.sqrt(2 * E) * s8), rel=1e-13)
    for m in (3, 16, 5):   # every other order uses the 8-PSK form
        assert ser(m, E) == ser(8, E)
    assert ser(1, E) == ser(2, E) and ser(-4, E) == ser(2, E)
    assert ber(2, E) == ser(2, E)
    assert ber(4, E) == pytest.approx(Q(math.sqrt(E)), rel=1e-13)
    assert ber(8, E) == pytest.approx(ser(8, E) / 3, rel=1e-15)
    assert ber(16, E) == ser(16, E) and ber(6, E) == ser(6, E)


@pytest.mark.parametrize("m, E, want_ser, want_ber", [
    (2, 0.0, 0.5, 0.5), (4, 0.0, 0.75, 0.5), (8, 0.0, 0.875, 0.875 / 3), (16, -1.0, 15 / 16, 15 / 16),
    (2, -0.5, 0.5, 0.5), (4, -2.0, 0.75, 0.5),
])
def test_theory_without_signal(m, E, want_ser, want_ber):
    assert ser(m, E) == pytest.approx(want_ser) and ber(m, E) == pytest.approx(want_ber)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_esn0_round_trip(m):
    for x in np.linspace(-9, 28, 38):
        assert esn0_db(m, ser(m, 10 ** (x / 10))) == pytest.approx(x, abs=1e-8)


@pytest.mark.parametrize("m, s, want", [
    (4, 0.0, -10.0), (4, -1.0, -10.0), (4, math.nan, -10.0), (4, 0.9, -10.0), (2, 0.5, -10.0),
    (4, 5e-324, pytest.approx(31.7, abs=0.1)),   # the underflow point of the QPSK theory
])
def test_esn0_clamps(m, s, want):
    assert esn0_db(m, s) == want


def test_esn0_above_underflow_reads_minus_ten():
    # The SER of 35 dB QPSK is 0 in double; the inversion reads that as no signal.
    assert ser(4, 10 ** 3.5) == 0.0 and esn0_db(4, ser(4, 10 ** 3.5)) == -10.0


@pytest.mark.parametrize("m", [2, 4, 8, 16, 1, 0])
def test_scatter_floor(m):
    M = max(m, 2)
    mean = integrate.quad(lambda p: abs(np.exp(1j * p) - 1) ** 2, -math.pi / M, math.pi / M)[0] / (2 * math.pi / M)
    assert floor_db(m) == pytest.approx(10 * math.log10(mean), abs=1e-10)


def test_scatter_floor_values():
    assert [round(floor_db(m), 1) for m in (2, 4, 8)] == [-1.4, -7.0, -12.9]


# ---- measurement windows ---------------------------------------------------------------

@pytest.mark.parametrize("bt, bc, want", [
    (0.01, 0.02, 1500), (0.01, 0.0, 1000), (0.0, 0.0, 0), (-1.0, 0.05, 200), (math.nan, 0.01, 1000),
    (1e-300, 0.01, 2 ** 64 - 1), (3.0, 7.0, 4),
])
def test_settle_syms(bt, bc, want):
    assert settle_syms(bt, bc) == want


@pytest.mark.parametrize("budget, t, c, want", [
    (1000, 1200, -1, 1200), (1000, 500, 800, 1000), (1000, 1000, -1, 1000), (1000, -1, 1000, 1000),
    (1000, 1200, 1300, 1300), (1000, 1200, 1200, 1200), (1000, 0, 0, 1000), (0, 5, 3, 5),
])
def test_settle_from(budget, t, c, want):
    assert settle_from(budget, t, c) == want


def brute_lock_symbol(flags, sustain, min_frac):
    f = np.asarray(flags) != 0
    n = len(f)
    if n == 0 or not f.any():
        return -1
    sustain = sustain or 200
    min_frac = min_frac if min_frac > 0 else 0.9
    for j in range(n):
        if n - j < sustain:
            return -1
        if f[j:j + sustain].all() and f[j:].sum() >= min_frac * (n - j):
            return j
    return -1


@pytest.mark.parametrize("flags, sustain, min_frac, want", [
    ([0] * 300 + [1] * 500, 200, 0.9, 300),
    ([1] * 100, 0, 0.0, -1),
    ([0] * 1000, 10, 0.5, -1),
    ([], 10, 0.5, -1),
    # run long enough at 0, but the suffix is only half high there: a later start
    ([1] * 20 + [0] * 40 + [1] * 60, 10, 0.9, 60),
    ([1] * 9 + [0] + [1] * 30, 10, 0.5, 10),
    ([1] * 10, 10, 1.0, 0),
    ([1] * 9, 10, 0.1, -1),
])
def test_lock_symbol_table(flags, sustain, min_frac, want):
    assert lock_symbol(flags, sustain, min_frac) == want
    assert brute_lock_symbol(flags, sustain, min_frac) == want


def test_lock_symbol_random_flags_match_brute_force():
    rng = np.random.default_rng(3)
    for _ in range(60):
        n = int(rng.integers(1, 400))
        p = rng.uniform(0.3, 1.0)
        flags = (rng.random(n) < p).astype(np.uint8) * rng.integers(1, 255, n).astype(np.uint8)
        s, mf = int(rng.integers(0, 30)), float(rng.uniform(-0.1, 1.0))
        assert lock_symbol(flags, s, mf) == brute_lock_symbol(flags, s, mf)


def test_lock_symbol_null_flags():
    assert _lock_symbol(None, 10, 1, 0.5) == -1


# ---- EVM -----------------------------------------------------------------------------------

def qpsk(n, rng, esn0_db=None):
    s = rng.integers(0, 4, n)
    z = np.exp(1j * (np.pi / 2 * s + np.pi / 4))
    if esn0_db is not None:
        z = z + (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * math.sqrt(10 ** (-esn0_db / 10) / 2)
    return z


@pytest.mark.parametrize("m", [2, 4, 8])
def test_evm_of_uniform_phase_is_the_scatter_floor(m):
    rng = np.random.default_rng(m)
    z = np.exp(1j * rng.uniform(-np.pi, np.pi, 20000))
    assert evm_db(z, m=m) == pytest.approx(floor_db(m), abs=0.05)


@pytest.mark.parametrize("esn0", [20.0, 30.0])
def test_evm_reads_esn0_and_ignores_rotation(esn0):
    rng = np.random.default_rng(int(esn0))
    z = qpsk(20000, rng, esn0)
    a = evm_db(z, m=4)
    assert a == pytest.approx(-esn0, abs=0.1)
    assert evm_db(z * np.exp(0.3j) * 2.5, m=4) == pytest.approx(a, abs=1e-4)


@pytest.mark.parametrize("n, lo, hi, want", [
    (19, 0, 19, 0.0), (40, 0, 19, 0.0), (40, 30, 100, 0.0), (40, 40, 40, 0.0), (40, 10, 0, 0.0),
])
def test_evm_short_windows(n, lo, hi, want):
    rng = np.random.default_rng(1)
    assert evm_db(qpsk(n, rng, 10.0), lo, hi) == want


def test_evm_perfect_and_degenerate():
    assert evm_db(np.ones(20), m=2) == -120.0
    assert evm_db(np.zeros(50), m=4) == 0.0
    assert _evm_db(None, 100, 0, 100, 4) == 0.0


def test_evm_window_is_clipped_to_the_array():
    rng = np.random.default_rng(5)
    z = qpsk(1000, rng, 15.0)
    assert evm_db(z, 100, 10 ** 9) == evm_db(z[100:])


def test_evm_huge_order_stays_cheap():
    rng = np.random.default_rng(5)
    assert math.isfinite(evm_db(qpsk(100, rng, 15.0), m=2 ** 31 - 1))


# ---- confidence interval ---------------------------------------------------------------------

@pytest.mark.parametrize("r", [1, 2, 8, 200, 3000, 100000])
@pytest.mark.parametrize("N", [1, 20000])
@pytest.mark.parametrize("conf", [0.99, 0.9])
def test_confidence_is_the_chi2_interval(r, N, conf):
    a = 1 - conf
    out = confidence(r, N, conf)
    assert out.lo == pytest.approx(stats.chi2.ppf(a / 2, 2 * r) / (2 * N), rel=1e-10)
    assert out.hi == pytest.approx(stats.chi2.isf(a / 2, 2 * r) / (2 * N), rel=1e-10)
    assert out.p_hat == (r / N if r == 1 or N == 1 else (r - 1) / (N - 1))
    assert out.rel == pytest.approx(1 / math.sqrt(r), rel=1e-15)
    assert (out.conf, out.errors, out.symbols) == (conf, r, N)


@pytest.mark.parametrize("N", [1, 20000])
def test_confidence_without_errors_is_one_sided(N):
    out = confidence(0, N, 0.99)
    assert (out.p_hat, out.lo, out.rel) == (0.0, 0.0, math.inf)
    assert out.hi == pytest.approx(stats.chi2.isf(0.01, 2) / (2 * N), rel=1e-13)
    assert out.hi == pytest.approx(-math.log(0.01) / N, rel=1e-13)


def test_confidence_without_trials():
    out = confidence(5, 0, 0.95)
    assert math.isnan(out.p_hat) and (out.lo, out.hi, out.rel, out.conf) == (0.0, math.inf, math.inf, 0.95)


@pytest.mark.parametrize("conf", [1.5, 0.0, -0.2, 1.0, math.nan])
def test_confidence_level_falls_back(conf):
    assert confidence(8, 20000, conf).conf == 0.99


def test_confidence_reference_values():
    out = confidence(8, 20000, 0.99)
    assert (round(out.p_hat, 6), round(out.lo, 6), round(out.hi, 6)) == (0.00035, 0.000129, 0.000857)


def test_confidence_null_record():
    assert not _confidence(None, 3, 10, 0.9)
