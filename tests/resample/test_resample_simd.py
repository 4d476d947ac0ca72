"""Every vector variant of the streaming kernels against the generic one, bit for bit:
lengths around the vector widths and their tails, NaN, infinities and signed zeros among
the inputs, blocks of changing size so that history and phase carry across calls."""
import numpy as np
import pytest

from support.kn_decim import hb, r2c
from support.kn_rcvt import execute_ctrl, rc
from support.kn_resample import CF32, cf32, ctrl_run, f32p, fir, fir_run, ptr, resamp, resamp_run
from support.kn_simd import assert_same_bits, forced, wide, with_specials

rng = np.random.default_rng(13)
# Block lengths around 4, 8, 16, 32 and 64 outputs (one register, one block of registers).
BLOCKS = [1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 257, 1000]


def crandn(n):
    return cf32(rng.standard_normal(n) + 1j * rng.standard_normal(n))


def stream(name, make, run, destroy, blocks):
    """Outputs of a fresh object fed the blocks in turn, with the variant in force."""
    with forced(name):
        obj = make()
        try:
            return [run(obj, b) for b in blocks]
        finally:
            destroy(obj)


def compare(variant, make, run, destroy, blocks):
    ref = stream("generic", make, run, destroy, blocks)
    got = stream(variant, make, run, destroy, blocks)
    for r, g in zip(ref, got):
        assert_same_bits(g, r)


@pytest.fixture(scope="module")
def fir_blocks():
    x = with_specials(crandn(sum(BLOCKS)), rng)
    return np.split(x, np.cumsum(BLOCKS)[:-1])


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("taps", [1, 2, 7, 16, 19, 64, 65])
@pytest.mark.parametrize("cplx", [False, True])
def test_fir(variant, taps, cplx, fir_blocks):
    h = crandn(taps) if cplx else rng.standard_normal(taps).astype(np.float32)
    make = (lambda: fir.fir_create(ptr(h), taps)) if cplx else (lambda: fir.fir_create_real(ptr(h), taps))
    compare(variant, make, fir_run, fir.fir_destroy, fir_blocks)


def bank(P, T):
    return rng.standard_normal(P * T).astype(np.float32)


RESAMPLERS = {
    # name: (P, T, rate); P = 0 picks the built-in bank
    "builtin x2": (0, 19, 2.0),
    "builtin x1.37": (0, 19, 1.37),
    "builtin x1": (0, 19, 1.0),
    "builtin x7.3": (0, 19, 7.3),
    "builtin x0.73": (0, 19, 0.73),
    "builtin x0.1": (0, 19, 0.1),
    "P1 T1 x1.5": (1, 1, 1.5),
    "P1 T1 x0.6": (1, 1, 0.6),
    "P2 T9 x3.1": (2, 9, 3.1),
    "P64 T8 x0.37": (64, 8, 0.37),
    "P64 T17 x0.9": (64, 17, 0.9),
    "P32 T24 x0.55": (32, 24, 0.55),
    "P32 T25 x0.55": (32, 25, 0.55),
    "P16 T33 x1.1": (16, 33, 1.1),
    "P16 T48 x0.3": (16, 48, 0.3),
    "P16 T49 x0.3": (16, 49, 0.3),
    "P4 T300 x1.9": (4, 300, 1.9),
}


def make_resamp(P, T, rate):
    if not P:
        return lambda: resamp.resamp_create(rate)
    b = bank(P, T)
    return lambda: resamp.resamp_create_custom(P, T, ptr(b), rate)


@pytest.fixture(scope="module")
def rs_blocks():
    x = with_specials(crandn(sum(BLOCKS)), rng)
    return np.split(x, np.cumsum(BLOCKS)[:-1])


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("case", RESAMPLERS)
def test_resampler_blocks(variant, case, rs_blocks):
    P, T, rate = RESAMPLERS[case]
    # Every third block with little room, so that outputs stop early and inputs are left.
    caps = [None if i % 3 else 1 + i % 7 for i in range(len(rs_blocks))]
    runs = iter(caps * 2)
    compare(variant, make_resamp(P, T, rate), lambda r, b: resamp_run(r, b, next(runs)), resamp.resamp_destroy,
            rs_blocks)


@pytest.mark.parametrize("case", ["builtin x2", "builtin x0.73", "P16 T33 x1.1", "P16 T48 x0.3"])
def test_resampler_unforced(case, rs_blocks):
    # With nothing forced each kernel runs the variant measured fastest at its first use.
    P, T, rate = RESAMPLERS[case]
    make = make_resamp(P, T, rate)
    ref = stream("generic", make, resamp_run, resamp.resamp_destroy, rs_blocks)
    r = make()
    try:
        got = [resamp_run(r, b) for b in rs_blocks]
    finally:
        resamp.resamp_destroy(r)
    for a, b in zip(got, ref):
        assert_same_bits(a, b)


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("case", ["builtin x1.37", "builtin x7.3", "P2 T9 x3.1", "P4 T300 x1.9"])
def test_resampler_fill(variant, case, rs_blocks):
    P, T, rate = RESAMPLERS[case]

    def fill(r, b):
        n = len(b)
        need = resamp.resamp_interp_inputs_needed(r, n)
        x = cf32(np.resize(b, need))
        y = np.zeros(n, np.complex64)
        used = resamp.resamp_interp_fill(r, ptr(x), ptr(y), n)
        assert used == need
        return y

    compare(variant, make_resamp(P, T, rate), fill, resamp.resamp_destroy, rs_blocks)


