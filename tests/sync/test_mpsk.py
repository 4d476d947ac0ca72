"""M-PSK labelling, hard/differential demapping and max-log soft demapping."""
import ctypes
import math

import numpy as np
import pytest

from support.kn_ctypes import fn

c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
u8 = np.ctypeslib.ndpointer(np.uint8, flags="C_CONTIGUOUS")
f32 = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
U64, INT = ctypes.c_uint64, ctypes.c_int

_map = fn("dsss", "mpsk_map", U64, u8, U64, c64, INT)
_demap = fn("dsss", "mpsk_demap", U64, c64, U64, u8, INT)
_diff_map = fn("dsss", "mpsk_diff_map", U64, u8, U64, c64, INT)
_diff_demap = fn("dsss", "mpsk_diff_demap", U64, c64, U64, u8, INT)
_soft = fn("dsss", "mpsk_soft_demap", U64, c64, U64, f32, U64, INT, ctypes.c_float)
_bps = fn("dsss", "mpsk_bits_per_symbol", INT, INT)

# Circle position of every label (Gray decoding), per M.
POSITIONS = {2: [0, 1], 4: [0, 1, 3, 2], 8: [0, 1, 3, 2, 7, 6, 4, 5]}
PHI = {2: 0.0, 4: math.pi / 4, 8: 0.0}


def points(M):
    """Expected point of each label, double precision rounded to complex64."""
    k = np.array(POSITIONS[M], dtype=np.float64)
    return np.exp(1j * (2 * np.pi * k / M + PHI[M])).astype(np.complex64)


def mpsk_map(labels, M, fun=_map):
    labels = np.ascontiguousarray(labels, dtype=np.uint8)
    out = np.zeros(len(labels), np.complex64)
    assert fun(labels, len(labels), out, M) == len(labels)
    return out


def mpsk_demap(x, M, fun=_demap):
    x = np.ascontiguousarray(x, dtype=np.complex64)
    out = np.full(len(x), 0xEE, np.uint8)
    assert fun(x, len(x), out, M) == len(x)
    return out


def soft(y, M, n0):
    y = np.ascontiguousarray(y, dtype=np.complex64)
    b = {2: 1, 4: 2, 8: 3}[M]
    out = np.zeros(len(y) * b, np.float32)
    assert _soft(y, len(y), out, len(out), M, n0) == len(out)
    return out.reshape(len(y), b)


@pytest.mark.parametrize("M", [2, 4, 8])
def test_map_gray_table_and_masking(M):
    labels = np.arange(2 * M) % 256  # labels M..2M-1 are masked back onto 0..M-1
    got = mpsk_map(labels, M)
    want = np.tile(points(M), 2)
    np.testing.assert_array_equal(got, want)


def test_qpsk_labels_2_and_3_sit_at_positions_3_and_2():
    got = mpsk_map([0, 1, 2, 3], 4)
    ang = np.array([np.pi / 4, 3 * np.pi / 4, 7 * np.pi / 4, 5 * np.pi / 4])
    np.testing.assert_allclose(got, np.exp(1j * ang), atol=1e-7)


@pytest.mark.parametrize("M", [2, 4, 8])
def test_bits_per_symbol_and_demap_inverts_map(M):
    assert _bps(M) == int(math.log2(M))
    labels = np.arange(M)
    np.testing.assert_array_equal(mpsk_demap(mpsk_map(labels, M), M), labels)


@pytest.mark.parametrize("M", [2, 4, 8])
def test_demap_is_nearest_point(M):
    # Away from decision boundaries the rounded-angle decision is the nearest point.
    rng = np.random.default_rng(M)
    y = (rng.standard_normal(4000) + 1j * rng.standard_normal(4000)).astype(np.complex64)
    pts = points(M)
    d = np.abs(y[:, None] - pts[None, :])
    ds = np.sort(d, axis=1)
    keep = ds[:, 1] - ds[:, 0] > 1e-4
    np.testing.assert_array_equal(mpsk_demap(y, M)[keep], np.argmin(d, axis=1)[keep])


