"""Library correlators (1-D and 2-D) against brute-force circular correlation."""
import ctypes as C

import numpy as np
import pytest
import scipy.signal

from support.kn_ctypes import fn

P = C.c_void_p
U64 = C.c_uint64
CF = np.complex64


def ptr(a):
    return a.ctypes.data_as(P)


class Lib:
    """The correlator entry points of module spectral, one attribute per function."""

    def __getattr__(self, name):
        sig = {
            "corr_create": (P, P, U64, U64, C.c_int, U64),
            "corr_destroy": (None, P),
            "corr_reset": (None, P),
            "corr_set_ref": (None, P, P),
            "corr_execute": (U64, P, P, U64, P, U64),
            "corr_execute_max_out": (U64, P),
            "corr_state_bytes": (U64, P),
            "corr_get_state": (None, P, P),
            "corr_set_state": (C.c_int, P, P),
            "corr2d_create": (P, P, U64, U64, U64, C.c_int, U64, U64),
            "corr2d_destroy": (None, P),
            "corr2d_reset": (None, P),
            "corr2d_set_ref": (C.c_int, P, P),
            "corr2d_execute": (U64, P, P, U64, P, U64),
            "corr2d_execute_max_out": (U64, P),
            "corr2d_state_bytes": (U64, P),
            "corr2d_get_state": (None, P, P),
            "corr2d_set_state": (C.c_int, P, P),
        }[name]
        f = fn("spectral", name, *sig)
        setattr(self, name, f)
        return f


L = Lib()


class Corr:
    """Thin owner of one library correlator (1-D with kind "corr", 2-D with "corr2d")."""

    def __init__(self, kind, ref, *args):
        self.kind = kind
        self.ref = np.ascontiguousarray(ref, CF)
        self.h = getattr(L, kind + "_create")(ptr(self.ref), *args)

    def __getattr__(self, op):
        f = getattr(L, self.kind + "_" + op)
        return lambda *a: f(self.h, *a)

    def run(self, frame, cap=None):
        frame = np.ascontiguousarray(frame, CF).ravel()
        m = self.execute_max_out()
        cap = m if cap is None else cap
        out = np.full(max(cap, 1), 7 + 7j, CF)
        k = self.execute(ptr(frame), frame.size, ptr(out), cap)
        return out[:k] if k else None

    def state(self):
        b = np.zeros(self.state_bytes(), np.uint8)
        self.get_state(ptr(b))
        return b

    def close(self):
        self.destroy()


def cplx(rng, *shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(CF)


def circ(frames, ref):
    """Sum over frames of out[m] = sum_j x[(j+m) mod n] * conj(r[j]), in double."""
    r = ref.astype(np.complex128)
    return sum(np.array([np.vdot(r, np.roll(x.astype(np.complex128), -m)) for m in range(len(r))])
               for x in frames)


def circ2(frames, ref):
    R = np.fft.fft2(ref.astype(np.complex128))
    return sum(np.fft.ifft2(np.fft.fft2(x.astype(np.complex128)) * np.conj(R)) for x in frames)


def close_to(got, want, rel=2e-5):
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * max(1.0, np.abs(want).max()))


@pytest.fixture
def rng():
    return np.random.default_rng(7)


# ---- 1-D ---------------------------------------------------------------------------------

@pytest.mark.parametrize("n, dwell", [(8, 1), (16, 3), (100, 2), (1000, 1), (1024, 4), (7, 2)])
def test_corr_dwell_sum_matches_brute_force(rng, n, dwell):
    ref = cplx(rng, n)
    c = Corr("corr", ref, n, dwell, 1, 0)
    for rep in range(2):  # the second run checks the accumulator was cleared by the dump
        frames = [cplx(rng, n) for _ in range(dwell)]
        outs = [c.run(x) for x in frames]
        assert all(o is None for o in outs[:-1])
        assert len(outs[-1]) == n
        close_to(outs[-1], circ(frames, ref))
    c.close()


def test_corr_impulse_reference_returns_frame(rng):
    ref = np.zeros(64, CF)
    ref[0] = 1
    x = cplx(rng, 64)
    c = Corr("corr", ref, 64, 1, 1, 0)
    close_to(c.run(x), x, 1e-6)
    c.close()


@pytest.mark.parametrize("n, n_out, dwell", [(4, 8, 1), (5, 8, 1), (8, 20, 2), (64, 256, 1), (63, 100, 3)])
def test_corr_padding_is_band_limited_interpolation(rng, n, n_out, dwell):
    ref = cplx(rng, n)
    frames = [cplx(rng, n) for _ in range(dwell)]
    c = Corr("corr", ref, n, dwell, 1, n_out)
    assert c.execute_max_out() == n_out
    outs = [c.run(x) for x in frames]
    close_to(outs[-1], scipy.signal.resample(circ(frames, ref), n_out))
    c.close()


