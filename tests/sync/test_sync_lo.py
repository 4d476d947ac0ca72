import ctypes as C
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.kn_sync import factory, f32p, f64p, get_state, lo, nco, ptr, set_state, sin_lut, u8p, u32p

TWO32 = 2.0 ** 32


@pytest.fixture
def osc():
    yield from factory(lo.lo_create, lo.lo_destroy)


@pytest.fixture
def gen():
    yield from factory(lambda f, scale=0: nco.nco_create(f, scale), nco.nco_destroy)


def lo_run(o, n, cap=None):
    out = np.zeros(n, np.complex64)
    m = lo.lo_steps(o, n, ptr(out, f32p), n if cap is None else cap)
    return out[:m]


def lo_run_ctrl(o, ctrl, cap=None):
    ctrl = np.ascontiguousarray(ctrl, np.float64)
    out = np.zeros(len(ctrl), np.complex64)
    m = lo.lo_steps_ctrl(o, ptr(ctrl, f64p), len(ctrl), ptr(out, f32p), len(ctrl) if cap is None else cap)
    return out[:m]


def lut_samples(phases):
    """What the oscillator must write for these phases: table reads, no interpolation."""
    t = sin_lut()
    idx = (phases >> np.uint32(16)).astype(np.int64)
    return (t[(idx + 16384) & 0xFFFF] + 1j * t[idx]).astype(np.complex64)


def replay(phase0, incs):
    """Phases before each step for a sequence of increments, in u32 arithmetic."""
    incs = np.asarray(incs, np.uint64)
    steps = np.concatenate((np.zeros(1, np.uint64), np.cumsum(incs, dtype=np.uint64)[:-1]))[:len(incs)]
    return ((np.uint64(phase0) + steps) & np.uint64(0xFFFFFFFF)).astype(np.uint32)


# ---- frequency-to-increment rule ------------------------------------------------------

INC_CASES = [
    (0.0, 0),
    (-0.0, 0),
    (0.5, 0x80000000),
    (0.25, 0x40000000),
    (-0.25, 0xC0000000),
    (1.25, 0x40000000),
    (-1.75, 0x40000000),
    (-1e-20, 0xFFFFFFFF),
    (2.0 ** -40, 0),
    (2.0 ** -32, 1),
    (1e300, 0),
    (float("nan"), 0),
    (float("inf"), 0),
    (float("-inf"), 0),
    (0.1, 429496729),
    (-0.1, 3865470566),
]


@pytest.mark.parametrize("f,inc", INC_CASES)
def test_frequency_to_increment(osc, gen, f, inc):
    o = osc(f)
    assert lo.lo_get_phase_inc(o) == inc
    lo.lo_set_norm_freq(o, 0.3)
    lo.lo_set_norm_freq(o, f)
    assert lo.lo_get_phase_inc(o) == inc
    g = gen(f)
    assert nco.nco_get_phase_inc(g) == inc
    nco.nco_set_norm_freq(g, 0.3)
    nco.nco_set_norm_freq(g, f)
    assert nco.nco_get_phase_inc(g) == inc


def test_frequency_kept_unwrapped(osc, gen):
    assert lo.lo_get_norm_freq(osc(-1.75)) == -1.75
    assert nco.nco_get_norm_freq(gen(3.5)) == 3.5


# ---- sine table -----------------------------------------------------------------------

def test_table_is_single_precision_sine():
    t = sin_lut()
    step = np.float32(9.58738019107841e-05)
    assert step.view(np.uint32) == 0x38C90FDB
    i = np.arange(65536)
    ref = np.sin((i.astype(np.float32) * step).astype(np.float64)).astype(np.float32)
    ulp = np.abs(t.view(np.int32).astype(np.int64) - ref.view(np.int32).astype(np.int64))
    assert ulp.max() <= 1
    assert t[0] == 0.0 and t[16384] == 1.0 and t[49152] == -1.0
    assert t[32768] == ref[32768]


def test_table_matches_the_c_library_sine():
    libm = C.CDLL("libm.so.6")
    libm.sinf.restype = C.c_float
    libm.sinf.argtypes = [C.c_float]
    t = sin_lut()
    step = np.float32(9.58738019107841e-05)
    args = np.arange(65536).astype(np.float32) * step
    want = np.array([libm.sinf(float(a)) for a in args], np.float32)
    want[0] = 0.0
    np.testing.assert_array_equal(t, want)


