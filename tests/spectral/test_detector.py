"""Library streaming detectors (1-D and 2-D) against a NumPy oracle on the frames."""
import ctypes as C

import numpy as np
import pytest

from support.kn_ctypes import fn

P, U64, I32, F32 = C.c_void_p, C.c_uint64, C.c_int, C.c_float
CF = np.complex64
REC1 = np.dtype([("lag", "<u8"), ("peak_mag", "<f4"), ("noise_est", "<f4"), ("test_stat", "<f4")], align=True)
REC2 = np.dtype([("row", "<u8"), ("col", "<u8"), ("peak_mag", "<f4"), ("noise_est", "<f4"),
                 ("test_stat", "<f4")], align=True)
MODES = {"mean": 0, "median": 1, "min": 2, "max": 3}


def ptr(a):
    return a.ctypes.data_as(P)


def lib(name, *sig):
    return fn("spectral", name, *sig)


class Det:
    """One library detector; shape (n,) for the 1-D kind, (ny, nx) for the 2-D one."""

    def __init__(self, ref, dwell=1, lo=0, hi=2**64 - 1, mode=0, threshold=0.0):
        self.ref = np.ascontiguousarray(ref, CF)
        self.two = self.ref.ndim == 2
        k = "detector2d" if self.two else "detector"
        self.k = k
        dims = [U64, U64] if self.two else [U64]
        create = lib(k + "_create", P, P, *dims, U64, U64, U64, I32, F32, I32)
        self.h = create(ptr(self.ref), *self.ref.shape, dwell, lo, hi, mode, threshold, 1)
        self.rec = REC2 if self.two else REC1

    def f(self, op, res, *args):
        return lib(self.k + "_" + op, res, P, *args)

    def push(self, x, max_rec=64):
        x = np.ascontiguousarray(x, CF)
        out = np.zeros(max(max_rec, 1), self.rec)
        k = self.f("push", U64, P, U64, P, U64)(self.h, ptr(x), x.size, ptr(out), max_rec)
        return out[:k]

    def state(self):
        b = np.zeros(self.f("state_bytes", U64)(self.h), np.uint8)
        self.f("get_state", None, P)(self.h, ptr(b))
        return b

    def set_state(self, b):
        return self.f("set_state", I32, P)(self.h, ptr(b))

    def reset(self):
        self.f("reset", None)(self.h)

    def set_threshold(self, t):
        self.f("set_threshold", None, F32)(self.h, t)

    def set_ref(self, r):
        r = np.ascontiguousarray(r, CF)
        return self.f("set_ref", I32 if self.two else None, P)(self.h, ptr(r))

    def field(self, name):
        """Read a field of the detector record through its documented layout."""
        off = {"n": 40, "ring_cap": 48, "noise_lo": 56, "noise_hi": 64}
        if self.two:
            off = {"n": 56, "ring_cap": 64, "noise_lo": 72, "noise_hi": 80}
        return C.c_uint64.from_address(self.h + off[name]).value

    def close(self):
        self.f("destroy", None)(self.h)