@pytest.mark.parametrize("n_out", [0, 12])
def test_corr_small_capacity_gives_leading_outputs(rng, n_out):
    n = 8
    ref, x = cplx(rng, n), cplx(rng, n)
    full = Corr("corr", ref, n, 1, 1, n_out)
    part = Corr("corr", ref, n, 1, 1, n_out)
    whole = full.run(x)
    got = part.run(x, cap=3)
    assert len(got) == 3
    np.testing.assert_array_equal(got, whole[:3])
    # the dump cleared the accumulator even though only part of it was delivered
    np.testing.assert_array_equal(part.run(x), whole)
    full.close(), part.close()


@pytest.mark.parametrize("n, dwell, n_out", [(8, 1, 4), (0, 1, 0)])
def test_corr_create_refuses(n, dwell, n_out):
    ref = np.ones(max(n, 1), CF)
    assert not L.corr_create(ptr(ref), n, dwell, 1, n_out)


def test_corr_dwell_zero_never_dumps(rng):
    c = Corr("corr", cplx(rng, 8), 8, 0, 1, 0)
    assert c.h
    assert all(c.run(cplx(rng, 8)) is None for _ in range(5))
    c.close()


def test_corr_set_ref_replaces_and_resets(rng):
    r1, r2 = cplx(rng, 16), cplx(rng, 16)
    x, y = cplx(rng, 16), cplx(rng, 16)
    c = Corr("corr", r1, 16, 2, 1, 0)
    assert c.run(x) is None
    c.set_ref(ptr(r2))
    assert c.run(y) is None  # count restarted
    close_to(c.run(x), circ([y, x], r2))
    c.close()


def test_corr_reset_discards_partial_dwell(rng):
    ref = cplx(rng, 16)
    x, y = cplx(rng, 16), cplx(rng, 16)
    c = Corr("corr", ref, 16, 2, 1, 0)
    c.run(x)
    c.reset()
    assert c.run(y) is None
    close_to(c.run(x), circ([y, x], ref))
    c.close()


# ---- 2-D ---------------------------------------------------------------------------------

def resample2(c, ny_out, nx_out):
    return scipy.signal.resample(scipy.signal.resample(c, nx_out, axis=1), ny_out, axis=0)


@pytest.mark.parametrize("ny, nx, ny_out, nx_out, dwell", [
    (4, 8, 0, 0, 1),
    (6, 5, 0, 0, 3),
    (4, 6, 8, 0, 1),    # rows pad, columns (even) do not
    (4, 6, 0, 10, 2),   # columns pad only (full mode: a second row is non-zero)
    (5, 4, 9, 7, 1),
    (3, 3, 4, 3, 1),
])
def test_corr2d_full_mode_matches_brute_force(rng, ny, nx, ny_out, nx_out, dwell):
    ref = cplx(rng, ny, nx)
    frames = [cplx(rng, ny, nx) for _ in range(dwell)]
    c = Corr("corr2d", ref, ny, nx, dwell, 1, ny_out, nx_out)
    ny_o, nx_o = ny_out or ny, nx_out or nx
    assert c.execute_max_out() == ny_o * nx_o
    outs = [c.run(x) for x in frames]
    assert all(o is None for o in outs[:-1])
    close_to(outs[-1], resample2(circ2(frames, ref), ny_o, nx_o).ravel())
    c.close()


@pytest.mark.parametrize("ny, nx, nx_out, dwell", [(4, 16, 0, 1), (3, 10, 16, 2), (5, 7, 9, 1), (1, 32, 64, 1)])
def test_corr2d_row_mode_equals_full_correlation(rng, ny, nx, nx_out, dwell):
    ref = np.zeros((ny, nx), CF)
    ref[0] = cplx(rng, nx)
    ref[1:] = -0.0  # negative zero still counts as zero
    frames = [cplx(rng, ny, nx) for _ in range(dwell)]
    c = Corr("corr2d", ref, ny, nx, dwell, 1, 0, nx_out)
    nx_o = nx_out or nx
    assert c.execute_max_out() == ny * nx_o
    outs = [c.run(x) for x in frames]
    close_to(outs[-1], resample2(circ2(frames, ref), ny, nx_o).ravel())
    c.close()


