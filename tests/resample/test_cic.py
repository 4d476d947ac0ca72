"""CIC decimator against an exact wrapping-integer model, and the droop-compensator design
against its series conditions and the flatness of the compensated response."""
import ctypes as C
import math
import struct

import numpy as np
import pytest

from support.kn_decim import cic
from support.kn_sync import f64p, get_state, ptr, set_state


@pytest.fixture
def make():
    made = []

    def mk(R):
        c = cic.cic_create(R)
        assert c
        made.append(c)
        return c

    yield mk
    for c in made:
        cic.cic_destroy(c)


@pytest.fixture
def rng():
    return np.random.default_rng(77)


def image(v):
    """Offset-binary 16-bit image of each component (clipped to [-2, 32767/16384])."""
    v = np.asarray(v, np.float32)
    t = np.trunc(np.float32(16384) * np.where(np.isnan(v), 0, v)).clip(-32768, 32767).astype(np.int64) + 32768
    t = np.where(v > np.float32(32767 / 16384), 65535, np.where(v < -2, 0, t))
    return t.astype(np.uint64)


def cic_model(R, x):
    """Four cumulative sums modulo 2^64, every R-th value through four first differences."""
    shift = 4 * int(math.log2(R))
    out = []
    for comp in (x.real, x.imag):
        s = image(comp)
        for _ in range(4):
            s = np.cumsum(s, dtype=np.uint64)
        s = s[R - 1::R]
        for _ in range(4):
            s = s - np.concatenate([[np.uint64(0)], s[:-1]])
        out.append(((s >> np.uint64(shift)) & np.uint64(0xFFFF)).astype(np.int64) - 32768)
    return ((out[0] + 1j * out[1]) / 16384).astype(np.complex64)


