import struct

import numpy as np
import pytest

from support.kn_resample import ctrl_run, resamp
from support.kn_sync import factory, get_state, set_state
from support.kn_synth import channel_run, doppler, fptr

rng = np.random.default_rng(104)
NAN, INF = float("nan"), float("inf")


@pytest.fixture
def make():
    yield from factory(doppler.doppler_channel_create, doppler.doppler_channel_destroy)


def crandn(n):
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def tone(f, n, k0=0):
    return np.exp(2j * np.pi * f * np.arange(k0, k0 + n)).astype(np.complex64)


def model(fs, carrier, ppm, rate, x):
    """A resampler's control port fed the deviations of the scale factor at each input's time,
    then every output turned by the integral of the carrier offset at its own time."""
    r = resamp.resamp_create(1.0 / (1.0 + ppm * 1e-6))
    try:
        t = np.arange(len(x)) / fs
        scale = (t * rate + ppm) * 1e-6 + 1.0
        y = ctrl_run(r, x, 1.0 / scale - 1.0 / ((0.0 * rate + ppm) * 1e-6 + 1.0), 2 * len(x) + 8)
    finally:
        resamp.resamp_destroy(r)
    if carrier == 0 or (ppm == 0 and rate == 0):
        return y, True
    t = np.arange(len(y)) * (1.0 / fs)
    phase = ((0.5 * rate) * t + ppm) * (t * (carrier * 1e-6))
    angle = ((phase - np.floor(phase)) * 2 * np.pi).astype(np.float32).astype(np.float64)
    rot = (np.cos(angle) + 1j * np.sin(angle)).astype(np.complex64)
    return (y * rot).astype(np.complex64), False


def counters(ch):
    return struct.unpack_from("<2Q", get_state(doppler, "doppler_channel", ch), 16)


SETTINGS = [
    (1e6, 1e9, 0.0, 0.0),
    (1e6, 0.0, 10.0, 0.0),
    (1e6, 1e9, 1.0, 0.0),
    (1e6, 1e9, 0.0, 2.0),
    (2.5e6, 2.2e9, -35.0, 400.0),
    (48e3, 1e8, 2000.0, -3e4),
]


@pytest.mark.parametrize("fs, carrier, ppm, rate", SETTINGS)
def test_channel_against_numpy_model(make, fs, carrier, ppm, rate):
    x = crandn(140000)  # crosses two chunk boundaries
    ch = make(fs, carrier, ppm, rate)
    y = channel_run(ch, x)
    want, exact = model(fs, carrier, ppm, rate, x)
    assert len(y) == len(want)
    if exact:
        np.testing.assert_array_equal(y.view(np.uint32), want.view(np.uint32))
    else:
        np.testing.assert_allclose(y, want, rtol=0, atol=2e-5 * np.max(np.abs(want)))


@pytest.mark.parametrize("fs, carrier, ppm, rate", SETTINGS[1:5])
def test_blocks_of_any_size_give_one_stream(make, fs, carrier, ppm, rate):
    x = crandn(150000)
    whole = channel_run(make(fs, carrier, ppm, rate), x)
    ch = make(fs, carrier, ppm, rate)
    cuts = np.sort(rng.choice(np.arange(1, len(x)), 9, replace=False))
    cuts = np.concatenate(([0], cuts[:-1], [70000 + cuts[0]], [len(x)]))  # one block over a chunk
    cuts = np.unique(np.clip(cuts, 0, len(x)))
    parts = [channel_run(ch, x[a:b]) for a, b in zip(cuts[:-1], cuts[1:])]
    np.testing.assert_array_equal(np.concatenate(parts).view(np.uint32), whole.view(np.uint32))


def test_tone_is_time_scaled_and_shifted(make):
    """A tone at f0 leaves at f0 * s plus the carrier offset, and the stream shortens by s."""
    fs, carrier, ppm = 1e6, 1e9, 250.0
    f0, n = 0.01, 200000
    y = channel_run(make(fs, carrier, ppm, 0.0), tone(f0, n))
    s = 1 + ppm * 1e-6
    assert abs(len(y) - n / s) <= 2
    z = y[1000:-1000].astype(np.complex128)
    f = np.angle(np.sum(z[1:] * np.conj(z[:-1]))) / (2 * np.pi)
    assert f == pytest.approx(f0 * s + carrier * ppm * 1e-6 / fs, abs=1e-9)