@pytest.mark.parametrize("bad", [1.0, -1e-30, np.nan])
def test_corr2d_row_mode_set_ref_refuses_second_row(rng, bad):
    ny, nx = 3, 8
    ref = np.zeros((ny, nx), CF)
    ref[0] = cplx(rng, nx)
    x = cplx(rng, ny, nx)
    c = Corr("corr2d", ref, ny, nx, 1, 1, 0, 0)
    new = np.zeros((ny, nx), CF)
    new[0] = cplx(rng, nx)
    new[2, 5] = bad
    assert c.set_ref(ptr(new)) == -1
    close_to(c.run(x), circ2([x], ref).ravel())
    new[2, 5] = 0
    assert c.set_ref(ptr(new)) == 0
    close_to(c.run(x), circ2([x], new).ravel())
    c.close()


@pytest.mark.parametrize("ny, nx, dwell, ny_out, nx_out", [
    (4, 4, 0, 0, 0), (4, 4, 1, 3, 0), (4, 4, 1, 0, 3), (0, 4, 1, 0, 0), (4, 0, 1, 0, 0),
])
def test_corr2d_create_refuses(ny, nx, dwell, ny_out, nx_out):
    ref = np.ones(16, CF)
    assert not L.corr2d_create(ptr(ref), ny, nx, dwell, 1, ny_out, nx_out)


@pytest.mark.parametrize("row_mode", [False, True])
def test_corr2d_small_capacity_gives_leading_outputs(rng, row_mode):
    ref = cplx(rng, 4, 8)
    if row_mode:
        ref[1:] = 0
    x = cplx(rng, 4, 8)
    a = Corr("corr2d", ref, 4, 8, 1, 1, 0, 12)
    b = Corr("corr2d", ref, 4, 8, 1, 1, 0, 12)
    whole = a.run(x)
    np.testing.assert_array_equal(b.run(x, cap=13), whole[:13])
    a.close(), b.close()


# ---- state blobs ---------------------------------------------------------------------------

MAKERS = {
    "corr": lambda rng, dwell: Corr("corr", cplx(rng, 16), 16, dwell, 1, 0),
    "corr2d": lambda rng, dwell: Corr("corr2d", cplx(rng, 4, 4), 4, 4, dwell, 1, 0, 0),
}


@pytest.mark.parametrize("kind", MAKERS)
def test_state_round_trip_continues_identically(rng, kind):
    a = MAKERS[kind](rng, 3)
    b = Corr(kind, a.ref, *([16, 3, 1, 0] if kind == "corr" else [4, 4, 3, 1, 0, 0]))
    xs = [cplx(rng, 16) for _ in range(5)]
    a.run(xs[0]), a.run(xs[1])
    blob = a.state()
    assert blob.size == 24 + 8 * 16
    assert bytes(blob[:4]) == (b"CORR" if kind == "corr" else b"CR2D")
    assert b.set_state(ptr(blob)) == 0
    for x in xs[2:]:
        ra, rb = a.run(x), b.run(x)
        assert (ra is None) == (rb is None)
        if ra is not None:
            np.testing.assert_array_equal(ra, rb)
    a.close(), b.close()


def _edit(blob, off, val, fmt):
    b = blob.copy()
    b[off:off + np.dtype(fmt).itemsize] = np.frombuffer(np.array(val, fmt).tobytes(), np.uint8)
    return b


BLOB_CASES = [
    ("tag", 0, ord("X"), "u1", -4),
    ("version", 4, 2, "<u2", -4),
    ("marker", 6, 0, "u1", -4),
    ("length", 8, 24 + 8 * 16 + 1, "<u4", -4),
    ("reserved7", 7, 9, "u1", 0),
    ("reserved12", 12, 0xFFFFFFFF, "<u4", 0),
    ("count at dwell", 16, 3, "<u8", -4),
    ("count huge", 16, 2**63, "<u8", -4),
    ("count below dwell", 16, 2, "<u8", 0),
]


@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("what, off, val, fmt, want", BLOB_CASES, ids=[c[0] for c in BLOB_CASES])
def test_state_blob_checks(rng, kind, what, off, val, fmt, want):
    c = MAKERS[kind](rng, 3)
    c.run(cplx(rng, 16))
    before = c.state()
    bad = _edit(before, off, val, fmt)
    assert c.set_state(ptr(bad)) == want
    after = c.state()
    if want:
        np.testing.assert_array_equal(after, before)
    else:
        np.testing.assert_array_equal(after[16:], bad[16:])
    c.close()


def test_state_from_other_size_is_refused(rng):
    a = Corr("corr", cplx(rng, 16), 16, 1, 1, 0)
    b = Corr("corr", cplx(rng, 32), 32, 1, 1, 0)
    blob = np.concatenate([a.state(), np.zeros(8 * 16, np.uint8)])
    assert b.set_state(ptr(blob)) == -4
    a.close(), b.close()
