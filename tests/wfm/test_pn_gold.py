import math
import struct

import numpy as np
import pytest

from support.kn_wfm import codes, default_polys
from support.kn_sync import factory, get_state, ptr, set_state, u8p

MASK64 = (1 << 64) - 1


@pytest.fixture
def make_pn():
    yield from factory(codes.pn_create, codes.pn_destroy)


@pytest.fixture
def make_gold():
    yield from factory(codes.gold_create, codes.gold_destroy)


def draw(gen_fn, g, n, cap=None):
    out = np.full(n, 0xEE, np.uint8)
    m = gen_fn(g, n, ptr(out, u8p), n if cap is None else cap)
    return out, m


def pn_bits(g, n):
    out, m = draw(codes.pn_generate, g, n)
    assert m == n
    return out


def gold_bits(g, n):
    out, m = draw(codes.gold_generate, g, n)
    assert m == n
    return out


# ---- independent model: the registers as state vectors over GF(2) ----------------------------

def vec(v, n):
    return np.array([(v >> i) & 1 for i in range(n)], np.uint8)


def galois_matrix(poly, n):
    """Right shift by one bit, the output bit feeding back through the polynomial's taps."""
    a = np.zeros((n, n), np.uint8)
    for j in range(n - 1):
        a[j, j + 1] = 1
    a[:, 0] ^= vec(poly, n)
    return a


def fibonacci_matrix(poly, n):
    """Right shift, new top bit = r0 plus the register bits one above poly's set bits."""
    a = np.zeros((n, n), np.uint8)
    for j in range(n - 1):
        a[j, j + 1] = 1
    a[n - 1, 0] = 1
    for i in range(n - 1):
        if (poly >> i) & 1:
            a[n - 1, i + 1] ^= 1
    return a


def left_matrix(taps, n):
    """Left shift, new bit 0 = parity of the tapped bits."""
    a = np.zeros((n, n), np.uint8)
    for j in range(1, n):
        a[j, j - 1] = 1
    a[0, :] = vec(taps, n)
    return a


def run_model(a, seed, n, count, out_bit):
    s = vec(seed, n)
    out = np.empty(count, np.uint8)
    for k in range(count):
        out[k] = s[out_bit]
        s = (a.astype(np.int64) @ s) & 1
    return out.astype(np.uint8)


def pn_model(poly, seed, n, form, count):
    mask = MASK64 >> (64 - n)
    a = fibonacci_matrix(poly & mask, n) if form == 1 else galois_matrix(poly & mask, n)
    return run_model(a, seed & mask, n, count, 0)


def gold_model(ta, sa, tb, sb, n, count):
    mask = MASK64 >> (64 - n)
    a = run_model(left_matrix(ta & mask, n), sa & mask, n, count, n - 1)
    b = run_model(left_matrix(tb & mask, n), sb & mask, n, count, n - 1)
    return a ^ b


def is_m_sequence(period_bits, n):
    """Every non-zero n-bit window occurs exactly once around one period."""
    p = len(period_bits)
    ext = np.concatenate((period_bits, period_bits[: n - 1])).astype(np.int64)
    w = np.zeros(p, np.int64)
    for i in range(n):
        w = (w << 1) | ext[i:i + p]
    return p == 2 ** n - 1 and 0 not in w and len(np.unique(w)) == p


# ---- default polynomial table ------------------------------------------------------------------

def gf2_mulmod(a, b, f, deg):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if (a >> deg) & 1:
            a ^= f
    return r


def gf2_xpow(e, f, deg):
    r, base = 1, 2
    while e:
        if e & 1:
            r = gf2_mulmod(r, base, f, deg)
        base = gf2_mulmod(base, base, f, deg)
        e >>= 1
    return r


