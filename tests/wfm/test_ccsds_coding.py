"""CCSDS randomisers, attached sync marker and the (255,223) Reed-Solomon code."""
import ctypes
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.kn_code_models import LEGACY, MARKER, RAND, RsModel, seq
from support.kn_codes import L, AsmResult, RandState, RandTable, RsStats, ptr

# ---------------------------------------------------------------- randomisers




def test_randomiser_tables():
    assert (RAND.taps, RAND.seed, RAND.stages, RAND.period) == (0x10004, 0x38E3, 17, 0x1FFFF)
    assert (LEGACY.taps, LEGACY.seed, LEGACY.stages, LEGACY.period) == (0x95, 0xFF, 8, 0xFF)


def minimal_period(s, period):
    return min(d for d in range(1, period + 1) if period % d == 0 and np.array_equal(s[d:d + period], s[:period]))


@pytest.mark.parametrize("which,exponents,prefix,period", [
    ("rand", [17, 14, 0], "0001 1100 0111 0001 1011 1001 0001 1011", 2**17 - 1),
    ("legacy", [8, 7, 5, 3, 0], "1111 1111 0100 1000 0000 1110 1100 0000", 255),
])
def test_sequence_follows_its_generator_polynomial(which, exponents, prefix, period):
    table = RAND if which == "rand" else LEGACY
    got = seq(table, 2 * period + 40)
    want_prefix = [int(c) for c in prefix if c != " "]
    assert got[:32].tolist() == want_prefix
    deg = max(exponents)
    # x^deg + sum of x^e: s[k] = XOR of s[k - deg + e] over the lower exponents e.
    s = list(got[:deg])
    for k in range(deg, len(got)):
        v = 0
        for e in exponents:
            if e != deg:
                v ^= s[k - deg + e]
        s.append(v)
    assert np.array_equal(got, np.array(s, dtype=np.uint8))
    assert minimal_period(got, period) == period


def test_default_sequence_and_null_table_are_the_17_stage_one():
    ref = seq(RAND, 500)
    assert np.array_equal(seq(None, 500), ref)
    out = np.zeros(500, dtype=np.uint8)
    L.ccsds_tm_rand_seq_with(None, ptr(out), 500)
    assert np.array_equal(out, ref)
    assert ref[:17].tolist() == [0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1]
    assert seq(LEGACY, 8).tolist() == [1] * 8


def test_state_steps_continue_the_sequence():
    st = RandState()
    L.ccsds_tm_rand_init(ctypes.byref(st), None)
    assert (st.reg, st.taps, st.stages) == (0x38E3, 0x10004, 17)
    assert [L.ccsds_tm_rand_step(ctypes.byref(st)) for _ in range(300)] == seq(None, 300).tolist()
    L.ccsds_tm_rand_init(ctypes.byref(st), RandTable(0x95, 0x1FF, 8, 255))
    assert st.reg == 0xFF  # seed masked to the stage count


@pytest.mark.parametrize("table", [None, "legacy"])
def test_randomise_xors_the_sequence_and_undoes_itself(table):
    t = LEGACY if table else None
    ref = seq(t, 1000)
    bits = np.random.default_rng(2).integers(0, 256, 1000).astype(np.uint8)
    work = bits.copy()
    do = (lambda b: L.ccsds_tm_randomise_with(ctypes.byref(t), ptr(b), len(b))) if t else \
        (lambda b: L.ccsds_tm_randomise(ptr(b), len(b)))
    do(work)
    assert np.array_equal(work, (bits & 1) ^ ref)
    do(work)
    assert np.array_equal(work, bits & 1)
    zeros = np.zeros(1000, dtype=np.uint8)
    do(zeros)
    assert np.array_equal(zeros, ref)


