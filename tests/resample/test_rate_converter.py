"""Plain rate converter: cascade plans, conversion of tones, streaming forms, queries and
the state blob (library functions of the dsss shared object)."""
import ctypes as C
import math
import threading

import numpy as np
import pytest

from support.kn_rcvt import (STAGE_CIC, CicStage, execute, execute_ctrl, get_state, labels, made, push, rc,
                     set_state, tone)
from support.kn_resample import ptr

rng = np.random.default_rng(5)


@pytest.fixture
def make():
    yield from made(rc.RateConverter_create, rc.RateConverter_destroy)


def noise(n, scale=0.3):
    return (scale * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


# ---- planning ---------------------------------------------------------------------------------
@pytest.mark.parametrize("rate,compensate,plan", [
    (0.5, 0, ["HalfbandDecimator"]),
    (0.25, 0, ["HalfbandDecimator", "HalfbandDecimator"]),
    (0.8, 0, ["Resampler(0.8)"]),
    (0.1, 0, ["CIC(8)", "Resampler(0.8)"]),
    (0.1, 1, ["CIC(8)+FIR", "Resampler(0.8)"]),
    (1 / 3000, 0, ["CIC(2048)", "Resampler(0.682667)"]),
    (1 / 8, 0, ["CIC(8)"]),
    (1 / 8, 1, ["CIC(8)+FIR"]),
    (1 / 16, 0, ["CIC(16)"]),
    (1 / 2048, 1, ["CIC(2048)+FIR"]),
    (1 / 4096, 0, ["CIC(2048)", "Resampler(0.5)"]),          # ratios above 2048 leave the rest
    (1 / 12, 0, ["CIC(16)", "Resampler(1.33333)"]),           # 16 is nearer than 8 in log2
    (1 / 10, 0, ["CIC(8)", "Resampler(0.8)"]),
    (1 / (16 * (1 - 1e-7)), 0, ["CIC(16)"]),                  # a resampler this close to 1 is left out
    (1 / (16 * (1 - 1e-5)), 0, ["CIC(16)", "Resampler(1.00001)"]),
    (1 / (2 * (1 + 1e-11)), 0, ["HalfbandDecimator", "Resampler(1)"]),  # a power of two, not exactly 2
    (1 / 3, 0, ["Resampler(0.333333)"]),
    (0.4, 0, ["Resampler(0.4)"]),
    (1 / 7.9, 0, ["Resampler(0.126582)"]),
    (1.0, 0, ["Resampler(1)"]),
    (2.0, 1, ["Resampler(2)"]),
    (3.7, 0, ["Resampler(3.7)"]),
])
def test_plan(make, rate, compensate, plan):
    r = make(compensate, rate)
    assert labels(r) == plan
    assert rc.RateConverter_num_stages(r) == len(plan)
    assert rc.RateConverter_get_rate(r) == rate


@pytest.mark.parametrize("rate", [0.0, -1.0, math.nan, math.inf, -math.inf])
def test_invalid_rate_is_refused(rate):
    assert not rc.RateConverter_create(0, rate)


@pytest.mark.parametrize("rate,plan", [(5e-324, ["CIC(2048)", "Resampler(1.01185e-320)"]),
                                       (1e-300, ["CIC(2048)", "Resampler(2.048e-297)"])])
def test_vanishing_rate_plans_the_largest_cic(make, rate, plan):
    r = make(0, rate)  # 1 / rate is infinite for the first: the ratio is capped, not converted
    assert labels(r) == plan
    assert len(execute(r, np.ones(5000))) <= 5000 // 2048


def test_cic_stage_holder(make):
    r = make(1, 0.1)
    s = r.contents
    assert (s.kinds[0], s.kinds[1]) == (1, 2)
    h = C.cast(s.stages[0], C.POINTER(CicStage)).contents
    assert (h.R, h.compensate) == (8, 1) and h.comp
    assert not C.cast(make(0, 0.1).contents.stages[0], C.POINTER(CicStage)).contents.comp


# ---- conversion of tones -------------------------------------------------------------------
def fit_tone(y, f):
    """Complex amplitude of a tone at f (cycles per sample) fitted to y, and the residual."""
    e = np.exp(2j * np.pi * f * np.arange(len(y)))
    a = np.vdot(e, y) / len(y)
    return a, np.sqrt(np.mean(np.abs(y - a * e) ** 2))


def cic_droop(M, f_in):
    return (np.sin(np.pi * f_in * M) / (M * np.sin(np.pi * f_in))) ** 4


@pytest.mark.parametrize("rate,compensate,n_in", [
    (0.5, 0, 8000), (0.25, 0, 16000), (0.8, 0, 5000), (0.1, 0, 40000), (0.1, 1, 40000),
    (1 / 8, 0, 32000), (1 / 8, 1, 32000), (1 / 12, 0, 48000), (1 / 3000, 1, 1_200_000),
    (1 / 3, 0, 12000), (1.0, 0, 4000), (2.0, 0, 2000), (3.7, 0, 1000),
])
@pytest.mark.parametrize("f_out", [0.03, -0.11])
def test_tone_conversion(make, rate, compensate, n_in, f_out):
    """A tone at f_out × rate cycles per input comes out at f_out cycles per output with the
    amplitude of the cascade's response there: 1, or the CIC's sinc^4 droop uncorrected."""
    f_in = f_out * rate
    r = make(compensate, rate)
    x = tone(n_in, f_in)
    y = execute(r, x).astype(complex)
    assert abs(len(y) - n_in * rate) <= 3
    y = y[len(y) // 4:]  # past every stage's transient
    a, resid = fit_tone(y, f_out)
    want = 0.5
    plan = labels(r)
    if plan[0].startswith("CIC(") and not compensate:
        want *= cic_droop(int(plan[0][4:plan[0].index(")")]), f_in)
    assert abs(a) == pytest.approx(want, rel=0.01)
    assert resid < 0.01 * 0.5


@pytest.mark.parametrize("rate,f_out", [(0.5, 0.7), (0.25, 0.75), (1 / 8, 1.016), (0.1, 0.65), (0.8, 0.62)])
def test_out_of_band_tone_is_suppressed(make, rate, f_out):
    """A tone beyond the output band (folded by the decimation) is attenuated."""
    r = make(1, rate)
    y = execute(r, tone(40000, f_out * rate)).astype(complex)
    assert np.sqrt(np.mean(np.abs(y[len(y) // 4:]) ** 2)) < 0.5 * 0.05


@pytest.mark.parametrize("rate,compensate", [(0.5, 0), (0.25, 0), (0.8, 0), (0.1, 1), (1 / 8, 0),
                                             (1 / 8, 1), (2.0, 0), (1 / 12, 1)])
def test_dc_gain_matches_steady_state(make, rate, compensate):
    r = make(compensate, rate)
    y = execute(r, np.full(24000, 0.4 + 0.2j, np.complex64))
    assert abs(rc.RateConverter_gain(r) - 1) < 0.01
    steady = y[len(y) // 2:].astype(complex)
    # the resampler's arms differ slightly in their sums; on average the gain holds
    assert np.mean(steady) == pytest.approx((0.4 + 0.2j) * rc.RateConverter_gain(r), rel=1e-3)
    np.testing.assert_allclose(steady, (0.4 + 0.2j) * rc.RateConverter_gain(r), rtol=2e-3)


def test_convert_is_a_one_shot_converter(make):
    x = noise(3001)
    y = np.zeros(4000, np.complex64)
    k = rc.RateConverter_convert(1, ptr(x), len(x), ptr(y), len(y), 0.1)
    assert np.array_equal(y[:k], execute(make(1, 0.1), x))
    assert rc.RateConverter_convert(0, ptr(x), len(x), ptr(y), len(y), 0.0) == 0


# ---- streaming -------------------------------------------------------------------------------
PLANS = [(0.5, 0), (0.25, 0), (0.8, 0), (0.1, 1), (1 / 8, 1), (1 / 3000, 0), (2.0, 0), (1 / 12, 0)]


@pytest.mark.parametrize("rate,compensate", PLANS)
def test_block_size_invariance(make, rate, compensate):
    x = noise(30011)
    whole = execute(make(compensate, rate), x)
    r = make(compensate, rate)
    sizes = [1, 2, 3, 7, 0, 255, 4096, 1, 13]
    parts, pos = [], 0
    while pos < len(x):
        n = sizes[len(parts) % len(sizes)] * (1 + len(parts) // 9)
        parts.append(execute(r, x[pos:pos + n]))
        pos += n
    assert np.array_equal(np.concatenate(parts), whole)


@pytest.mark.parametrize("rate,compensate", PLANS)
@pytest.mark.parametrize("dev", [0.0, 0.013])
def test_push_matches_block_control_port(make, rate, compensate, dev):
    x = noise(6000)
    whole = execute_ctrl(make(compensate, rate), x, dev)
    r = make(compensate, rate)
    pushed = np.concatenate([push(r, s, dev) for s in x])
    assert np.array_equal(pushed, whole)


@pytest.mark.parametrize("rate", [0.5, 1 / 8])
def test_control_port_without_terminal_resampler_is_the_block_form(make, rate):
    x = noise(2048)
    assert np.array_equal(execute_ctrl(make(0, rate), x, 0.2), execute(make(0, rate), x))


def test_counts(make):
    assert len(execute(make(0, 0.5), np.zeros(1024))) == 512
    assert len(execute_ctrl(make(0, 0.8), np.ones(1000), 0.0)) == 800
    assert len(execute_ctrl(make(0, 0.8), np.ones(1000), 0.05)) == 851
    r = make(0, 0.8)
    assert [len(push(r, v, 0.0)) for v in range(1, 11)] == [1, 1, 1, 1, 0, 1, 1, 1, 1, 0]


def test_output_room_is_respected(make):
    x = noise(5000)
    for rate in (0.8, 2.0, 0.1):
        full = execute(make(0, rate), x)
        assert np.array_equal(execute(make(0, rate), x, cap=100), full[:100])
        ctrl = execute_ctrl(make(0, rate), x, 0.0)
        assert np.array_equal(execute_ctrl(make(0, rate), x, 0.0, cap=77), ctrl[:77])
        r = make(0, rate)
        assert len(execute_ctrl(r, x, 0.0, cap=0)) == 0
    assert len(push(make(0, 2.0), 1.0, 0.0, cap=0)) == 0


def test_push_tap(make):
    r = make(0, 0.1)  # CIC(8), then the resampler
    taps = []
    for i in range(64):
        _, t, valid = push(r, 0.01 * (i + 1), 0.0, tap=True)
        taps.append((i, valid, t))
    assert [i for i, v, _ in taps if v] == list(range(7, 64, 8))  # one tap per CIC output
    r = make(0, 0.8)
    y, t, valid = push(r, 0.25 - 0.5j, 0.0, tap=True)
    assert valid == 1 and t == np.complex64(0.25 - 0.5j)
    y, t, valid = push(make(0, 0.5), 0.3, 0.0, tap=True)  # a halfband last: the sample entering it
    assert valid == 1 and t == np.complex64(0.3) and len(y) == 0


@pytest.mark.parametrize("rate,bound,push_bound", [
    (0.1, 65538, 3), (1.0, 65538, 3), (2.0, 131074, 4), (3.7, 242485, 5), (1e300, 2 ** 64 - 1, 2 ** 64 - 1),
])
def test_output_bounds(make, rate, bound, push_bound):
    r = make(0, rate)
    assert rc.RateConverter_execute_max_out(r) == bound  # saturates rather than wrapping
    assert rc.RateConverter_execute_ctrl_push_max_out(r) == push_bound
    assert rc.RateConverter_execute_ctrl_max_out(r) == 0


def test_work_buffers_grow_only_for_larger_blocks(make):
    r = make(0, 0.1)
    execute(r, noise(5000))
    first = (r.contents.work_a, r.contents.work_cap)
    execute(r, noise(300))
    assert (r.contents.work_a, r.contents.work_cap) == first
    execute(r, noise(9000))
    assert r.contents.work_cap == 9000


# ---- rate changes and queries --------------------------------------------------------------
@pytest.mark.parametrize("bad", [0.0, -2.0, math.nan, math.inf])
def test_invalid_new_rate_changes_nothing(make, bad):
    r = make(1, 0.1)
    execute(r, noise(333))
    before = get_state(r)
    rc.RateConverter_set_rate(r, bad)
    assert labels(r) == ["CIC(8)+FIR", "Resampler(0.8)"] and rc.RateConverter_get_rate(r) == 0.1
    assert get_state(r) == before


def test_new_rate_replans_from_zero(make):
    r = make(1, 0.1)
    execute(r, noise(333))
    rc.RateConverter_set_rate(r, 0.25)
    assert labels(r) == ["HalfbandDecimator", "HalfbandDecimator"] and rc.RateConverter_get_rate(r) == 0.25
    x = noise(2000)
    assert np.array_equal(execute(r, x), execute(make(1, 0.25), x))
    assert rc.RateConverter_execute_max_out(r) == 65538
    rc.RateConverter_set_rate(r, 2.0)
    assert labels(r) == ["Resampler(2)"] and rc.RateConverter_execute_max_out(r) == 131074


def test_reset_returns_every_stage_to_the_start(make):
    x = noise(4000)
    for rate, comp in PLANS:
        r = make(comp, rate)
        fresh = get_state(r)
        execute(r, x)
        rc.RateConverter_reset(r)
        assert get_state(r) == fresh
        assert np.array_equal(execute(r, x), execute(make(comp, rate), x))


@pytest.mark.parametrize("rate,amp,clipped", [(0.8, 50.0, 0), (0.5, 50.0, 0), (0.1, 1.0, 0), (0.1, 3.0, 1),
                                              (1 / 8, 2.5, 1)])
def test_clipped(make, rate, amp, clipped):
    r = make(0, rate)
    execute(r, np.full(256, amp, np.complex64))
    assert rc.RateConverter_get_clipped(r) == clipped


@pytest.mark.parametrize("rate,shape", [(0.8, 2), (0.1, 2), (0.5, 0), (1 / 8, 0)])
def test_bank_shape(make, rate, shape):
    r = make(0, rate)
    assert rc.RateConverter_num_bank_shape(r) == shape
    if shape:
        assert rc.RateConverter_bank_shape_value(r, 0) == 4096
        assert rc.RateConverter_bank_shape_value(r, 1) == 19


def test_stage_label_buffer_and_range(make):
    r = make(1, 0.1)
    buf = C.create_string_buffer(64)
    assert rc.RateConverter_stage_label(r, 0, buf, 64) == 1 and buf.value == b"CIC(8)+FIR"
    assert rc.RateConverter_stage_label(r, 1, buf, 5) == 1 and buf.value == b"Resa"
    assert rc.RateConverter_stage_label(r, 2, buf, 64) == 0
    assert rc.RateConverter_stage_label(r, -1, buf, 64) == 0
    assert rc.RateConverter_stage_label(r, 0, None, 0) == 1
    assert rc.RateConverter_stages_value(r, 2) is None
    assert rc.RateConverter_stages_value(r, 2 ** 63) is None


def test_stage_label_buffers_are_per_thread(make):
    r = make(0, 0.1)
    seen = {}
    start = threading.Barrier(2)

    def worker(index):
        start.wait()
        p = rc.RateConverter_stages_value(r, index)
        start.wait()  # both threads hold their buffer now
        seen[index] = (p, C.string_at(p).decode())

    ts = [threading.Thread(target=worker, args=(i,)) for i in (0, 1)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert seen[0][1] == "CIC(8)" and seen[1][1] == "Resampler(0.8)" and seen[0][0] != seen[1][0]


# ---- state blob ----------------------------------------------------------------------------
@pytest.mark.parametrize("rate,compensate,parts", [
    (0.5, 0, [b"HBDC"]), (0.25, 0, [b"HBDC", b"HBDC"]), (0.8, 0, [b"RSMP"]),
    (0.1, 1, [b"CIC_", b"FIR_", b"RSMP"]), (1 / 8, 0, [b"CIC_"]), (1 / 8, 1, [b"CIC_", b"FIR_"]),
])
def test_state_layout(make, rate, compensate, parts):
    r = make(compensate, rate)
    execute(r, noise(500))
    blob = get_state(r)
    assert blob[:4] == b"RCVT" and blob[4:6] == b"\x02\x00" and blob[6] == 1
    assert int.from_bytes(blob[8:12], "little") == len(blob) == rc.RateConverter_state_bytes(r)
    pos, tags = 16, []
    while pos < len(blob):
        tags.append(blob[pos:pos + 4])
        pos += int.from_bytes(blob[pos + 8:pos + 12], "little")
    assert tags == parts and pos == len(blob)
    if b"CIC_" in parts:
        assert int.from_bytes(blob[16 + 8:16 + 12], "little") == 149
    if b"FIR_" in parts:
        assert int.from_bytes(blob[16 + 149 + 8:16 + 149 + 12], "little") == 64


@pytest.mark.parametrize("rate,compensate", PLANS)
def test_state_round_trip_into_twin(make, rate, compensate):
    x = noise(12000)
    a = make(compensate, rate)
    execute(a, x[:5003])
    b = make(compensate, rate)
    assert set_state(b, get_state(a)) == 0
    assert get_state(b) == get_state(a)
    assert np.array_equal(execute(b, x[5003:]), execute(a, x[5003:]))


def mutate(blob, offset, value):
    b = bytearray(blob)
    b[offset] = value
    return bytes(b)


@pytest.mark.parametrize("case", ["tag", "version", "marker", "length", "first stage tag", "second stage tag",
                                  "compensator tag", "other plan"])
def test_unfit_blob_is_refused(make, case):
    r = make(1, 0.1)
    execute(r, noise(800))
    good = get_state(make(1, 0.1))
    blob = {
        "tag": mutate(good, 0, ord("X")),
        "version": mutate(good, 4, 1),
        "marker": mutate(good, 6, 0),
        "length": mutate(good, 8, good[8] ^ 1),
        "first stage tag": mutate(good, 16, ord("X")),
        "compensator tag": mutate(good, 16 + 149, ord("X")),
        "second stage tag": mutate(good, 16 + 149 + 64, ord("X")),
        "other plan": get_state(make(0, 0.1)) + bytes(64),
    }[case]
    before = get_state(r)
    assert set_state(r, blob) == -4
    if case in ("tag", "version", "marker", "length", "first stage tag", "other plan"):
        assert get_state(r) == before  # nothing restored
    else:
        assert get_state(r)[16:16 + 149] == good[16:16 + 149]  # parts before the bad one were taken


def test_reserved_header_bytes_are_not_checked(make):
    a = make(0, 0.25)
    execute(a, noise(99))
    blob = bytearray(get_state(a))
    blob[7] = 9
    blob[12:16] = b"\xff\xff\xff\xff"
    b = make(0, 0.25)
    assert set_state(b, bytes(blob)) == 0 and get_state(b) == get_state(a)


def test_destroy_null_is_harmless():
    rc.RateConverter_destroy(None)