def test_concurrent_first_fill():
    # A fresh process: many threads create their first oscillators at once; each must
    # see the complete table when its creation returns.
    script = textwrap.dedent("""
        import ctypes as C, threading, numpy as np, kelvane.dsss as d
        lib = C.CDLL(d.__file__)
        lib.lo_create.restype = C.c_void_p
        lib.lo_create.argtypes = [C.c_double]
        tab = (C.c_float * 65536).in_dll(lib, "lo_sin_lut")
        bad = []
        go = threading.Barrier(16)
        def work():
            go.wait()
            lib.lo_create(0.1)
            a = np.ctypeslib.as_array(tab)
            if a[16384] != 1.0 or a[65535] == 0.0 or a[49152] != -1.0:
                bad.append(1)
        ts = [threading.Thread(target=work) for _ in range(16)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        print(len(bad))
    """)
    r = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0"


# ---- oscillator -----------------------------------------------------------------------

def test_quarter_rate_sequence(osc):
    out = lo_run(osc(0.25), 8)
    want = np.array([1, 1j, -1, -1j] * 2, np.complex64)
    np.testing.assert_allclose(out, want, atol=1e-6)
    assert out[0] == 1 + 0j and out[2].real == -1.0


def test_zero_frequency_is_constant(osc):
    np.testing.assert_array_equal(lo_run(osc(0.0), 100), np.ones(100, np.complex64))


@pytest.mark.parametrize("f", [0.1234567, -0.3141592, 0.5, 1e-5])
def test_samples_are_table_reads_of_the_phase(osc, f):
    o = osc(f)
    lo.lo_set_phase(o, 0x12345678)
    n = 5000
    out = lo_run(o, n)
    inc = lo.lo_get_phase_inc(o)
    ph = replay(0x12345678, np.full(n, inc))
    np.testing.assert_array_equal(out, lut_samples(ph))
    assert lo.lo_get_phase(o) == (0x12345678 + n * inc) % 2 ** 32
    # Against the ideal exponential: within the 16-bit phase truncation.
    ideal = np.exp(2j * np.pi * ph.astype(np.float64) / TWO32)
    assert np.max(np.abs(out - ideal)) < 2 * np.pi / 65536 + 1e-6


def test_blocks_of_any_size_are_phase_continuous(osc):
    f = 0.0123456789
    whole = lo_run(osc(f), 20000)
    o = osc(f)
    rng = np.random.default_rng(1)
    parts, done = [], 0
    while done < 20000:
        k = min(int(rng.integers(0, 700)), 20000 - done)
        parts.append(lo_run(o, k))
        done += k
    np.testing.assert_array_equal(np.concatenate(parts), whole)


def test_cap_below_n_advances_cap_steps(osc):
    o = osc(0.01)
    out = lo_run(o, 100, cap=37)
    assert len(out) == 37
    assert lo.lo_get_phase(o) == 37 * lo.lo_get_phase_inc(o)
    assert lo.lo_steps(o, 0, ptr(np.zeros(1, np.complex64), f32p), 1) == 0


def test_max_out_companions():
    assert lo.lo_steps_max_out() == 65536 and lo.lo_steps_ctrl_max_out() == 65536
    for s in ("", "_scaled", "_ovf", "_ctrl", "_scaled_ctrl", "_ovf_ctrl"):
        assert getattr(nco, f"nco_steps_u32{s}_max_out")() == 65536


def test_steps_beyond_the_advertised_bound(osc):
    out = lo_run(osc(0.001), 70000)
    assert len(out) == 70000


def test_retune_keeps_phase(osc):
    o = osc(0.1)
    a = lo_run(o, 333)
    p = lo.lo_get_phase(o)
    lo.lo_set_norm_freq(o, -0.2)
    assert lo.lo_get_phase(o) == p
    b = lo_run(o, 10)
    np.testing.assert_array_equal(b, lut_samples(replay(p, np.full(10, lo.lo_get_phase_inc(o)))))
    lo.lo_reset(o)
    assert lo.lo_get_phase(o) == 0 and lo.lo_get_norm_freq(o) == -0.2
    assert len(a) == 333


@pytest.mark.parametrize("c", [0.01, -0.01, 0.3, -0.7, 2.0 ** -33])
def test_ctrl_offset_adds_a_separately_truncated_increment(osc, c):
    f = 0.1
    o = osc(f)
    n = 1000
    out = lo_run_ctrl(o, np.full(n, c))
    inc = (lo.lo_get_phase_inc(o) + int(np.floor((c - np.floor(c)) * TWO32))) % 2 ** 32
    ph = replay(0, np.full(n, inc))
    np.testing.assert_array_equal(out, lut_samples(ph))
    assert out[0] == 1 + 0j
    assert lo.lo_get_norm_freq(o) == f  # the offset is never stored


def test_ctrl_zero_matches_plain_steps(osc):
    a = lo_run(osc(0.0371), 3000)
    b = lo_run_ctrl(osc(0.0371), np.zeros(3000))
    np.testing.assert_array_equal(a, b)


