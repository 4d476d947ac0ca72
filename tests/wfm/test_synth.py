import ctypes as C
import math
import struct

import numpy as np
import pytest

from support.kn_sync import factory, get_state, lo, set_state
from support.kn_synth import (AUTO, BITS, BPSK, CHIRP, DSSS, EBNO, ESNO, FS, NOISE, PN, QPSK, SYMBOLS, TONE, dsp, fptr,
                      generate, noise, ptr, synth, synth_steps, u8p)
from support.kn_wfm import Simple, codes, default_polys, frames

NAN = float("nan")
HALF = np.float32(0.70710677)
rng = np.random.default_rng(7102)

CREATE = dict(wtype=TONE, mode=FS, seed=1, nsps=1, pn_length=7, pn_poly=0, fs=1.0, freq=0.0, snr=200.0, f_end=0.0,
              lfsr=0)


def create(**kw):
    a = {**CREATE, **kw}
    return synth.wfm_synth_create(a["wtype"], a["mode"], a["seed"], a["nsps"], a["pn_length"], a["pn_poly"], a["fs"],
                                  a["freq"], a["snr"], a["f_end"], a["lfsr"])


@pytest.fixture
def make():
    yield from factory(lambda kw: create(**kw), synth.wfm_synth_destroy)


def u8(a):
    return np.ascontiguousarray(a, np.uint8)


def f32(a):
    return np.ascontiguousarray(a, np.float32)


def c64(a):
    return np.ascontiguousarray(a, np.complex64)


def rrc(sps, span=4, beta=0.35):
    out = np.zeros(2 * span * sps + 1, np.float32)
    dsp.wfm_rrc_taps(sps, span, fptr(out), beta)
    return out


# Setters by name, each taking NumPy arrays; every configuration below is a list of them.
def set_rrc(s, taps):
    taps = f32(taps)
    return synth.wfm_synth_set_rrc(s, fptr(taps), len(taps))


def set_bits(s, bits, k):
    bits = u8(bits)
    return synth.wfm_synth_set_bits(s, ptr(bits, u8p), len(bits), k)


def set_chips(s, chips):
    chips = u8(chips)
    return synth.wfm_synth_set_dsss_chips(s, ptr(chips, u8p), len(chips))


def set_cont(s, code, mode, data, cps):
    code, data = u8(code), u8(data)
    return synth.wfm_synth_set_dsss_cont(s, ptr(code, u8p), len(code), mode, ptr(data, u8p), len(data), cps)


def set_symbols(s, sym):
    sym = c64(sym)
    return synth.wfm_synth_set_symbols(s, fptr(sym), len(sym))


def set_frame(s, acq, reps, code, sync, payload, crc):
    acq, code, sync, payload = u8(acq), u8(code), u8(sync), u8(payload)
    return synth.wfm_synth_set_dsss(s, ptr(acq, u8p), len(acq), reps, ptr(code, u8p), len(code), ptr(sync, u8p),
                                    len(sync), ptr(payload, u8p), len(payload), crc)


SETTERS = {"rrc": set_rrc, "bits": set_bits, "chips": set_chips, "cont": set_cont, "symbols": set_symbols,
           "frame": set_frame, "span": synth.wfm_synth_set_chirp_span}


def build(make, kw, steps=()):
    s = make(kw)
    for name, *args in steps:
        rc = SETTERS[name](s, *args)
        assert rc in (0, None), (name, rc)
    return s


def pn_bits(n, nbits=7, poly=0, seed=1, form=0):
    poly = poly or default_polys()[nbits - 2]
    g = codes.pn_create(poly, seed, nbits, form)
    try:
        out = np.zeros(n, np.uint8)
        codes.pn_generate(g, n, ptr(out, u8p), n)
        return out
    finally:
        codes.pn_destroy(g)


def noise_of(seed, amplitude, n):
    g = noise.awgn_create(seed, amplitude)
    try:
        return generate(g, n)
    finally:
        noise.awgn_destroy(g)


def zero_stuff(sym, nsps):
    x = np.zeros(len(sym) * nsps, np.complex128)
    x[::nsps] = sym
    return x


def shape(sym, nsps, taps, n):
    """Zero-stuffed symbols through the taps scaled to energy nsps."""
    h = taps.astype(np.float64) * math.sqrt(nsps)
    return np.convolve(zero_stuff(sym, nsps), h)[:n]


def blob_of(s):
    return get_state(synth, "wfm_synth", s)


def presence(s):
    return tuple(blob_of(s)[78:83])


# ---- creation ----------------------------------------------------------------------------------

