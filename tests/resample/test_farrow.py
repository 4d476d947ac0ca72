"""Farrow fractional delay through the library functions of the dsss shared object."""
import ctypes as C

import numpy as np
import pytest

from support.kn_ctypes import fn

P = C.c_void_p
c64p = C.POINTER(C.c_float)
u8p = C.POINTER(C.c_uint8)

create = fn("dsss", "farrow_create", P, C.c_int32)
destroy = fn("dsss", "farrow_destroy", None, P)
reset = fn("dsss", "farrow_reset", None, P)
delay_ = fn("dsss", "farrow_delay", C.c_uint64, P, c64p, C.c_uint64, c64p, C.c_uint64, C.c_double)
max_out = fn("dsss", "farrow_delay_max_out", C.c_uint64, P)
group_delay = fn("dsss", "farrow_get_group_delay", C.c_int32, P)
state_bytes = fn("dsss", "farrow_state_bytes", C.c_uint64, P)
get_state_ = fn("dsss", "farrow_get_state", None, P, u8p)
set_state_ = fn("dsss", "farrow_set_state", C.c_int32, P, u8p)

ORDERS = {"linear": 0, "parabolic": 1, "cubic": 2}


@pytest.fixture
def make():
    made = []

    def build(order):
        f = create(order)
        assert f
        made.append(f)
        return f

    yield build
    for f in made:
        destroy(f)