# (M, point, label): scaled angles of exactly +-0.5 / +-1.5 round away from zero, values just
# inside stay, and -0.0 counts as negative.
TIES = [
    (2, (0.0, 1.0), 1),        # +0.5 -> position 1
    (2, (0.0, -1.0), 1),       # -0.5 -> -1 -> position 1
    (2, (1e-6, 1.0), 0),       # just below 0.5 -> 0
    (2, (-1e-6, 1.0), 1),      # just above 0.5 -> 1
    (2, (-1.0, -0.0), 1),      # atan2(-0, -1) = -pi -> -1 -> position 1
    (2, (-1.0, 0.0), 1),
    (2, (1.0, -0.0), 0),       # -0.0 scaled angle rounds to 0
    (4, (0.0, 1.0), 1),        # +0.5 -> position 1, label 1
    (4, (1.0, 0.0), 2),        # -0.5 -> -1 -> position 3, label 2
    (4, (0.0, -1.0), 3),       # -1.5 -> -2 -> position 2, label 3
    (4, (-1.0, 0.0), 3),       # +1.5 -> 2 -> position 2, label 3
    (8, (-1.0, -0.0), 6),      # -4 -> position 4, label 6
]


@pytest.mark.parametrize("M,pt,label", TIES)
def test_hard_decision_rounding(M, pt, label):
    y = np.array([complex(*pt)], np.complex64)
    if pt[1] == 0.0 and math.copysign(1.0, pt[1]) < 0:
        y.view(np.float32)[1] = np.float32(-0.0)
    assert mpsk_demap(y, M)[0] == label


@pytest.mark.parametrize("M", [2, 4, 8])
def test_differential_round_trip_and_rotation(M):
    rng = np.random.default_rng(10 + M)
    labels = rng.integers(0, M, 200).astype(np.uint8)
    x = mpsk_map(labels, M, _diff_map)
    np.testing.assert_array_equal(mpsk_demap(x, M, _diff_demap), labels)
    # The first symbol is mapped relative to position 0.
    k0 = POSITIONS[M][labels[0]]
    np.testing.assert_allclose(x[0], np.exp(1j * (2 * np.pi * k0 / M + PHI[M])), atol=1e-6)
    # A constant rotation by whole positions changes only the first label.
    for r in range(1, M):
        rot = (x * np.exp(2j * np.pi * r / M)).astype(np.complex64)
        got = mpsk_demap(rot, M, _diff_demap)
        np.testing.assert_array_equal(got[1:], labels[1:])
        assert got[0] != labels[0]


def test_differential_hard_ber_matches_theory():
    # Differential decoding of coherent BPSK doubles the error events: Pb = 2p(1 - p).
    from scipy.special import erfc
    rng = np.random.default_rng(5)
    n, ebn0 = 200000, 10 ** (4.0 / 10)
    labels = rng.integers(0, 2, n).astype(np.uint8)
    x = mpsk_map(labels, 2, _diff_map)
    sigma = math.sqrt(1 / (2 * ebn0))
    y = x + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    ber = np.mean(mpsk_demap(y, 2, _diff_demap) != labels)
    p = 0.5 * erfc(math.sqrt(ebn0))
    want = 2 * p * (1 - p)
    assert abs(ber - want) < 4 * math.sqrt(want / n)


@pytest.mark.parametrize("M", [0, 1, 3, 6, 16, -2, -4])
def test_other_orders_write_nothing(M):
    labels = np.arange(4, dtype=np.uint8)
    x = np.ones(4, np.complex64)
    c = np.full(4, 7 + 7j, np.complex64)
    b = np.full(4, 0xEE, np.uint8)
    f = np.full(16, 5.0, np.float32)
    assert _bps(M) == 0
    assert _map(labels, 4, c, M) == 0 and _diff_map(labels, 4, c, M) == 0
    assert _demap(x, 4, b, M) == 0 and _diff_demap(x, 4, b, M) == 0
    assert _soft(x, 4, f, 16, M, 1.0) == 0
    assert (c == 7 + 7j).all() and (b == 0xEE).all() and (f == 5.0).all()