CTRL = {
    # name: (P, T, rate)
    "builtin x0.8": (0, 19, 0.8),
    "builtin x2.5": (0, 19, 2.5),
    "P32 T34 x1": (32, 34, 1.0),
    "P32 T40 x0.3": (32, 40, 0.3),
    "P8 T9 x7.3": (8, 9, 7.3),
    "P4 T300 x1.2": (4, 300, 1.2),
}


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("case", CTRL)
def test_resampler_control_port(variant, case, rs_blocks):
    P, T, rate = CTRL[case]
    devs = [rng.uniform(-0.2, 0.2, len(b)) * rate for b in rs_blocks]
    devs[5][2] = np.nan
    devs[9][:] = -2 * rate  # collapsed rate: an output every million inputs
    caps = [4 * len(b) + 4 if i % 4 else i % 5 for i, b in enumerate(rs_blocks)]
    args = iter(list(zip(devs, caps)) * 2)

    def step(r, b):
        d, cap = next(args)
        return ctrl_run(r, b, d, cap)

    compare(variant, make_resamp(P, T, rate), step, resamp.resamp_destroy, rs_blocks)


@pytest.fixture
def converter():
    def make(compensate, rate, agc):
        def create():
            r = rc.RateConverter_create_matched(compensate, 1, 8, 32, rate, 0.35, 2.0)
            if agc:
                assert rc.RateConverter_enable_agc(r, 0.01, 1.0) == 0
            return r
        return create
    return make


def converter_blocks(rs_blocks):
    x = np.concatenate(rs_blocks)
    x = np.where(np.isfinite(x), x, 0).astype(np.complex64)  # the AGC level would stay non-finite
    return np.split(x, np.cumsum([len(b) for b in rs_blocks])[:-1])


def pushes(cap=None):
    """The converter fed one input at a time, as a block with room for cap outputs would
    take them (inputs after the room is used up are dropped)."""
    def run(r, b):
        out, total = [], 0
        room = 4 * len(b) + 8 if cap is None else cap
        y = np.zeros(64, np.complex64)
        for v in b:
            if total >= room:
                break
            m = rc.RateConverter_execute_ctrl_push(r, ptr(y), min(64, room - total), CF32(v.real, v.imag), 0.01)
            out.append(y[:m].copy())
            total += m
        return np.concatenate(out) if out else y[:0]
    return run


RATES = [(1.0, 0), (0.5, 1), (2.0, 0), (1 / 24, 1)]


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("rate, compensate", RATES)
@pytest.mark.parametrize("agc", [False, True])
def test_matched_converter(variant, rate, compensate, agc, converter, rs_blocks):
    blocks = converter_blocks(rs_blocks)
    caps = [None if i % 3 else 5 for i in range(len(blocks))]
    runs = iter(caps * 2)
    compare(variant, converter(compensate, rate, agc), lambda r, b: execute_ctrl(r, b, 0.01, next(runs)),
            rc.RateConverter_destroy, blocks)


# The block path runs the AGC over chunks whose outputs surely fit and one input at a time
# where the room is short; the push form is the reference.
@pytest.mark.parametrize("rate, compensate", RATES)
@pytest.mark.parametrize("agc", [False, True])
def test_matched_converter_block_equals_pushes(rate, compensate, agc, converter, rs_blocks):
    blocks = converter_blocks(rs_blocks)
    make = converter(compensate, rate, agc)
    got = stream("generic", make, lambda r, b: execute_ctrl(r, b, 0.01), rc.RateConverter_destroy, blocks)
    ref = stream("generic", make, pushes(), rc.RateConverter_destroy, blocks)
    for g, r in zip(got, ref):
        assert_same_bits(g, r)


@pytest.mark.parametrize("cap", [1, 2, 7, 100])
def test_matched_converter_short_room_equals_pushes(cap, converter, rs_blocks):
    # At rate 1 the terminal stage is the only one, so a block with short room and the
    # pushes it takes leave the converter alike.
    blocks = converter_blocks(rs_blocks)
    make = converter(0, 1.0, True)
    got = stream("generic", make, lambda r, b: execute_ctrl(r, b, 0.01, cap), rc.RateConverter_destroy, blocks)
    ref = stream("generic", make, pushes(cap), rc.RateConverter_destroy, blocks)
    for g, r in zip(got, ref):
        assert_same_bits(g, r)


@pytest.mark.parametrize("variant", wide())
@pytest.mark.parametrize("taps", [1, 2, 3, 8, 9, 19, 33])
@pytest.mark.parametrize("real", [False, True])
def test_halfbands(variant, taps, real, rs_blocks):
    h = rng.standard_normal(taps).astype(np.float32)
    api, prefix = (r2c, "hbdecim_r2c") if real else (hb, "hbdecim")
    caps = iter([None if i % 4 else 3 for i in range(len(rs_blocks))] * 2)

    def run(d, b):
        b = np.ascontiguousarray(b.real if real else b)
        cap = next(caps)
        cap = len(b) // 2 + 1 if cap is None else cap
        y = np.zeros(cap, np.complex64)
        m = getattr(api, prefix + "_execute")(d, b.ctypes.data_as(f32p) if real else b.ctypes.data, len(b),
                                              y.ctypes.data, cap)
        return y[:m]

    make = lambda: getattr(api, prefix + "_create")(taps, ptr(h))  # noqa: E731
    compare(variant, make, run, getattr(api, prefix + "_destroy"), rs_blocks)
