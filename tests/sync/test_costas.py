import ctypes as C
import struct

import numpy as np
import pytest
from scipy import signal

from kelvane.telemetry import Telemetry
from support.kn_sync import Costas, costas, f32p, factory, get_state, ptr, set_state, tlm_ptr

F0, PER = 0.01, 100


@pytest.fixture
def loop():
    yield from factory(lambda period=PER, bn=0.01, zeta=0.707, f=F0, bn_fll=0.0:
                       costas.costas_create(period, bn, zeta, f, bn_fll), costas.costas_destroy)


@pytest.fixture
def tlm():
    t = Telemetry(1 << 16)
    yield t
    t.destroy()


def run(c, x, cap=None):
    x = np.ascontiguousarray(x, np.complex64)
    out = np.zeros(len(x) + 1, np.complex64)
    m = costas.costas_steps(c, ptr(x, f32p), len(x), ptr(out, f32p), len(x) if cap is None else cap)
    return out[:m]


def bpsk_tone(f, periods, period=PER, seed=0, phase=0.0):
    rng = np.random.default_rng(seed)
    n = np.arange(periods * period)
    bits = np.repeat(rng.choice([-1.0, 1.0], periods), period)
    return (bits * np.exp(2j * np.pi * f * n + 1j * phase)).astype(np.complex64)


