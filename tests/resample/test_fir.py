import numpy as np
import pytest
from scipy.signal import lfilter

from support.kn_resample import cf32, fir, fir_run, get_state, made, ptr, set_state, u8p

rng = np.random.default_rng(7)


def crandn(n):
    return cf32(rng.standard_normal(n) + 1j * rng.standard_normal(n))


@pytest.fixture
def make_fir():
    def create(taps):
        taps = np.asarray(taps)
        if np.iscomplexobj(taps):
            t = cf32(taps)
            return fir.fir_create(ptr(t), len(t))
        t = np.ascontiguousarray(taps, np.float32)
        return fir.fir_create_real(ptr(t), len(t))

    yield from made(create, fir.fir_destroy)


def single_precision(h, x, before=None):
    """Outputs summed in float32 from tap 0 (newest sample) upward, with zeros (or the
    given samples) before the block."""
    t = len(h)
    before = np.zeros(t - 1, np.complex64) if before is None else before
    w = np.concatenate((before, x)).astype(np.complex64)
    n = len(x)
    re = np.zeros(n, np.float32)
    im = np.zeros(n, np.float32)
    for j in range(t):
        s = w[t - 1 - j:t - 1 - j + n]
        if np.iscomplexobj(h):
            hr, hi = np.float32(h[j].real), np.float32(h[j].imag)
            re = re + (hr * s.real - hi * s.imag)
            im = im + (hr * s.imag + hi * s.real)
        else:
            hj = np.float32(h[j])
            re = re + hj * s.real
            im = im + hj * s.imag
    return (re + 1j * im).astype(np.complex64)


TAPS = {
    "real1": np.float32([0.75]),
    "real2": np.float32([0.5, -0.25]),
    "real13": rng.standard_normal(13).astype(np.float32),
    "real40": rng.standard_normal(40).astype(np.float32),
    "cplx1": np.complex64([0.5 - 2j]),
    "cplx7": crandn(7),
    "cplx33": crandn(33),
}


@pytest.mark.parametrize("name", TAPS)
class TestFiltering:
    def test_matches_single_precision_sum_and_lfilter(self, make_fir, name):
        h = TAPS[name]
        x = crandn(203)
        y = fir_run(make_fir(h), x)
        np.testing.assert_array_equal(y, single_precision(h, x))
        ref = lfilter(h.astype(np.complex128), [1.0], x.astype(np.complex128))
        np.testing.assert_allclose(y, ref, rtol=1e-5, atol=1e-4)

    @pytest.mark.parametrize("sizes", [[1] * 30, [3, 0, 17, 1, 40, 2], [29, 1], [5, 64, 7]])
    def test_block_sizes_do_not_change_outputs(self, make_fir, name, sizes):
        h = TAPS[name]
        x = crandn(sum(sizes))
        whole = fir_run(make_fir(h), x)
        f = make_fir(h)
        parts = [fir_run(f, x[a:a + s]) for a, s in zip(np.cumsum([0] + sizes[:-1]), sizes)]
        np.testing.assert_array_equal(np.concatenate(parts), whole)

    def test_reset_puts_zeros_before_the_next_block(self, make_fir, name):
        h = TAPS[name]
        f = make_fir(h)
        fir_run(f, crandn(50))
        fir.fir_reset(f)
        x = crandn(60)
        np.testing.assert_array_equal(fir_run(f, x), single_precision(h, x))

    def test_in_place(self, make_fir, name):
        h = TAPS[name]
        f = make_fir(h)
        first = crandn(20)
        fir_run(f, first)
        x = crandn(31)
        buf = x.copy()
        assert fir.fir_execute(f, ptr(buf), len(buf), ptr(buf)) == len(buf)
        seen = np.concatenate((np.zeros(len(h), np.complex64), first))
        np.testing.assert_array_equal(buf, single_precision(h, x, seen[len(seen) - (len(h) - 1):]))

    def test_state_round_trip_into_a_twin(self, make_fir, name):
        h = TAPS[name]
        a, b = make_fir(h), make_fir(h)
        fir_run(a, crandn(77))
        blob = get_state("fir", a)
        assert len(blob) == (16 if len(h) < 2 else 8 * len(h) + 8)
        assert set_state("fir", b, blob) == 0
        x = crandn(45)
        np.testing.assert_array_equal(fir_run(b, x), fir_run(a, x))