def test_carrier_offset_ramps_linearly_with_output_time(make):
    fs, carrier, rate = 1e6, 1e9, 50.0  # 50 kHz per second
    n = 400000
    y = channel_run(make(fs, carrier, 0.0, rate), np.ones(n, np.complex64)).astype(np.complex128)
    d = y[1:] * np.conj(y[:-1])
    for centre in (50000, 150000, 250000, 350000):
        w = d[centre - 2000:centre + 2000]
        f_hz = np.angle(np.sum(w)) / (2 * np.pi) * fs
        assert f_hz == pytest.approx(carrier * rate * 1e-6 * centre / fs, rel=2e-3, abs=0.5)


def test_no_rotation_without_carrier_or_doppler(make):
    x = crandn(5000)
    plain = model(1e6, 0.0, 0.0, 0.0, x)[0]
    for carrier in (0.0, 1e9, -5e8):
        y = channel_run(make(1e6, carrier, 0.0, 0.0), x)
        np.testing.assert_array_equal(y.view(np.uint32), plain.view(np.uint32))


@pytest.mark.parametrize("fs, carrier, ppm, rate, offset", [
    (1e6, 1e9, 1.0, 0.0, lambda e: 1000.0),
    (1e6, 1e9, 0.0, 2.0, lambda e: 2000.0 * e),
    (2e6, 1e9, -3.0, 10.0, lambda e: (e * 10.0 - 3.0) * 1e3),
])
def test_elapsed_time_and_offset(make, fs, carrier, ppm, rate, offset):
    ch = make(fs, carrier, ppm, rate)
    assert doppler.doppler_channel_get_offset_hz(ch) == pytest.approx(offset(0.0), abs=1e-9)
    m = len(channel_run(ch, crandn(300000)))
    e = doppler.doppler_channel_get_elapsed_s(ch)
    assert e == m / fs
    assert doppler.doppler_channel_get_offset_hz(ch) == pytest.approx(offset(e), rel=1e-12)


@pytest.mark.parametrize("ppm, rate, bound", [(0.0, 0.0, 65538), (1e5, 0.0, 59580), 
                                              (-999999.0, 0.0, int(65536 / ((-999999.0) * 1e-6 + 1)) + 2)])
def test_max_out_values(make, ppm, rate, bound):
    assert doppler.doppler_channel_execute_max_out(make(1e6, 1e9, ppm, rate)) == bound


@pytest.mark.parametrize("ppm, rate", [(0.0, 0.0), (300.0, 0.0), (-300.0, 0.0), (0.0, -2e4), (50.0, 3e4)])
def test_a_chunk_never_writes_more_than_max_out(make, ppm, rate):
    ch = make(1e6, 0.0, ppm, rate)
    channel_run(ch, crandn(1000))
    bound = doppler.doppler_channel_execute_max_out(ch)
    m = len(channel_run(ch, crandn(65536), cap=bound + 100))
    assert m <= bound
    if rate == 0:
        assert m >= bound - 4


def test_extreme_compression_offset_is_accepted(make):
    ch = make(1e6, 0.0, -999999.0, 0.0)  # the signal is stretched a million times
    assert len(channel_run(ch, crandn(3), cap=5000)) == 5000


@pytest.mark.parametrize("fs, carrier, ppm, rate", [
    (0.0, 1e9, 0, 0), (-1e6, 1e9, 0, 0), (NAN, 1e9, 0, 0), (INF, 1e9, 0, 0),
    (1e6, 1e9, -1e6, 0), (1e6, 1e9, -2e6, 5.0), (1e6, 1e9, NAN, 0), (1e6, 1e9, INF, 0), (1e6, 1e9, 0, NAN),
    (1e6, 1e9, 0, -INF), (1e6, NAN, 1, 0), (1e6, INF, 1, 0),
])
def test_create_refusals(fs, carrier, ppm, rate):
    assert not doppler.doppler_channel_create(fs, carrier, ppm, rate)


