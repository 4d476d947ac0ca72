import ctypes as C
import math

import numpy as np
import pytest
from scipy.signal import upfirdn

from support.kn_resample import (bank_of, cf32, ctrl_push, ctrl_run, f32p, f64p, get_state, made, ptr,
                         resamp, resamp_run, set_state)

rng = np.random.default_rng(11)
TWO32 = 1 << 32


def crandn(n):
    return cf32(rng.standard_normal(n) + 1j * rng.standard_normal(n))


@pytest.fixture
def make():
    yield from made(resamp.resamp_create, resamp.resamp_destroy)


@pytest.fixture
def make_custom():
    def create(bank, rate):
        bank = np.ascontiguousarray(bank, np.float32)
        return resamp.resamp_create_custom(bank.shape[0], bank.shape[1], ptr(bank), rate)

    yield from made(create, resamp.resamp_destroy)


def builtin_bank():
    """The 4096 x 19 Kaiser-windowed sinc, computed in double precision."""
    c = 38912
    j = np.arange(77825)
    d = (j - c).astype(np.float64)
    beta = 5.65326
    w = np.i0(beta * np.sqrt(1 - (d / c) ** 2)) / np.i0(beta)
    th = d * np.pi / 4096
    with np.errstate(invalid="ignore", divide="ignore"):
        h = np.where(d == 0, 1.0, np.sin(th) / th) * w
    return h[:19 * 4096].reshape(19, 4096).T


def direct(bank, x, step, count, phase0=0, history=None):
    """Direct-form outputs: output m is formed at position phase0 + m * step (2^32 = one
    input), from its row and the inputs pushed before it, summed in float32 from tap 0
    (newest sample) upward."""
    p, t = bank.shape
    bits = (p - 1).bit_length()
    m = np.arange(count, dtype=object)
    pos = phase0 + m * step
    pushed = np.array([int(v) >> 32 for v in pos], np.int64)
    rows = np.array([(int(v) & 0xFFFFFFFF) >> (32 - bits) if bits else 0 for v in pos], np.int64)
    before = np.zeros(t, np.complex64) if history is None else cf32(history)
    xx = np.concatenate((before, cf32(x)))
    re = np.zeros(count, np.float32)
    im = np.zeros(count, np.float32)
    for k in range(t):
        s = xx[pushed - 1 - k + len(before)]
        h = bank[rows, k]
        re = re + s.real * h
        im = im + s.imag * h
    return (re + 1j * im).astype(np.complex64)