def test_ctrl_cap_limits_the_advance(osc):
    o = osc(0.0)
    out = lo_run_ctrl(o, np.full(10, 0.25), cap=3)
    assert len(out) == 3 and lo.lo_get_phase(o) == 3 * 0x40000000 % 2 ** 32


# ---- NCO --------------------------------------------------------------------------------

def nco_run(o, name, n, cap=None, ctrl=None):
    out = np.zeros(n, np.uint32)
    flags = np.full(n, 7, np.uint8)
    cap = n if cap is None else cap
    args = [o]
    if ctrl is not None:
        ctrl = np.ascontiguousarray(ctrl, np.float64)
        args.append(ptr(ctrl, f64p))
    args += [n, ptr(out, u32p)]
    if "ovf" in name:
        args.append(ptr(flags, u8p))
    m = getattr(nco, name)(*args, cap)
    return out[:m], flags[:m]


def test_nco_raw_phases(gen):
    g = gen(0.3217)
    nco.nco_set_phase(g, 0xFFFFFF00)
    out, _ = nco_run(g, "nco_steps_u32", 4000)
    np.testing.assert_array_equal(out, replay(0xFFFFFF00, np.full(4000, nco.nco_get_phase_inc(g))))


def test_nco_scaled_counts_through_its_range(gen):
    g = gen(2.0 ** 22 / TWO32, 1024)
    out, _ = nco_run(g, "nco_steps_u32_scaled", 2048)
    np.testing.assert_array_equal(out, np.tile(np.arange(1024, dtype=np.uint32), 2))
    raw, _ = nco_run(gen(0.1, 0), "nco_steps_u32_scaled", 50)
    np.testing.assert_array_equal(raw, replay(0, np.full(50, 429496729)))


@pytest.mark.parametrize("scale", [3, 1000, 0xFFFFFFFF])
def test_nco_scaled_is_the_64_bit_product(gen, scale):
    g = gen(0.0123, scale)
    out, _ = nco_run(g, "nco_steps_u32_scaled", 3000)
    ph = replay(0, np.full(3000, nco.nco_get_phase_inc(g))).astype(np.uint64)
    np.testing.assert_array_equal(out, ((ph * np.uint64(scale)) >> np.uint64(32)).astype(np.uint32))


@pytest.mark.parametrize("f", [0.5, 0.137, 0.9, -0.25])
def test_nco_overflow_flags_mark_the_carry(gen, f):
    g = gen(f)
    out, flags = nco_run(g, "nco_steps_u32_ovf", 1000)
    inc = nco.nco_get_phase_inc(g)
    ph = replay(0, np.full(1000, inc))
    np.testing.assert_array_equal(out, ph)
    np.testing.assert_array_equal(flags, (ph.astype(np.uint64) + inc >= 2 ** 32).astype(np.uint8))
    if f == 0.5:
        np.testing.assert_array_equal(flags[:6], [0, 1, 0, 1, 0, 1])


def test_nco_ctrl_forms(gen):
    ctrl = np.random.default_rng(3).uniform(-0.6, 0.6, 500)
    g = gen(0.1, 777)
    incs = [(nco.nco_get_phase_inc(g) + int(np.floor((c - np.floor(c)) * TWO32))) % 2 ** 32 for c in ctrl]
    ph = replay(0, incs)
    out, _ = nco_run(g, "nco_steps_u32_ctrl", 500, ctrl=ctrl)
    np.testing.assert_array_equal(out, ph)
    nco.nco_reset(g)
    out, _ = nco_run(g, "nco_steps_u32_scaled_ctrl", 500, ctrl=ctrl)
    np.testing.assert_array_equal(out, ((ph.astype(np.uint64) * 777) >> 32).astype(np.uint32))


def test_nco_ovf_ctrl_flags_downward_wraps(gen):
    out, flags = nco_run(gen(-0.25), "nco_steps_u32_ovf_ctrl", 12, ctrl=np.zeros(12))
    np.testing.assert_array_equal(out[:5], [0, 0xC0000000, 0x80000000, 0x40000000, 0])
    np.testing.assert_array_equal(flags, [1, 0, 0, 0] * 3)


@pytest.mark.parametrize("f,c,flag", [
    (0.0, 0.0, 0),            # no motion
    (0.0, float("nan"), 0),   # total not a number
    (0.5, 0.5, 1),            # a whole cycle per sample: phase unchanged, still a cycle
    (-0.5, -0.5, 1),
    (0.25, 1.5, 1),           # beyond a cycle
    (0.3, -0.3, 0),           # total exactly 0
])
def test_nco_ovf_ctrl_edges(gen, f, c, flag):
    _, flags = nco_run(gen(f), "nco_steps_u32_ovf_ctrl", 1, ctrl=[c])
    assert flags[0] == flag