@pytest.mark.parametrize("n, cap", [(0, 100), (100, 0)])
def test_nothing_to_do_changes_nothing(make, n, cap):
    ch = make(1e6, 1e9, 5.0, 1.0)
    channel_run(ch, crandn(777))
    before = get_state(doppler, "doppler_channel", ch)
    x = crandn(max(n, 1))
    y = np.zeros(8, np.complex64)
    assert doppler.doppler_channel_execute(ch, fptr(x), n, fptr(y), cap) == 0
    assert get_state(doppler, "doppler_channel", ch) == before


def test_full_output_drops_the_rest_of_the_chunk(make):
    ch = make(1e6, 0.0, 20.0, 0.0)
    x = crandn(100000)
    assert len(channel_run(ch, x, cap=10)) == 10
    assert counters(ch) == (65536, 10)
    # the next block is taken at the time after the dropped inputs
    m = len(channel_run(ch, x[65536:66536]))
    assert counters(ch) == (66536, 10 + m)


# ---- state blob -----------------------------------------------------------------------------------

def test_blob_layout(make):
    ch = make(1e6, 1e9, 3.0, 1.0)
    channel_run(ch, crandn(1234))
    blob = get_state(doppler, "doppler_channel", ch)
    assert len(blob) == doppler.doppler_channel_state_bytes(ch) == 32 + 848
    assert blob[:16] == b"DPCH" + struct.pack("<HBBI", 1, 1, 0, 880) + bytes(4)
    tin, tout = counters(ch)
    assert tin == 1234 and tout == round(doppler.doppler_channel_get_elapsed_s(ch) * 1e6)
    assert blob[32:36] == b"RSMP" and struct.unpack_from("<I", blob, 40)[0] == 848


def test_blob_restores_into_a_fresh_channel(make):
    settings = (1e6, 1e9, -12.0, 80.0)
    x = crandn(90000)
    ch = make(*settings)
    channel_run(ch, x[:30000])
    blob = get_state(doppler, "doppler_channel", ch)
    rest = channel_run(ch, x[30000:])
    fresh = make(*settings)
    assert set_state(doppler, "doppler_channel", fresh, blob) == 0
    np.testing.assert_array_equal(channel_run(fresh, x[30000:]).view(np.uint32), rest.view(np.uint32))


def patched(blob, offset, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


@pytest.mark.parametrize("offset, fmt, value, rc, counters_taken", [
    (0, "4s", b"DPCX", -4, False),
    (4, "<H", 2, -4, False),
    (6, "B", 3, -4, False),
    (8, "<I", 872, -4, False),
    (32, "4s", b"RSMX", -4, True),  # the resampler refuses after the counters were taken
    (12, "<I", 0xABCDEF01, 0, True),
], ids=["tag", "version", "marker", "length", "resampler-tag", "reserved"])
def test_blob_checks(make, offset, fmt, value, rc, counters_taken):
    src = make(1e6, 1e9, 3.0, 0.0)
    channel_run(src, crandn(500))
    ch = make(1e6, 1e9, 3.0, 0.0)
    channel_run(ch, crandn(20))
    before = get_state(doppler, "doppler_channel", ch)
    assert set_state(doppler, "doppler_channel", ch, patched(get_state(doppler, "doppler_channel", src),
                                                             offset, fmt, value)) == rc
    after = get_state(doppler, "doppler_channel", ch)
    assert counters(ch) == (counters(src) if counters_taken else struct.unpack_from("<2Q", before, 16))
    assert (after[32:] == before[32:]) == (rc != 0)


def test_reset_replays_the_stream(make):
    ch = make(1e6, 1e9, 7.0, -3.0)
    x = crandn(20000)
    first = channel_run(ch, x)
    doppler.doppler_channel_reset(ch)
    assert counters(ch) == (0, 0)
    np.testing.assert_array_equal(channel_run(ch, x).view(np.uint32), first.view(np.uint32))