def run(c, x, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    cap = len(x) if cap is None else cap
    y = np.zeros(max(cap, 1), np.complex64)
    k = cic.cic_decimate(c, x.ctypes.data, len(x), y.ctypes.data, cap)
    return y[:k].copy()


def noise(rng, n, scale=0.6):
    return (scale * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


# ---- construction -----------------------------------------------------------------------

@pytest.mark.parametrize("R,ok", [(2, True), (4, True), (16, True), (2048, True), (0, False), (1, False),
                                  (3, False), (6, False), (4096, False), (1 << 31, False)])
def test_ratio_must_be_a_power_of_two_up_to_2048(R, ok):
    c = cic.cic_create(R)
    assert bool(c) == ok
    if c:
        assert (c.contents.R, c.contents.shift) == (R, 4 * int(math.log2(R)))
        assert cic.cic_dc_gain(c) == 1.0 and cic.cic_decimate_max_out(c) == 0
    cic.cic_destroy(c)   # null accepted


@pytest.mark.parametrize("R", [0, 3, 4096])
def test_reconfigure_ignores_an_invalid_ratio(make, rng, R):
    c = make(8)
    run(c, noise(rng, 13) * 4)
    before = get_state(cic, "cic", c)
    cic.cic_reconfigure(c, R)
    assert get_state(cic, "cic", c) == before and c.contents.R == 8 and c.contents.clip == 1


def test_reconfigure_to_a_valid_ratio_resets(make, rng):
    c = make(8)
    run(c, noise(rng, 13) * 4)
    cic.cic_reconfigure(c, 32)
    assert (c.contents.R, c.contents.shift, c.contents.phase, c.contents.clip) == (32, 20, 0, 0)
    x = noise(rng, 640)
    np.testing.assert_array_equal(run(c, x), cic_model(32, x))


# ---- decimation -------------------------------------------------------------------------

@pytest.mark.parametrize("R", [2, 4, 16, 256, 2048])
def test_outputs_match_the_integer_model(make, rng, R):
    x = noise(rng, 12 * R + R // 2 + 1, 0.8)
    np.testing.assert_array_equal(run(make(R), x), cic_model(R, x))


@pytest.mark.parametrize("R,sizes", [(4, [1, 2, 3, 5, 7, 11]), (16, [15, 1, 16, 33, 0, 2]), (8, [8] * 9)])
def test_blocks_of_any_size_give_the_same_outputs(make, rng, R, sizes):
    x = noise(rng, 400)
    c = make(R)
    parts = [run(c, b) for b in np.split(x, np.cumsum(sizes))]
    np.testing.assert_array_equal(np.concatenate(parts), cic_model(R, x))


def test_blocks_of_whole_ratios_give_exactly_that_many_outputs(make, rng):
    c = make(16)
    assert len(run(c, noise(rng, 15))) == 0          # the first output comes at the R-th input
    assert len(run(c, noise(rng, 1))) == 1
    for k in (1, 3, 10):
        assert len(run(c, noise(rng, 16 * k))) == k


@pytest.mark.parametrize("R", [2, 16, 2048])
def test_constant_settles_exactly(make, R):
    y = run(make(R), np.full(6 * R, 0.5 - 0.25j, np.complex64))
    assert np.all(y[4:] == np.complex64(0.5 - 0.25j))


@pytest.mark.parametrize("v,want,clipped", [
    (1.5, 1.5, 0),
    (32767 / 16384, 32767 / 16384, 0),
    (2.0, 32767 / 16384, 1),
    (1e30, 32767 / 16384, 1),
    (-2.0, -2.0, 0),
    (-2.0001, -2.0, 1),
    (-np.inf, -2.0, 1),
    (np.nan, 0.0, 1),
])
def test_out_of_range_components_are_clipped_and_flagged(make, v, want, clipped):
    c = make(4)
    x = np.zeros(40, np.complex64)
    x.real, x.imag = 0.25, v
    y = run(c, x)
    assert np.all(y[4:].imag == np.float32(want)) and np.all(y[4:].real == 0.25)
    assert c.contents.clip == clipped
    run(c, np.zeros(8, np.complex64))
    assert c.contents.clip == clipped                 # sticky
    cic.cic_reset(c)
    assert c.contents.clip == 0


@pytest.mark.parametrize("cap", [0, 1, 3])
def test_outputs_past_the_capacity_are_dropped_while_the_state_advances(make, rng, cap):
    x = noise(rng, 80)
    c, ref = make(8), make(8)
    got = run(c, x, cap=cap)
    want = run(ref, x)
    np.testing.assert_array_equal(got, want[:cap])
    assert get_state(cic, "cic", c) == get_state(cic, "cic", ref)


def test_reset_starts_over(make, rng):
    x = noise(rng, 99)
    c = make(4)
    first = run(c, x)
    cic.cic_reset(c)
    np.testing.assert_array_equal(run(c, x), first)
    assert c.contents.R == 4 and c.contents.shift == 8


# ---- state blob -------------------------------------------------------------------------

def test_blob_layout_and_round_trip_into_a_twin(make, rng):
    a, b = make(16), make(16)
    run(a, noise(rng, 37) * 5)
    blob = get_state(cic, "cic", a)
    assert len(blob) == 149 == cic.cic_state_bytes(a)
    assert blob[:4] == b"CIC_" and struct.unpack_from("<HBBI", blob, 4) == (2, 1, 0, 149)
    s = a.contents
    fields = struct.unpack_from("<16QIB", blob, 16)
    assert fields[:16] == tuple(s.integ_i) + tuple(s.integ_q) + tuple(s.comb_i) + tuple(s.comb_q)
    assert fields[16:] == (5, 1)
    assert set_state(cic, "cic", b, blob) == 0
    more = noise(rng, 100)
    np.testing.assert_array_equal(run(b, more), run(a, more))


@pytest.mark.parametrize("what,off,fmt,value,rc", [
    ("tag", 0, "<4s", b"CIC ", -4),
    ("version 1", 4, "<H", 1, -4),
    ("marker", 6, "<B", 2, -4),
    ("length", 8, "<I", 148, -4),
    ("reserved7", 7, "<B", 1, 0),
    ("reserved12", 12, "<I", 3, 0),
    ("phase at the ratio", 144, "<I", 16, -4),
    ("phase beyond the ratio", 144, "<I", 1000, -4),
    ("last phase", 144, "<I", 15, 0),
])
def test_blob_checks(make, rng, what, off, fmt, value, rc):
    c, src = make(16), make(16)
    run(src, noise(rng, 21))
    run(c, noise(rng, 7))
    b = bytearray(get_state(cic, "cic", src))
    struct.pack_into(fmt, b, off, value)
    before = get_state(cic, "cic", c)
    assert set_state(cic, "cic", c, bytes(b)) == rc
    if rc:
        assert get_state(cic, "cic", c) == before
    else:
        assert get_state(cic, "cic", c)[16:] == bytes(b)[16:]


def test_blob_of_a_larger_ratio_is_refused_when_its_phase_does_not_fit(make, rng):
    big, small = make(64), make(4)
    run(big, noise(rng, 40))
    assert set_state(cic, "cic", small, get_state(cic, "cic", big)) == -4
    run(big, noise(rng, 26))   # phase back to 2
    assert set_state(cic, "cic", small, get_state(cic, "cic", big)) == 0


# ---- droop compensator ------------------------------------------------------------------

def design(N, R, M):
    h = np.full(M + 1, 99.0)    # one guard value past the end
    rc = cic.ciccompmf(ptr(h, f64p), N, R, M)
    assert h[M] == 99.0
    return h[:M], rc


BERNO = [1 / 6, -1 / 30, 1 / 42, -1 / 30, 5 / 66, -691 / 2730, 7 / 6, -3617 / 510, 43867 / 798]


def series_design(N, R, M):
    """The design's conditions, solved by NumPy: series terms T_q, values b_j, and the
    even-moment equations of the taps about the centre."""
    T = [0] + [abs(BERNO[q - 1]) * N / (2 * q) * (1 - float(R) ** (-2 * q)) for q in range(1, 10)]
    b = [0] + [sum((2 * p - 1) * T[j + 1 - p] ** p for p in range(1, j + 1)) for j in range(1, 10)]
    n = M // 2
    if M % 2:
        A = [[2 * (-1) ** j * k ** (2 * j) for k in range(1, n + 1)] for j in range(1, n + 1)]
        c = np.linalg.solve(np.array(A, float), b[1:n + 1]) if n else np.zeros(0)
        return np.concatenate([c[::-1], [1 - 2 * c.sum()], c])
    A = [[2.0] * n] + [[2 * (-1) ** j * (k - 0.5) ** (2 * j) for k in range(1, n + 1)] for j in range(1, n)]
    c = np.linalg.solve(np.array(A, float), [1.0] + b[1:n])
    return np.concatenate([c[::-1], c])


def test_documented_example():
    h, rc = design(4, 16, 5)
    assert rc == 0
    np.testing.assert_allclose(h, [0.029, -0.282, 1.5061, -0.282, 0.029], atol=5e-5)


@pytest.mark.parametrize("N,R", [(4, 16), (4, 2), (3, 64), (5, 2048), (1, 8)])
def test_taps_solve_the_series_conditions(N, R):
    for M in range(1, 20):
        h, rc = design(N, R, M)
        assert rc == 0
        np.testing.assert_allclose(h, series_design(N, R, M), rtol=1e-6, atol=1e-9)
        np.testing.assert_array_equal(h, h[::-1])
        assert h.sum() == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("M,order", [(3, 4), (4, 4), (5, 6), (6, 6)])
def test_compensated_response_is_flat_to_the_designed_order(M, order):
    N, R = 4, 16
    h, _ = design(N, R, M)
    w = np.array([0.2, 0.1, 0.05])
    k = np.arange(M) - (M - 1) / 2
    comp = np.cos(np.outer(w, k)) @ h
    cic_resp = (np.sin(w / 2) / (R * np.sin(w / (2 * R)))) ** N
    err = comp * cic_resp - 1
    slopes = np.log2(np.abs(err[:-1] / err[1:]))
    np.testing.assert_allclose(slopes, order, atol=0.05)


@pytest.mark.parametrize("M,want", [(1, [1.0]), (2, [0.5, 0.5])])
def test_shortest_compensators(M, want):
    h, rc = design(4, 16, M)
    assert rc == 0 and list(h) == want


@pytest.mark.parametrize("N,R,M", [(4, 16, 20), (4, 16, 21), (4, 16, 1000), (4, 0, 7)])
def test_out_of_range_designs_write_zeros(N, R, M):
    h, rc = design(N, R, M)
    assert rc == -4 and np.all(h == 0)


def test_zero_taps_writes_nothing():
    h, rc = design(4, 16, 0)
    assert rc == 0


@pytest.mark.parametrize("A,b", [
    ([[0.0, 1.0], [1.0, 0.0]], [2.0, 3.0]),
    ([[1e-3, 1.0, 2.0], [4.0, -1.0, 0.5], [2.0, 2.0, 2.0]], [1.0, 2.0, 3.0]),
    (np.vander(np.arange(1, 10.0) ** 2, increasing=True), np.arange(9.0)),
])
def test_solver_matches_numpy(A, b):
    A = np.array(A, float)
    want = np.linalg.solve(A, b)
    a, x = np.ascontiguousarray(A).copy(), np.array(b, float)
    assert cic.ciccomp_solve(ptr(a, f64p), ptr(x, f64p), len(x)) == 0
    np.testing.assert_allclose(x, want, rtol=1e-9)


def test_solver_reports_a_singular_system():
    a, x = np.array([[1.0, 2.0], [2.0, 4.0]]), np.array([1.0, 1.0])
    assert cic.ciccomp_solve(ptr(a, f64p), ptr(x, f64p), 2) == -4