# presence of (FIR filter, resampler, oscillator, noise generator, PN generator)
CHILDREN = [
    (dict(), (0, 0, 0, 0, 0)),
    (dict(freq=0.1), (0, 0, 1, 0, 0)),
    (dict(freq=0.1, snr=99.9), (0, 0, 1, 1, 0)),
    (dict(freq=0.1, snr=100.0), (0, 0, 1, 0, 0)),
    (dict(snr=NAN), (0, 0, 0, 0, 0)),
    (dict(freq=NAN), (0, 0, 1, 0, 0)),
    (dict(freq=1e3, fs=0.0), (0, 0, 1, 0, 0)),
    (dict(wtype=NOISE, freq=0.1, snr=200.0), (0, 0, 0, 1, 0)),
    (dict(wtype=CHIRP, freq=0.1, f_end=0.2, snr=10.0), (0, 0, 0, 1, 0)),
    (dict(wtype=BPSK, pn_length=7), (0, 0, 0, 0, 1)),
    (dict(wtype=QPSK, pn_length=64, freq=-0.2), (0, 0, 1, 0, 1)),
    (dict(wtype=PN, pn_length=1, pn_poly=1), (0, 0, 0, 0, 1)),
    (dict(wtype=DSSS, pn_length=1), (0, 0, 0, 0, 0)),
    (dict(wtype=DSSS, pn_length=9, snr=0.0), (0, 0, 0, 1, 1)),
    (dict(wtype=BITS, pn_length=9), (0, 0, 0, 0, 0)),
]


@pytest.mark.parametrize("kw, children", CHILDREN)
def test_creation_builds_the_children_the_type_and_settings_need(make, kw, children):
    s = make(kw)
    assert presence(s) == children
    assert synth.wfm_synth_state_bytes(s) == len(blob_of(s))


@pytest.mark.parametrize("kw", [
    dict(wtype=BPSK, pn_length=1), dict(wtype=QPSK, pn_length=65), dict(wtype=PN, pn_length=0),
    dict(wtype=PN, pn_length=70, pn_poly=3),
])
def test_pn_types_without_a_usable_generator_are_refused(kw):
    assert not create(**kw)


@pytest.mark.parametrize("wtype, cur", [(TONE, (1, 0)), (CHIRP, (1, 0)), (BPSK, (0, 0)), (NOISE, (0, 0)),
                                        (SYMBOLS, (0, 0))])
@pytest.mark.parametrize("nsps, stored", [(0, 1), (-5, 1), (1, 1), (13, 13)])
def test_creation_settings(make, wtype, cur, nsps, stored):
    s = make(dict(wtype=wtype, nsps=nsps))
    assert synth.wfm_synth_get_wtype(s) == wtype
    assert synth.wfm_synth_get_nsps(s) == stored
    assert synth.wfm_synth_get_sym_pos(s) == 0
    assert (synth.wfm_synth_get_cur_re(s), synth.wfm_synth_get_cur_im(s)) == cur


LIBM = C.CDLL("libm.so.6")
LIBM.expf.restype = LIBM.sqrtf.restype = C.c_float
LIBM.expf.argtypes = LIBM.sqrtf.argtypes = [C.c_float]


def per_sample_noise(seed, s_db, n):
    """The noise of a per-sample SNR: per-component amplitude sqrt(10^(-s/10) / 2) in single
    precision, through the C library's own exp and sqrt."""
    e = np.float32(LIBM.expf(np.float32(s_db) * np.float32(0.1) * np.float32(-2.3025851)))
    return noise_of(seed, LIBM.sqrtf(e * np.float32(0.5)), n)


@pytest.mark.parametrize("wtype, mode, nsps, snr, s_db", [
    (QPSK, EBNO, 8, 10.0, 10 + 3.010299956639812 - 10 * math.log10(8)),
    (QPSK, ESNO, 8, 10.0, 10 - 10 * math.log10(8)),
    (QPSK, AUTO, 4, 3.0, 3 - 10 * math.log10(4)),
    (QPSK, FS, 4, 3.0, 3.0),
    (BPSK, AUTO, 5, 7.0, 7 - 10 * math.log10(5)),
    (BPSK, EBNO, 5, 7.0, 7 - 10 * math.log10(5)),
    (BPSK, ESNO, 2, -4.0, -4 - 10 * math.log10(2)),
    (BPSK, 9, 5, 7.0, 7.0),
    (BPSK, -1, 5, 7.0, 7.0),
    (PN, AUTO, 6, 12.0, 12.0),
    (TONE, AUTO, 3, 20.0, 20.0),
    (TONE, EBNO, 3, 20.0, 20 - 10 * math.log10(3)),
    (DSSS, ESNO, 16, 30.0, 30 - 10 * math.log10(16)),
    (BITS, FS, 16, -10.0, -10.0),
    (SYMBOLS, EBNO, 1, 99.9, 99.9),
])
def test_noise_level_follows_the_snr_mode(make, wtype, mode, nsps, snr, s_db):
    s = make(dict(wtype=wtype, mode=mode, nsps=nsps, snr=snr, seed=31))
    np.testing.assert_array_equal(synth_steps(s, 3000, noise_only=True), per_sample_noise(31, s_db, 3000))


def test_noise_power_is_ten_to_minus_snr_over_ten(make):
    s = make(dict(snr=6.0, seed=5))
    x = synth_steps(s, 200000) - 1
    assert np.mean(np.abs(x) ** 2) == pytest.approx(10 ** -0.6, rel=0.02)


# ---- setters --------------------------------------------------------------------------------

GOOD = {
    "rrc": (rrc(4),), "bits": ([1, 0, 1], 1), "chips": ([1, 0, 0],), "cont": ([1, 0, 1], 0, [], 2.0),
    "symbols": ([1 + 1j, -1j],), "frame": ([1, 0], 1, [1, 1, 0], [1, 0, 1], [0, 1], 1),
}
TAKES = {"rrc": {PN, BPSK, QPSK, BITS, SYMBOLS, DSSS}, "bits": {BITS}, "chips": {DSSS}, "cont": {DSSS},
         "symbols": {SYMBOLS}, "frame": {DSSS}}