@pytest.mark.parametrize("stages", [0, 32, 33, 2**32 - 1])
def test_tables_with_out_of_range_stage_counts_stay_defined(stages):
    # A register has at most 32 stages; none gives a constant 0.
    out = seq(RandTable(0x80000001, 0xDEADBEEF, stages, 0), 64)
    if stages == 0:
        assert not out.any()
    else:
        assert np.array_equal(out, seq(RandTable(0x80000001, 0xDEADBEEF, 32, 0), 64))
        assert out[:32].tolist() == [(0xDEADBEEF >> (31 - i)) & 1 for i in range(32)]


# ---------------------------------------------------------------- attached sync marker

def test_marker_bits():
    out = np.zeros(32, dtype=np.uint8)
    L.ccsds_tm_asm_bits(ptr(out))
    assert out.tolist() == MARKER


def find(bits, max_errors):
    bits = np.ascontiguousarray(bits, dtype=np.uint8)
    r = AsmResult(99, 99, 99)
    found = L.ccsds_tm_asm_find(ptr(bits), len(bits), max_errors, ctypes.byref(r))
    return found, (r.position, r.inverted, r.errors)


def flip(bits, *pos):
    b = list(bits)
    for p in pos:
        b[p] ^= 1
    return b


INV = [b ^ 1 for b in MARKER]


@pytest.mark.parametrize("bits,max_errors,want", [
    (MARKER, 0, (1, (0, 0, 0))),
    (INV, 0, (1, (0, 1, 0))),
    (flip(MARKER, 5), 0, (0, (99, 99, 99))),
    (flip(MARKER, 5), 1, (1, (0, 0, 1))),
    (flip(INV, 0, 31), 2, (1, (0, 1, 2))),
    (MARKER[:31], 32, (0, (99, 99, 99))),
    ([0] * 7 + [b | 0xFE for b in MARKER] + [1] * 3, 0, (1, (7, 0, 0))),
    (flip(MARKER, *range(16)), 16, (1, (0, 0, 16))),                  # 16 differences: not inverted
    ([0] * 40 + MARKER + [0] * 5 + MARKER, 0, (1, (40, 0, 0))),      # first position wins
    ([1, 0] * 20 + MARKER, 0, (1, (40, 0, 0))),
])
def test_marker_search(bits, max_errors, want):
    assert find(bits, max_errors) == want


def test_marker_search_at_the_last_position_and_without_result_record():
    rng = np.random.default_rng(5)
    noise = rng.integers(0, 2, 500).astype(np.uint8)
    bits = np.concatenate([noise, MARKER]).astype(np.uint8)
    found, (pos, inv, err) = find(bits, 0)
    assert found and pos <= 500 and err == 0
    if pos == 500:
        assert inv == 0
    assert L.ccsds_tm_asm_find(ptr(bits), len(bits), 0, None) == 1


# ---------------------------------------------------------------- Reed-Solomon (255,223)

TO_DUAL = [0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B]
TO_CONV = [0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC]
MODEL = RsModel(8, 0x87, 32, 112, 11)


def linear_map(consts, x):
    y = 0
    for b in range(8):
        if x & (0x80 >> b):
            y ^= consts[b]
    return y


def test_dual_basis_maps_are_mutual_inverses():
    to_dual = [L.ccsds_tm_rs_conv_to_dual(x) for x in range(256)]
    to_conv = [L.ccsds_tm_rs_dual_to_conv(x) for x in range(256)]
    assert to_dual == [linear_map(TO_DUAL, x) for x in range(256)]
    assert to_conv == [linear_map(TO_CONV, x) for x in range(256)]
    assert [to_conv[to_dual[x]] for x in range(256)] == list(range(256))
    assert [to_dual[to_conv[x]] for x in range(256)] == list(range(256))


def test_ccsds_generator():
    g = L.ccsds_tm_rs_generator()
    coeffs = [g[i] for i in range(33)]
    assert coeffs == MODEL.g[::-1]
    assert coeffs == coeffs[::-1] and coeffs[32] == 1  # roots come in reciprocal pairs