def test_nco_ovf_ctrl_counts_cycles(gen):
    # The flags count whole turns of the total frequency, up or down.
    rng = np.random.default_rng(5)
    for f in (0.013, -0.021):
        ctrl = rng.uniform(-0.005, 0.005, 20000)
        _, flags = nco_run(gen(f), "nco_steps_u32_ovf_ctrl", 20000, ctrl=ctrl)
        turns = abs(np.sum(f + ctrl))
        assert abs(int(flags.sum()) - turns) <= 1.5


def test_nco_cap_and_zero_count(gen):
    g = gen(0.25)
    out, _ = nco_run(g, "nco_steps_u32_ovf", 10, cap=3)
    assert len(out) == 3 and nco.nco_get_phase(g) == 3 * 0x40000000 % 2 ** 32
    out, _ = nco_run(g, "nco_steps_u32", 0)
    assert len(out) == 0


# ---- state blobs ------------------------------------------------------------------------

@pytest.mark.parametrize("prefix,tag", [("lo", b"LO__"), ("nco", b"NCO_")])
def test_phase_blob_layout(osc, gen, prefix, tag):
    api = lo if prefix == "lo" else nco
    o = osc(0.2) if prefix == "lo" else gen(0.2)
    getattr(api, prefix + "_set_phase")(o, 0xDEADBEEF)
    blob = get_state(api, prefix, o)
    assert len(blob) == 20
    assert struct.unpack("<4sHBBII", blob[:16]) == (tag, 1, 1, 0, 20, 0)
    assert struct.unpack("<I", blob[16:]) == (0xDEADBEEF,)


def test_blob_round_trip_keeps_frequency(osc, gen):
    a = osc(0.123)
    lo_run(a, 777)
    blob = get_state(lo, "lo", a)
    b = osc(-0.3)
    assert set_state(lo, "lo", b, blob) == 0
    assert lo.lo_get_phase(b) == lo.lo_get_phase(a)
    assert lo.lo_get_norm_freq(b) == -0.3 and lo.lo_get_phase_inc(b) == kn_inc(-0.3)
    c = osc(0.123)
    set_state(lo, "lo", c, blob)
    np.testing.assert_array_equal(lo_run(a, 100), lo_run(c, 100))

    g = gen(0.3, 5)
    nco_run(g, "nco_steps_u32", 11)
    h = gen(0.7, 5)
    assert set_state(nco, "nco", h, get_state(nco, "nco", g)) == 0
    assert nco.nco_get_phase(h) == nco.nco_get_phase(g) and nco.nco_get_norm_freq(h) == 0.7


def kn_inc(f):
    fr = f - np.floor(f)
    return int(fr * TWO32)


def mutate(blob, off, val):
    b = bytearray(blob)
    b[off] = val
    return bytes(b)


@pytest.mark.parametrize("edit", [
    lambda b, other: other,              # the other object's tag
    lambda b, other: mutate(b, 4, 2),    # version
    lambda b, other: mutate(b, 6, 0),    # marker
    lambda b, other: mutate(b, 8, 21),   # length
])
def test_blob_refusals_change_nothing(osc, gen, edit):
    o, g = osc(0.1), gen(0.1)
    lo.lo_set_phase(o, 5)
    nco.nco_set_phase(g, 6)
    lb, nb = get_state(lo, "lo", o), get_state(nco, "nco", g)
    lo.lo_set_phase(o, 1)
    nco.nco_set_phase(g, 2)
    assert set_state(lo, "lo", o, edit(lb, nb)) == -4
    assert set_state(nco, "nco", g, edit(nb, lb)) == -4
    assert lo.lo_get_phase(o) == 1 and nco.nco_get_phase(g) == 2


def test_reserved_header_bytes_are_not_checked(osc):
    o = osc(0.1)
    lo.lo_set_phase(o, 99)
    blob = mutate(mutate(get_state(lo, "lo", o), 7, 5), 13, 1)
    lo.lo_set_phase(o, 0)
    assert set_state(lo, "lo", o, blob) == 0 and lo.lo_get_phase(o) == 99


@pytest.mark.parametrize("f", [(np.sqrt(5) - 1) / 2 * 0.37, -np.pi / 17])
def test_spectral_purity(osc, f):
    # Truncating the phase to 16 bits bounds the spurs near -96 dBc.
    from scipy.signal.windows import blackmanharris
    n = 1 << 16
    x = lo_run(osc(f), n).astype(np.complex128)
    spec = np.abs(np.fft.fft(x * blackmanharris(n, sym=False))) ** 2
    peak = int(np.argmax(spec))
    assert peak == int(round((f % 1.0) * n)) % n
    bins = (np.arange(n) - peak + n // 2) % n - n // 2
    spur = spec[np.abs(bins) > 16].max()
    assert 10 * np.log10(spur / spec[peak]) < -90