def test_bpsk_llr_closed_form():
    rng = np.random.default_rng(1)
    y = (3 * rng.standard_normal(500) + 1j * rng.standard_normal(500)).astype(np.complex64)
    n0 = 0.37
    got = soft(y, 2, n0)[:, 0]
    np.testing.assert_allclose(got, 4 * y.real.astype(np.float64) / n0, rtol=1e-5, atol=1e-4)
    # Positive means bit 0 (label 0 at +1).
    assert soft(np.array([0.5 + 0j]), 2, 1.0)[0, 0] > 0


def test_qpsk_llr_closed_form():
    rng = np.random.default_rng(2)
    y = (2 * rng.standard_normal(500) + 2j * rng.standard_normal(500)).astype(np.complex64)
    n0 = 1.7
    got = soft(y, 4, n0)
    k = 2 * math.sqrt(2) / n0
    np.testing.assert_allclose(got[:, 0], k * y.real, rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(got[:, 1], k * y.imag, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("M", [4, 8])
def test_max_log_against_brute_force(M):
    rng = np.random.default_rng(3 * M)
    y = (rng.standard_normal(1000) + 1j * rng.standard_normal(1000)).astype(np.complex64)
    n0 = 0.5
    pts = points(M).astype(np.complex128)
    d = np.abs(y[:, None].astype(np.complex128) - pts[None, :]) ** 2
    b = int(math.log2(M))
    labels = np.arange(M)
    want = np.stack([(d[:, (labels >> j) & 1 == 1].min(1) - d[:, (labels >> j) & 1 == 0].min(1)) / n0
                     for j in range(b)], axis=1)
    np.testing.assert_allclose(soft(y, M, n0), want, rtol=1e-4, atol=1e-4)


def test_bpsk_llrs_are_consistent_gaussians():
    # With n0 = E|noise|^2, the BPSK LLR given bit 0 is Gaussian with variance 2 * mean.
    rng = np.random.default_rng(4)
    n, n0 = 200000, 0.5
    y = 1 + math.sqrt(n0 / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    llr = soft(y, 2, n0)[:, 0].astype(np.float64)
    assert abs(llr.var() / (2 * llr.mean()) - 1) < 0.02


@pytest.mark.parametrize("n0,cap_short", [(0.0, 0), (-1.0, 0), (float("nan"), 0), (1.0, 1)])
def test_soft_demap_write_nothing(n0, cap_short):
    y = np.ones(5, np.complex64)
    out = np.full(10, 9.0, np.float32)
    assert _soft(y, 5, out, 10 - cap_short, 4, n0) == 0
    assert (out == 9.0).all()


@pytest.mark.parametrize("M,esn0_db", [(2, 4.0), (4, 7.0), (8, 12.0)])
def test_symbol_error_rate_matches_exact_mpsk(M, esn0_db):
    # Map, add circular Gaussian noise, decide: the symbol error rate follows the exact
    # M-PSK expression (1/pi) int_0^{(M-1)pi/M} exp(-Es/N0 sin^2(pi/M) / sin^2 t) dt.
    from scipy.integrate import quad
    rng = np.random.default_rng(M)
    n = 200000
    es = 10 ** (esn0_db / 10)
    labels = rng.integers(0, M, n).astype(np.uint8)
    x = mpsk_map(labels, M)
    y = x + math.sqrt(1 / (2 * es)) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    ser = np.mean(mpsk_demap(y, M) != labels)
    want = quad(lambda t: math.exp(-es * math.sin(math.pi / M) ** 2 / math.sin(t) ** 2),
                0, (M - 1) * math.pi / M)[0] / math.pi
    assert abs(ser - want) < 4 * math.sqrt(want / n)