def is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, r = n - 1, 0
    while d % 2 == 0:
        d, r = d // 2, r + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):  # exact below 3.3e24
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def prime_factors(n):
    """Distinct prime factors by Pollard's rho."""
    if n == 1:
        return set()
    if is_prime(n):
        return {n}
    for p in (2, 3, 5, 7):
        if n % p == 0:
            while n % p == 0:
                n //= p
            return {p} | prime_factors(n)
    c = 1
    while True:
        x = y = 2
        d = 1
        while d == 1:
            x = (x * x + c) % n
            y = (y * y + c) % n
            y = (y * y + c) % n
            d = math.gcd(abs(x - y), n)
        if d != n:
            return prime_factors(d) | prime_factors(n // d)
        c += 1


def primitive(f, deg):
    order = 2 ** deg - 1
    if gf2_xpow(order, f, deg) != 1:
        return False
    return all(gf2_xpow(order // q, f, deg) != 1 for q in prime_factors(order))


def test_default_table_holds_a_primitive_mask_for_every_width():
    polys = default_polys()
    assert len(polys) == 63
    for width, p in enumerate(polys, start=2):
        assert p >> (width - 1) == 1, width  # top bit set, nothing above
        # The Galois form's characteristic polynomial is the reciprocal of 1 + x * poly(x).
        assert primitive((p << 1) | 1, width), width


@pytest.mark.parametrize("form", [0, 1])
@pytest.mark.parametrize("width", range(2, 15))
def test_default_masks_give_m_sequences_in_both_forms(make_pn, width, form):
    g = make_pn(default_polys()[width - 2], 1, width, form)
    period = 2 ** width - 1
    bits = pn_bits(g, 2 * period)
    assert is_m_sequence(bits[:period], width)
    assert np.array_equal(bits[:period], bits[period:])
    assert bits[:period].sum() == 2 ** (width - 1)


# ---- PN generator ----------------------------------------------------------------------------------

PN_MODEL_CASES = [
    # poly, seed, nbits, form
    (0x41, 1, 7, 0),
    (0x41, 1, 7, 1),
    (0x41, 0x5A, 7, 1),
    (0x8E, 0xC3, 8, 0),
    (0x8E, 0xC3, 8, 7),  # any form but 1 is Galois
    (0x80016, 0x1FFFF, 16, 0),  # poly bits above the width are masked away
    (0x1021, 0xACE1, 16, 1),
    (0x800000000000000D, 0x123456789ABCDEF1, 64, 0),
    (0x800000000000000D, 0x123456789ABCDEF1, 64, 1),
    (0xFFFFFFFFFFFFFFFF, 0xF0F0F0F0F0F0F0F0, 64, 1),  # poly bit 63 takes no part
    (0x5, 0x1F, 3, 1),  # seed bits above the width are masked away
]


@pytest.mark.parametrize("poly,seed,nbits,form", PN_MODEL_CASES)
def test_pn_follows_the_register_model(make_pn, poly, seed, nbits, form):
    g = make_pn(poly, seed, nbits, form)
    assert np.array_equal(pn_bits(g, 300), pn_model(poly, seed, nbits, form, 300))


@pytest.mark.parametrize("form", [0, 1])
def test_pn_seven_bit_example_has_period_127(make_pn, form):
    bits = pn_bits(make_pn(0x41, 1, 7, form), 254)
    assert is_m_sequence(bits[:127], 7) and np.array_equal(bits[:127], bits[127:])


def test_pn_seeds_are_phases_of_one_sequence(make_pn):
    ref = pn_bits(make_pn(0x41, 1, 7, 0), 254)
    for seed in (2, 0x40, 0x7F):
        other = pn_bits(make_pn(0x41, seed, 7, 0), 127)
        shifts = [k for k in range(127) if np.array_equal(ref[k:k + 127], other)]
        assert len(shifts) == 1


ONE_BIT_CASES = [
    # poly, form, first bits
    (1, 0, [1] * 8),
    (0, 0, [1] + [0] * 7),
    (0, 1, [1] * 8),
    (1, 1, [1] * 8),
]


@pytest.mark.parametrize("poly,form,expected", ONE_BIT_CASES)
def test_pn_one_bit_register(make_pn, poly, form, expected):
    assert pn_bits(make_pn(poly, 1, 1, form), 8).tolist() == expected


@pytest.mark.parametrize("form", [0, 1])
def test_pn_seed_above_the_width_leaves_a_zero_register(make_pn, form):
    g = make_pn(0x41, 0x80, 7, form)
    assert not pn_bits(g, 50).any()


@pytest.mark.parametrize("args", [
    (0x41, 0, 7, 0),   # seed 0
    (0x41, 1, 0, 0),   # width 0
    (0x41, 1, 65, 1),  # width above 64
    (0x41, 0, 64, 1),
])
def test_pn_create_refuses(args):
    assert not codes.pn_create(*args)


def test_pn_short_capacity_advances_by_what_it_writes(make_pn):
    ref = pn_bits(make_pn(0x41, 3, 7, 1), 40)
    g = make_pn(0x41, 3, 7, 1)
    out, m = draw(codes.pn_generate, g, 30, cap=10)
    assert m == 10
    assert np.array_equal(out[:10], ref[:10]) and (out[10:] == 0xEE).all()
    assert np.array_equal(pn_bits(g, 30), ref[10:])


def test_pn_pieces_reset_and_max_out(make_pn):
    g = make_pn(0x204, 0x155, 10, 0)
    whole = pn_bits(g, 500)
    codes.pn_reset(g)
    pieces = np.concatenate([pn_bits(g, k) for k in (1, 0, 7, 64, 128, 300)])
    assert np.array_equal(pieces, whole)
    assert codes.pn_generate_max_out() == 0


# ---- Gold generator -------------------------------------------------------------------------------

GOLD_MODEL_CASES = [
    # taps_a, seed_a, taps_b, seed_b, nbits
    (0x14, 1, 0x17, 1, 5),
    (0x14, 0x1F, 0x17, 0x0B, 5),
    (0x204, 0x3FF, 0x3A6, 0x3FF, 10),
    (0x3F4, 0x2AB, 0x201, 0x155, 10),  # taps bits above the width are masked away
    (0x8000000000000001, 0xDEADBEEFCAFEF00D, 0x800000000000001B, 0x0123456789ABCDEF, 64),
    (0x1, 0x7, 0x3, 0x5, 1),
]


@pytest.mark.parametrize("ta,sa,tb,sb,nbits", GOLD_MODEL_CASES)
def test_gold_follows_the_register_model(make_gold, ta, sa, tb, sb, nbits):
    g = make_gold(ta, sa, tb, sb, nbits)
    assert np.array_equal(gold_bits(g, 300), gold_model(ta, sa, tb, sb, nbits, 300))


def test_gold_identical_registers_cancel(make_gold):
    assert not gold_bits(make_gold(0x48, 0x35, 0x48, 0x35, 7), 300).any()


def periodic_xcorr(x, y):
    a = 1 - 2 * x.astype(np.int64)
    b = 1 - 2 * y.astype(np.int64)
    return np.array([int(np.dot(a, np.roll(b, k))) for k in range(len(a))])


# Preferred pairs of m-sequence taps (left-shift registers).
PREFERRED = [(5, 0x14, 0x17), (6, 0x21, 0x33), (7, 0x44, 0x47)]


@pytest.mark.parametrize("n,ta,tb", PREFERRED)
def test_gold_family_cross_correlation_is_three_valued(make_gold, n, ta, tb):
    period = 2 ** n - 1
    t = 1 + 2 ** ((n + 2) // 2)
    allowed = {-1, -t, t - 2}
    family = [gold_bits(make_gold(ta, 1, tb, sb, n), period) for sb in (1, 2, 3, 9, period)]
    for i in range(len(family)):
        for j in range(i + 1, len(family)):
            assert set(periodic_xcorr(family[i], family[j])) <= allowed
        auto = periodic_xcorr(family[i], family[i])
        assert auto[0] == period and set(auto[1:]) <= allowed


@pytest.mark.parametrize("args", [
    (0x14, 0, 0x17, 1, 5),
    (0x14, 1, 0x17, 0, 5),
    (0x14, 1, 0x17, 1, 0),
    (0x14, 1, 0x17, 1, 65),
])
def test_gold_create_refuses(args):
    assert not codes.gold_create(*args)


def test_gold_short_capacity_pieces_and_reset(make_gold):
    g = make_gold(0x204, 0x3FF, 0x3A6, 0x2AA, 10)
    whole = gold_bits(g, 400)
    codes.gold_reset(g)
    out, m = draw(codes.gold_generate, g, 100, cap=37)
    assert m == 37 and np.array_equal(out[:37], whole[:37]) and (out[37:] == 0xEE).all()
    rest = np.concatenate([gold_bits(g, k) for k in (0, 63, 300)])
    assert np.array_equal(rest, whole[37:])
    assert codes.gold_generate_max_out() == 0


# ---- state blobs ----------------------------------------------------------------------------------

BLOBS = [
    # prefix, make fixture, creation arguments, generate, register fields, tag
    ("pn", "make_pn", (0x41, 0x33, 7, 1), pn_bits, 1, b"PN__"),
    ("gold", "make_gold", (0x204, 0x3FF, 0x3A6, 0x155, 10), gold_bits, 2, b"GOLD"),
]


def blob_header(tag, length, version=1, marker=1):
    return tag + struct.pack("<HBBI4x", version, marker, 0, length)


@pytest.mark.parametrize("prefix,fixture,args,gen,nregs,tag", BLOBS)
def test_blob_layout_and_round_trip(request, prefix, fixture, args, gen, nregs, tag):
    make = request.getfixturevalue(fixture)
    a, b = make(*args), make(*args)
    length = 16 + 8 * nregs
    assert getattr(codes, prefix + "_state_bytes")(a) == length
    gen(a, 77)
    blob = get_state(codes, prefix, a)
    assert blob[:16] == blob_header(tag, length)
    assert set_state(codes, prefix, b, blob) == 0
    assert np.array_equal(gen(a, 200), gen(b, 200))


def test_blob_payload_is_the_registers(make_pn, make_gold):
    g = make_pn(0x41, 0x5A, 7, 0)
    assert struct.unpack_from("<Q", get_state(codes, "pn", g), 16)[0] == 0x5A
    # A register written into a blob is where the sequence resumes.
    blob = bytearray(get_state(codes, "pn", g))
    struct.pack_into("<Q", blob, 16, 0x2D)
    assert set_state(codes, "pn", g, blob) == 0
    assert np.array_equal(pn_bits(g, 50), pn_model(0x41, 0x2D, 7, 0, 50))
    h = make_gold(0x14, 3, 0x17, 5, 5)
    assert struct.unpack_from("<QQ", get_state(codes, "gold", h), 16) == (3, 5)


def mutate(blob, offset, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


BLOB_MUTATIONS = [
    ("tag", 0, "<B", ord("X"), -4),
    ("version 2", 4, "<H", 2, -4),
    ("marker", 6, "<B", 0, -4),
    ("length 32", 8, "<I", 32, -4),  # the pn blob is 24 long, the gold blob 32: see below
    ("reserved byte", 7, "<B", 0x7F, 0),
    ("reserved word", 12, "<I", 0xFFFFFFFF, 0),
]


@pytest.mark.parametrize("prefix,fixture,args,gen,nregs,tag", BLOBS)
@pytest.mark.parametrize("what,offset,fmt,value,rc", BLOB_MUTATIONS, ids=[m[0] for m in BLOB_MUTATIONS])
def test_blob_header_checks(request, prefix, fixture, args, gen, nregs, tag, what, offset, fmt, value, rc):
    make = request.getfixturevalue(fixture)
    g = make(*args)
    gen(g, 5)
    saved = get_state(codes, prefix, g)
    gen(g, 11)
    before = get_state(codes, prefix, g)
    if what == "length 32" and prefix == "gold":
        value = 24  # its own length is 32: a pn-sized length is refused
    assert set_state(codes, prefix, g, mutate(saved, offset, fmt, value)) == rc
    assert get_state(codes, prefix, g) == (saved if rc == 0 else before)
