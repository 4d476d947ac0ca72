"""Code delay-locked loop: discriminator, tracking, code-lock test, noise arm, segmented
partials and the state blob, all through the library interface."""
import ctypes as C
import math
import struct

import numpy as np
import pytest
from scipy import stats

from support.kn_ctypes import fn
from support.kn_sync import mseq

c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")
u8 = np.ctypeslib.ndpointer(np.uint8, flags="C_CONTIGUOUS")
U64, D, P = C.c_uint64, C.c_double, C.c_void_p

_create = fn("dsss", "dll_create", P, P, U64, U64, U64, D, D, D, D)
_init = fn("dsss", "dll_init", None, P, u8, U64, U64, D, D, D, D)
_destroy = fn("dsss", "dll_destroy", None, P)
_reset = fn("dsss", "dll_reset", None, P)
_steps = fn("dsss", "dll_steps", U64, P, c64, U64, c64, U64)
_cfg_lock = fn("dsss", "dll_configure_lock", C.c_int, P, D, U64, D)
_cfg_lock_raw = fn("dsss", "dll_configure_lock_raw", None, P, D, D, U64, D, C.c_uint32, C.c_uint32)
_set_rate_aid = fn("dsss", "dll_set_rate_aid", None, P, D)
_lookback = fn("dsss", "dll_lookback_segments", U64, U64, D)
_state_bytes = fn("dsss", "dll_state_bytes", U64, P)
_get_state = fn("dsss", "dll_get_state", None, P, C.c_char_p)
_set_state = fn("dsss", "dll_set_state", C.c_int, P, C.c_char_p)
_get = {name: fn("dsss", "dll_get_" + name, rt, P) for name, rt in [
    ("code_phase", D), ("code_rate", D), ("last_error", D), ("segments", U64), ("locked", C.c_int),
    ("lock_stat", D), ("noise_est", D)]}

# Blob offsets of the fields the tests read.
OFF = {"phase_inc": (68, "I"), "seg_chips": (240, "d"), "seg_samples": (248, "d"), "spacing": (144, "d"), "segments": (232, "Q"), "seg_index": (256, "Q"),
       "code_len": (96, "Q"), "spc": (104, "Q"), "noise_offset": (336, "d"), "noise_excl": (344, "d"),
       "alpha": (368, "d"), "n_looks": (392, "Q"), "up": (416, "d"), "down": (424, "d"),
       "n_up": (432, "I"), "n_down": (436, "I"), "inv_period": (120, "d")}


class Dll:
    def __init__(self, code, spc, segments=1, chip_phase=0.0, bn=0.0, zeta=0.707, spacing=0.5):
        self.code = np.ascontiguousarray(code, dtype=np.uint8)
        self.h = _create(self.code.ctypes.data, len(self.code), spc, segments, chip_phase, bn, zeta, spacing)
        assert self.h
        self.segments = segments

    def close(self):
        _destroy(self.h)
        self.h = None

    def steps(self, x, cap=None):
        x = np.ascontiguousarray(x, dtype=np.complex64)
        periods = len(x) + 2
        cap = periods * self.segments if cap is None else cap
        out = np.zeros(max(cap, 1), np.complex64)
        k = _steps(self.h, x, len(x), out, cap)
        return out[:k].copy()

    def state(self):
        buf = C.create_string_buffer(_state_bytes(self.h))
        _get_state(self.h, buf)
        return buf.raw

    def set_state(self, blob):
        return _set_state(self.h, blob)

    def field(self, name):
        at, f = OFF[name]
        return struct.unpack_from("<" + f, self.state(), at)[0]

    def __getattr__(self, name):
        return _get[name](self.h)


@pytest.fixture
def make():
    made = []

    def mk(*a, **k):
        d = Dll(*a, **k)
        made.append(d)
        return d

    yield mk
    for d in made:
        d.close()


def random_code(n, seed):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def spread(code, spc, n, start=0.0, rate=1.0, data=None):
    """Rectangular-chip signal: sample t carries the chip at code position
    start + (t + 0.5) * rate / spc (mid-sample). data: per-sample sign, optional."""
    t = np.arange(n, dtype=np.float64)
    pos = start + (t + 0.5) * rate / spc
    chips = code[np.floor(pos).astype(np.int64) % len(code)]
    x = (1.0 - 2.0 * chips).astype(np.complex64)
    return x if data is None else (x * data).astype(np.complex64)


