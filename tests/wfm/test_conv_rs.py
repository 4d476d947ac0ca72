"""Generic convolutional encoder and Reed-Solomon codec, against models written here."""
import ctypes

import numpy as np
import pytest

from support.kn_code_models import GF, RsModel, shift_register_model
from support.kn_codes import L, ConvCode, RsCodec, RsParams, ptr

# ---------------------------------------------------------------- convolutional encoder


def make_code(K, gens, invert=0):
    g = (ctypes.c_uint32 * 6)(*(list(gens) + [0] * (6 - len(gens))))
    return ConvCode(K, len(gens), g, invert)


def encode(code, bits, state=None, cap=None):
    st = ctypes.c_uint32(0) if state is None else state
    bits = np.ascontiguousarray(bits, dtype=np.uint8)
    cap = len(bits) * code.n if cap is None else cap
    out = np.full(max(cap, 1), 7, dtype=np.uint8)
    n = L.conv_encode(ctypes.byref(st), ctypes.byref(code), ptr(bits), len(bits), ptr(out), cap)
    return n, out, st


CODES = [
    pytest.param(7, [0x79, 0x5B], 2, id="K7-rate-half-second-inverted"),
    pytest.param(3, [0b111, 0b101, 0b011], 5, id="K3-rate-third"),
    pytest.param(9, [0x1AF], 0, id="K9-single-output"),
    pytest.param(2, [1, 2, 3, 1, 2, 3], 0b101010, id="K2-six-outputs"),
]


@pytest.mark.parametrize("K,gens,invert", CODES)
def test_encoder_matches_shift_register_model_across_calls(K, gens, invert):
    rng = np.random.default_rng(K)
    bits = rng.integers(0, 2, 997).astype(np.uint8)
    code = make_code(K, gens, invert)
    st = ctypes.c_uint32(0)
    L.conv_enc_init(ctypes.byref(st))
    pieces = []
    for lo, hi in [(0, 1), (1, 5), (5, 400), (400, 997)]:
        n, out, st = encode(code, bits[lo:hi], st)
        assert n == (hi - lo) * len(gens)
        pieces.append(out[:n])
    assert np.array_equal(np.concatenate(pieces), shift_register_model(K, gens, invert, bits))
    # The state is the last K-1 input bits, newest in bit K-2.
    want = sum(int(b) << (K - 2 - i) for i, b in enumerate(bits[::-1][: K - 1]))
    assert st.value == want


def test_step_outputs_cover_every_state_of_the_ccsds_code():
    code = make_code(7, [0x79, 0x5B], 2)
    for state in range(64):
        history = [(state >> i) & 1 for i in range(6)]  # bit 0 is the oldest input
        for bit in (0, 1):
            want = shift_register_model(7, [0x79, 0x5B], 2, history + [bit])[-2:]
            got = L.conv_outputs(ctypes.byref(code), state, bit)
            assert [got & 1, got >> 1] == list(want)


def test_ccsds_code_single_one_and_zeros():
    code = make_code(7, [0x79, 0x5B], 2)
    n, out, _ = encode(code, [1])
    assert list(out[:n]) == [1, 0]
    n, out, _ = encode(code, [0] * 5)
    assert list(out[:n]) == [0, 1] * 5


def test_only_the_low_bit_of_input_and_state_count():
    code = make_code(7, [0x79, 0x5B], 2)
    bits = np.array([1, 0, 1, 1, 0, 0, 1], dtype=np.uint8)
    _, ref, _ = encode(code, bits)
    _, got, _ = encode(code, bits | 0xFE)
    assert np.array_equal(got[:14], ref[:14])
    # A state word with bits beyond K-1 behaves as its last K-1 input bits.
    _, ref, _ = encode(code, bits, ctypes.c_uint32(0b101101))
    _, got, _ = encode(code, bits, ctypes.c_uint32(0xFFFFFFC0 | 0b101101))
    assert np.array_equal(got[:14], ref[:14])
    assert L.conv_outputs(ctypes.byref(code), 0xFFFFFFC0, 0) == L.conv_outputs(ctypes.byref(code), 0, 0)


def test_encoding_forward_over_a_frame_at_the_end_of_the_output():
    code = make_code(7, [0x79, 0x5B], 2)
    bits = np.random.default_rng(3).integers(0, 2, 300).astype(np.uint8)
    buf = np.zeros(600, dtype=np.uint8)
    buf[300:] = bits
    st = ctypes.c_uint32(0)
    n = L.conv_encode(ctypes.byref(st), ctypes.byref(code), ptr(buf[300:]), 300, ptr(buf), 600)
    assert n == 600
    assert np.array_equal(buf, shift_register_model(7, [0x79, 0x5B], 2, bits))