def cplx(rng, *shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(CF)


def oracle(frames, ref, dwell, lo, hi, mode, threshold):
    """Records of the dumps of a frame sequence, computed with NumPy from the definition."""
    n = ref.size
    lo, hi = min(lo, n - 1), min(hi, n - 1)
    lo, hi = min(lo, hi), max(lo, hi)
    fwd, inv = (np.fft.fft2, np.fft.ifft2) if ref.ndim == 2 else (np.fft.fft, np.fft.ifft)
    R = np.conj(fwd(ref.astype(np.complex128)))
    out, acc = [], 0
    for i, x in enumerate(frames):
        acc = acc + fwd(x.reshape(ref.shape).astype(np.complex128)) * R
        if (i + 1) % dwell:
            continue
        m = np.abs(inv(acc)).astype(np.float32).ravel()
        acc = 0
        rng_ = m[lo:hi + 1]
        noise = {0: rng_.mean(), 1: np.sort(rng_)[rng_.size // 2], 2: rng_.min(), 3: rng_.max()}.get(mode, 0.0)
        peak = int(np.argmax(m))
        stat = m[peak] / noise if noise > 0 else 0.0
        if stat > threshold or threshold == 0.0:
            out.append((peak, m[peak], noise, stat))
    return out


def check(got, want, two=False, nx=1):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if two:
            assert (g["row"], g["col"]) == divmod(w[0], nx)
        else:
            assert g["lag"] == w[0]
        np.testing.assert_allclose([g["peak_mag"], g["noise_est"], g["test_stat"]], w[1:], rtol=2e-4)


@pytest.fixture
def rng():
    return np.random.default_rng(3)


def impulse(*shape):
    r = np.zeros(shape, CF)
    r.flat[0] = 1
    return r


# ---- fixtures with known records -------------------------------------------------------------

@pytest.mark.parametrize("shape", [(8,), (4, 4)])
def test_impulse_reference_on_ones(shape):
    n = int(np.prod(shape))
    d = Det(impulse(*shape), lo=1, hi=n - 1)
    r = d.push(np.ones(n))
    assert len(r) == 1
    assert [r[0][f] for f in ("peak_mag", "noise_est", "test_stat")] == [1.0, 1.0, 1.0]
    where = (r[0]["row"], r[0]["col"]) if d.two else (r[0]["lag"],)
    assert set(where) == {0}
    d.close()


def test_chunks_3_3_2_fire_on_third_push():
    d = Det(impulse(8), lo=1, hi=7)
    assert [len(d.push(np.ones(k))) for k in (3, 3, 2)] == [0, 0, 1]
    d.close()


@pytest.mark.parametrize("lo, hi, want", [(20, 5, (5, 7)), (3, 3, (3, 3)), (6, 2, (2, 6)), (0, 2**64 - 1, (0, 7))])
def test_noise_range_clamped_then_ordered(lo, hi, want):
    d = Det(impulse(8), lo=lo, hi=hi)
    assert (d.field("noise_lo"), d.field("noise_hi")) == want
    d.close()


def test_ring_capacity_rounds_to_a_page():
    d = Det(impulse(100))
    assert d.field("ring_cap") == 512
    d.close()


# Correlation magnitudes are chosen through the frame (impulse reference): |c| = |x|.
@pytest.mark.parametrize("mags, lo, hi, mode, threshold, want", [
    ([9, 1, 2, 3, 4, 0, 0, 0], 1, 4, "median", 0.0, (0, 9, 3, 3)),    # even count: upper middle
    ([9, 1, 2, 3, 4, 0, 0, 0], 1, 3, "median", 0.0, (0, 9, 2, 4.5)),
    ([9, 1, 2, 3, 4, 0, 0, 0], 1, 4, "min", 0.0, (0, 9, 1, 9)),
    ([9, 1, 2, 3, 4, 0, 0, 0], 1, 4, "max", 0.0, (0, 9, 4, 2.25)),
    ([2, 1, 1, 1, 1, 1, 1, 1], 1, 7, "mean", 2.0, None),               # equal to the threshold
    ([2, 1, 1, 1, 1, 1, 1, 1], 1, 7, "mean", 1.99, (0, 2, 1, 2)),
    ([0, 0, 0, 0, 0, 0, 0, 0], 0, 7, "mean", 0.0, (0, 0, 0, 0)),       # zero threshold fires on 0
    ([0, 0, 0, 0, 0, 0, 0, 0], 0, 7, "mean", 1e-30, None),
    ([1, 5, 2, 5, 1, 1, 1, 1], 0, 7, "min", 0.0, (1, 5, 1, 5)),        # first of equal peaks
    ([1, 5, 2, 5, 1, 1, 1, 1], 0, 7, 7, 0.0, (1, 5, 0, 0)),            # unknown mode: noise 0
    ([1, 5, 2, 5, 1, 1, 1, 1], 0, 7, 7, -1.0, (1, 5, 0, 0)),
    ([1, 5, 2, 5, 1, 1, 1, 1], 0, 7, 7, 1.0, None),
    ([3, 1, 1, 1, 1, 1, 1, 1], 0, 7, "mean", 0.0, (0, 3, 1.25, 2.4)),  # the range includes the peak
])
def test_peak_noise_and_emit_rule(mags, lo, hi, mode, threshold, want):
    d = Det(impulse(8), lo=lo, hi=hi, mode=MODES.get(mode, mode), threshold=threshold)
    r = d.push(np.array(mags, CF))
    if want is None:
        assert len(r) == 0
    else:
        assert len(r) == 1
        assert r[0]["lag"] == want[0]
        np.testing.assert_allclose([r[0]["peak_mag"], r[0]["noise_est"], r[0]["test_stat"]], want[1:], rtol=1e-6)
    d.close()


# ---- streaming ------------------------------------------------------------------------------

CASES = [((64,), 1, "mean"), ((100,), 3, "median"), ((64,), 2, "max"), ((4, 16), 1, "median"), ((3, 10), 2, "mean")]


def noisy_stream(rng, ref, frames):
    n = ref.size
    x = cplx(rng, frames * n)
    for i in range(0, frames - 1, 3):  # a few embedded copies of the reference
        x[i * n + 5:i * n + 5 + n] += 3 * ref.ravel()
    return x


@pytest.mark.parametrize("shape, dwell, mode", CASES)
def test_whole_stream_matches_oracle(rng, shape, dwell, mode):
    ref = cplx(rng, *shape)
    n = ref.size
    x = noisy_stream(rng, ref, 12)
    d = Det(ref, dwell=dwell, lo=2, hi=n // 2, mode=MODES[mode], threshold=1.5)
    frames = [x[i * n:(i + 1) * n] for i in range(12)]
    check(d.push(x), oracle(frames, ref, dwell, 2, n // 2, MODES[mode], 1.5), d.two, shape[-1])
    d.close()


@pytest.mark.parametrize("shape, dwell, mode", CASES)
def test_chunked_pushes_equal_one_push(rng, shape, dwell, mode):
    ref = cplx(rng, *shape)
    x = noisy_stream(rng, ref, 15)
    whole = Det(ref, dwell=dwell, lo=1, hi=9, mode=MODES[mode])
    parts = Det(ref, dwell=dwell, lo=1, hi=9, mode=MODES[mode])
    want = whole.push(x)
    got, i = [], 0
    while i < x.size:
        k = int(rng.integers(0, 3 * ref.size))
        got.extend(parts.push(x[i:i + k]))
        i += k
    assert len(got) == len(want)
    np.testing.assert_array_equal(np.array(got, want.dtype), want)
    whole.close(), parts.close()


@pytest.mark.parametrize("shape, dwell, mode", CASES)
def test_save_restore_into_twin_then_continue(rng, shape, dwell, mode):
    ref = cplx(rng, *shape)
    n = ref.size
    x = noisy_stream(rng, ref, 14)
    cut = 5 * n + n // 3 + 1  # mid-dwell and mid-frame
    one = Det(ref, dwell=dwell, lo=1, hi=9, mode=MODES[mode])
    a = Det(ref, dwell=dwell, lo=1, hi=9, mode=MODES[mode])
    b = Det(ref, dwell=dwell, lo=1, hi=9, mode=MODES[mode])
    want = one.push(x)
    first = a.push(x[:cut])
    blob = a.state()
    assert blob.size == 16 + (24 + 8 * n) + 8 + 8 * 512 + (28 if a.two else 20) + 4
    assert b.set_state(blob) == 0
    np.testing.assert_array_equal(b.state(), blob)
    rest = b.push(x[cut:])
    np.testing.assert_array_equal(np.concatenate([first, rest]), want)
    one.close(), a.close(), b.close()


def pending(d):
    off = 16 + 24 + 8 * d.ref.size
    return int(np.frombuffer(d.state()[off:off + 8].tobytes(), "<u8")[0])


def test_max_records_stops_and_leaves_input_untaken():
    d = Det(impulse(8))
    x = np.ones(65 * 8, CF)
    assert len(d.push(x)) == 64
    # the ring took 512 samples (64 frames); the last frame was not taken
    assert pending(d) == 0
    assert len(d.push(x[512:])) == 1
    d.close()


def test_max_stop_keeps_whole_frames_in_the_ring():
    d = Det(impulse(8))
    assert len(d.push(np.ones(3 * 8, CF), max_rec=1)) == 1
    assert pending(d) == 16
    assert len(d.push(np.ones(1, CF), max_rec=8)) == 2
    d.close()


def test_max_zero_consumes_nothing():
    d = Det(impulse(8))
    before = d.state()
    assert len(d.push(np.ones(16, CF), max_rec=0)) == 0
    np.testing.assert_array_equal(d.state(), before)
    d.close()


@pytest.mark.parametrize("shape", [(16,), (4, 4)])
def test_reset_empties_ring_and_correlator(rng, shape):
    ref = cplx(rng, *shape)
    n = ref.size
    d = Det(ref, dwell=2)
    fresh = d.state()
    d.push(cplx(rng, n + 3))
    d.reset()
    np.testing.assert_array_equal(d.state(), fresh)
    d.close()


def test_set_ref_resets_then_replaces(rng):
    r1, r2 = cplx(rng, 16), cplx(rng, 16)
    x = cplx(rng, 16 + 5)
    d = Det(r1, dwell=1)
    d.push(x[:5])
    d.set_ref(r2)
    check(d.push(x[5:]), oracle([x[5:]], r2, 1, 0, 15, 0, 0.0))
    d.close()


def test_2d_set_ref_in_row_mode_refuses_second_row(rng):
    ref = np.zeros((3, 8), CF)
    ref[0] = cplx(rng, 8)
    bad = ref.copy()
    bad[1, 2] = 1
    x = cplx(rng, 24)
    d = Det(ref)
    d.push(x[:7])
    assert d.set_ref(bad) == -1
    # reset happened (the 7 staged samples are gone) and the old reference is kept
    check(d.push(x), oracle([x], ref, 1, 0, 23, 0, 0.0), True, 8)
    d.close()


def test_threshold_can_be_changed(rng):
    d = Det(impulse(8), lo=1, hi=7, threshold=5.0)
    x = np.array([2, 1, 1, 1, 1, 1, 1, 1], CF)
    assert len(d.push(x)) == 0
    d.set_threshold(1.5)
    assert len(d.push(x)) == 1
    d.close()


@pytest.mark.parametrize("dims, dwell", [((0,), 1), ((2**40,), 1), ((2, 4), 0), ((0, 4), 1), ((4, 0), 1),
                                         ((2**32, 2**32), 1)])
def test_create_refuses(dims, dwell):
    ref = np.zeros(16, CF)
    kind = "detector2d" if len(dims) == 2 else "detector"
    f = lib(kind + "_create", P, P, *[U64] * len(dims), U64, U64, U64, I32, F32, I32)
    assert not f(ptr(ref), *dims, dwell, 0, 1, 0, 0.0, 1)


def test_1d_dwell_zero_is_accepted_and_never_dumps(rng):
    d = Det(cplx(rng, 8), dwell=0)
    assert d.h and len(d.push(cplx(rng, 80))) == 0
    d.close()


# ---- state blob --------------------------------------------------------------------------------

def put(blob, off, val, fmt):
    b = blob.copy()
    b[off:off + np.dtype(fmt).itemsize] = np.frombuffer(np.array(val, fmt).tobytes(), np.uint8)
    return b


@pytest.mark.parametrize("two", [False, True])
@pytest.mark.parametrize("what, off, val, fmt, want", [
    ("outer tag", 0, ord("Q"), "u1", -4),
    ("outer length", 8, 1, "<u4", -4),
    ("nested tag", 16, ord("Q"), "u1", -4),
    ("nested version", 20, 9, "<u2", -4),
    ("nested count", 32, 5, "<u8", -4),
    ("pending over ring", "pending", 513, "<u8", -4),
    ("pending at ring", "pending", 512, "<u8", 0),
    ("reserved", 12, 7, "u1", 0),
])
def test_blob_checks_change_nothing_when_refused(rng, two, what, off, val, fmt, want):
    ref = cplx(rng, 4, 4) if two else cplx(rng, 16)
    d = Det(ref, dwell=3)
    d.push(cplx(rng, 16 + 5))  # one frame accumulated, five samples pending
    before = d.state()
    bad = before
    if off == "pending":
        off = 16 + 24 + 8 * 16
        bad = put(bad, 16 + 24, 1.5, "<f4")  # a different accumulator must not be half-restored
    bad = put(bad, off, val, fmt)
    assert d.set_state(bad) == want
    if want:
        np.testing.assert_array_equal(d.state(), before)
    d.close()


def test_blob_restored_into_fresh_detector_has_zeroed_last_correlation(rng):
    ref = cplx(rng, 16)
    a = Det(ref)
    a.push(cplx(rng, 16))
    b = Det(ref)
    out = C.c_void_p.from_address(b.h + 16).value  # corr_out
    np.testing.assert_array_equal(np.ctypeslib.as_array((C.c_float * 32).from_address(out)), 0)
    b.close(), a.close()


# ---- false-alarm rate on noise ---------------------------------------------------------------

def median_test_false_alarm(T, n):
    """P(max > T * upper median) for n iid Rayleigh magnitudes, from the order statistics."""
    import math

    from scipy import integrate

    k = n // 2 + 1  # 1-based rank of the upper middle element
    logc = math.lgamma(n + 1) - math.lgamma(k) - math.lgamma(n - k + 1)

    def f(m):
        F, S = -math.expm1(-m * m / 2), math.exp(-m * m / 2)
        above = n - k
        p_none = (1 - math.exp(-(T * T - 1) * m * m / 2)) ** above
        return math.exp(logc + (k - 1) * math.log(F) + above * math.log(S)) * m * S * (1 - p_none)

    return integrate.quad(f, 0, 10, points=[1.1774], limit=200)[0]


def test_false_alarm_rate_of_median_test_on_noise():
    from scipy.optimize import brentq

    from kelvane import spectral

    n, frames, target = 256, 4000, 0.1
    T = brentq(lambda t: median_test_false_alarm(t, n) - target, 1.5, 6.0)
    rng = np.random.default_rng(2024)
    d = spectral.CorrDetector(impulse(n), noise_mode="median", threshold=T)
    hits = 0
    for _ in range(frames // 50):
        hits += len(d.push(cplx(rng, 50 * n)))
    sd = np.sqrt(target * (1 - target) / frames)
    assert abs(hits / frames - target) < 4 * sd