@pytest.mark.parametrize("setter, wtype", [(k, t) for k in sorted(GOOD) for t in range(9) if t not in TAKES[k]])
def test_a_setting_for_another_type_returns_0_and_changes_nothing(make, setter, wtype):
    kw = dict(wtype=wtype, nsps=4, freq=0.01, snr=20.0)
    s, twin = make(kw), make(kw)
    before = blob_of(s)
    assert SETTERS[setter](s, *GOOD[setter]) == 0
    assert blob_of(s) == before
    np.testing.assert_array_equal(synth_steps(s, 500), synth_steps(twin, 500))


BAD = [
    (BPSK, "rrc", (np.zeros(0, np.float32),)),
    (BITS, "bits", ([], 1)),
    (BITS, "bits", ([1, 0, 1, 1], 4)),
    (DSSS, "chips", ([],)),
    (DSSS, "cont", ([], 0, [], 2.0)),
    (DSSS, "cont", ([1, 0], 0, [], 0.5)),
    (DSSS, "cont", ([1, 0], 0, [], NAN)),
    (DSSS, "cont", ([1, 0], 3, [], 2.0)),
    (DSSS, "cont", ([1, 0], 1, [], 2.0)),
    (SYMBOLS, "symbols", ([],)),
    (DSSS, "frame", ([], 0, [], [], [], 0)),
]


@pytest.mark.parametrize("wtype, setter, args", BAD)
def test_bad_settings_return_minus_1_and_keep_the_previous_one(make, wtype, setter, args):
    kw = dict(wtype=wtype, nsps=4, pn_length=5)
    s, twin = make(kw), make(kw)
    for o in (s, twin):
        assert SETTERS[setter](o, *GOOD[setter]) == 0
    before = blob_of(s)
    assert SETTERS[setter](s, *args) == -1
    assert blob_of(s) == before
    np.testing.assert_array_equal(synth_steps(s, 700), synth_steps(twin, 700))


ONE = u8([1])


@pytest.mark.parametrize("wtype, call", [
    (BPSK, lambda s: synth.wfm_synth_set_rrc(s, None, 5)),
    (BITS, lambda s: synth.wfm_synth_set_bits(s, None, 5, 1)),
    (DSSS, lambda s: synth.wfm_synth_set_dsss_chips(s, None, 5)),
    (DSSS, lambda s: synth.wfm_synth_set_dsss_cont(s, None, 5, 0, None, 0, 2.0)),
    (DSSS, lambda s: synth.wfm_synth_set_dsss_cont(s, ptr(ONE, u8p), 1, 1, None, 4, 2.0)),
    (SYMBOLS, lambda s: synth.wfm_synth_set_symbols(s, None, 5)),
], ids=["rrc", "bits", "chips", "cont code", "cont data", "symbols"])
def test_null_arrays_are_refused(make, wtype, call):
    assert call(make(dict(wtype=wtype))) == -1


def test_continuous_pn_data_needs_a_pn_generator(make):
    assert set_cont(make(dict(wtype=DSSS, pn_length=1)), [1, 0], 2, [], 2.0) == -1
    assert set_cont(make(dict(wtype=DSSS, pn_length=5)), [1, 0], 2, [], 2.0) == 0


@pytest.mark.parametrize("first, second, kinds", [
    (8, 8, (0, 1)), (6, 6, (1, 0)), (1, 1, (0, 1)), (3, 4, (0, 1)), (4, 3, (1, 0)),
])
def test_pulse_shape_kind_follows_nsps_and_replaces_the_other(make, first, second, kinds):
    s = make(dict(wtype=BPSK, nsps=first))
    assert set_rrc(s, rrc(first)) == 0
    synth.wfm_synth_set_nsps(s, second)
    assert set_rrc(s, rrc(second)) == 0
    assert presence(s)[:2] == kinds


def test_chirp_span_is_fixed_once(make):
    kw = dict(wtype=CHIRP, freq=0.01, f_end=0.2)
    s, twin = make(kw), make(kw)
    for o in (s, twin):
        synth.wfm_synth_set_chirp_span(o, 0)
        synth.wfm_synth_set_chirp_span(o, 300)
    synth.wfm_synth_set_chirp_span(s, 50)
    np.testing.assert_array_equal(synth_steps(s, 1000), synth_steps(twin, 1000))


# ---- rendering against models ------------------------------------------------------------------

@pytest.mark.parametrize("fs, freq", [(1.0, 0.0), (1e6, 123456.7), (48e3, -1e3), (1.0, 0.73)])
def test_tone_is_the_oscillator(make, fs, freq):
    y = synth_steps(make(dict(fs=fs, freq=freq, nsps=3)), 5000)
    if freq == 0:
        np.testing.assert_array_equal(y, np.ones(5000, np.complex64))
        return
    o = lo.lo_create(freq / fs)
    try:
        ref = np.zeros(5000, np.complex64)
        lo.lo_steps(o, 5000, fptr(ref), 5000)
    finally:
        lo.lo_destroy(o)
    np.testing.assert_array_equal(y, ref)
    step = np.angle(y[1:] * np.conj(y[:-1])) / (2 * np.pi) - freq / fs
    np.testing.assert_allclose((step + 0.5) % 1 - 0.5, 0, atol=2e-4)