def delay(f, x, mu, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    y = np.full(len(x), np.nan + 0j, np.complex64)
    k = delay_(f, x.ctypes.data_as(c64p), len(x), y.ctypes.data_as(c64p), len(x) if cap is None else cap, mu)
    return y[:k]


def get_state(f):
    b = (C.c_uint8 * state_bytes(f))()
    get_state_(f, b)
    return bytes(b)


def set_state(f, blob):
    return set_state_(f, (C.c_uint8 * len(blob)).from_buffer_copy(blob))


def oracle(x, mu, order):
    """Polynomial through the line's points at -1, 0, 1, 2 (zeros before the block),
    evaluated in double between the middle two: output i sits at input i - 2 + mu."""
    line = np.concatenate([np.zeros(3, complex), np.asarray(x, complex)])
    out = []
    for i in range(len(x)):
        a, b, c, d = line[i:i + 4]
        if order == 0:
            out.append(b + mu * (c - b))
        elif order == 1:
            out.append(b + mu * ((c - b) + ((a + d) - (b + c)) * 0.5 * (mu - 1)))
        else:
            pts = np.array([-1.0, 0.0, 1.0, 2.0])
            w = [np.prod([(mu - pts[m]) / (pts[j] - pts[m]) for m in range(4) if m != j]) for j in range(4)]
            out.append(np.dot(w, [a, b, c, d]))
    return np.array(out)


def noise(n, seed=1):
    r = np.random.default_rng(seed)
    return (r.standard_normal(n) + 1j * r.standard_normal(n)).astype(np.complex64)


# ---- interpolation -------------------------------------------------------------------------
@pytest.mark.parametrize("order", [0, 1, 2])
@pytest.mark.parametrize("mu", [0.0, 0.125, 0.5, 0.9, 1.0, -0.25, 1.5])
def test_interpolation_matches_polynomial(make, order, mu):
    x = noise(200)
    y = delay(make(order), x, mu)
    assert len(y) == len(x)
    np.testing.assert_allclose(y, oracle(x, mu, order), rtol=0, atol=2e-5 * (1 + abs(mu)) ** 3)


@pytest.mark.parametrize("order", [0, 1, 2])
def test_zero_fraction_is_a_two_sample_delay(make, order):
    x = noise(50)
    y = delay(make(order), x, 0.0)
    assert np.array_equal(y[2:], x[:-2]) and np.array_equal(y[:2], np.zeros(2, np.complex64))


def test_linear_half_fraction_averages_neighbours(make):
    x = noise(40)
    y = delay(make(0), x, 0.5)
    np.testing.assert_allclose(y[2:], (x[:-2] + x[1:-1]) / 2, rtol=0, atol=1e-6)


@pytest.mark.parametrize("mu", [0.0, 0.3, 0.77, 1.4])
def test_cubic_reproduces_cubic_input(make, mu):
    t = np.arange(40.0) / 10
    p = lambda s: 0.3 * s ** 3 - s ** 2 + 0.5 * s + 2 - 1j * (0.2 * s ** 3 + s)
    y = delay(make(2), p(t), mu)
    np.testing.assert_allclose(y[3:], p((np.arange(3, 40) - 2 + mu) / 10), rtol=0, atol=2e-5)


def test_cubic_ramp_with_half_fraction(make):
    y = delay(make(2), np.arange(8), 0.5)
    assert y.real.tolist() == [0.0, -0.0625, 0.4375, 1.5, 2.5, 3.5, 4.5, 5.5]


def test_other_order_codes_are_cubic(make):
    x = noise(30)
    assert np.array_equal(delay(make(7), x, 0.3), delay(make(2), x, 0.3))
    assert np.array_equal(delay(make(-1), x, 0.3), delay(make(2), x, 0.3))


# ---- streaming -----------------------------------------------------------------------------
@pytest.mark.parametrize("order", [0, 1, 2])
def test_block_size_invariance(make, order):
    x = noise(301)
    whole = delay(make(order), x, 0.37)
    f = make(order)
    parts, pos = [], 0
    for size in [1, 2, 3, 50, 7, 0, 238]:
        parts.append(delay(f, x[pos:pos + size], 0.37))
        pos += size
    assert np.array_equal(np.concatenate(parts), whole)


def test_capacity_limits_consumption(make):
    x = noise(20)
    f = make(2)
    head = delay(f, x, 0.4, cap=5)
    assert len(head) == 5
    rest = delay(f, x[5:], 0.4)  # the first call consumed only what it wrote
    assert np.array_equal(np.concatenate([head, rest]), delay(make(2), x, 0.4))
    assert len(delay(f, x, 0.4, cap=0)) == 0


def test_reset_clears_line_and_keeps_order(make):
    f = make(0)
    delay(f, noise(10), 0.5)
    reset(f)
    assert np.array_equal(delay(f, np.arange(6), 0.5), delay(make(0), np.arange(6), 0.5))


def test_queries(make):
    f = make(1)
    assert group_delay(f) == 2 and max_out(f) == 0 and state_bytes(f) == 52


# ---- state blob ----------------------------------------------------------------------------
def test_state_round_trip_into_twin(make):
    x = noise(100)
    a = make(2)
    delay(a, x[:37], 0.2)
    blob = get_state(a)
    assert blob[:4] == b"FRRW" and blob[4:6] == b"\x01\x00" and blob[6] == 1
    assert int.from_bytes(blob[8:12], "little") == 52
    line = np.frombuffer(blob[16:48], np.complex64)
    assert np.array_equal(line, x[33:37])  # oldest first
    assert int.from_bytes(blob[48:52], "little", signed=True) == 2
    b = make(2)
    assert set_state(b, blob) == 0
    assert np.array_equal(delay(b, x[37:], 0.2), delay(a, x[37:], 0.2))


def test_restore_takes_the_order_of_the_blob(make):
    x = noise(30)
    src = make(1)
    dst = make(0)
    assert set_state(dst, get_state(src)) == 0
    assert np.array_equal(delay(dst, x, 0.6), delay(make(1), x, 0.6))


@pytest.mark.parametrize("offset,value", [(0, ord("X")), (4, 2), (6, 0), (8, 51), (9, 1)])
def test_altered_header_is_rejected(make, offset, value):
    f = make(2)
    delay(f, noise(9), 0.3)
    before = get_state(f)
    blob = bytearray(get_state(make(0)))
    blob[offset] = value
    assert set_state(f, bytes(blob)) == -4
    assert get_state(f) == before


def test_reserved_header_bytes_are_not_checked(make):
    src = make(2)
    delay(src, noise(9), 0.3)
    blob = bytearray(get_state(src))
    blob[7] = 0xFF
    blob[12:16] = b"\x01\x02\x03\x04"
    dst = make(2)
    assert set_state(dst, bytes(blob)) == 0
    assert get_state(dst) == get_state(src)


def test_destroy_null_is_harmless():
    destroy(None)