def direct_count(n, step, phase0=0):
    """Outputs of a block of n inputs: the block ends with the step that pushes the last."""
    return -((phase0 - n * TWO32) // step)


def transposed(bank, x, inc, rate, phase0=0, extra=0):
    """Decimating-form outputs in double precision: input i lands in output period
    floor(pos_i / 2^32) and spreads over that output and the T - 1 after it (extra: how
    many of those later outputs to return beyond the block's own)."""
    p, t = bank.shape
    bits = (p - 1).bit_length()
    n = len(x)
    pos = phase0 + np.arange(n, dtype=np.int64) * (inc if inc else TWO32)
    period = pos >> 32
    rows = (pos & 0xFFFFFFFF) >> (32 - bits) if bits else np.zeros(n, np.int64)
    count = int((phase0 + n * (inc if inc else TWO32)) >> 32)
    y = np.zeros(count + t, np.complex128)
    g = float(np.float32(rate))
    for d in range(t):
        np.add.at(y, period + d, g * x.astype(np.complex128) * bank[rows, t - 1 - d])
    return y[:count + extra]


def inc_of(rate):
    if rate >= 1:
        q = TWO32 / rate
        return int(q) if 0 < q < TWO32 else 0
    q = TWO32 * rate
    return int(q) & 0xFFFFFFFF if q > 0 else 0


def test_builtin_bank_is_the_windowed_sinc(make):
    r = make(2.0)
    bank = bank_of(r)
    assert bank.shape == (4096, 19)
    np.testing.assert_allclose(bank, builtin_bank(), rtol=0, atol=3e-7)
    assert resamp.resamp_dc_gain(r) == pytest.approx(float(np.sum(bank[0].astype(np.float64))), abs=0)
    assert resamp.resamp_get_num_phases(r) == 4096 and resamp.resamp_get_num_taps(r) == 19
    assert resamp.resamp_state_bytes(r) == 848


@pytest.mark.parametrize("rate, n, outputs", [(2.0, 100, 200), (0.5, 1024, 512), (1.0, 37, 37), (4.0, 10, 40)])
def test_block_counts(make, rate, n, outputs):
    assert len(resamp_run(make(rate), crandn(n))) == outputs


@pytest.mark.parametrize("rate, inc, interp", [
    (1.0, 0, 1), (1.0000001, inc_of(1.0000001), 1), (2.0, 1 << 31, 1), (0.5, 1 << 31, 0),
    (0.0, 0, 0), (-3.0, 0, 0), (float("nan"), 0, 0), (1e-12, 0, 0), (3.0, inc_of(3.0), 1),
])
def test_increment_and_form(make, rate, inc, interp):
    s = make(rate).contents
    assert (s.inc, s.interp) == (inc, interp)
    assert inc_of(1.0000001) != 0


class TestDirectForm:
    @pytest.mark.parametrize("rate", [1.0, 1.0000001, 1.37, 2.0, 3.3, 8.0])
    def test_matches_polyphase_oracle(self, make, rate):
        r = make(rate)
        x = crandn(300)
        step = inc_of(rate) or TWO32
        y = resamp_run(r, x)
        assert len(y) == direct_count(len(x), step)
        np.testing.assert_array_equal(y, direct(bank_of(r), x, step, len(y)))

    @pytest.mark.parametrize("rate", [1.0, 2.0, 1.37])
    def test_blocks_and_capacity_limits_continue_the_stream(self, make, rate):
        x = crandn(400)
        whole = resamp_run(make(rate), x)
        r = make(rate)
        out, used = [], 0
        for size, cap in [(5, 1000), (50, 7), (1, 1), (100, 3000), (0, 10), (10, 0)]:
            y = resamp_run(r, x[used:used + size], cap)
            out.append(y)
            # the inputs consumed are those pushed by the outputs written
            used = len(np.concatenate(out)) * (inc_of(rate) or TWO32) // TWO32
        got = np.concatenate(out)
        np.testing.assert_array_equal(got, whole[:len(got)])

    @pytest.mark.parametrize("up", [2, 4])
    def test_integer_interpolation_is_upfirdn_with_the_subsampled_prototype(self, make, up):
        r = make(float(up))
        x = crandn(200)
        y = resamp_run(r, x)
        bank = bank_of(r).astype(np.float64)
        proto = np.array([bank[s * 4096 // up, k] for k in range(19) for s in range(up)])
        ref = upfirdn(proto, x.astype(np.complex128), up)
        np.testing.assert_allclose(y[up:], ref[:len(y) - up], rtol=1e-5, atol=1e-5)

    def test_passband_tone_keeps_its_level(self, make):
        n = np.arange(2000)
        x = cf32(np.exp(2j * np.pi * 0.1 * n))
        y = resamp_run(make(2.0), x)[100:-100]
        assert np.abs(y).min() > 0.99 and np.abs(y).max() < 1.01


class TestTransposedForm:
    @pytest.mark.parametrize("rate", [0.5, 0.25, 0.8, 0.3333, 0.01, 0.9999999])
    def test_matches_polyphase_oracle(self, make, rate):
        r = make(rate)
        x = crandn(900)
        y = resamp_run(r, x)
        ref = transposed(bank_of(r).astype(np.float64), x, inc_of(rate), rate)
        assert len(y) == len(ref)
        np.testing.assert_allclose(y, ref, rtol=1e-5, atol=2e-6)

    @pytest.mark.parametrize("down", [2, 4])
    def test_integer_decimation_is_a_convolution(self, make, down):
        r = make(1.0 / down)
        x = crandn(800)
        y = resamp_run(r, x)
        bank = bank_of(r).astype(np.float64)
        # lag l of an output behind the input: d = l // down periods, row of input slot s
        f = np.array([bank[(down - 1 - l % down) * 4096 // down, 18 - l // down] for l in range(19 * down)])
        full = np.convolve(f, x.astype(np.complex128)) / down
        np.testing.assert_allclose(y, full[down * np.arange(len(y)) + down - 1], rtol=1e-5, atol=2e-6)

    def test_tones_through_a_decimation_by_two(self, make):
        n = np.arange(8192)
        low = resamp_run(make(0.5), cf32(np.exp(2j * np.pi * 0.05 * n)))[50:]
        high = resamp_run(make(0.5), cf32(np.exp(2j * np.pi * 0.4 * n)))[50:]
        assert np.abs(low).min() > 0.99 and np.abs(low).max() < 1.01
        assert 20 * np.log10(np.abs(high).max()) < -50

    def test_blocks_and_capacity_limits_continue_the_stream(self, make):
        x = crandn(500)
        inc = inc_of(0.37)
        whole = resamp_run(make(0.37), x)
        r = make(0.37)
        out, used = [], 0
        for size, cap in [(3, 100), (100, 5), (1, 1), (400, 1000)]:
            out.append(resamp_run(r, x[used:used + size], cap))
            # a full output stops the block at the input whose step completed it
            done = sum(len(y) for y in out)
            used = min(used + size, -((-done * TWO32) // inc)) if len(out[-1]) == cap else used + size
        got = np.concatenate(out)
        assert len(got) > 100
        np.testing.assert_array_equal(got, whole[:len(got)])

    def test_zero_rate_gives_one_zero_output_per_input(self, make):
        y = resamp_run(make(0.0), crandn(25))
        assert len(y) == 25 and not y.any()


class TestRateChange:
    def test_change_within_the_direct_form_is_seamless(self, make):
        r = make(1.5)
        x = crandn(300)
        a = resamp_run(r, x[:100])
        phase = r.contents.phase
        resamp.resamp_set_rate(r, 2.5)
        assert resamp.resamp_get_rate(r) == 2.5
        b = resamp_run(r, x[100:])
        bank = bank_of(r)
        np.testing.assert_array_equal(a, direct(bank, x, inc_of(1.5), len(a)))
        ref = direct(bank, x[100:], inc_of(2.5), len(b), phase0=phase, history=x[100 - 19:100][::1])
        np.testing.assert_array_equal(b, ref)

    def test_change_within_the_decimating_form_keeps_the_sums(self, make):
        # linear in the input: the outputs after the change are the new rate's outputs of
        # the later samples plus what the earlier samples still owed to later outputs
        x = crandn(600)
        r = make(0.5)
        a = resamp_run(r, x[:300])
        resamp.resamp_set_rate(r, 0.25)
        assert r.contents.interp == 0 and r.contents.inc == 1 << 30
        b = resamp_run(r, x[300:])
        bank = bank_of(r).astype(np.float64)
        owed = transposed(bank, x[:300], 1 << 31, 0.5, extra=18)
        np.testing.assert_allclose(a, owed[:150], rtol=1e-5, atol=2e-6)
        ref = transposed(bank, x[300:], 1 << 30, 0.25)
        ref[:18] += owed[150:]
        np.testing.assert_allclose(b, ref, rtol=1e-5, atol=2e-6)


class TestInterpFill:
    @pytest.mark.parametrize("rate", [1.0, 2.0, 1.37, 0.5, 0.8])
    def test_consumes_what_it_says_and_interpolates(self, make, rate):
        r = make(rate)
        x = crandn(2000)
        y = np.zeros(700, np.complex64)
        used = 0
        step = r.contents.inc or TWO32
        phase0 = 0
        got = []
        for n in (1, 0, 33, 300, 7):
            need = resamp.resamp_interp_inputs_needed(r, n)
            chunk = cf32(x[used:used + need + 5])
            assert resamp.resamp_interp_fill(r, ptr(chunk), ptr(y), n) == need
            got.append(y[:n].copy())
            used += need
        total = np.concatenate(got)
        np.testing.assert_array_equal(total, direct(bank_of(r), x, step, len(total), phase0))
        assert r.contents.phase == (len(total) * r.contents.inc) % TWO32

    def test_needed_inputs_for_long_requests_do_not_wrap(self, make):
        r = make(1.0000001)
        n = 1 << 40
        assert resamp.resamp_interp_inputs_needed(r, n) == (n * r.contents.inc) >> 32


def ctrl_step(rate, dev):
    s = rate + dev
    if s > 1e-6:
        t = 1 / s
        k = math.trunc(t)
        return k * TWO32 + min(math.floor(TWO32 * (t - k)), TWO32 - 1)
    return 1000000 * TWO32


class TestControlPort:
    def test_counts_per_push_at_rate_0_8(self, make):
        r = make(0.8)
        counts = [len(ctrl_push(r, np.complex64(1), 0.0, 4)) for _ in range(10)]
        assert counts == [1, 1, 1, 1, 0, 1, 1, 1, 1, 0]

    @pytest.mark.parametrize("rate, dev", [(0.8, 0.0), (1.0, 0.0), (0.8, 0.013), (2.0, 0.0), (1.0, -0.3),
                                           (3.7, 0.1), (0.05, 0.0)])
    def test_constant_deviation_matches_polyphase_oracle(self, make, rate, dev):
        r = make(rate)
        x = crandn(400)
        y = ctrl_run(r, x, dev)
        step = ctrl_step(rate, dev)
        # output j falls due at input floor(j * step / 2^32) and is written before it enters
        assert len(y) == direct_count(len(x), step)
        np.testing.assert_array_equal(y, direct(bank_of(r), x, step, len(y)))
        frac = (len(y) * (step & 0xFFFFFFFF)) % TWO32
        assert resamp.resamp_get_ctrl_acc(r) == frac / TWO32

    @pytest.mark.parametrize("rate", [0.8, 1.0, 2.5])
    def test_block_equals_pushes(self, make, rate):
        x = crandn(300)
        dev = rng.uniform(-0.05, 0.05, 300)
        block = ctrl_run(make(rate), x, dev)
        r = make(rate)
        pushed = np.concatenate([ctrl_push(r, x[i], dev[i], 16) for i in range(300)])
        np.testing.assert_array_equal(block, pushed)

    def test_inputs_without_room_keep_their_count(self, make):
        x = crandn(200)
        ref = make(1.3)
        r = make(1.3)
        counts_ref, counts = [], []
        for i in range(200):
            counts_ref.append(len(ctrl_push(ref, x[i], 0.0, 8)))
            counts.append(len(ctrl_push(r, x[i], 0.0, 0 if 40 <= i < 60 else (1 if i < 80 else 8))))
        assert sum(counts) == sum(counts_ref)
        assert counts[40:60] == [0] * 20

    def test_collapsed_rate_waits_a_million_inputs(self, make):
        r = make(1.0)
        dev = -1.0
        assert len(ctrl_run(r, crandn(1000000), dev)) == 1
        assert len(ctrl_run(r, crandn(1), dev)) == 1

    def test_does_not_disturb_the_block_phase(self, make):
        r = make(0.8)
        resamp_run(r, crandn(7))
        phase = r.contents.phase
        ctrl_run(r, crandn(50), 0.0)
        assert r.contents.phase == phase

    def test_zero_counts_or_capacity(self, make):
        r = make(0.8)
        x = crandn(4)
        d = np.zeros(4)
        y = np.zeros(4, np.complex64)
        assert resamp.resamp_execute_ctrl(r, ptr(x), ptr(d, f64p), 0, ptr(y), 4) == 0
        assert resamp.resamp_execute_ctrl(r, ptr(x), ptr(d, f64p), 4, ptr(y), 0) == 0
        assert r.contents.pending == 0 and r.contents.widx == 0


def run_all(r, x):
    """One block form call, then control-port pushes: the state every field carries."""
    a = resamp_run(r, x[:40], cap=13)
    b = ctrl_run(r, x[40:], 0.01, cap=25)
    return np.concatenate((a, b))


class TestState:
    @pytest.mark.parametrize("rate", [2.0, 0.37, 1.0])
    def test_round_trip_into_a_twin_then_continue(self, make, rate):
        a, b = make(rate), make(rate)
        run_all(a, crandn(90))
        assert set_state("resamp", b, get_state("resamp", a)) == 0
        x = crandn(120)
        np.testing.assert_array_equal(run_all(b, x), run_all(a, x))

    @pytest.mark.parametrize("taps", [1, 2, 3, 19])
    def test_custom_bank_sizes(self, make_custom, taps):
        bank = rng.standard_normal((8, taps)).astype(np.float32)
        a, b = make_custom(bank, 0.7), make_custom(bank, 0.7)
        s = 1 << (taps - 1).bit_length()
        assert resamp.resamp_state_bytes(a) == (16 * s + 16 * taps + 32 if taps >= 2 else 16 * s + 48)
        run_all(a, crandn(70))
        assert set_state("resamp", b, get_state("resamp", a)) == 0
        x = crandn(80)
        np.testing.assert_array_equal(run_all(b, x), run_all(a, x))

    def test_reset_returns_to_the_start(self, make):
        a = make(0.37)
        run_all(a, crandn(100))
        resamp.resamp_reset(a)
        assert get_state("resamp", a) == get_state("resamp", make(0.37))

    @pytest.mark.parametrize("off, data", [
        (0, b"RSMQ"), (4, b"\x01\x00"), (6, b"\x02"), (8, (848 + 16).to_bytes(4, "little")),
        (20, (32).to_bytes(8, "little")), (20, (1 << 63).to_bytes(8, "little")),
        (36, (33).to_bytes(4, "little")), (36, (2**32 - 1).to_bytes(4, "little")),
    ], ids=["tag", "version", "marker", "length", "write-index-32", "write-index-huge", "pending-beyond-history",
            "pending-huge"])
    def test_rejected_blob_leaves_the_object(self, make, off, data):
        a, b = make(2.0), make(2.0)
        run_all(a, crandn(50))
        run_all(b, crandn(50))
        before = get_state("resamp", b)
        blob = bytearray(get_state("resamp", a))
        blob[off:off + len(data)] = data
        assert set_state("resamp", b, bytes(blob)) == -4
        assert get_state("resamp", b) == before

    def test_pending_up_to_the_history_is_accepted(self, make):
        a, b = make(2.0), make(2.0)
        blob = bytearray(get_state("resamp", a))
        blob[36:40] = (32).to_bytes(4, "little")
        assert set_state("resamp", b, bytes(blob)) == 0

    def test_reserved_bytes_are_not_checked(self, make):
        a, b = make(2.0), make(2.0)
        run_all(a, crandn(50))
        blob = bytearray(get_state("resamp", a))
        blob[7] = 5
        blob[12:16] = b"\xff\xff\xff\xff"
        assert set_state("resamp", b, bytes(blob)) == 0

    @pytest.mark.parametrize("taps_a, taps_b", [(19, 17), (19, 33), (4, 3)])
    def test_other_bank_shapes_are_refused(self, make_custom, taps_a, taps_b):
        a = make_custom(np.ones((4, taps_a)), 1.0)
        b = make_custom(np.ones((4, taps_b)), 1.0)
        blob = get_state("resamp", a)
        room = resamp.resamp_state_bytes(b)
        padded = (blob + bytes(room))[:room]
        assert set_state("resamp", b, padded) == -4


class TestCustom:
    @pytest.mark.parametrize("p, t, rate", [(0, 3, 1.0), (4, 0, 1.0), (4, 3, 0.0), (4, 3, -1.0),
                                            (4, 3, float("nan")), (3, 3, 1.0), (6, 2, 1.0), (1 << 33, 1, 1.0)])
    def test_refused(self, p, t, rate):
        bank = np.ones(16, np.float32)
        assert not resamp.resamp_create_custom(p, t, ptr(bank), rate)

    def test_null_bank_refused(self):
        assert not resamp.resamp_create_custom(4, 3, None, 1.0)

    @pytest.mark.parametrize("p, t", [(1, 1), (1, 4), (2, 1), (8, 2), (64, 7)])
    @pytest.mark.parametrize("rate", [0.3, 0.5, 1.0, 2.0, 2.7])
    def test_both_forms_match_the_oracles(self, make_custom, p, t, rate):
        bank = rng.standard_normal((p, t)).astype(np.float32)
        r = make_custom(bank, rate)
        x = crandn(250)
        y = resamp_run(r, x)
        if rate >= 1:
            step = inc_of(rate) or TWO32
            np.testing.assert_array_equal(y, direct(bank, x, step, direct_count(len(x), step)))
        else:
            np.testing.assert_allclose(y, transposed(bank.astype(np.float64), x, inc_of(rate), rate),
                                       rtol=1e-5, atol=1e-5)

    def test_single_row_bank_is_an_fir_at_rate_one(self, make_custom):
        h = rng.standard_normal((1, 5)).astype(np.float32)
        r = make_custom(h, 1.0)
        x = crandn(60)
        y = resamp_run(r, x)
        np.testing.assert_allclose(y[1:], np.convolve(h[0], x)[:59], rtol=1e-5, atol=1e-5)
        assert resamp.resamp_dc_gain(r) == pytest.approx(float(np.sum(h[0].astype(np.float64))), abs=0)

    def test_bank_is_copied(self, make_custom):
        bank = np.ones((2, 3), np.float32)
        r = make_custom(bank, 2.0)
        bank[:] = 5
        assert resamp.resamp_dc_gain(r) == 3.0


class TestForwarders:
    def test_ctrl_runs_over_the_smaller_count(self):
        r = resamp.Resampler_create(0.8)
        try:
            x = crandn(10)
            d = np.zeros(5)
            y = np.zeros(20, np.complex64)
            m = resamp.Resampler_execute_ctrl(r, ptr(x), 10, ptr(d, f64p), 5, ptr(y), 20)
            assert m == 4 and r.contents.pending == 0
            assert r.contents.widx == (-5) % 32
        finally:
            resamp.Resampler_destroy(r)

    def test_max_out_and_getters(self):
        assert resamp.Resampler_execute_max_out() == 65536
        assert resamp.Resampler_execute_ctrl_max_out() == 65536
        bank = np.ones((16, 4), np.float32)
        r = resamp.Resampler_create_custom(16, 4, ptr(bank), 3.0)
        try:
            assert (resamp.Resampler_get_num_phases(r), resamp.Resampler_get_num_taps(r)) == (16, 4)
            resamp.Resampler_set_rate(r, 0.5)
            assert resamp.Resampler_get_rate(r) == 0.5
            assert resamp.Resampler_state_bytes(r) == resamp.resamp_state_bytes(r)
        finally:
            resamp.Resampler_destroy(r)
        resamp.Resampler_destroy(None)
        resamp.resamp_destroy(None)


def beta_formula(a):
    if a > 50:
        return 0.1102 * (a - 8.7)
    if 21 <= a <= 50:
        return 0.5842 * (a - 21) ** 0.4 + 0.07886 * (a - 21)
    return 0.0


@pytest.mark.parametrize("a", [60.0, 20.0, 21.0, 35.0, 50.0, 50.5, 120.0, 0.0, -5.0, float("nan")])
def test_kaiser_beta(a):
    assert resamp.kaiser_beta(a) == beta_formula(a)


def test_kaiser_beta_of_the_builtin_design():
    assert resamp.kaiser_beta(60.0) == pytest.approx(5.65326, abs=1e-12)


@pytest.mark.parametrize("p, a, pb, sb, taps", [
    (4096, 60.0, 0.4, 0.6, 19), (0, 60.0, 0.4, 0.6, 0), (-8, 60.0, 0.4, 0.6, 0),
    (32, 80.0, 0.45, 0.55, None), (1, 40.0, 0.2, 0.3, None), (7, 50.0, 0.1, 0.4, None),
    (16, 5.0, 0.4, 0.6, 1), (1, 8.0, 0.4, 0.6, 2),
    (64, 60.0, 0.6, 0.4, 0), (64, 60.0, 0.5, 0.5, 0), (64, float("nan"), 0.4, 0.6, 0),
    (64, 60.0, 0.0, 1e-300, 0), (2 ** 31 - 1, 1e9, 0.0, 1e-9, 0),
])
def test_kaiser_num_taps(p, a, pb, sb, taps):
    if taps is None:
        n = int((a - 8) * 0.06965205386953845 / (sb - pb) * p + 1) | 1
        taps = n // p + 1
    assert resamp.kaiser_num_taps(p, a, pb, sb) == taps