@pytest.mark.parametrize("n_in,cap", [(10, 19), (0, 100)], ids=["cap-one-short", "no-input"])
def test_encode_refuses_without_writing(n_in, cap):
    code = make_code(7, [0x79, 0x5B], 2)
    st = ctypes.c_uint32(0b10101)
    n, out, st = encode(code, np.ones(n_in, dtype=np.uint8), st, cap)
    assert n == 0 and np.all(out == 7) and st.value == 0b10101


def test_encode_refuses_an_output_count_that_overflows():
    code = make_code(7, [0x79, 0x5B], 2)
    bits = np.ones(4, dtype=np.uint8)
    out = np.full(8, 7, dtype=np.uint8)
    st = ctypes.c_uint32(0)
    assert L.conv_encode(ctypes.byref(st), ctypes.byref(code), ptr(bits), 2**63 + 1, ptr(out), 2**64 - 1) == 0
    assert np.all(out == 7)


@pytest.mark.parametrize("K,gens,ok", [
    (2, [1], 1), (9, [0x1FF], 1), (1, [1], 0), (10, [1], 0),
    (7, [], 0), (7, [1] * 6, 1),
    (7, [0x79, 0], 0), (7, [0x80], 0), (7, [0x7F], 1),
])
def test_code_limits(K, gens, ok):
    code = make_code(K, gens) if gens else ConvCode(K, 0)
    assert L.conv_code_valid(ctypes.byref(code)) == ok
    if not ok:
        assert encode(code, [1, 0, 1], cap=64)[0] == 0


def test_code_with_seven_outputs_is_invalid():
    code = make_code(7, [1] * 6)
    code.n = 7
    assert L.conv_code_valid(ctypes.byref(code)) == 0
    assert L.conv_code_valid(None) == 0


# ---------------------------------------------------------------- GF(2^m) model


PARAMS = [
    pytest.param((8, 0x87, 32, 112, 11), id="m8-nroots32-fcr112-prim11"),
    pytest.param((8, 0x1D, 16, 0, 1), id="m8-nroots16"),
    pytest.param((6, 0x03, 10, 0xFFFFFFF7, 5), id="m6-fcr-near-2^32"),
    pytest.param((4, 0x03, 4, 1, 1), id="m4"),
    pytest.param((3, 0x03, 2, 5, 3), id="m3"),
    pytest.param((2, 0x03, 2, 0, 1), id="m2"),
]


def build(params):
    c = RsCodec()
    assert L.rs_init(ctypes.byref(c), ctypes.byref(RsParams(*params))) == 1
    return c


def arr(x):
    return np.ascontiguousarray(x, dtype=np.uint8)


