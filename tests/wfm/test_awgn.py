import ctypes as C
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import stats

from support.kn_sync import factory, get_state, set_state, sin_lut
from support.kn_synth import fptr, generate, noise

M64 = (1 << 64) - 1
G = 0x9E3779B97F4A7C15
libm = C.CDLL("libm.so.6")
libm.logf.restype = libm.expf.restype = C.c_float
libm.logf.argtypes = libm.expf.argtypes = [C.c_float]


@pytest.fixture
def make():
    yield from factory(noise.awgn_create, noise.awgn_destroy)


# ---- independent model of the draw sequence ----------------------------------------------------

def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


def seeded(seed):
    return [mix((seed + (i + 1) * G) & M64) for i in range(4)]


def lanes(seed):
    """Word-major: word i of lane j at 8 i + j."""
    return [mix((seed + (i + j + 1) * G) & M64) for i in range(4) for j in range(8)]


def draws(s, count):
    s = list(s)
    out = []
    for _ in range(count):
        out.append((rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64)
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
    return out, s


def model(seed, n, amplitude):
    """Box-Muller over the oscillator's table, which is built the same way; logf from libm."""
    lut = sin_lut()
    d, _ = draws(seeded(seed), 2 * n)
    u = np.array([((x >> 40) + 1) for x in d[0::2]], np.uint32).astype(np.float32) * np.float32(2.0 ** -24)
    k = np.array([x >> 48 for x in d[1::2]], np.int64)
    lg = np.array([libm.logf(float(v)) for v in u], np.float32)
    r = np.sqrt(np.float32(-2) * lg) * np.float32(amplitude)
    return (r * lut[(k + 16384) & 0xFFFF]) + 1j * (r * lut[k]).astype(np.complex64)


def same_bits(a, b):
    return np.array_equal(np.asarray(a, np.complex64).view(np.uint32), np.asarray(b, np.complex64).view(np.uint32))


# ---- the draw sequence ------------------------------------------------------------------------

@pytest.mark.parametrize("seed, amplitude", [(0, 1.0), (1, 0.5), (0xDEADBEEFCAFEF00D, 3.0), (M64, 1e-3)])
def test_samples_follow_the_seeded_stream_bit_for_bit(make, seed, amplitude):
    g = make(seed, amplitude)
    assert same_bits(generate(g, 600), model(seed, 600, amplitude))


def test_blocks_of_any_size_continue_one_stream(make):
    whole = generate(make(77, 1.0), 5000)
    g = make(77, 1.0)
    parts, rng = [], np.random.default_rng(3)
    while sum(map(len, parts)) < 5000:
        parts.append(generate(g, min(int(rng.integers(0, 700)), 5000 - sum(map(len, parts)))))
    assert same_bits(np.concatenate(parts), whole)
    g = make(77, 1.0)
    assert same_bits(np.concatenate((generate(g, 3), generate(g, 5))), whole[:8])


@pytest.mark.parametrize("n, cap, written", [(0, 10, 0), (10, 0, 0), (10, 4, 4), (4, 10, 4)])
def test_capacity_limits_the_samples_drawn(make, n, cap, written):
    g = make(5, 1.0)
    out = np.full(max(n, cap, 1), 7 + 7j, np.complex64)
    assert noise.awgn_generate(g, n, fptr(out), cap) == written
    assert np.all(out[written:] == 7 + 7j)
    # only what was written advanced the stream
    ref = generate(make(5, 1.0), written + 3)
    assert same_bits(out[:written], ref[:written])
    assert same_bits(generate(g, 3), ref[written:])


def test_zero_amplitude_writes_zeros_and_still_advances(make):
    g = make(9, 0.0)
    assert not np.any(generate(g, 50))
    noise.awgn_set_amplitude(g, 2.0)
    assert noise.awgn_get_amplitude(g) == 2.0
    assert same_bits(generate(g, 10), model(9, 60, 2.0)[50:])


def test_reset_and_reseed_restart_the_stream(make):
    g = make(11, 1.0)
    first = generate(g, 100)
    noise.awgn_reset(g)
    assert same_bits(generate(g, 100), first)
    noise.awgn_reseed(g, 12)
    assert same_bits(generate(g, 100), generate(make(12, 1.0), 100))
    noise.awgn_reset(g)  # reset now goes back to the new seed
    assert same_bits(generate(g, 20), generate(make(12, 1.0), 20))


def test_one_shot_fill_equals_a_fresh_generator(make):
    out = np.zeros(333, np.complex64)
    assert noise.awgn(42, 333, fptr(out), 0.25) == 0
    assert same_bits(out, generate(make(42, 0.25), 333))


def test_max_out_is_a_fixed_bound_not_a_limit(make):
    assert noise.awgn_generate_max_out() == 65536
    assert len(generate(make(1, 1.0), 70000)) == 70000


# ---- statistics ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def sample():
    g = noise.awgn_create(2024, 0.8)
    x = generate(g, 400000)
    noise.awgn_destroy(g)
    return x.astype(np.complex128)


def test_mean_and_component_variance(sample):
    n = len(sample)
    for part in (sample.real, sample.imag):
        assert abs(part.mean()) < 5 * 0.8 / np.sqrt(n)
        assert part.var() == pytest.approx(0.64, rel=0.01)
    assert np.mean(np.abs(sample) ** 2) == pytest.approx(2 * 0.64, rel=0.01)


def test_components_are_gaussian(sample):
    for part in (sample.real, sample.imag):
        assert stats.kstest(part / 0.8, "norm").pvalue > 1e-3


def test_noise_is_white_and_circular(sample):
    n = len(sample)
    x = sample - sample.mean()
    power = np.vdot(x, x).real
    for lag in range(1, 12):
        assert abs(np.vdot(x[:-lag], x[lag:])) / power < 5 / np.sqrt(n)
    # independent real and imaginary parts, and no pseudo-covariance
    assert abs(np.corrcoef(x.real, x.imag)[0, 1]) < 5 / np.sqrt(n)
    assert abs(np.mean(x * x)) / np.mean(np.abs(x) ** 2) < 5 / np.sqrt(n)


def test_radius_never_blows_up(sample):
    # u is never 0, so every radius is finite; its largest value is bounded by sqrt(2 ln 2^24)
    assert np.all(np.isfinite(sample))
    assert np.max(np.abs(sample)) <= 0.8 * np.sqrt(-2 * np.log(2.0 ** -24)) * (1 + 1e-6)


# ---- state blob -----------------------------------------------------------------------------------

def test_blob_layout_holds_the_state_and_lanes(make):
    g = make(123, 1.0)
    generate(g, 10)
    blob = get_state(noise, "awgn", g)
    assert len(blob) == noise.awgn_state_bytes(g) == 304
    assert blob[:16] == b"AWGN" + struct.pack("<HBBI", 1, 1, 0, 304) + bytes(4)
    _, s = draws(seeded(123), 20)
    assert list(struct.unpack("<4Q", blob[16:48])) == s
    assert list(struct.unpack("<32Q", blob[48:])) == lanes(123)
    assert lanes(123)[0::8] == seeded(123)  # lane 0 is the main state


def test_restored_blob_continues_the_saved_stream_at_the_new_amplitude(make):
    g = make(1, 1.0)
    generate(g, 1000)
    blob = get_state(noise, "awgn", g)
    expect = generate(g, 200)
    h = make(999, 0.5)
    assert set_state(noise, "awgn", h, blob) == 0
    assert noise.awgn_get_amplitude(h) == 0.5
    assert same_bits(generate(h, 200), expect * np.float32(0.5))
    # the lanes came along; the stored seed did not
    assert get_state(noise, "awgn", h)[48:] == blob[48:]
    noise.awgn_reset(h)
    assert same_bits(generate(h, 5), generate(make(999, 0.5), 5))


def patched(blob, offset, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


@pytest.mark.parametrize("offset, fmt, value, rc", [
    (0, "4s", b"AWGX", -4),
    (4, "<H", 2, -4),
    (6, "B", 0, -4),
    (8, "<I", 300, -4),
    (7, "B", 0xFF, 0),
    (12, "<I", 0xFFFFFFFF, 0),
], ids=["tag", "version", "marker", "length-300", "reserved-7", "reserved-12"])
def test_blob_header_checks(make, offset, fmt, value, rc):
    src = make(3, 1.0)
    generate(src, 7)
    g = make(4, 1.0)
    before = get_state(noise, "awgn", g)
    assert set_state(noise, "awgn", g, patched(get_state(noise, "awgn", src), offset, fmt, value)) == rc
    after = get_state(noise, "awgn", g)
    assert (after == before) == (rc != 0)


def rotr(x, k):
    return rotl(x, 64 - k)


@pytest.mark.parametrize("top24, radius", [(0xFFFFFF, 0.0), (0, np.sqrt(-2 * np.log(2.0 ** -24)))],
                         ids=["u-is-one", "u-smallest"])
def test_extreme_uniform_draws(make, top24, radius):
    """A state whose next draw has the given top 24 bits: u = 1 gives a zero radius, and the
    smallest u, 2^-24, still a finite one (u is never 0)."""
    g = make(1, 1.0)
    blob = bytearray(get_state(noise, "awgn", g))
    s3 = rotr(top24 << 40, 23)  # with s0 = 0 the draw is rotl(s3, 23)
    struct.pack_into("<4Q", blob, 16, 0, 0x1234, 0x5678, s3)
    assert set_state(noise, "awgn", g, bytes(blob)) == 0
    x = generate(g, 1)[0]
    assert abs(x) == pytest.approx(radius, rel=1e-5, abs=0)
    assert np.isfinite(x)


# ---- amplitude for an SNR --------------------------------------------------------------------------

@pytest.mark.parametrize("snr_db, power, expect", [(0, 1, np.sqrt(0.5)), (10, 1, np.sqrt(0.05)),
                                                   (-3, 2, np.sqrt(2 * 10 ** 0.3 / 2)), (100, 1, np.sqrt(0.5e-10))])
def test_amplitude_for_snr(snr_db, power, expect):
    a = noise.awgn_amplitude_for_snr(snr_db, power)
    assert a == pytest.approx(expect, rel=2e-6)
    e = libm.expf(float(np.float32(np.float32(snr_db) * np.float32(0.1)) * np.float32(-2.3025851)))
    assert a == np.sqrt(np.float32(e) * (np.float32(power) * np.float32(0.5)))


def test_amplitude_for_snr_zero_db_value():
    assert noise.awgn_amplitude_for_snr(0, 1) == np.float32(0.70710677)


# ---- process-wide table -------------------------------------------------------------------------------

def test_first_fill_is_safe_when_threads_create_at_once():
    """In a fresh process, generators created on many threads at once all see a full table."""
    code = textwrap.dedent("""
        import ctypes as C, threading, numpy as np, kelvane.dsss as d
        lib = C.CDLL(d.__file__)
        lib.awgn_create.restype = C.c_void_p
        lib.awgn_create.argtypes = [C.c_uint64, C.c_float]
        lib.awgn_generate.restype = C.c_uint64
        lib.awgn_generate.argtypes = [C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64]
        n, outs, go = 20000, [None] * 8, threading.Barrier(8)
        def run(i):
            out = np.zeros(n, np.complex64)
            go.wait()
            g = lib.awgn_create(5, 1.0)
            lib.awgn_generate(g, n, out.ctypes.data, n)
            outs[i] = out
        ts = [threading.Thread(target=run, args=(i,)) for i in range(8)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        ref = outs[0].view(np.uint32)
        print(all(np.array_equal(o.view(np.uint32), ref) for o in outs), int(np.count_nonzero(ref == 0)))
    """)
    res = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    same, zeros = res.stdout.split()
    assert same == "True" and int(zeros) < 10
