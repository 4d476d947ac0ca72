"""Halfband 2:1 decimators: cf32, real-to-complex and Q15, against direct convolution of
the full halfband filter followed by decimation (an exact integer model for Q15)."""
import ctypes as C
import struct

import numpy as np
import pytest

from support.kn_decim import KN_HB_FIR, fwd, hb, i16p, q15, r2c
from support.kn_sync import f32p, get_state, ptr, set_state


def full_halfband(h):
    """The halfband filter the FIR branch h stands for: centre 0.5, odd offsets
    +-1, +-3, .., +-(2m-1) carrying h[m-1], .., h[0] (times 0.5); and its centre index."""
    m = len(h) // 2
    if m == 0:
        return np.array([0.5]), 0
    g = np.zeros(4 * m - 1)
    c = 2 * m - 1
    g[c] = 0.5
    for k in range(m):
        g[c - (2 * m - 1 - 2 * k)] = g[c + (2 * m - 1 - 2 * k)] = 0.5 * float(h[k])
    return g, c


def decimated(h, x):
    """Output j is the filter centred on input 2j + 1 - n (zero before the stream)."""
    n = len(h)
    g, c = full_halfband(h)
    z = np.convolve(g, x)
    idx = 2 * np.arange(len(x) // 2) + 1 - n + c
    return np.where(idx >= 0, z[np.maximum(idx, 0)], 0)


def hb_oracle(h, x):
    return decimated(h, np.asarray(x, np.complex128))


def r2c_oracle(h, x):
    """Shift down by a quarter of the rate, then the halfband, then 2 for the kept sideband."""
    p = np.arange(len(x))
    return 2 * decimated(h, np.asarray(x, np.float64) * (-1j) ** p)


def q14(h):
    h = np.asarray(h, np.float32)
    v = 16384.0 * h.astype(np.float64)
    r = np.sign(v) * np.floor(np.abs(v) + 0.5)
    return np.where(h > np.float32(32767 / 16384), 32767, np.where(h < -2, -32768, r)).astype(np.int64)


def q15_oracle(h, x):
    """Integer model: Q14 taps, centre 2^14, exact convolution, + 2^14, >> 15, saturation."""
    n = len(h)
    m = n // 2
    q = q14(h[:m])
    if m == 0:
        g, c = np.array([16384], np.int64), 0
    else:
        g = np.zeros(4 * m - 1, np.int64)
        c = 2 * m - 1
        g[c] = 16384
        for k in range(m):
            g[c - (2 * m - 1 - 2 * k)] = g[c + (2 * m - 1 - 2 * k)] = q[k]
    x = np.asarray(x, np.int64).reshape(-1, 2)
    out = []
    for comp in (0, 1):
        z = np.convolve(g, x[:, comp])
        idx = 2 * np.arange(len(x) // 2) + 1 - n + c
        acc = np.where(idx >= 0, z[np.maximum(idx, 0)], 0)
        out.append(np.clip((acc + 16384) >> 15, -32768, 32767))
    return np.stack(out, axis=1).reshape(-1).astype(np.int16)


class Kind:
    """One decimator family: how to create it, run it and what it should produce."""

    def __init__(self, name, api, prefix, in_dtype, out_dtype, per_sample, oracle):
        self.name, self.api, self.prefix = name, api, prefix
        self.in_dtype, self.out_dtype, self.per_sample, self.oracle = in_dtype, out_dtype, per_sample, oracle

    def __repr__(self):
        return self.name

    def call(self, what, *args):
        return getattr(self.api, f"{self.prefix}_{what}")(*args)

    def create(self, taps):
        taps = np.ascontiguousarray(taps, np.float32)
        return self.call("create", len(taps), ptr(taps, f32p))

    def run(self, d, x, cap=None):
        x = np.ascontiguousarray(x, self.in_dtype)
        n_in = len(x) // self.per_sample
        cap = n_in // 2 + 1 if cap is None else cap
        y = np.zeros(max(cap, 1) * (2 if self.out_dtype == np.int16 else 1), self.out_dtype)
        xin = ptr(x, i16p) if self.in_dtype == np.int16 else ptr(x, f32p) if self.in_dtype == np.float32 else x.ctypes.data
        yout = ptr(y, i16p) if self.out_dtype == np.int16 else y.ctypes.data
        k = self.call("execute", d, xin, n_in, yout, cap)
        return y[:k * (2 if self.out_dtype == np.int16 else 1)].copy()

    def signal(self, rng, n):
        if self.in_dtype == np.complex64:
            return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        if self.in_dtype == np.float32:
            return rng.standard_normal(n).astype(np.float32)
        return rng.integers(-32768, 32768, 2 * n).astype(np.int16)

    def split(self, x, sizes):
        """x cut into blocks of the given sample counts (the rest in a last block)."""
        cuts = np.cumsum(sizes) * self.per_sample
        return np.split(x, cuts)

    def expect(self, h, x):
        return self.oracle(h, x)

    def close(self, got, want):
        if self.out_dtype == np.int16:
            np.testing.assert_array_equal(got, want)
        else:
            scale = max(1.0, float(np.max(np.abs(want), initial=0)))
            np.testing.assert_allclose(got, want, rtol=0, atol=2e-6 * scale)


KINDS = [
    Kind("hbdecim", hb, "hbdecim", np.complex64, np.complex64, 1, hb_oracle),
    Kind("r2c", r2c, "hbdecim_r2c", np.float32, np.complex64, 1, r2c_oracle),
    Kind("q15", q15, "hbdecim_q15", np.int16, np.int16, 2, q15_oracle),
]


@pytest.fixture(params=KINDS, ids=repr)
def kind(request):
    return request.param


@pytest.fixture
def make(kind):
    made = []

    def mk(taps):
        d = kind.create(taps)
        assert d, "create returned null"
        made.append(d)
        return d

    yield mk
    for d in made:
        kind.call("destroy", d)


def branch(rng, n):
    """FIR branch of length n: the used first half random, the rest garbage (ignored)."""
    h = rng.uniform(-0.7, 0.7, n).astype(np.float32)
    return h


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


# ---- outputs against the oracles --------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 7, 8, 16, 17, 19, 32, 33])
def test_outputs_match_convolution_and_decimation(kind, make, rng, n):
    h = KN_HB_FIR if n == 19 else branch(rng, n)
    x = kind.signal(rng, 301)
    d = make(h)
    got = kind.run(d, x)
    assert len(got) == 150 * (2 if kind.out_dtype == np.int16 else 1)
    kind.close(got, kind.expect(h, x))


@pytest.mark.parametrize("sizes", [[1] * 40, [1, 2, 3, 4, 5, 6, 7], [3, 3, 3], [0, 5, 0, 1, 64], [127, 1, 1, 2],
                                   [134, 2, 9], [8, 129, 7]])
@pytest.mark.parametrize("n", [1, 2, 19, 32, 33])
def test_block_sizes_do_not_change_the_outputs(kind, make, rng, sizes, n):
    h = KN_HB_FIR if n == 19 else branch(rng, n)
    x = kind.signal(rng, 297)
    whole = kind.run(make(h), x)
    d = make(h)
    parts = [kind.run(d, b) for b in kind.split(x, sizes)]
    np.testing.assert_array_equal(np.concatenate(parts), whole)


def run_in_place(kind, d, x):
    """One call whose output overlays its input (with room for an output past the input)."""
    n_in = len(x) // kind.per_sample
    out_size = np.dtype(kind.out_dtype).itemsize * (2 if kind.out_dtype == np.int16 else 1)
    buf = np.zeros(x.nbytes + 2 * out_size, np.uint8)
    buf[:x.nbytes] = x.view(np.uint8)
    k = kind.call("execute", d, C.cast(buf.ctypes.data, i16p if kind.in_dtype == np.int16 else
                                       f32p if kind.in_dtype == np.float32 else C.c_void_p),
                  n_in, C.cast(buf.ctypes.data, i16p) if kind.out_dtype == np.int16 else buf.ctypes.data, n_in // 2 + 1)
    return buf[:k * out_size].view(kind.out_dtype).copy()


@pytest.mark.parametrize("kind", [KINDS[0], KINDS[2]], ids=repr)  # outputs as large as inputs
@pytest.mark.parametrize("sizes", [[3, 200, 1, 9, 2, 140], [1] * 9 + [5]])
def test_output_may_overlay_the_input(kind, make, rng, sizes):
    h = KN_HB_FIR
    x = kind.signal(rng, 400)
    ref, d = make(h), make(h)
    for b in kind.split(x, sizes):
        np.testing.assert_array_equal(run_in_place(kind, d, b), kind.run(ref, b))
    assert get_state(kind.api, kind.prefix, d) == get_state(kind.api, kind.prefix, ref)


def test_lone_sample_is_held_until_its_partner_comes(kind, make, rng):
    h = KN_HB_FIR
    x = kind.signal(rng, 2)
    d = make(h)
    one = kind.per_sample
    assert len(kind.run(d, x[:one])) == 0
    got = kind.run(d, x[one:])
    assert len(got) == (2 if kind.out_dtype == np.int16 else 1)
    kind.close(got, kind.expect(h, x))


def test_full_output_holds_the_next_input_and_drops_the_rest(kind, make, rng):
    h = KN_HB_FIR
    x = kind.signal(rng, 40)
    tail = kind.signal(rng, 9)
    d = make(h)
    one = kind.per_sample
    got = kind.run(d, x, cap=1)
    assert len(got) == (2 if kind.out_dtype == np.int16 else 1)
    # x[2] was held; x[3:] were dropped: the stream continues as x[0:3] + tail.
    rest = kind.run(d, tail)
    kept = np.concatenate([x[:3 * one], tail])
    kind.close(np.concatenate([got, rest]), kind.expect(h, kept))


def test_zero_capacity_or_input_changes_nothing(kind, make, rng):
    h = KN_HB_FIR
    x = kind.signal(rng, 20)
    d = make(h)
    before = get_state(kind.api, kind.prefix, d)
    assert len(kind.run(d, x, cap=0)) == 0
    assert len(kind.run(d, x[:0])) == 0
    assert get_state(kind.api, kind.prefix, d) == before


def test_reset_starts_over(kind, make, rng):
    h = KN_HB_FIR
    x = kind.signal(rng, 61)
    d = make(h)
    first = kind.run(d, x)
    kind.call("reset", d)
    np.testing.assert_array_equal(kind.run(d, x), first)


@pytest.mark.parametrize("n,taps", [(0, True), (5, False)])
def test_create_refuses_zero_length_and_null_taps(kind, n, taps):
    h = np.ones(max(n, 1), np.float32)
    assert not kind.call("create", n, ptr(h, f32p) if taps else None)


def test_rate_and_num_taps(kind, make):
    d = make(np.ones(7, np.float32))
    assert kind.call("get_rate", d) == 0.5
    assert kind.call("get_num_taps", d) == 7
    if kind.name == "q15":
        assert q15.hbdecim_q15_execute_max_out(d) == 0   # the caller sizes by half the input
    kind.call("destroy", None)


# ---- state blobs ------------------------------------------------------------------------

BLOB = {"hbdecim": (b"HBDC", 32, 44), "r2c": (b"HBR2", 16, 44), "q15": (b"HB15", 16, 40)}


@pytest.mark.parametrize("n,size", [(1, 1), (2, 2), (3, 4), (19, 32), (32, 32), (33, 64)])
def test_blob_size_and_header(kind, make, n, size):
    d = make(np.ones(n, np.float32))
    tag, per, base = BLOB[kind.name]
    blob = get_state(kind.api, kind.prefix, d)
    assert len(blob) == per * size + base == kind.call("state_bytes", d)
    assert blob[:4] == tag and struct.unpack_from("<HBBI", blob, 4) == (1, 1, 0, len(blob))


@pytest.mark.parametrize("pending", [0, 1])
def test_blob_round_trip_into_a_twin(kind, make, rng, pending):
    h = KN_HB_FIR
    x = kind.signal(rng, 100 + pending)
    more = kind.signal(rng, 77)
    a, b = make(h), make(h)
    kind.run(a, x)
    blob = get_state(kind.api, kind.prefix, a)
    assert struct.unpack_from("<I", blob, 32)[0] == pending
    assert set_state(kind.api, kind.prefix, b, blob) == 0
    np.testing.assert_array_equal(kind.run(b, more), kind.run(a, more))
    assert get_state(kind.api, kind.prefix, b) == get_state(kind.api, kind.prefix, a)


def patch(blob, off, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, off, value)
    return bytes(b)


@pytest.mark.parametrize("what,off,fmt,value,rc", [
    ("tag", 0, "<4s", b"HBXX", -4),
    ("version", 4, "<H", 2, -4),
    ("marker", 6, "<B", 0, -4),
    ("length", 8, "<I", 12345, -4),
    ("reserved7", 7, "<B", 9, 0),
    ("reserved12", 12, "<I", 0xFFFFFFFF, 0),
    ("ring A index past the ring", 16, "<Q", 32, -4),
    ("ring B index past the ring", 24, "<Q", 1 << 63, -4),
    ("pending flag", 32, "<I", 2, -4),
])
def test_blob_checks(kind, make, rng, what, off, fmt, value, rc):
    h = KN_HB_FIR  # ring size 32
    d, src = make(h), make(h)
    kind.run(src, kind.signal(rng, 33))
    kind.run(d, kind.signal(rng, 10))
    blob = get_state(kind.api, kind.prefix, src)
    if what == "tag":
        value = BLOB[kind.name][0][:2] + b"XX"
    before = get_state(kind.api, kind.prefix, d)
    assert set_state(kind.api, kind.prefix, d, patch(blob, off, fmt, value)) == rc
    after = get_state(kind.api, kind.prefix, d)
    assert after == (before if rc else patch(blob, off, fmt, value)[:7] + b"\0" + blob[8:12] + b"\0" * 4 + blob[16:])


def test_blob_of_another_ring_size_is_refused(kind, make):
    d, other = make(KN_HB_FIR), make(np.ones(33, np.float32))
    assert set_state(kind.api, kind.prefix, d, get_state(kind.api, kind.prefix, other)[:kind.call("state_bytes", d)]) == -4


def test_r2c_sign_toggle_in_blob_must_be_a_flag(rng):
    d = r2c.hbdecim_r2c_create(19, ptr(KN_HB_FIR, f32p))
    try:
        blob = get_state(r2c, "hbdecim_r2c", d)
        assert set_state(r2c, "hbdecim_r2c", d, patch(blob, 40, "<I", 1)) == 0
        assert set_state(r2c, "hbdecim_r2c", d, patch(blob, 40, "<I", 2)) == -4
        assert struct.unpack_from("<I", get_state(r2c, "hbdecim_r2c", d), 40)[0] == 1
    finally:
        r2c.hbdecim_r2c_destroy(d)


# ---- behaviour of the standard branch ---------------------------------------------------

def test_constant_input_settles_to_the_dc_gain():
    d = hb.hbdecim_create(19, ptr(KN_HB_FIR, f32p))
    try:
        y = KINDS[0].run(d, np.ones(200, np.complex64))
        want = float(np.sum(KN_HB_FIR[:9].astype(np.float64))) + 0.5
        assert want == pytest.approx(1.00028, abs=1e-5)
        np.testing.assert_allclose(y[20:], want, rtol=1e-6)
        assert hb.hbdecim_dc_gain(d) == pytest.approx(want, rel=1e-12)
    finally:
        hb.hbdecim_destroy(d)


@pytest.mark.parametrize("taps", [[0.9], [3.0, 0.25]])
def test_dc_gain_of_a_branch_without_taps_is_the_delay_branch(taps):
    h = np.array(taps, np.float32)
    d = hb.hbdecim_create(len(h), ptr(h, f32p))
    try:
        assert hb.hbdecim_dc_gain(d) == (0.5 if len(h) < 2 else 0.5 + taps[0])
    finally:
        hb.hbdecim_destroy(d)


@pytest.mark.parametrize("f", [0.25, 0.23, 0.27, 0.2])
def test_r2c_moves_a_quarter_rate_tone_to_baseband(f):
    d = r2c.hbdecim_r2c_create(19, ptr(KN_HB_FIR, f32p))
    try:
        p = np.arange(4000)
        y = KINDS[1].run(d, np.cos(2 * np.pi * f * p).astype(np.float32))[20:]
        j = np.arange(20, 2000)
        want = np.exp(2j * np.pi * 2 * (f - 0.25) * j)
        ratio = y / want  # constant: amplitude near 1, any fixed phase
        assert np.abs(ratio) == pytest.approx(np.ones(len(j)), abs=2e-3)
        assert np.ptp(np.angle(ratio)) < 1e-3
    finally:
        r2c.hbdecim_r2c_destroy(d)


def test_r2c_constant_input_alternates_in_sign():
    d = r2c.hbdecim_r2c_create(19, ptr(KN_HB_FIR, f32p))
    try:
        y = KINDS[1].run(d, np.ones(200, np.float32))[20:]
        s = np.sign(y.imag)  # n = 19: the delay branch is the imaginary part
        assert np.all(s[::2] == s[0]) and np.all(s[1::2] == -s[0])
        r2c.hbdecim_r2c_reset(d)
        np.testing.assert_array_equal(KINDS[1].run(d, np.ones(200, np.float32))[20:], y)
    finally:
        r2c.hbdecim_r2c_destroy(d)


def test_capitalised_family_forwards_with_taps_first(rng):
    h = branch(rng, 11)
    d = fwd.HalfbandDecimator_create(ptr(h, f32p), 11)
    ref = hb.hbdecim_create(11, ptr(h, f32p))
    try:
        assert fwd.HalfbandDecimator_execute_max_out(d) == 32768
        assert fwd.HalfbandDecimator_get_num_taps(d) == 11 and fwd.HalfbandDecimator_get_rate(d) == 0.5
        x = KINDS[0].signal(rng, 99)
        y = np.zeros(60, np.complex64)
        k = fwd.HalfbandDecimator_execute(d, x.ctypes.data, len(x), y.ctypes.data, len(y))
        np.testing.assert_array_equal(y[:k], KINDS[0].run(ref, x))
        assert get_state(fwd, "HalfbandDecimator", d) == get_state(hb, "hbdecim", ref)
        fwd.HalfbandDecimator_reset(d)
        assert set_state(fwd, "HalfbandDecimator", d, get_state(hb, "hbdecim", ref)) == 0
        np.testing.assert_array_equal(KINDS[0].run(d, x), KINDS[0].run(ref, x))
    finally:
        fwd.HalfbandDecimator_destroy(d)
        hb.hbdecim_destroy(ref)
        fwd.HalfbandDecimator_destroy(None)


# ---- fixed point ------------------------------------------------------------------------

@pytest.fixture
def q15_make():
    made = []

    def mk(taps):
        taps = np.ascontiguousarray(taps, np.float32)
        d = q15.hbdecim_q15_create(len(taps), ptr(taps, f32p))
        assert d
        made.append(d)
        return d

    yield mk
    for d in made:
        q15.hbdecim_q15_destroy(d)


Q15 = KINDS[2]


@pytest.mark.parametrize("h,want", [
    ([1.5 / 16384, -1.5 / 16384, 2.5 / 16384, -2.5 / 16384], [2, -2, 3, -3]),   # halves away from zero
    ([1.9999, 2.0, 1e30, np.inf], [32766, 32767, 32767, 32767]),
    ([-2.0, -2.0001, -np.inf, 0.25], [-32768, -32768, -32768, 4096]),
])
def test_q14_taps_round_and_clip(q15_make, h, want):
    d = q15_make(list(h) + [7.0] * len(h)).contents   # second half unused
    assert (d.half, d.padded_half, d.centre) == (len(h), 16, len(h))
    taps = np.ctypeslib.as_array(C.cast(d.taps, i16p), (16,))
    np.testing.assert_array_equal(taps, want + [0] * (16 - len(want)))


def test_q15_buffers_are_32_byte_aligned(q15_make):
    for n in (1, 3, 19, 40):
        d = q15_make(np.ones(n)).contents
        assert d.padded_half % 16 == 0 and d.padded_half >= d.half
        for name in ("taps", "ring_ai", "ring_aq", "ring_bi", "ring_bq"):
            assert getattr(d, name) % 32 == 0, name


@pytest.mark.parametrize("h,ok", [
    ([0.5, np.nan, 0.1, 0.1, 0.5], False),
    ([0.5, 0.25, np.nan, np.nan, np.nan], True),   # only the first n / 2 taps are used
])
def test_q15_refuses_a_used_tap_that_is_not_a_number(h, ok):
    h = np.array(h, np.float32)
    d = q15.hbdecim_q15_create(len(h), ptr(h, f32p))
    assert bool(d) == ok
    q15.hbdecim_q15_destroy(d)


@pytest.mark.parametrize("d,want", [(3, 2), (-3, -1), (1, 1), (-1, 0), (32767, 16384), (-32768, -16384), (0, 0)])
def test_q15_without_fir_taps_halves_the_delay_branch(q15_make, d, want):
    dec = q15_make([0.3])
    y = Q15.run(dec, np.array([d, -d if d > -32768 else 5, 0, 0], np.int16))
    assert y[0] == want


@pytest.mark.parametrize("taps,x,want", [
    ([1.0] * 9 + [0.0] * 10, 32767, 32767),      # well above unit gain: saturates, not wraps
    ([-2.0] * 4 + [0.0] * 5, -32768, 32767),     # pair sum x tap = 2^31 per product
    ([2.0] * 4 + [0.0] * 5, -32768, -32768),
    ([1.0, 16383 / 16384] + [0.0] * 3, -32768, -32768),   # tap magnitudes summing to 32767
    ([1.0, 1.0] + [0.0] * 3, -32768, -32768),             # and to 32768
    ([-1.0, -16383 / 16384] + [0.0] * 3, -32768, 32767),
])
def test_q15_saturates_instead_of_wrapping(q15_make, taps, x, want):
    d = q15_make(taps)
    assert d.contents.narrow == (np.sum(np.abs(q14(taps[:len(taps) // 2]))) <= 32767)
    y = Q15.run(d, np.full(400, x, np.int16))
    assert np.all(y[-40:] == want)
    np.testing.assert_array_equal(y, q15_oracle(np.array(taps, np.float32), np.full(400, x, np.int16)))


def test_q15_rounds_halves_upward(q15_make):
    # n = 3: one tap q on B[1] + B[2], delay branch A[1]; choose sums that land on halves.
    d = q15_make([0.5, 0.0, 0.0])  # q = 8192
    x = np.array([0, 0, 1, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0], np.int16)
    y = Q15.run(d, x)
    np.testing.assert_array_equal(y, q15_oracle(np.array([0.5, 0, 0], np.float32), x))