def per_period(c, x, period, probe):
    vals = []
    for k in range(len(x) // period):
        run(c, x[k * period:(k + 1) * period])
        vals.append(probe(c))
    return np.array(vals)


# ---- layout and blob ---------------------------------------------------------------------

CSTS_FIELDS = [  # offset, format, field path
    (16, "I", "osc.phase"), (20, "I", "osc.phase_inc"), (24, "d", "osc.norm_freq"),
    (32, "d", "lf.kp"), (40, "d", "lf.ki"), (48, "d", "lf.integ"), (56, "d", "lf.bn"), (64, "d", "lf.zeta"),
    (72, "d", "lf.scale"), (80, "Q", "period"), (88, "d", "start_freq"), (96, "d", "bn"), (104, "d", "zeta"),
    (112, "d", "bn_fll"), (120, "d", "fll_gain"), (128, "2f", "prompt_acc"), (136, "Q", "acc_count"),
    (144, "2f", "prev_prompt"), (152, "I", "have_prev"), (160, "d", "lock_metric"),
    (168, "d", "lock.up_thresh"), (176, "d", "lock.down_thresh"), (184, "I", "lock.n_up"),
    (188, "I", "lock.n_down"), (192, "I", "lock.count"), (196, "i", "lock.locked"), (200, "d", "last_error"),
]


def field(rec, path):
    for part in path.split("."):
        rec = getattr(rec, part)
    return tuple(rec) if isinstance(rec, C.Array) else (rec,)


def test_record_and_blob_layout(loop, tlm):
    assert C.sizeof(Costas) == 216
    c = loop(PER, 0.01, 0.707, F0, 0.03)
    assert costas.costas_set_telemetry(c, tlm_ptr(tlm), None, 1) == 0
    run(c, bpsk_tone(F0 + 1e-5, 30)[:2950])
    rec = c.contents
    assert rec.acc_count == 50 and rec.have_prev == 1 and rec.tlm == tlm_ptr(tlm)
    blob = get_state(costas, "costas", c)
    assert costas.costas_state_bytes(c) == len(blob) == 232
    assert struct.unpack("<4sHBBII", blob[:16]) == (b"CSTS", 3, 1, 0, 232, 0)
    for off, fmt, path in CSTS_FIELDS:
        assert struct.unpack_from("<" + fmt, blob, off) == pytest.approx(field(rec, path), rel=0, abs=0), path
    assert blob[156:160] == bytes(4) and blob[208:] == bytes(24)
    # The struct image is the blob less its header, apart from the attachment.
    assert bytes(rec)[:192] == blob[16:208]


def test_restore_into_a_twin_continues_identically(loop, tlm):
    x = bpsk_tone(F0 + 3e-5, 400, seed=3)
    a = loop(PER, 0.02, 0.707, F0, 0.03)
    run(a, x[:12345])
    b = loop(37, 0.5, 1.0, 0.2, 0.0)  # another period, bandwidths and frequency
    assert costas.costas_set_telemetry(b, tlm_ptr(tlm), b"twin", 1) == 0
    ids = tuple(b.contents.tlm_ids)
    assert set_state(costas, "costas", b, get_state(costas, "costas", a)) == 0
    assert b.contents.period == PER and b.contents.bn == 0.02
    assert b.contents.tlm == tlm_ptr(tlm) and tuple(b.contents.tlm_ids) == ids  # attachment kept
    np.testing.assert_array_equal(run(a, x[12345:]), run(b, x[12345:]))
    assert bytes(a.contents)[:192] == bytes(b.contents)[:192]


@pytest.mark.parametrize("offset,value", [(0, ord("X")), (4, 2), (6, 0), (8, 231)])
def test_foreign_blob_refused_unchanged(loop, offset, value):
    a = loop()
    run(a, bpsk_tone(F0, 3))
    blob = bytearray(get_state(costas, "costas", a))
    blob[offset] = value
    b = loop(50)
    before = bytes(b.contents)
    assert set_state(costas, "costas", b, bytes(blob)) == -4
    assert bytes(b.contents) == before


def test_crafted_zero_period_blob_does_not_crash(loop):
    a = loop()
    blob = bytearray(get_state(costas, "costas", a))
    blob[80:88] = bytes(8)
    assert set_state(costas, "costas", a, bytes(blob)) == 0
    out = run(a, bpsk_tone(F0, 1)[:10])
    assert len(out) == 10  # every sample ends a period


# ---- acquisition and tracking ------------------------------------------------------------

def test_clean_tone_locks_at_period_26(loop):
    c = loop()
    x = bpsk_tone(F0, 40, seed=1)
    locked = per_period(c, x, PER, costas.costas_get_locked)
    c2 = loop()
    metric_trace = per_period(c2, x, PER, costas.costas_get_lock_metric)
    np.testing.assert_allclose(metric_trace[:30], 1 - 0.9 ** np.arange(1, 31), atol=1e-6)
    assert list(locked[:26]) == [0] * 25 + [1] and locked[26:].all()
    assert abs(costas.costas_get_last_error(c)) < 1e-4


@pytest.mark.parametrize("bn,tol", [(0.005, 0.01), (0.01, 0.015), (0.02, 0.03)])
def test_frequency_step_transient_matches_the_linear_loop(loop, bn, tol):
    dfp = 0.0005  # cycles per period: small enough for the linear regime
    n = 1500
    c = loop(PER, bn, 0.707, F0, 0.0)
    kp, ki = c.contents.lf.kp, c.contents.lf.ki
    x = np.exp(2j * np.pi * (F0 + dfp / PER) * np.arange(n * PER)).astype(np.complex64)
    meas = (per_period(c, x, PER, costas.costas_get_norm_freq) - F0) / (dfp / PER)
    # Closed loop with a unit-gain detector: H(z) = ((K1+K2)z - K1)/(z^2 - (2-K1-K2)z + (1-K1)).
    theta = 2 * np.pi * dfp * np.arange(n)
    err = theta - signal.lfilter([0, kp + ki, -kp], [1, -(2 - kp - ki), 1 - kp], theta)
    model = signal.lfilter([ki], [1, -1], err) / (2 * np.pi * dfp)
    assert np.max(np.abs(meas - model)) < tol
    assert abs(meas[-1] - 1) < 1e-3  # type 2: no steady-state frequency error
    assert abs(costas.costas_get_last_error(c)) < 1e-3
    assert costas.costas_get_locked(c) == 1


@pytest.mark.parametrize("dfp", [0.002, -0.01, 0.02])
def test_tracks_a_frequency_step_within_pull_in(loop, dfp):
    c = loop()
    x = bpsk_tone(F0 + dfp / PER, 2500, seed=2)
    run(c, x)
    assert costas.costas_get_norm_freq(c) == pytest.approx(F0 + dfp / PER, abs=1e-4 * abs(dfp) / PER + 1e-12)
    assert costas.costas_get_locked(c) == 1


def test_frequency_aid_pulls_in_beyond_the_phase_loop(loop):
    dfp = 0.05  # a twentieth of a cycle per period: out of the phase loop's reach
    x = bpsk_tone(F0 + dfp / PER, 600, seed=4)
    plain, aided = loop(PER, 0.01, 0.707, F0, 0.0), loop(PER, 0.01, 0.707, F0, 0.03)
    run(plain, x)
    run(aided, x)
    assert abs(costas.costas_get_norm_freq(plain) - F0) < 0.2 * dfp / PER
    assert costas.costas_get_norm_freq(aided) == pytest.approx(F0 + dfp / PER, rel=1e-4)
    assert costas.costas_get_locked(aided) == 1 and costas.costas_get_locked(plain) == 0


def test_aid_is_off_at_zero_bandwidth_and_in_the_first_period(loop):
    x = bpsk_tone(F0 + 2e-4, 3, seed=5)
    runs = {}
    for fll in (0.0, -0.1, 0.03):
        c = loop(PER, 0.01, 0.707, F0, fll)
        run(c, x[:PER])
        first = c.contents.lf.integ
        run(c, x[PER:])
        runs[fll] = (first, c.contents.lf.integ)
    assert runs[0.0] == runs[-0.1]
    assert runs[0.03][0] == runs[0.0][0] and runs[0.03][1] != runs[0.0][1]


def test_phase_jitter_against_theory(loop):
    # Thermal jitter of a phase loop: var = (Bn/rho)(1 + 1/(2 rho)), rho the per-period SNR.
    f, per, k, rho = 0.0123, 50, 20000, 100.0
    rng = np.random.default_rng(7)
    x = bpsk_tone(f, k, per, seed=7, phase=0.3)
    noise = rng.standard_normal((2, len(x))) * np.sqrt(per / rho / 2)
    x = (x + noise[0] + 1j * noise[1]).astype(np.complex64)
    for bn in (0.01, 0.02):
        c = loop(per, bn, 0.707, f, 0.0)
        ph = per_period(c, x, per, lambda c: c.contents.osc.phase) * (2 * np.pi / 2 ** 32)
        true = 2 * np.pi * f * per * np.arange(1, k + 1) + 0.3
        err = np.angle(np.exp(2j * (true - ph)))[2000:] / 2  # modulo the BPSK ambiguity
        kp, ki = c.contents.lf.kp, c.contents.lf.ki
        imp = signal.lfilter([0, kp + ki, -kp], [1, -(2 - kp - ki), 1 - kp], np.r_[1.0, np.zeros(20000)])
        bn_real = 0.5 * np.sum(imp ** 2)
        ratio = np.var(err) / ((bn_real / rho) * (1 + 1 / (2 * rho)))
        assert 0.75 < ratio < 1.2, (bn, ratio)


def test_lock_is_lost_after_the_signal_goes(loop):
    c = loop()
    run(c, bpsk_tone(F0, 40))
    assert costas.costas_get_locked(c) == 1
    m0 = costas.costas_get_lock_metric(c)
    below = int(np.argmax(m0 * 0.9 ** np.arange(1, 100) < 0.78)) + 1  # first period below down
    flags = per_period(c, np.zeros(60 * PER, np.complex64), PER, costas.costas_get_locked)
    # Unlocked at the n_down-th (32nd) period in a row below the threshold.
    assert list(flags[:below + 31]) == [1] * (below + 30) + [0]


def test_lock_configuration_keeps_the_flag(loop):
    c = loop()
    run(c, bpsk_tone(F0, 30))
    costas.costas_configure_lock(c, 0.99, 0.98, 4, 2)
    assert costas.costas_get_locked(c) == 1
    assert (c.contents.lock.n_up, c.contents.lock.count) == (4, 0)
    costas.costas_reset(c)
    assert costas.costas_get_locked(c) == 0 and c.contents.lock.up_thresh == 0.99


# ---- streaming rules -----------------------------------------------------------------------

def test_blocks_of_any_size_give_identical_prompts(loop):
    x = bpsk_tone(F0 + 2e-5, 50, seed=6)
    whole = run(loop(), x)
    assert len(whole) == 50
    c = loop()
    ones = np.concatenate([run(c, x[i:i + 1]) for i in range(len(x))])
    np.testing.assert_array_equal(ones, whole)
    c = loop()
    rng = np.random.default_rng(0)
    cuts = np.sort(rng.choice(len(x), 40, replace=False))
    mixed = np.concatenate([run(c, p) for p in np.split(x, cuts)])
    np.testing.assert_array_equal(mixed, whole)


def test_prompt_is_the_period_mean_of_the_derotated_input(loop):
    c = loop(PER, 0.0, 0.707, F0, 0.0)  # bandwidth 0: the oscillator never moves
    x = bpsk_tone(F0, 5, seed=8, phase=0.4)
    out = run(c, x)
    bits = np.sign((x[::PER] * np.exp(-0.4j)).real)  # F0 * PER is one whole cycle
    np.testing.assert_allclose(out, bits * np.exp(0.4j), atol=1e-3)


def test_capacity_zero_tracks_anyway(loop):
    x = bpsk_tone(F0 + 1e-5, 300)
    a, b = loop(), loop()
    assert len(run(a, x, cap=0)) == 0
    got = run(b, x, cap=7)
    assert len(got) == 7
    assert bytes(a.contents)[:192] == bytes(b.contents)[:192]


def test_short_block_carries_the_partial_period(loop):
    c = loop()
    x = bpsk_tone(F0, 2)
    assert len(run(c, x[:60])) == 0 and c.contents.acc_count == 60
    assert len(run(c, x[60:150])) == 1 and c.contents.acc_count == 50


def test_zero_period_is_one(loop):
    c = loop(0)
    assert c.contents.period == 1
    assert len(run(c, bpsk_tone(F0, 1)[:17])) == 17
    assert costas.costas_steps_max_out() == 0


def test_zero_real_part_is_a_positive_decision(loop):
    c = loop(1, 0.0, 0.707, 0.0, 0.0)
    run(c, np.array([0.0 + 0.5j], np.complex64))
    assert costas.costas_get_last_error(c) == 1.0
    run(c, np.array([-1e-30 + 0.5j], np.complex64))
    assert costas.costas_get_last_error(c) == -1.0


# ---- re-tuning and read-backs --------------------------------------------------------------

def test_reset_and_retune(loop, tlm):
    c = loop(PER, 0.01, 0.707, F0, 0.03)
    costas.costas_set_telemetry(c, tlm_ptr(tlm), None, 1)
    fresh = bytes(loop(PER, 0.01, 0.707, F0, 0.03).contents)[:192]
    run(c, bpsk_tone(F0 + 1e-4, 50)[:4321])
    costas.costas_reset(c)
    assert bytes(c.contents)[:192] == fresh and c.contents.tlm == tlm_ptr(tlm)
    costas.costas_set_norm_freq(c, -0.02)
    assert c.contents.start_freq == -0.02 and costas.costas_get_norm_freq(c) == -0.02
    assert c.contents.lf.integ == PER * 2 * np.pi * -0.02
    assert c.contents.osc.phase == 0 and c.contents.tlm == tlm_ptr(tlm)


def test_bandwidth_setters_keep_the_integrator(loop):
    c = loop()
    run(c, bpsk_tone(F0 + 1e-4, 20))
    integ = c.contents.lf.integ
    costas.costas_set_bn(c, 0.03)
    assert costas.costas_get_bn(c) == 0.03 and c.contents.lf.bn == 0.03 and c.contents.lf.integ == integ
    costas.costas_configure(c, 0.02, 1.0)
    assert (c.contents.zeta, c.contents.lf.zeta, c.contents.lf.scale) == (1.0, 1.0, 1.0)
    costas.costas_set_bn_fll(c, 0.05)
    assert costas.costas_get_bn_fll(c) == 0.05 and c.contents.fll_gain == 0.2


def test_nco_frequency_adds_the_proportional_step(loop):
    c = loop()
    run(c, bpsk_tone(F0 + 3e-4, 5))
    r = c.contents
    assert r.last_error != 0
    want = r.osc.norm_freq + r.lf.kp * r.last_error / (2 * np.pi) / PER
    assert costas.costas_get_nco_freq(c) == pytest.approx(want, rel=1e-15)
    z = loop(PER, 0.0, 0.707, F0, 0.0)
    run(z, bpsk_tone(F0 + 3e-4, 5))
    assert costas.costas_get_nco_freq(z) == costas.costas_get_norm_freq(z)


# ---- telemetry ----------------------------------------------------------------------------

def test_probes_emit_four_records_per_period(loop, tlm):
    c = loop()
    assert costas.costas_set_telemetry(c, tlm_ptr(tlm), None, 1) == 0
    assert tlm.probes == ["car.lock", "car.e", "car.freq", "car.locked"]
    seen = []
    for k in range(30):
        run(c, bpsk_tone(F0 + 1e-5, 30, seed=9)[k * PER:(k + 1) * PER])
        seen.append((costas.costas_get_lock_metric(c), costas.costas_get_last_error(c),
                     costas.costas_get_norm_freq(c), costas.costas_get_locked(c)))
    recs = tlm.read()
    assert len(recs) == 120
    np.testing.assert_array_equal(recs["id"], np.tile([0, 1, 2, 3], 30))
    np.testing.assert_array_equal(recs["value"].reshape(30, 4), np.array(seen, np.float64).astype(np.float32))
    assert set(np.unique(recs["value"][3::4])) == {0.0, 1.0}


def test_probe_decimation_and_detach(loop, tlm):
    c = loop()
    assert costas.costas_set_telemetry(c, tlm_ptr(tlm), b"rx", 3) == 0
    run(c, bpsk_tone(F0, 8))
    d = tlm.demux(tlm.read())
    assert sorted(d) == ["rx.e", "rx.freq", "rx.lock", "rx.locked"]
    assert all(len(v[0]) == 3 for v in d.values())  # periods 1, 4, 7
    assert costas.costas_set_telemetry(c, None, None, 1) == 0
    run(c, bpsk_tone(F0, 5))
    assert tlm.avail == 0
    costas.costas_tlm_flush(c)  # detached: nothing
    assert tlm.avail == 0


def test_failed_registration_keeps_the_previous_attachment(loop, tlm):
    c = loop()
    assert costas.costas_set_telemetry(c, tlm_ptr(tlm), b"first", 1) == 0
    ids = tuple(c.contents.tlm_ids)
    # Two of the four names cut to one: "<p>.lock" and "<p>.locked" share 31 characters.
    long_prefix = b"p" * 26
    names = tlm.probes
    assert costas.costas_set_telemetry(c, tlm_ptr(tlm), long_prefix, 1) == -4
    assert tlm.probes == names  # nothing of the refused set stays registered
    assert tuple(c.contents.tlm_ids) == ids and c.contents.tlm == tlm_ptr(tlm)
    assert costas.costas_set_telemetry(c, tlm_ptr(tlm), b"ok", 0) == -4  # decimation 0
    other = Telemetry(1)
    try:
        for i in range(62):
            other.probe("x%d" % i)
        assert costas.costas_set_telemetry(c, tlm_ptr(other), None, 1) == -4  # 65th name
        assert c.contents.tlm == tlm_ptr(tlm) and tuple(c.contents.tlm_ids) == ids
    finally:
        other.destroy()
    run(c, bpsk_tone(F0, 1))
    assert set(tlm.read()["id"]) == set(ids)


@pytest.mark.parametrize("plen", [19, 24, 25])
def test_long_prefixes_are_cut_not_refused(loop, tlm, plen):
    c = loop()
    prefix = b"q" * plen
    assert costas.costas_set_telemetry(c, tlm_ptr(tlm), prefix, 1) == 0
    names = tlm.probes
    assert all(len(n) <= 31 for n in names) and len(set(names)) == 4
    assert names[1] == (prefix + b".e")[:31].decode()