@pytest.mark.parametrize("params", PARAMS)
def test_codec_tables_and_generator(params):
    m, poly = params[0], params[1]
    c, f = build(params), GF(m, poly)
    nn = (1 << m) - 1
    assert (c.nn, c.kk, c.t) == (nn, nn - params[2], params[2] // 2)
    x = 1
    for i in range(2 * nn - 1):
        assert c.alpha_to[i] == x
        if i < nn:
            assert c.index_of[x] == i
        x = f.mul(x, 2)
    assert c.index_of[0] == 255 and all(c.index_of[v] == 255 for v in range(nn + 1, 256))
    g = RsModel(*params).g[::-1]
    got = L.rs_generator(ctypes.byref(c))
    assert [got[i] for i in range(params[2] + 1)] == g


@pytest.mark.parametrize("params", PARAMS)
def test_systematic_encoding_and_syndromes(params):
    c, model = build(params), RsModel(*params)
    rng = np.random.default_rng(params[0])
    for _ in range(3):
        data = rng.integers(0, model.nn + 1, model.kk).astype(np.uint8)
        parity = np.zeros(model.nroots, dtype=np.uint8)
        L.rs_encode(ctypes.byref(c), ptr(data), ptr(parity))
        word = model.encode(data.tolist())
        assert parity.tolist() == word[model.kk:]
        assert L.rs_codeword_ok(ctypes.byref(c), ptr(arr(word))) == 1
        word[rng.integers(model.nn)] ^= 1
        s = np.zeros(model.nroots, dtype=np.uint8)
        L.rs_syndromes(ctypes.byref(c), ptr(arr(word)), ptr(s))
        assert s.tolist() == model.syndromes(word)
        assert L.rs_codeword_ok(ctypes.byref(c), ptr(arr(word))) == 0


def corrupt(rng, word, n_err, nn):
    bad = np.array(word, dtype=np.uint8)
    pos = rng.choice(len(word), n_err, replace=False)
    bad[pos] ^= rng.integers(1, nn + 1, n_err).astype(np.uint8)
    return bad


@pytest.mark.parametrize("params", PARAMS)
def test_decoder_corrects_up_to_t_errors(params):
    c, model = build(params), RsModel(*params)
    rng = np.random.default_rng(7)
    t = model.nroots // 2
    for n_err in sorted({0, 1, t}):
        for _ in range(4):
            word = model.encode(rng.integers(0, model.nn + 1, model.kk).tolist())
            bad = corrupt(rng, word, n_err, model.nn)
            assert L.rs_decode(ctypes.byref(c), ptr(bad)) == n_err
            assert bad.tolist() == word


@pytest.mark.parametrize("params", PARAMS[:4])
def test_beyond_t_errors_fail_untouched_or_land_on_a_codeword(params):
    c, model = build(params), RsModel(*params)
    rng = np.random.default_rng(11)
    t = model.nroots // 2
    failures = 0
    for trial in range(30):
        word = model.encode(rng.integers(0, model.nn + 1, model.kk).tolist())
        bad = corrupt(rng, word, t + 1 + trial % 3, model.nn)
        before = bad.copy()
        r = L.rs_decode(ctypes.byref(c), ptr(bad))
        if r == -1:
            failures += 1
            assert np.array_equal(bad, before)
        else:
            # A miscorrection is a real codeword within t symbols of what was received.
            changed = int(np.count_nonzero(bad != before))
            assert 1 <= r <= t and changed == r
            assert model.syndromes(bad.tolist()) == [0] * model.nroots
    assert failures > 0


def test_symbol_bits_above_the_field_are_ignored():
    params = (4, 0x03, 4, 1, 1)
    c, model = build(params), RsModel(*params)
    word = arr(model.encode(list(range(1, 12))))
    noisy = word | 0xF0
    assert L.rs_codeword_ok(ctypes.byref(c), ptr(noisy)) == 1
    data = noisy[:11].copy()
    parity = np.zeros(4, dtype=np.uint8)
    L.rs_encode(ctypes.byref(c), ptr(data), ptr(parity))
    assert parity.tolist() == word[11:].tolist()


@pytest.mark.parametrize("params,ok", [
    ((8, 0x87, 32, 112, 11), 1),
    ((1, 0x01, 2, 0, 1), 0), ((9, 0x11, 2, 0, 1), 0),
    ((8, 0x00, 32, 0, 1), 0), ((8, 0x86, 32, 0, 1), 0), ((8, 0x187, 32, 0, 1), 0),
    ((8, 0x1_0087, 32, 0, 1), 1),              # only the low 16 bits of poly count
    ((8, 0x87, 3, 0, 1), 0), ((8, 0x87, 0, 0, 1), 0), ((8, 0x87, 66, 0, 1), 0), ((8, 0x87, 64, 0, 1), 1),
    ((3, 0x03, 8, 0, 1), 0), ((3, 0x03, 6, 0, 1), 1), ((2, 0x03, 4, 0, 1), 0),
    ((8, 0x87, 32, 0, 0), 0), ((8, 0x87, 32, 0, 3), 0), ((8, 0x87, 32, 0, 5), 0),
    ((8, 0x87, 32, 0, 15), 0), ((8, 0x87, 32, 0, 17), 0), ((8, 0x87, 32, 0, 255), 0),
    ((8, 0x87, 32, 0, 256), 1), ((8, 0x87, 32, 2**32 - 1, 1), 1),
])
def test_parameter_limits(params, ok):
    p = RsParams(*params)
    assert L.rs_code_valid(ctypes.byref(p)) == ok
    c = RsCodec()
    assert L.rs_init(ctypes.byref(c), ctypes.byref(p)) == ok


@pytest.mark.parametrize("m,poly", [(8, 0x1B), (4, 0x05), (6, 0x07), (3, 0x01)])
def test_non_primitive_polynomial_is_refused(m, poly):
    f, x, order = GF(m, poly), 2, 1
    while x != 1:
        x, order = f.mul(x, 2), order + 1
    assert order < (1 << m) - 1  # the model agrees: alpha does not reach every element
    c = RsCodec()
    assert L.rs_init(ctypes.byref(c), ctypes.byref(RsParams(m, poly, 2, 0, 1))) == 0