def test_unit_impulse_returns_complex_taps_in_order(make_fir):
    h = TAPS["cplx7"]
    x = np.zeros(10, np.complex64)
    x[0] = 1
    np.testing.assert_array_equal(fir_run(make_fir(h), x)[:7], h)


def test_single_tap_filter(make_fir):
    f = make_fir(np.float32([-1.5]))
    assert f.contents.history is None or not f.contents.history
    assert fir.fir_state_bytes(f) == 16
    x = crandn(9)
    np.testing.assert_array_equal(fir_run(f, x), (np.float32(-1.5) * x).astype(np.complex64))


@pytest.mark.parametrize("taps, gain, real", [
    (np.float32([0.1, 0.2, 0.3]), float(np.float32(0.1)) + float(np.float32(0.2)) + float(np.float32(0.3)), 1),
    (np.complex64([1 + 2j, 0.5 + 3j, -0.25j]), 1.5, 0),
    (np.complex64([2j]), 0.0, 0),
])
def test_queries(make_fir, taps, gain, real):
    f = make_fir(taps)
    assert fir.fir_dc_gain(f) == gain
    assert fir.fir_get_is_real(f) == real
    assert fir.fir_get_num_taps(f) == len(taps)
    assert fir.fir_execute_max_out() == 0


def test_taps_are_copied(make_fir):
    h = np.float32([1.0, 2.0])
    f = make_fir(h)
    h[:] = 0
    assert fir.fir_dc_gain(f) == 3.0


def test_refused_creations():
    h = np.float32([1.0])
    c = np.complex64([1.0])
    assert not fir.fir_create_real(ptr(h), 0)
    assert not fir.fir_create(ptr(c), 0)
    assert not fir.fir_create_real(None, 3)
    assert not fir.fir_create(None, 3)
    assert not fir.fir_create_real(ptr(h), 1 << 62)  # byte size past any buffer
    fir.fir_destroy(None)


def test_execute_without_work_does_nothing(make_fir):
    f = make_fir(TAPS["real13"])
    fir_run(f, crandn(20))
    before = get_state("fir", f)
    x = crandn(4)
    y = np.zeros(4, np.complex64)
    assert fir.fir_execute(f, ptr(x), 0, ptr(y)) == 0
    assert fir.fir_execute(f, None, 4, ptr(y)) == 0
    assert fir.fir_execute(f, ptr(x), 4, None) == 0
    assert fir.fir_execute(None, ptr(x), 4, ptr(y)) == 0
    # a length whose work buffer cannot exist is refused before anything is read
    assert fir.fir_execute(f, ptr(x), (1 << 64) - 5, ptr(y)) == 0
    assert get_state("fir", f) == before


def _patched(blob, off, data):
    b = bytearray(blob)
    b[off:off + len(data)] = data
    return bytes(b)


class TestBlob:
    @pytest.fixture
    def pair(self, make_fir):
        a = make_fir(TAPS["real13"])
        fir_run(a, crandn(30))
        b = make_fir(TAPS["real13"])
        fir_run(b, crandn(30))
        return a, b

    @pytest.mark.parametrize("off, data", [
        (0, b"FIRX"), (4, b"\x02\x00"), (6, b"\x00"), (8, (8 * 12 + 8).to_bytes(4, "little")),
    ], ids=["tag", "version", "marker", "length"])
    def test_rejected_blob_leaves_history(self, pair, off, data):
        a, b = pair
        before = get_state("fir", b)
        assert set_state("fir", b, _patched(get_state("fir", a), off, data)) == -4
        assert get_state("fir", b) == before

    def test_reserved_bytes_are_not_checked(self, pair):
        a, b = pair
        blob = _patched(_patched(get_state("fir", a), 7, b"\x09"), 12, b"\x01\x02\x03\x04")
        assert set_state("fir", b, blob) == 0
        x = crandn(10)
        np.testing.assert_array_equal(fir_run(b, x), fir_run(a, x))

    def test_other_taps_of_the_same_count_restore_history_only(self, make_fir):
        a = make_fir(TAPS["cplx7"])
        b = make_fir(crandn(7))
        fir_run(a, crandn(40))
        assert set_state("fir", b, get_state("fir", a)) == 0
        assert get_state("fir", b) == get_state("fir", a)

    def test_other_tap_count_is_refused(self, make_fir):
        a = make_fir(TAPS["real13"])
        b = make_fir(TAPS["real40"])
        assert set_state("fir", b, get_state("fir", a) + bytes(8 * 27)) == -4