def dual_encode(data):
    """The model's codeword in the dual basis."""
    conv = [linear_map(TO_CONV, x) for x in data]
    return np.array([linear_map(TO_DUAL, x) for x in MODEL.encode(conv)], dtype=np.uint8)


def rs_encode(data):
    data = np.ascontiguousarray(data, dtype=np.uint8)
    parity = np.full(32, 0xAA, dtype=np.uint8)
    L.ccsds_tm_rs_encode(ptr(data), ptr(parity))
    return np.concatenate([data, parity])


def test_encode_matches_the_model_in_the_dual_basis():
    rng = np.random.default_rng(1)
    for _ in range(3):
        data = rng.integers(0, 256, 223).astype(np.uint8)
        word = rs_encode(data)
        assert np.array_equal(word, dual_encode(data))
        assert L.ccsds_tm_rs_codeword_ok(ptr(word)) == 1
    zero = rs_encode(np.zeros(223, dtype=np.uint8))
    assert not zero.any() and L.ccsds_tm_rs_codeword_ok(ptr(zero)) == 1
    # A conventional-basis codeword is not a channel codeword.
    conv = np.array(MODEL.encode(data.tolist()), dtype=np.uint8)
    assert L.ccsds_tm_rs_codeword_ok(ptr(conv)) == 0


@pytest.mark.parametrize("n_err", [1, 8, 16])
def test_decode_corrects_up_to_16_octets(n_err):
    rng = np.random.default_rng(n_err)
    word = rs_encode(rng.integers(0, 256, 223))
    bad = word.copy()
    pos = rng.choice(255, n_err, replace=False)
    bad[pos] ^= rng.integers(1, 256, n_err).astype(np.uint8)
    assert L.ccsds_tm_rs_codeword_ok(ptr(bad)) == 0
    assert L.ccsds_tm_rs_decode(ptr(bad)) == n_err
    assert np.array_equal(bad, word)
    assert L.ccsds_tm_rs_decode(ptr(bad)) == 0 and np.array_equal(bad, word)


def test_seventeen_errors_are_reported_or_miscorrected_never_half_written():
    rng = np.random.default_rng(17)
    failures = 0
    for _ in range(10):
        bad = rs_encode(rng.integers(0, 256, 223))
        pos = rng.choice(255, 17, replace=False)
        bad[pos] ^= rng.integers(1, 256, 17).astype(np.uint8)
        before = bad.copy()
        r = L.ccsds_tm_rs_decode(ptr(bad))
        if r == -1:
            failures += 1
            assert np.array_equal(bad, before)
        else:
            assert np.count_nonzero(bad != before) == r <= 16 and L.ccsds_tm_rs_codeword_ok(ptr(bad)) == 1
    assert failures


def block_encode(data, depth):
    data = np.ascontiguousarray(data, dtype=np.uint8)
    out = np.full(8 * 255, 0x55, dtype=np.uint8)
    return L.ccsds_tm_rs_encode_block(ptr(data), depth, ptr(out)), out


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 5, 8])
def test_interleaved_block_is_codewords_side_by_side(depth):
    rng = np.random.default_rng(depth)
    data = rng.integers(0, 256, depth * 223).astype(np.uint8)
    n, out = block_encode(data, depth)
    assert n == depth * 255
    assert np.array_equal(out[:depth * 223], data)
    for i in range(depth):
        assert np.array_equal(out[:n][i::depth], dual_encode(data[i::depth]))


@pytest.mark.parametrize("depth", [0, 6, 7, 9, 2**32 - 1])
def test_block_functions_refuse_other_depths(depth):
    n, out = block_encode(np.zeros(223 * 8, dtype=np.uint8), depth)
    assert n == 0 and np.all(out == 0x55)
    block = np.zeros(255 * 8, dtype=np.uint8)
    st = RsStats(7, 7, 7, 7)
    assert L.ccsds_tm_rs_decode_block(ptr(block), depth, ctypes.byref(st)) == 0
    assert (st.depth, st.corrected, st.failed, st.symbols_corrected) == (7, 7, 7, 7)