def replica(X, code):
    """Trapezoid replica: chips flat at the quarter points, half-chip ramps between."""
    L = len(code)
    y = np.mod(2.0 * np.asarray(X, np.float64) - 0.5, 2 * L)
    i = np.floor(y).astype(np.int64)
    f = y - i
    sgn = 1.0 - 2.0 * code
    return ((1 - f) * sgn[i // 2] + f * sgn[((i + 1) // 2) % L]).astype(np.float32)


# ---- creation -------------------------------------------------------------------------

@pytest.mark.parametrize("code_len,spc,segments,spacing", [
    (0, 2, 1, 0.5), (8, 2, 0, 0.5), (8, 2, 1, math.nan), (8, 2, 1, math.inf), (8, 2, 2, -math.inf),
    (4, 2, 9, 0.5), (3, 0, 4, 0.5)])
def test_create_refuses(code_len, spc, segments, spacing):
    code = np.zeros(max(code_len, 1), np.uint8)
    assert not _create(code.ctypes.data, code_len, spc, segments, 0.0, 0.01, 0.7, spacing)


def test_create_refuses_null_code_and_accepts_one_sample_segments():
    assert not _create(None, 8, 2, 1, 0.0, 0.01, 0.7, 0.5)
    code = np.zeros(4, np.uint8)
    h = _create(code.ctypes.data, 4, 2, 8, 0.0, 0.01, 0.7, 0.5)
    assert h
    _destroy(h)
    _destroy(None)


# ---- discriminator and steady state ---------------------------------------------------

@pytest.mark.parametrize("m", [-16, -13, -8, -4, 4, 8, 13, 16])
def test_s_curve_against_closed_form(make, m):
    # Rectangular chips against the trapezoid replica, m-sequence, many samples per chip:
    # e(tau) = tau / (0.875 - 2 tau^2)^2 for |tau| <= 1/4 chip. Offsets are whole samples
    # so that the sampled chip edges sit exactly tau away.
    code, spc = mseq(10, (10, 7)), 64
    tau = m / spc
    d = make(code, spc, bn=0.0)
    d.steps(spread(code, spc, spc * len(code) + 1, start=tau))  # + 1: truncated increment
    assert d.last_error == pytest.approx(tau / (0.875 - 2 * tau * tau) ** 2, rel=0.02)


@pytest.mark.parametrize("spc,spacing,chip_phase", [(2, 0.5, 0.0), (3, 0.3, 5.7), (4, 1.7, 10.2), (1, 0.25, 0.1)])
def test_running_sums_match_numpy_replica_bit_for_bit(make, spc, spacing, chip_phase):
    # Mid-period sums of the four arms against a float32 sequential NumPy evaluation of
    # the trapezoid replica at the sample-centre code positions.
    code = random_code(37, 12)
    L, P = len(code), spc * len(code)
    d = make(code, spc, chip_phase=chip_phase, spacing=spacing, bn=0.0)
    blob = d.state()
    phase, inc = struct.unpack_from("<II", blob, 64)
    off = struct.unpack_from("<d", blob, 336)[0]
    rng = np.random.default_rng(spc)
    n = P // 2
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    d.steps(x)
    k = np.arange(n, dtype=np.int64)
    mid = (phase + inc // 2 + k * inc) % 2**32
    N = mid.astype(np.float64) * L / 2**32
    O = N + off
    O = np.where(O >= L, O - L, O)
    E = N + spacing
    E = np.where(E >= L, E - L, E)
    Lt = N - spacing
    Lt = np.where(Lt < 0, Lt + L, Lt)
    got = np.frombuffer(d.state()[200:224], np.complex64)
    noise = np.frombuffer(d.state()[324:332], np.complex64)
    for arm, pos in [(got[0], E), (got[1], N), (got[2], Lt), (noise[0], O)]:
        r = replica(pos, code)
        re = np.cumsum(x.real * r, dtype=np.float32)[-1]
        im = np.cumsum(x.imag * r, dtype=np.float32)[-1]
        assert (arm.real, arm.imag) == (re, im)


@pytest.mark.parametrize("spc", [2, 4])
def test_aligned_clean_signal(make, spc):
    # A period of a power-of-two number of samples has an exact increment.
    code = random_code(32, 6)
    d = make(code, spc, bn=0.01)
    out = d.steps(spread(code, spc, 20 * spc * len(code)))
    assert len(out) == 20
    assert d.last_error == 0.0 and d.code_rate == 1.0
    mag = np.abs(out)
    # At 2 samples per chip the sample centres sit on the flat points; at 4, the samples on
    # the ramps pull the prompt below the amplitude.
    P = spc * len(code)
    r = replica((np.arange(P) + 0.5) / spc, code)
    want = np.dot(r, spread(code, spc, P).real) / P
    assert want == 1.0 if spc == 2 else 0.8 < want < 0.9
    np.testing.assert_allclose(mag, want, rtol=1e-6)


# A rate offset of 2e-4 drifts 0.0126 chips a period; a loop of Bn 0.002 lags a ramp like
# that by several chips on its way in, so both modes pull it in at 0.02.
@pytest.mark.parametrize("segments,bn", [(1, 0.02), (3, 0.02)])
@pytest.mark.parametrize("start,rate", [(7.0, 1.0), (7.3, 1.0), (12.0, 1 + 2e-4), (12.4, 1 - 2e-4)])
def test_tracks_code_phase_and_rate(make, segments, bn, start, rate):
    # The loop starts on the integer chip; the signal is off by a fraction of a chip and
    # runs at a slightly different chip rate.
    code, spc = mseq(6, (6, 5)), 8
    L = len(code)
    d = make(code, spc, segments=segments, chip_phase=math.floor(start), bn=bn)
    n = 2000 * spc * L
    d.steps(spread(code, spc, n, start=start, rate=rate))
    err = (d.code_phase - (start + n * rate / spc) + L / 2) % L - L / 2
    # Rectangular chips sampled spc times per chip leave a dead zone of half a sample;
    # with a rate offset the sampling grid slides and the loop centres on the signal.
    assert abs(err) < (0.5 / spc + 0.01 if rate == 1.0 else 0.02)
    integ = struct.unpack_from("<d", d.state(), 32)[0]
    rate_est = 1 + integ * (1.0 if segments == 1 else 1.0 / (spc * L))
    assert rate_est == pytest.approx(rate, abs=1e-5)
    assert d.code_rate == pytest.approx(rate, abs=1e-4)
    assert d.locked


def test_rate_aid_acts_from_the_next_period(make):
    code, spc = random_code(32, 6), 2
    d = make(code, spc, bn=0.0)
    inc0 = d.field("phase_inc")
    _set_rate_aid(d.h, 0.01)
    d.steps(np.ones(spc * len(code) - 1, np.complex64))
    assert d.field("phase_inc") == inc0
    d.steps(np.ones(1, np.complex64))
    assert d.field("phase_inc") == int(1.01 / (spc * len(code)) * 2**32)


def test_one_sample_period_never_writes(make):
    d = make([0], 1)
    assert d.field("phase_inc") == 0
    assert len(d.steps(np.ones(100, np.complex64))) == 0


@pytest.mark.parametrize("segments,chip_phase", [(1, 0.0), (3, 0.0), (3, 25.6), (4, 7.25)])
@pytest.mark.parametrize("block", [1, 2, 3, 61])
def test_block_size_invariance_and_identical_twins(make, segments, chip_phase, block):
    code, spc = mseq(), 2
    rng = np.random.default_rng(3)
    x = spread(code, spc, 40 * spc * len(code), start=chip_phase + 0.3, rate=1.0001)
    x = (x + 0.3 * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))).astype(np.complex64)
    a = make(code, spc, segments, chip_phase=chip_phase, bn=0.02)
    b = make(code, spc, segments, chip_phase=chip_phase, bn=0.02)
    whole = a.steps(x)
    parts = np.concatenate([b.steps(x[i:i + block]) for i in range(0, len(x), block)])
    np.testing.assert_array_equal(whole, parts)
    assert a.state() == b.state()


def test_capacity_drops_values_but_tracks(make):
    code, spc = random_code(32, 6), 2
    x = spread(code, spc, 10 * spc * len(code), start=0.2)
    full, short = make(code, spc, 4, bn=0.02), make(code, spc, 4, bn=0.02)
    want = full.steps(x[:spc * len(code)])
    assert len(want) == 4
    got = short.steps(x[:spc * len(code)], cap=3)
    np.testing.assert_array_equal(got, want[:3])
    assert full.state() == short.state()
    assert len(short.steps(x, cap=0)) == 0
    full.steps(x)
    assert full.state() == short.state()


# ---- code-lock test -------------------------------------------------------------------

def test_lock_statistic_is_chi_square_under_noise(make):
    # With noise only, lock_stat^2 = 2 sum|P|^2 / noise_est is chi-square with 2K degrees of
    # freedom once the noise average has settled.
    code, spc, K = random_code(32, 6), 2, 4
    P = spc * len(code)
    d = make(code, spc, bn=0.0)
    assert _cfg_lock(d.h, 0.05, K, 0.0) == 0
    rng = np.random.default_rng(11)
    warm, decisions = 1200, 3000
    x = (rng.standard_normal((warm + decisions) * K * P)
         + 1j * rng.standard_normal((warm + decisions) * K * P)).astype(np.complex64)
    d.steps(x[:warm * K * P])
    stat = np.empty(decisions)
    for j in range(decisions):
        s = (warm + j) * K * P
        d.steps(x[s:s + K * P])
        stat[j] = d.lock_stat
    u = stats.chi2.sf(stat ** 2, 2 * K)
    assert stats.kstest(u, "uniform").pvalue > 1e-3
    T = d.field("up")
    assert abs(np.mean(stat > T) - 0.05) < 0.015
    # E|Z|^2 = E|x|^2 sum(r^2) / P^2 for the noise arm's replica r.
    assert d.noise_est == pytest.approx(2 * np.mean(replica((np.arange(P) + 0.5) / spc, code) ** 2) / P,
                                        rel=0.1)


def test_lock_rule(make):
    code, spc = random_code(32, 6), 2
    P = spc * len(code)
    d = make(code, spc, bn=0.0)
    _cfg_lock_raw(d.h, 8.0, 6.0, 1, 0.05, 3, 2)
    rng = np.random.default_rng(2)
    noise = (0.1 * (rng.standard_normal(40 * P) + 1j * rng.standard_normal(40 * P))).astype(np.complex64)
    d.steps(noise[:10 * P])                      # settles the noise average, unlocked
    assert not d.locked
    sig = spread(code, spc, 10 * P) + noise[10 * P:20 * P]
    seen = []
    for j in range(4):
        d.steps(sig[j * P:(j + 1) * P])
        seen.append(d.locked)
    assert seen == [0, 0, 1, 1]                  # three decisions above in a row lock
    zeros = np.zeros(P, np.complex64)
    d.steps(zeros)
    assert d.locked and d.lock_stat == 0.0
    d.steps(zeros)
    assert not d.locked                          # two below in a row unlock


def test_configure_lock_defaults_and_refusals(make):
    d = make(mseq(), 2)
    # Default test: pfa 0.001, 20 looks, reference SNR 10 log10(2047) dB.
    assert d.field("n_looks") == 20
    assert d.field("alpha") == pytest.approx(2 / 2048, rel=1e-12)
    assert d.field("up") == d.field("down")
    assert stats.chi2.sf(d.field("up") ** 2, 40) == pytest.approx(0.001, rel=1e-6)
    assert (d.field("n_up"), d.field("n_down")) == (2, 2)
    before = d.state()
    for pfa in (0.0, 1.0, -0.1, math.nan):
        assert _cfg_lock(d.h, pfa, 4, 0.0) == -4
    assert d.state() == before
    assert _cfg_lock(d.h, 0.05, 0, 30.0) == 0
    assert d.field("n_looks") == 1
    assert d.field("alpha") == pytest.approx(2 / 1001, rel=1e-9)
    assert d.field("n_up") == 4                  # least n with 0.05^n <= 5e-5
    # With 20 looks the statistic changes only every 20th period.
    code = random_code(32, 6)
    d = make(code, 2)
    P = 2 * 32
    x = spread(code, 2, 40 * P)
    vals = []
    for j in range(40):
        d.steps(x[j * P:(j + 1) * P])
        vals.append(d.lock_stat)
    assert vals[:19] == [0.0] * 19 and vals[19] > 0
    assert len(set(vals[19:39])) == 1 and vals[39] != vals[38]


# ---- noise arm ------------------------------------------------------------------------

@pytest.mark.parametrize("code_len,spacing,allowed", [
    (8, 0.5, {3.0, 4.0}), (6, 0.5, {0.0}), (31, 0.5, set(map(float, range(3, 28)))),
    (31, 1.0, set(map(float, range(3, 28)))), (40, 2.2, set(map(float, range(5, 35))))])
def test_noise_arm_placement(make, code_len, spacing, allowed):
    d = make(random_code(code_len, 5), 2, spacing=spacing)
    seen = set()
    for _ in range(400):
        seen.add(d.field("noise_offset"))
        d.steps(np.zeros(2 * code_len, np.complex64))
    assert seen == allowed


@pytest.mark.parametrize("spacing", [math.nan, math.inf, -1e300, 1e300])
def test_embedded_loop_survives_non_finite_or_huge_spacing(spacing):
    # The embedding form takes any spacing; the replica reads a non-finite position as 0
    # and the noise-arm exclusion saturates.
    code = random_code(32, 6)
    buf = C.create_string_buffer(464)
    _init(C.addressof(buf), code, len(code), 2, 0.0, 0.01, 0.7, spacing)
    x = spread(code, 2, 5 * 64)
    out = np.zeros(8, np.complex64)
    assert _steps(C.addressof(buf), x, len(x), out, 8) == 5
    assert np.isfinite(out[:5]).all()


def test_init_takes_zero_length_and_spc_as_one():
    code = np.zeros(1, np.uint8)
    buf = C.create_string_buffer(464)
    _init(C.addressof(buf), code, 0, 0, 0.0, 0.01, 0.7, 0.5)
    assert _get["segments"](C.addressof(buf)) == 1
    blob = C.create_string_buffer(_state_bytes(C.addressof(buf)))
    _get_state(C.addressof(buf), blob)
    assert struct.unpack_from("<QQ", blob.raw, 96) == (1, 1)


# ---- segmented mode -------------------------------------------------------------------

def seg_oracle(x, code, spc, S, periods):
    """Partial prompt sums per segment (static loop) and the emitted normalised values."""
    L = len(code)
    P = spc * L
    N = (np.arange(P) + 0.5) / spc
    r = replica(N, code)
    out, prev_suffix = [], None
    for k in range(periods):
        seg = (x[k * P:(k + 1) * P] * r).reshape(S, P // S).sum(axis=1)
        prefix = np.cumsum(seg)
        best = abs(prefix[-1]) / P
        if prev_suffix is not None:
            for u in range(S - 1, 0, -1):
                c = abs(prev_suffix[u - 1] + prefix[S - 1 - u]) / P
                if c > best + 1e-9:
                    best = c
        g = P / S * best
        out.append(seg / g if best > 0 else seg / (P / S))
        prev_suffix = np.cumsum(seg[::-1])
    return np.concatenate(out)


@pytest.mark.parametrize("S", [2, 4, 8])
def test_segment_partials_against_numpy(make, S):
    code, spc = random_code(64, 9), 2
    P = spc * len(code)
    rng = np.random.default_rng(S)
    x = (rng.standard_normal(5 * P) + 1j * rng.standard_normal(5 * P)).astype(np.complex64)
    x = (x + 3 * spread(code, spc, 5 * P) * np.exp(0.7j)).astype(np.complex64)
    d = make(code, spc, S, bn=0.0)
    got = d.steps(x)
    np.testing.assert_allclose(got, seg_oracle(x.astype(np.complex128), code, spc, S, 5), rtol=1e-4, atol=1e-5)


def test_two_segments_close_at_half_period_and_wrap(make):
    code, spc = random_code(10, 4), 2
    d = make(code, spc, 2, bn=0.0)
    x = spread(code, spc, 41)
    # The truncated increment puts the end of the 11th sample just past 5 chips.
    assert len(d.steps(x[:10])) == 0 and d.field("seg_index") == 0
    d.steps(x[10:11])
    assert d.field("seg_index") == 1
    assert len(d.steps(x[11:20])) == 0
    out = d.steps(x[20:41])                       # the wrap, then a second period
    assert len(out) == 4 and d.field("seg_index") == 0
    # First period: 11 + 10 samples, normalised by the 21-sample window's mean amplitude.
    np.testing.assert_allclose(np.abs(out[:2]), [11 / 10.5, 10 / 10.5], rtol=1e-6)
    np.testing.assert_allclose(np.abs(out[2:]), 1.0, rtol=1e-6)


def test_data_transition_at_segment_boundary(make):
    # Data symbols of two periods whose transitions fall mid-period: from the second period
    # on the window ending at the transition wins and the partials stay near +-1.
    code, spc, S = random_code(64, 21), 2, 4
    P = spc * len(code)
    n = 12 * P
    sym = np.repeat(np.where(np.arange(n // (2 * P) + 2) % 2, -1.0, 1.0), 2 * P)
    data = np.roll(sym, P // 2)[:n]              # transitions half a period in
    d = make(code, spc, S, bn=0.0)
    out = d.steps(spread(code, spc, n, data=data))
    seg_sign = data[::P // S][:len(out)]
    np.testing.assert_allclose(out[S:].real, seg_sign[S:], atol=1e-5)
    np.testing.assert_allclose(out[S:].imag, 0.0, atol=1e-6)
    assert abs(d.last_error) < 1e-6


def test_all_zero_input_gives_zero_partials(make):
    d = make(random_code(16, 2), 2, 4, bn=0.05)
    out = d.steps(np.zeros(32 * 3, np.complex64))
    assert len(out) == 12 and (out == 0).all()
    assert d.last_error == 0.0 and d.code_rate == 1.0


# ---- period-end arithmetic ------------------------------------------------------------

F32 = np.float32


def mag32(v):
    """Magnitude formed in single precision, returned as a double."""
    re, im = F32(v.real), F32(v.imag)
    return float(np.sqrt(F32(re * re + im * im)))


def sum32(vals):
    acc = np.complex64(0)
    for v in vals:
        acc = np.complex64(acc + v)
    return acc


def freq_to_inc(f):
    fr = f - math.floor(f)
    v = fr * 4294967296.0
    return 0 if not v > 0 else 0xFFFFFFFF if fr >= 1.0 else int(v)


def clamp(e):
    return max(-1.0, min(1.0, e))


def period_end_oracle(S, spc, L, kp, ki, integ, aid, sums, arrays, have_prev):
    """The period end of a loop whose last sample adds nothing to its sums, evaluated
    step by step in the stated precisions. sums: early, prompt, late, noise; arrays: the
    six blob arrays. Returns integ, last_error, code_rate, phase_inc, outputs, the lock
    look's (P, Z) and, when segmented, the six arrays after the update and the window."""
    early, prompt, late, noise = sums
    inv_period = 1.0 / (spc * L)
    if S == 1:
        me, ml, mp = mag32(early), mag32(late), mag32(prompt)
        e = clamp(0.5 * (me * me - ml * ml) / (mp * mp + 1e-12))
        integ += ki * e / L  # both paths in chips per period; the integrator is a relative rate
        inc = freq_to_inc((1 + aid + integ) * inv_period + kp * (inv_period / L) * e)
        s = F32(1) / F32(spc * L)
        P = np.complex64(prompt * s)
        return integ, e, 1 + integ, inc, [P], (P, np.complex64(noise * s)), (None, None)
    sp, se, sl, ps, pe, pl = [a.copy() for a in arrays]
    se[S - 1], sp[S - 1], sl[S - 1] = early, prompt, late
    s = F32(1) / F32(spc * L / S)
    look = (np.complex64(prompt * s), np.complex64(noise * s))
    prefix = np.cumsum(sp, dtype=np.complex64)
    best, U = mag32(prefix[S - 1]) * inv_period, 0
    for u in range(S - 1, 0, -1) if have_prev else []:
        c = mag32(np.complex64(ps[u - 1] + prefix[S - 1 - u])) * inv_period
        if c > best:
            best, U = c, u
    b = S - U
    E = np.complex64(sum32(pe[b:]) + sum32(se[:b]))
    Lt = np.complex64(sum32(pl[b:]) + sum32(sl[:b]))
    me, ml = mag32(E), mag32(Lt)
    e = clamp(0.5 * (me * me - ml * ml) / ((spc * L * best) ** 2 + 1e-12))
    integ += ki * e
    u = kp * e + integ
    inc = freq_to_inc((1 + aid) * inv_period + u * inv_period * inv_period)
    g = F32(spc * L / S * best) if best > 0 else F32(spc * L / S)
    out = (sp * (F32(1) / g)).astype(np.complex64)
    after = np.stack([sp, se, sl, np.cumsum(sp[::-1], dtype=np.complex64), se, sl])
    return integ, e, 1 + u * inv_period, inc, out, look, (after, U)


def _arms(seed, S):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((6, S)) + 1j * rng.standard_normal((6, S))).astype(np.complex64)


def _reach_two_back():
    a = _arms(1, 4)
    a[3] = [0, 100, 0, 0]          # prev_suffix: two segments back win
    a[4, 2:] = [1.0, 0.0]          # prev_early[2:] + seg_early[:2]: the two parts summed
    a[1, :2] = [4e-8, 4e-8]        # apart round differently from one running sum
    return a


def _tie_with_current():
    a = _arms(2, 4)
    a[0] = [2 + 1j, 0, 0, 0]       # every candidate equals the current period
    a[3] = 0
    return a


def _tie_between_reaches():
    a = _arms(3, 4)
    a[0, :3] = 0                   # prefix 0 before the last segment
    a[3] = [5 - 2j, 5 - 2j, 5 - 2j, 0]
    return a


# name, segments, have_prev, arrays, the window expected to win (segments reached back)
PERIOD_ENDS = [
    ("one segment", 1, 0, None, None),
    ("first period: current alone", 4, 0, _arms(4, 4), 0),
    ("reach two segments back", 4, 1, _reach_two_back(), 2),
    ("current period wins a tie", 4, 1, _tie_with_current(), 0),
    ("longest reach wins a tie", 4, 1, _tie_between_reaches(), 3),
]


@pytest.mark.parametrize("name,S,have_prev,arrays,U", PERIOD_ENDS, ids=[c[0] for c in PERIOD_ENDS])
def test_period_end_arithmetic(make, name, S, have_prev, arrays, U):
    # A loop poised one sample before its period end, with chosen sums, partials and
    # integrator; a zero sample adds nothing, so the update sees exactly these values.
    code, spc, aid, integ0 = random_code(16, 3), 2, 3e-3, 2e-3
    L = len(code)
    d = make(code, spc, S, bn=0.05)
    _set_rate_aid(d.h, aid)
    b = bytearray(d.state())
    kp, ki = struct.unpack_from("<dd", b, 16)
    sums = [np.complex64(v) for v in (0.7 + 0.1j, 1.0 + 0.3j, 0.6 - 0.3j, 1.1 - 2.3j)]
    struct.pack_into("<d", b, 32, integ0)
    struct.pack_into("<I", b, 64, 2**32 - 1)            # the next sample wraps
    for at, v in zip((200, 208, 216, 324), sums):
        struct.pack_into("<ff", b, at, v.real, v.imag)
    struct.pack_into("<QQ", b, 360, 0, 0)               # noise average and power sum
    if S > 1:
        struct.pack_into("<Q", b, 256, S - 1)
        struct.pack_into("<I", b, 320, have_prev)
        b[480:] = arrays.tobytes()
    assert d.set_state(bytes(b)) == 0
    out = d.steps(np.zeros(1, np.complex64))
    integ, e, rate, inc, want, (P, Z), (after, won) = period_end_oracle(
        S, spc, L, kp, ki, integ0, aid, sums, arrays, have_prev)
    st = d.state()
    assert struct.unpack_from("<d", st, 32)[0] == integ
    assert (d.last_error, d.code_rate, d.field("phase_inc")) == (e, rate, inc)
    np.testing.assert_array_equal(out, want)
    # The lock look of the period (one-segment) or of the last segment.
    alpha = d.field("alpha")
    assert struct.unpack_from("<d", st, 376)[0] == float(P.real) ** 2 + float(P.imag) ** 2
    assert d.noise_est == max(alpha, 1.0) * (float(Z.real) ** 2 + float(Z.imag) ** 2)
    if S > 1:
        assert (d.field("seg_index"), struct.unpack_from("<I", st, 320)[0]) == (0, 1)
        np.testing.assert_array_equal(np.frombuffer(st[480:], np.complex64).reshape(6, S), after)
        assert won == U                          # the case exercises the window it names


# ---- state blob -----------------------------------------------------------------------

@pytest.mark.parametrize("segments", [1, 4])
def test_save_restore_into_twin_continues_identically(make, segments):
    code, spc = random_code(32, 8), 2
    P = spc * len(code)
    rng = np.random.default_rng(segments)
    x = spread(code, spc, 30 * P, start=0.25, rate=1.0003)
    x = (x + 0.2 * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))).astype(np.complex64)
    a = make(code, spc, segments, bn=0.03)
    a.steps(x[:10 * P + 17])
    blob = a.state()
    assert len(blob) == (480 if segments == 1 else 480 + 48 * segments)
    assert blob[:4] == b"DLL " and struct.unpack_from("<HBBI", blob, 4) == (7, 1, 0, len(blob))
    # Pointers, ownership, the telemetry attachment and the padding are written as zero,
    # whatever a restored blob held there; the carried increment fraction (80) is state.
    for at, size in [(84, 4), (88, 8), (264, 56), (448, 32)]:
        assert blob[at:at + size] == bytes(size)
    b = make(code, spc, segments, bn=0.001, chip_phase=3.0)
    crafted = bytearray(blob)
    for at in (84, 332, 356):
        crafted[at:at + 4] = b"\xff" * 4
    assert b.set_state(bytes(crafted)) == 0
    assert b.state() == blob
    np.testing.assert_array_equal(a.steps(x[10 * P + 17:]), b.steps(x[10 * P + 17:]))
    assert a.state() == b.state()


def patch(blob, name, value):
    at, f = OFF[name]
    b = bytearray(blob)
    struct.pack_into("<" + f, b, at, value)
    return bytes(b)


@pytest.mark.parametrize("name,value", [
    ("segments", 5), ("segments", 0), ("code_len", 64), ("code_len", 16), ("spc", 4), ("seg_index", 1),
    ("spacing", math.nan), ("spacing", math.inf), ("noise_offset", math.nan), ("inv_period", math.inf)])
def test_restore_refuses_crafted_one_segment_blob(make, name, value):
    d = make(random_code(32, 3), 2)
    d.steps(spread(d.code, 2, 100))
    before = d.state()
    assert d.set_state(patch(before, name, value)) == -4
    assert d.state() == before
    d.steps(spread(d.code, 2, 200))              # still runs


@pytest.mark.parametrize("name,value", [("segments", 2), ("seg_index", 4), ("seg_index", 2**63),
                                        ("seg_chips", math.nan), ("seg_chips", 0.0), ("seg_samples", 1.0)])
def test_restore_refuses_crafted_segmented_blob(make, name, value):
    d = make(random_code(32, 3), 2, 4)
    before = d.state()
    assert d.set_state(patch(before, name, value)) == -4
    assert d.state() == before


def test_restore_refuses_other_segment_count_and_tag(make):
    code = random_code(32, 3)
    one, four, two = make(code, 2), make(code, 2, 4), make(code, 2, 2)
    assert one.set_state(four.state()) == -4
    assert four.set_state(one.state()) == -4
    assert four.set_state(two.state()) == -4
    bad = bytearray(one.state())
    bad[0:4] = b"DLL_"
    assert one.set_state(bytes(bad)) == -4
    bad = bytearray(one.state())
    bad[4] = 6
    assert one.set_state(bytes(bad)) == -4


def test_reset_returns_to_start_state(make):
    code = random_code(32, 3)
    a, b = make(code, 2, 4, chip_phase=2.5, bn=0.02), make(code, 2, 4, chip_phase=2.5, bn=0.02)
    _set_rate_aid(a.h, 1e-3)
    _set_rate_aid(b.h, 1e-3)
    start = b.state()
    a.steps(spread(code, 2, 1000, start=2.7))
    _reset(a.h)
    sa, sb = bytearray(a.state()), bytearray(start)
    # The segment arrays keep stale contents; everything else is the start state.
    assert sa[:480] == sb[:480]


# ---- look-back segments ---------------------------------------------------------------

@pytest.mark.parametrize("n,loss,want", [
    (0, 3.0, 1), (10, 3.0, 2), (12, 3.0, 2), (7, 3.0, 7), (1000, 1.0, 5), (1, 3.0, 1),
    (64, 0.0, 64), (64, 60.0, 1), (97, 0.5, 97)])
def test_lookback_segments(n, loss, want):
    assert _lookback(n, loss) == want


def test_wrap_far_into_the_period_completes_one_period_per_sample(make):
    # A rate aid close to a whole period per sample puts the code phase deep into the last
    # segment right after each wrap; every wrap completes exactly one period.
    code = random_code(32, 3)
    d = make(code, 2, 4, bn=0.0)
    _set_rate_aid(d.h, 0.999 * 64 - 1)
    d.steps(np.ones(64, np.complex64))            # the aid takes effect at this period end
    phase, inc = struct.unpack_from("<II", d.state(), 64)
    assert inc > 0.99 * 2**32
    out = d.steps(np.ones(50, np.complex64), cap=1000)
    assert len(out) == 4 * ((phase + 50 * inc) >> 32)


class TestIncrementCarry:
    # The 32-bit increment drops up to a step per sample, which over a long period is a
    # rate bias of its own (half a step on average: 0.98 chips/s for 1023 chips at spc 8 and
    # 1 Mchip/s); an open loop on an empty input must keep the code rate it was set to.
    @pytest.mark.parametrize("L,spc,segments,aid", [
        (1023, 8, 1, 0.0), (1023, 8, 4, 3e-6), (4095, 4, 1, -3e-6), (2047, 8, 3, 1e-5), (127, 2, 1, 0.0)])
    def test_open_loop_keeps_the_set_rate(self, make, L, spc, segments, aid):
        d = make(random_code(L, L), spc, segments, bn=0.0)
        _set_rate_aid(d.h, aid)
        P = spc * L
        zeros = np.zeros(P, np.complex64)
        for _ in range(3):                         # the aid acts from the first period end
            d.steps(zeros)
        p0, periods = d.code_phase, 400
        for _ in range(periods):
            d.steps(zeros)
        moved = periods * P * (1.0 + aid) / spc
        err = (d.code_phase - p0 - moved + L / 2) % L - L / 2
        assert abs(err) < 0.01


# ---- telemetry ------------------------------------------------------------------------

from kelvane.telemetry import Telemetry  # noqa: E402

_set_tlm = fn("dsss", "dll_set_telemetry", C.c_int, P, P, C.c_char_p, C.c_int32)
_flush = fn("dsss", "dll_tlm_flush", None, P)
_capsule_ptr = C.pythonapi.PyCapsule_GetPointer
_capsule_ptr.restype, _capsule_ptr.argtypes = C.c_void_p, [C.py_object, C.c_char_p]


@pytest.fixture
def tlm():
    t = Telemetry(1 << 14)
    yield t, _capsule_ptr(t._capsule, b"kelvane.telemetry.kn_tlm")
    t.destroy()


@pytest.mark.parametrize("segments", [1, 4])
def test_probes_emit_once_per_period(make, tlm, segments):
    t, tp = tlm
    code = random_code(32, 3)
    d = make(code, 2, segments, bn=0.02)
    _cfg_lock_raw(d.h, 4.0, 4.0, 1, 0.1, 2, 2)
    assert _set_tlm(d.h, tp, None, 1) == 0
    assert t.probes == ["code.e", "code.rate", "code.lock", "code.locked"]
    x = spread(code, 2, 12 * 64, start=0.3)
    seen = []
    for k in range(12):
        d.steps(x[k * 64:(k + 1) * 64])
        seen.append((d.last_error, d.code_rate, d.lock_stat, d.locked))
    recs = t.read()
    np.testing.assert_array_equal(recs["id"], np.tile([0, 1, 2, 3], 12))
    np.testing.assert_array_equal(recs["value"].reshape(12, 4), np.array(seen).astype(np.float32))
    assert set(recs["value"][3::4]) == {0.0, 1.0}
    # The attachment survives reset and restore, and is not part of the blob.
    blob = d.state()
    _reset(d.h)
    assert d.set_state(blob) == 0
    d.steps(x[:64])
    assert len(t.read()) == 4
    assert _set_tlm(d.h, None, None, 1) == 0
    d.steps(x[:64])
    _flush(d.h)
    assert t.avail == 0


def test_failed_registration_keeps_the_previous_attachment(make, tlm):
    t, tp = tlm
    d = make(random_code(32, 3), 2)
    assert _set_tlm(d.h, tp, b"ch0.code", 2) == 0
    assert t.probes == ["ch0.code.e", "ch0.code.rate", "ch0.code.lock", "ch0.code.locked"]
    assert _set_tlm(d.h, tp, b"q" * 26, 1) == -4   # ".lock" and ".locked" cut to one name
    assert _set_tlm(d.h, tp, b"ok", 0) == -4
    d.steps(np.ones(3 * 64, np.complex64))
    recs = t.read()
    assert set(recs["id"]) == {0, 1, 2, 3} and len(recs) == 8   # decimation 2: periods 1, 3