def test_noise_type_is_the_noise_generator_alone(make):
    y = synth_steps(make(dict(wtype=NOISE, seed=99, freq=0.3, snr=-20.0)), 4100)
    np.testing.assert_array_equal(y, noise_of(99, HALF, 4100))


@pytest.mark.parametrize("wtype", [PN, BPSK])
@pytest.mark.parametrize("seed, form, nsps", [(1, 0, 4), (0, 1, 3), (77, 0, 1), (5, 1, 7)])
def test_pn_and_bpsk_hold_each_pn_symbol(make, wtype, seed, form, nsps):
    y = synth_steps(make(dict(wtype=wtype, seed=seed, lfsr=form, nsps=nsps, pn_length=9)), 4500)
    bits = pn_bits(4500 // nsps + 1, 9, seed=seed or 1, form=form)
    np.testing.assert_array_equal(y, np.repeat(1 - 2.0 * bits, nsps)[:4500].astype(np.complex64))


@pytest.mark.parametrize("nsps", [1, 2, 5])
def test_qpsk_takes_two_pn_bits_real_part_first(make, nsps):
    y = synth_steps(make(dict(wtype=QPSK, seed=3, nsps=nsps, pn_length=11)), 4200)
    b = pn_bits(2 * (4200 // nsps + 1), 11, seed=3).reshape(-1, 2)
    sym = (np.where(b[:, 0], -HALF, HALF) + 1j * np.where(b[:, 1], -HALF, HALF)).astype(np.complex64)
    np.testing.assert_array_equal(y, np.repeat(sym, nsps)[:4200])


def test_qpsk_first_symbol_from_bits_1_0(make):
    seed = next(v for v in range(1, 200) if list(pn_bits(2, 7, seed=v)) == [1, 0])
    y = synth_steps(make(dict(wtype=QPSK, seed=seed)), 1)
    assert y[0] == np.complex64(-HALF + 1j * HALF)


def test_fir_of_one_tap_marks_symbol_starts(make):
    s = make(dict(wtype=BPSK, nsps=3, seed=9))
    assert set_rrc(s, [1 / math.sqrt(3)]) == 0
    y = synth_steps(s, 3000)
    bits = pn_bits(1000, seed=9)
    ref = np.zeros(3000, np.complex64)
    ref[::3] = (1 - 2.0 * bits) * np.float32(np.float64(np.float32(1 / math.sqrt(3))) * math.sqrt(3))
    np.testing.assert_array_equal(y, ref)


@pytest.mark.parametrize("nsps", [1, 2, 3, 4, 6, 8, 16])
def test_pulse_shaping_is_the_scaled_taps_over_zero_stuffed_symbols(make, nsps):
    n = 6000
    s = make(dict(wtype=BPSK, nsps=nsps, seed=21, pn_length=10))
    taps = rrc(nsps, 5, 0.3)
    assert set_rrc(s, taps) == 0
    y = synth_steps(s, n)
    sym = 1 - 2.0 * pn_bits(n // nsps + 2, 10, seed=21)
    np.testing.assert_allclose(y, shape(sym, nsps, taps, n), atol=2e-6)
    assert np.mean(np.abs(y[500:]) ** 2) == pytest.approx(1.0, rel=0.1)


def test_interpolated_qpsk_and_symbols_follow_the_model(make):
    n, nsps = 5000, 4
    taps = rrc(nsps, 3, 0.5)
    q = make(dict(wtype=QPSK, nsps=nsps, seed=4))
    sym = c64(np.exp(2j * np.pi * rng.random(37)))
    lst = build(make, dict(wtype=SYMBOLS, nsps=nsps), [("symbols", sym)])
    for s in (q, lst):
        assert set_rrc(s, taps) == 0
    b = pn_bits(2 * (n // nsps + 2), seed=4).reshape(-1, 2)
    qs = np.where(b[:, 0], -HALF, HALF) + 1j * np.where(b[:, 1], -HALF, HALF)
    np.testing.assert_allclose(synth_steps(q, n), shape(qs, nsps, taps, n), atol=2e-6)
    np.testing.assert_allclose(synth_steps(lst, n), shape(np.resize(sym, n // nsps + 2), nsps, taps, n), atol=2e-6)


def psk(bits, k):
    """Gray-coded PSK of k bits a symbol, first bit most significant; on-off keying for k = 0."""
    if k == 0:
        return np.asarray(bits, np.float64) + 0j
    g = np.asarray(bits).reshape(-1, k) @ (1 << np.arange(k - 1, -1, -1))
    i = g.copy()
    for sh in range(1, k):
        i ^= g >> sh
    angle = 2 * np.pi * i / 2 ** k + (np.pi / 4 if k == 2 else 0)
    return (np.cos(angle) + 1j * np.sin(angle)).astype(np.complex64)


@pytest.mark.parametrize("bits, k, first", [
    ([1, 0], 2, (0.70710677, -0.70710677)),
    ([0, 0], 2, (0.70710677, 0.70710677)),
    ([0, 1], 2, (-0.70710677, 0.70710677)),
    ([1, 1], 2, (-0.70710677, -0.70710677)),
    ([1], 1, (-1.0, 1.2246469e-16)),
    ([0], 1, (1.0, 0.0)),
    ([1, 1, 0], 3, (math.cos(2 * math.pi * 4 / 8), math.sin(2 * math.pi * 4 / 8))),
    ([7], 0, (1.0, 0.0)),
    ([0], 0, (0.0, 0.0)),
])
def test_bit_symbols(make, bits, k, first):
    s = build(make, dict(wtype=BITS), [("bits", bits, k)])
    y = synth_steps(s, 1)
    assert y[0] == np.complex64(complex(*first))


@pytest.mark.parametrize("k, nsps, nbits", [(0, 2, 11), (1, 3, 17), (2, 1, 9), (3, 4, 10), (2, 5, 24)])
def test_bits_are_cycled_k_at_a_time(make, k, nsps, nbits):
    bits = rng.integers(0, 2, nbits) * rng.integers(1, 255, nbits)
    s = build(make, dict(wtype=BITS, nsps=nsps), [("bits", bits, k)])
    n = 3000
    per = max(k, 1)
    nsym = n // nsps + 1
    stream = np.resize((bits != 0).astype(np.int64), nsym * per)
    np.testing.assert_array_equal(synth_steps(s, n), np.repeat(psk(stream, k), nsps)[:n].astype(np.complex64))


def test_framed_bits_survive_the_frame_check(make):
    sync = u8([1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0])
    payload = u8(rng.integers(0, 2, 64))
    f = Simple()
    f.sync.kind, f.sync.nbits, f.sync.bits = 0, len(sync), ptr(sync, u8p)
    f.payload.kind, f.payload.nbits, f.payload.bits = 0, len(payload), ptr(payload, u8p)
    f.crc = 1
    nb = frames.wfm_frame_nbits(f)
    bits = np.zeros(nb, np.uint8)
    assert frames.wfm_frame_bits(f, ptr(bits, u8p), nb) == nb
    s = build(make, dict(wtype=BITS, nsps=2), [("bits", bits, 2)])
    y = synth_steps(s, nb)[::2]
    # Gray QPSK at odd multiples of pi/4: the first bit is the sign of the imaginary part,
    # the second the sign of the real part.
    rx = u8(np.stack([y.imag < 0, y.real < 0], 1).ravel())
    np.testing.assert_array_equal(rx, bits)
    assert frames.wfm_frame_crc_ok(f, ptr(rx, u8p)) == 1


def test_symbol_list_is_cycled(make):
    sym = c64(rng.standard_normal(7) + 1j * rng.standard_normal(7))
    s = build(make, dict(wtype=SYMBOLS, nsps=3), [("symbols", sym)])
    np.testing.assert_array_equal(synth_steps(s, 100), np.repeat(np.resize(sym, 34), 3)[:100])


@pytest.mark.parametrize("wtype", [SYMBOLS, BITS, DSSS])
def test_types_without_data_hold_their_symbol_unshaped_and_give_zeros_interpolated(make, wtype):
    s = make(dict(wtype=wtype, nsps=2))
    synth.wfm_synth_set_cur_re(s, 0.5)
    synth.wfm_synth_set_cur_im(s, -2.0)
    np.testing.assert_array_equal(synth_steps(s, 10), np.full(10, 0.5 - 2j, np.complex64))
    shaped = make(dict(wtype=wtype, nsps=2))
    assert set_rrc(shaped, rrc(2)) == 0
    synth.wfm_synth_set_cur_re(shaped, 0.5)
    np.testing.assert_array_equal(synth_steps(shaped, 10), np.zeros(10, np.complex64))


def test_burst_chips_play_as_bpsk(make):
    chips = rng.integers(0, 2, 50) * 3
    s = build(make, dict(wtype=DSSS, nsps=3), [("chips", chips)])
    np.testing.assert_array_equal(synth_steps(s, 300), np.repeat(psk(np.resize(chips != 0, 100), 1), 3))


def crc16(bits):
    reg = 0xFFFF
    for b in bits:
        fb = ((reg >> 15) & 1) ^ int(b)
        reg = (reg << 1) & 0xFFFF
        if fb:
            reg ^= 0x1021
    return [(reg >> (15 - i)) & 1 for i in range(16)]


@pytest.mark.parametrize("reps, crc", [(3, 1), (1, 0), (0, 1)])
def test_framed_burst_is_acquisition_codes_then_spread_frame_bits(make, reps, crc):
    acq = rng.integers(0, 2, 31)
    code = rng.integers(0, 2, 15)
    sync, payload = rng.integers(0, 2, 16), rng.integers(0, 2, 40)
    s = build(make, dict(wtype=DSSS, nsps=2), [("frame", acq, reps, code, sync, payload, crc)])
    frame = np.concatenate([sync, payload, crc16(payload) if crc else []]).astype(int)
    chips = np.concatenate([np.tile(acq, reps), (code[None, :] ^ frame[:, None]).ravel()])
    y = synth_steps(s, 2 * len(chips) + 6)
    np.testing.assert_array_equal(y, np.repeat(psk(np.resize(chips, len(chips) + 3), 1), 2))


def cont_model(code, mode, data, cps, n, pn=None):
    chips = []
    for c in range(n):
        d = int(np.float64(c) / cps)
        bit = {0: 0, 1: data[d % len(data)] & 1 if len(data) else 0, 2: pn[d] if pn is not None else 0}[mode]
        chips.append(1.0 if (code[c % len(code)] & 1) == bit else -1.0)
    return np.array(chips)


@pytest.mark.parametrize("mode, cps, nsps", [(0, 4.0, 1), (1, 2.5, 1), (1, 7.0, 2), (2, 3.0, 1), (2, 1.5, 3),
                                             (1, 1.0, 1)])
def test_continuous_dsss_spreads_the_data_bits(make, mode, cps, nsps):
    code = rng.integers(0, 2, 13) | 6
    data = rng.integers(0, 2, 9) | (rng.integers(0, 2, 9) << 3)
    s = build(make, dict(wtype=DSSS, nsps=nsps, seed=12, pn_length=8), [("cont", code, mode, data, cps)])
    n = 3000
    nchips = n // nsps + 1
    pn = pn_bits(int(nchips / cps) + 2, 8, seed=12) if mode == 2 else None
    want = np.repeat(cont_model(code, mode, data, cps, nchips, pn), nsps)[:n]
    np.testing.assert_array_equal(synth_steps(s, n), want.astype(np.complex64))


def test_burst_chips_leave_a_continuous_configuration_in_force(make):
    kw, steps = dict(wtype=DSSS, nsps=2), [("cont", [1, 0, 0, 1, 1], 0, [], 3.0)]
    s, twin = build(make, kw, steps), build(make, kw, steps)
    assert set_chips(s, [1, 1, 1, 1]) == 0
    np.testing.assert_array_equal(synth_steps(s, 100), synth_steps(twin, 100))


def test_continuous_data_bit_changes_after_chips_3_5_8_10(make):
    s = build(make, dict(wtype=DSSS), [("cont", [0], 1, [0, 1, 0, 1, 0, 1], 2.5)])
    y = synth_steps(s, 12).real
    assert list(np.flatnonzero(np.diff(y)) + 1) == [3, 5, 8, 10]


def chirp_model(f0, f1, span, n):
    step = (f1 - f0) / span
    phi, out = 0.0, []
    for c in range(n):
        a = np.float32(2 * np.pi * phi)
        out.append(complex(np.cos(a, dtype=np.float32), np.sin(a, dtype=np.float32)))
        x = phi + f0 + step * min(c, span)
        phi = x - math.floor(x)
    return np.array(out, np.complex64)


@pytest.mark.parametrize("f0, f1, span, n", [(0.01, 0.2, None, 1000), (0.01, 0.2, 500, 1000), (-0.1, 0.3, 64, 300),
                                             (0.25, -0.25, None, 4500)])
def test_chirp_sweeps_linearly_then_holds(make, f0, f1, span, n):
    s = make(dict(wtype=CHIRP, fs=2.0, freq=2 * f0, f_end=2 * f1))
    if span:
        synth.wfm_synth_set_chirp_span(s, span)
    y = synth_steps(s, n)
    span = span or n
    np.testing.assert_allclose(y, chirp_model(f0, f1, span, n), atol=2e-6)
    inst = np.angle(y[1:] * np.conj(y[:-1])) / (2 * np.pi)
    want = f0 + (f1 - f0) / span * np.minimum(np.arange(n - 1), span)
    np.testing.assert_allclose(inst, (want + 0.5) % 1 - 0.5, atol=1e-4)


def test_chirp_first_request_fixes_the_span(make):
    kw = dict(wtype=CHIRP, freq=0.0, f_end=0.4)
    whole, pieces = make(kw), make(kw)
    a = synth_steps(whole, 600)
    b = np.concatenate([synth_steps(pieces, 200), synth_steps(pieces, 400)])
    np.testing.assert_allclose(a, chirp_model(0.0, 0.4, 600, 600), atol=2e-6)
    np.testing.assert_allclose(b, chirp_model(0.0, 0.4, 200, 600), atol=2e-6)
    synth.wfm_synth_reset(pieces)
    np.testing.assert_array_equal(synth_steps(pieces, 600), b)


def test_carrier_and_noise_combine_with_the_baseband(make):
    kw = dict(wtype=BPSK, mode=AUTO, nsps=4, freq=0.05, snr=3.0, seed=8)
    s = make(kw)
    y = synth_steps(s, 3000)
    base = np.repeat(1 - 2.0 * pn_bits(750, seed=8), 4)
    o = lo.lo_create(0.05)
    car = np.zeros(3000, np.complex64)
    lo.lo_steps(o, 3000, fptr(car), 3000)
    lo.lo_destroy(o)
    nz = per_sample_noise(8, 3 - 10 * math.log10(4), 3000)
    np.testing.assert_allclose(y, base * car + nz, atol=1e-6)


# ---- streaming, noise gaps, state ----------------------------------------------------------------

CODE = [1, 0, 1, 1, 0, 0, 1]
STREAMS = {
    "tone": (dict(freq=0.013, snr=10.0), []),
    "noise": (dict(wtype=NOISE, seed=4), []),
    "bpsk": (dict(wtype=BPSK, nsps=4, snr=5.0), []),
    "bpsk-fir": (dict(wtype=BPSK, nsps=6, freq=-0.1), [("rrc", rrc(6))]),
    "qpsk-interp": (dict(wtype=QPSK, nsps=8, snr=20.0, freq=0.2), [("rrc", rrc(8))]),
    "qpsk-interp-1": (dict(wtype=QPSK, nsps=1), [("rrc", rrc(1))]),
    "bits": (dict(wtype=BITS, nsps=3), [("bits", [1, 0, 1, 1, 0], 2), ("rrc", rrc(3))]),
    "bits-interp": (dict(wtype=BITS, nsps=2), [("bits", [1, 0, 1, 1, 0, 1, 1], 3), ("rrc", rrc(2))]),
    "symbols": (dict(wtype=SYMBOLS, nsps=2, snr=0.0), [("symbols", [1j, -1, 0.5 + 0.5j])]),
    "chirp": (dict(wtype=CHIRP, freq=0.01, f_end=-0.3, snr=15.0), [("span", 3000)]),
    "dsss-burst": (dict(wtype=DSSS, nsps=2), [("frame", CODE, 2, CODE, [1, 0, 1], [1, 1, 0, 0], 1),
                                               ("rrc", rrc(2))]),
    "dsss-cont": (dict(wtype=DSSS, nsps=1, pn_length=6, freq=0.3), [("cont", CODE, 2, [], 3.7)]),
}
SPLITS = [[1, 7, 2047, 2049, 13, 4096, 787], [5000], [2048, 2048, 2048, 856], [3] * 100 + [6700]]


@pytest.mark.parametrize("name", sorted(STREAMS))
@pytest.mark.parametrize("split", range(len(SPLITS)))
def test_block_size_invariance(make, name, split):
    kw, steps = STREAMS[name]
    whole, pieces = build(make, kw, steps), build(make, kw, steps)
    sizes = SPLITS[split]
    a = synth_steps(whole, sum(sizes))
    b = np.concatenate([synth_steps(pieces, m) for m in sizes])
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", sorted(STREAMS))
def test_state_round_trip_into_a_twin(make, name):
    kw, steps = STREAMS[name]
    s, twin = build(make, kw, steps), build(make, kw, steps)
    synth_steps(s, 3001)
    synth_steps(twin, 17)
    blob = blob_of(s)
    assert set_state(synth, "wfm_synth", twin, blob) == 0
    assert blob_of(twin) == blob
    np.testing.assert_array_equal(synth_steps(s, 4000), synth_steps(twin, 4000))


@pytest.mark.parametrize("name", sorted(STREAMS))
def test_reset_starts_over(make, name):
    kw, steps = STREAMS[name]
    s, fresh = build(make, kw, steps), build(make, kw, steps)
    synth_steps(s, 2500)
    synth.wfm_synth_reset(s)
    np.testing.assert_array_equal(synth_steps(s, 3000), synth_steps(fresh, 3000))


def test_silent_gap_moves_only_the_noise(make):
    kw = dict(wtype=BPSK, mode=AUTO, nsps=4, freq=0.1, snr=0.0, seed=3)
    s = make(kw)
    a = synth_steps(s, 1000)
    gap = synth_steps(s, 500, noise_only=True)
    b = synth_steps(s, 1000)
    clean = make(dict(kw, snr=200.0))
    sig = synth_steps(clean, 2000)
    nz = per_sample_noise(3, 0.0 - 10 * math.log10(4), 2500)
    np.testing.assert_array_equal(gap, nz[1000:1500])
    np.testing.assert_allclose(np.concatenate([a, b]), sig + np.concatenate([nz[:1000], nz[1500:]]), atol=1e-6)


def test_noise_steps_without_noise_writes_zeros(make):
    s = make(dict(freq=0.1))
    out = np.full(3000, 7 + 7j, np.complex64)
    synth.wfm_synth_noise_steps(s, fptr(out), 3000)
    np.testing.assert_array_equal(out, 0)
    np.testing.assert_array_equal(synth_steps(s, 2), synth_steps(make(dict(freq=0.1)), 2))


def test_noise_steps_in_pieces_equal_one_draw(make):
    s = make(dict(snr=0.0, seed=17))
    a = np.concatenate([synth_steps(s, m, noise_only=True) for m in (1, 2047, 2049, 300)])
    np.testing.assert_array_equal(a, per_sample_noise(17, 0.0, 4397))


def test_reseeding_the_noise(make):
    s = make(dict(snr=0.0, seed=17))
    synth_steps(s, 10)
    synth.wfm_synth_reseed_noise(s, 40)
    np.testing.assert_array_equal(synth_steps(s, 100, noise_only=True), per_sample_noise(40, 0.0, 100))
    synth.wfm_synth_reseed_noise(make(dict()), 3)  # no noise generator: nothing to do
    synth.wfm_synth_reseed_noise(None, 3)


def test_blob_layout(make):
    s = build(make, *STREAMS["dsss-cont"])
    synth.wfm_synth_set_nsps(s, 3)
    synth_steps(s, 1001)
    blob = blob_of(s)
    assert blob[:4] == b"WFMS"
    version, marker, zero, total, pad = struct.unpack_from("<HBBII", blob, 4)
    assert (version, marker, zero, total, pad) == (2, 1, 0, len(blob), 0)
    sym_pos, = struct.unpack_from("<i", blob, 16)
    assert sym_pos == synth.wfm_synth_get_sym_pos(s) == 1001 % 3
    chip_count, cached, = struct.unpack_from("<QQ", blob, 60)
    assert chip_count == 1001 // 3 + 1 and cached == int((chip_count - 1) / 3.7)
    assert blob[78:83] == bytes([0, 0, 1, 0, 1])
    assert blob[83:87] == b"LO__" and blob[103:107] == b"PN__"
    assert total == 83 + 20 + 24


def test_blob_positions_at_their_offsets(make):
    s = build(make, dict(wtype=SYMBOLS), [("symbols", [1, 2, 3, 4, 5])])
    synth_steps(s, 7)
    blob = bytearray(blob_of(s))
    assert struct.unpack_from("<Q", blob, 36)[0] == 2
    bits = build(make, dict(wtype=BITS), [("bits", [1, 0, 1, 1, 0, 0, 0], 3)])
    synth_steps(bits, 2)
    assert struct.unpack_from("<Q", blob_of(bits), 28)[0] == 6
    ch = make(dict(wtype=CHIRP, freq=0.1, f_end=0.1))
    synth_steps(ch, 3)
    phase, count = struct.unpack_from("<dQ", blob_of(ch), 44)
    assert count == 3 and phase == pytest.approx(0.3)


def corrupt(blob, offset, value):
    b = bytearray(blob)
    b[offset] = value
    return bytes(b)


@pytest.mark.parametrize("what, offset, value", [
    ("tag", 0, ord("X")), ("version", 4, 1), ("marker", 6, 0), ("length", 8, 0),
    ("presence of the oscillator", 80, 0), ("presence of a FIR filter", 78, 1),
    ("nested tag", 83, ord("X")), ("last nested tag", 103, ord("X")),
])
def test_blob_rejections(make, what, offset, value):
    kw, steps = STREAMS["dsss-cont"]
    s = build(make, kw, steps)
    synth_steps(s, 50)
    blob = blob_of(s)
    assert set_state(synth, "wfm_synth", s, corrupt(blob, offset, value)) == -4, what


def test_blob_from_a_synthesiser_with_an_oscillator_into_one_without(make):
    a, b = make(dict(freq=0.1)), make(dict(freq=0.0))
    assert set_state(synth, "wfm_synth", b, blob_of(a)) == -4
    c = make(dict(freq=0.2))
    assert set_state(synth, "wfm_synth", c, blob_of(a)) == 0


# ---- faults ---------------------------------------------------------------------------------------

def test_restored_positions_past_the_data_wrap_instead_of_reading_beyond_it(make):
    bits = [1, 0, 0, 1, 1]
    s = build(make, dict(wtype=BITS), [("bits", bits, 1)])
    blob = bytearray(blob_of(s))
    struct.pack_into("<Q", blob, 28, 5 * 10**15 + 2)
    assert set_state(synth, "wfm_synth", s, bytes(blob)) == 0
    np.testing.assert_array_equal(synth_steps(s, 8).real, 1 - 2.0 * np.resize(np.roll(bits, -2), 8))
    sym = build(make, dict(wtype=SYMBOLS), [("symbols", [1, 2, 3])])
    blob = bytearray(blob_of(sym))
    struct.pack_into("<Q", blob, 36, 2**64 - 1)
    assert set_state(synth, "wfm_synth", sym, bytes(blob)) == 0
    np.testing.assert_array_equal(synth_steps(sym, 4).real, [1, 2, 3, 1])


def test_nsps_setter_keeps_at_least_one_sample_a_symbol(make):
    s = make(dict(wtype=BPSK, nsps=4))
    for v in (0, -7):
        synth.wfm_synth_set_nsps(s, v)
        assert synth.wfm_synth_get_nsps(s) == 1
    np.testing.assert_array_equal(synth_steps(s, 20), (1 - 2.0 * pn_bits(20)).astype(np.complex64))


def test_pn_type_set_on_a_synthesiser_without_a_generator_plays_zero_bits(make):
    s = make(dict(wtype=BITS, nsps=2))
    synth.wfm_synth_set_wtype(s, QPSK)
    np.testing.assert_array_equal(synth_steps(s, 6), np.full(6, HALF + 1j * HALF, np.complex64))


@pytest.mark.parametrize("pos", [2**31 - 1, -2**31, -3, 1000])
def test_any_restored_symbol_position_renders(make, pos):
    s = make(dict(wtype=BPSK, nsps=4))
    synth.wfm_synth_set_sym_pos(s, pos)
    y = synth_steps(s, 5000)
    first = int(np.argmax(np.abs(y) > 0))
    assert first <= 4
    np.testing.assert_array_equal(np.repeat(y[first::4], 4)[:5000 - first], y[first:])
    np.testing.assert_array_equal(np.abs(y[first:]), 1)