def test_depth_two_places_codewords_alternately():
    data = np.arange(446, dtype=np.uint32).astype(np.uint8)
    _, out = block_encode(data, 2)
    assert out[0] == data[0] and out[1] == data[1]  # data octet 0 of codewords 0 and 1


@pytest.mark.parametrize("depth", [1, 4, 8])
def test_interleaving_spreads_a_burst_over_the_codewords(depth):
    rng = np.random.default_rng(depth + 10)
    n, clean = block_encode(rng.integers(0, 256, depth * 223), depth)
    clean = clean[:n]
    block = clean.copy()
    start = 37
    block[start:start + 16 * depth] ^= 0xFF  # 16 octets of every codeword
    st = RsStats()
    assert L.ccsds_tm_rs_decode_block(ptr(block), depth, ctypes.byref(st)) == depth * 223
    assert np.array_equal(block, clean)
    assert (st.depth, st.corrected, st.failed, st.symbols_corrected) == (depth, depth, 0, 16 * depth)


def test_block_decode_counts_failed_corrected_and_clean_codewords():
    rng = np.random.default_rng(3)
    n, clean = block_encode(rng.integers(0, 256, 3 * 223), 3)
    clean = clean[:n]
    block = clean.copy()
    # Codeword 0: 40 errors (beyond repair), codeword 1: 3 errors, codeword 2: clean.
    for j in rng.choice(255, 40, replace=False):
        block[0 + 3 * j] ^= 0x01
    for j in (0, 100, 254):
        block[1 + 3 * j] ^= 0x80
    bad0 = block[0::3].copy()
    st = RsStats()
    assert L.ccsds_tm_rs_decode_block(ptr(block), 3, ctypes.byref(st)) == 669
    assert np.array_equal(block[1::3], clean[1::3]) and np.array_equal(block[2::3], clean[2::3])
    assert np.array_equal(block[0::3], bad0)
    assert (st.depth, st.corrected, st.failed, st.symbols_corrected) == (3, 1, 1, 3)
    assert L.ccsds_tm_rs_decode_block(ptr(block), 3, None) == 669


def test_first_use_from_many_threads_builds_the_shared_tables_once():
    script = textwrap.dedent("""
        import ctypes, sys, threading
        import numpy as np
        sys.path.insert(0, %r)
        from support.kn_codes import L, FrameOpts, ptr
        from support.kn_wfm import Desc
        # Resolve the functions first so that the threads race only on the table fills.
        for name in ("ccsds_tm_rs_encode", "ccsds_tm_rs_generator", "ccsds_tm_frame_describe"):
            getattr(L, name)
        data = np.arange(223, dtype=np.uint8)
        results, barrier = [], threading.Barrier(8)
        def work(k):
            barrier.wait()
            if k %% 2:
                d = Desc()
                L.ccsds_tm_frame_describe(ctypes.byref(FrameOpts(0, 0, 1, 0)), 1, None, ctypes.byref(d))
                results.append(("marker", bytes(d.fields[0].gen.bits[i] for i in range(32))))
            parity = np.zeros(32, dtype=np.uint8)
            L.ccsds_tm_rs_encode(ptr(data), ptr(parity))
            g = L.ccsds_tm_rs_generator()
            results.append(("rs", bytes(parity) + bytes(g[i] for i in range(33))))
        ts = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        for kind in ("rs", "marker"):
            got = {r for k, r in results if k == kind}
            print(len(got), got.pop().hex())
    """ % str(__import__("pathlib").Path(__file__).resolve().parents[1]))
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, check=True).stdout.split()
    ref = rs_encode(np.arange(223, dtype=np.uint8))[223:]
    g = L.ccsds_tm_rs_generator()
    assert out[0] == "1" and out[1] == (bytes(ref) + bytes(g[i] for i in range(33))).hex()
    assert out[2] == "1" and out[3] == bytes(MARKER).hex()
