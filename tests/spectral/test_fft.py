"""FFT engines and plan layer against numpy.fft, through the Python types and ctypes."""
import ctypes

import numpy as np
import pytest

from kelvane import spectral
from support.kn_ctypes import fn

LENGTHS = [1, 2, 3, 7, 8, 16, 24, 48, 1000, 1009, 1024, 65536]
SHAPES = [(4, 4), (10, 64), (64, 10), (48, 48), (1, 37), (37, 1), (1, 1024), (1024, 1),
          (256, 48), (300, 40), (512, 512)]  # tall grids: columns through transposes


def signal(shape, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def oracle(x, sign, axes):
    """numpy's forward transform, or its inverse times the size (both unnormalised)."""
    if sign < 0:
        return np.fft.fftn(x, axes=axes)
    return np.fft.ifftn(x, axes=axes) * np.prod([x.shape[a] for a in axes])


def tol(kind, x):
    """Absolute tolerance: double precision, or single precision growing with log2 n."""
    n = x.size
    scale = np.abs(x).max() * np.sqrt(n)
    if kind == "cf64":
        return 1e-13 * scale * max(1.0, np.log2(n))
    return 2e-7 * scale * max(1.0, np.log2(n))


def same(a, b):
    """Equal up to rounding: in-place and out-of-place plans may order the work differently."""
    a, b = np.asarray(a), np.asarray(b)
    eps = np.finfo(b.dtype).eps
    np.testing.assert_allclose(a, b, rtol=0, atol=64 * eps * max(1.0, np.abs(b).max()))


def integer_input(kind, n, seed):
    """Interleaved I/Q of the given integer kind and its value at full scale 1.0."""
    rng = np.random.default_rng(seed)
    dt, full = (np.int16, 32768.0) if kind == "ci16" else (np.int8, 128.0)
    info = np.iinfo(dt)
    iq = rng.integers(info.min, info.max + 1, 2 * n).astype(dt)
    return iq, (iq[0::2] + 1j * iq[1::2]) / full


def run_1d(f, kind, n, seed):
    """Input as given to the engine, and the same input as complex128 for the oracle."""
    if kind in ("ci16", "ci8"):
        iq, z = integer_input(kind, n, seed)
        return (f.execute_ci16 if kind == "ci16" else f.execute_ci8)(iq), z
    x = signal(n, seed)
    if kind == "cf32":
        x = x.astype(np.complex64)
        return f.execute_cf32(x), x.astype(np.complex128)
    return f.execute_cf64(x), x


@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("kind", ["cf64", "cf32", "ci16", "ci8"])
@pytest.mark.parametrize("n", LENGTHS)
def test_1d_matches_numpy(n, kind, sign):
    with spectral.FFT(n, sign) as f:
        got, z = run_1d(f, kind, n, seed=n)
    assert got.dtype == (np.complex128 if kind == "cf64" else np.complex64)
    assert got.shape == (n,)
    np.testing.assert_allclose(got, oracle(z, sign, (0,)), rtol=0, atol=tol(kind, z))


@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("kind", ["cf64", "cf32"])
@pytest.mark.parametrize("ny, nx", SHAPES)
def test_2d_matches_numpy(ny, nx, kind, sign):
    x = signal((ny, nx), ny * 1000 + nx)
    dt = np.complex64 if kind == "cf32" else np.complex128
    x = x.astype(dt)
    with spectral.FFT2D(ny, nx, sign) as f:
        got = (f.execute_cf32 if kind == "cf32" else f.execute_cf64)(x)
        got_ip = (f.execute_inplace_cf32 if kind == "cf32" else f.execute_inplace_cf64)(x)
    assert got.shape == (ny * nx,) and got.dtype == dt
    want = oracle(x.astype(np.complex128), sign, (0, 1)).ravel()
    np.testing.assert_allclose(got, want, rtol=0, atol=tol(kind, x))
    same(got_ip, got)


@pytest.mark.parametrize("kind", ["cf64", "cf32"])
@pytest.mark.parametrize("n", [7, 16, 1000, 1024])
def test_inplace_form_equals_out_of_place_and_keeps_input(n, kind):
    dt = np.complex64 if kind == "cf32" else np.complex128
    x = signal(n, 5).astype(dt)
    keep = x.copy()
    with spectral.FFT(n) as f:
        a = getattr(f, "execute_" + kind)(x)
        b = getattr(f, "execute_inplace_" + kind)(x)
    same(a, b)
    np.testing.assert_array_equal(x, keep)


@pytest.mark.parametrize("n", [24, 1024])
def test_forward_then_backward_gives_n_times_input(n):
    x = signal(n, 9)
    with spectral.FFT(n, -1) as fw, spectral.FFT(n, 1) as bw:
        np.testing.assert_allclose(bw.execute_cf64(fw.execute_cf64(x)), n * x, rtol=0, atol=1e-12 * n)
        x32 = x.astype(np.complex64)
        np.testing.assert_allclose(bw.execute_cf32(fw.execute_cf32(x32)), n * x32, rtol=0, atol=1e-4 * n)


def unaligned(x):
    """A copy of x at an address 8 bytes past a 16-byte boundary."""
    buf = bytearray(x.nbytes + 32)
    start = (-ctypes.addressof(ctypes.c_char.from_buffer(buf))) % 16 + 8
    a = np.frombuffer(buf, np.complex64, count=x.size, offset=start)
    a[...] = x.ravel()
    assert a.ctypes.data % 16 == 8
    return a


@pytest.mark.parametrize("n", [16, 48, 1000, 1024, 1009])
def test_unaligned_cf32_gives_the_same_result(n):
    x = signal(n, 3).astype(np.complex64)
    with spectral.FFT(n) as f:
        want = f.execute_cf32(x)
        np.testing.assert_array_equal(f.execute_cf32(unaligned(x)), want)
        out = unaligned(np.zeros(n, np.complex64))
        np.testing.assert_array_equal(f.execute_cf32(x, out=out), want)
        np.testing.assert_array_equal(f.execute_cf32(unaligned(x), out=out), want)
        np.testing.assert_array_equal(f.execute_inplace_cf32(unaligned(x), out=out), want)
        iq = (np.round(x.view(np.float32) * 1000)).astype(np.int16)
        np.testing.assert_array_equal(f.execute_ci16(iq), f.execute_cf32((iq.astype(np.float32) / 32768).view(np.complex64)))


@pytest.mark.parametrize("ny, nx", [(16, 16), (48, 32), (10, 64), (256, 64), (260, 40)])
def test_unaligned_2d_cf32_gives_the_same_result(ny, nx):
    x = signal((ny, nx), 4).astype(np.complex64)
    with spectral.FFT2D(ny, nx) as f:
        want = f.execute_cf32(x)
        np.testing.assert_array_equal(f.execute_cf32(unaligned(x)), want)


def test_small_cases():
    with spectral.FFT(4) as f:
        r = f.execute_cf64(np.array([1, 0, 0, 0], np.complex128))
        np.testing.assert_array_equal(r, np.ones(4))
        r = f.execute_cf32(np.ones(4, np.complex64))
        np.testing.assert_array_equal(r, [4, 0, 0, 0])
    with spectral.FFT(8, 1) as f:
        np.testing.assert_array_equal(f.execute_cf64(np.ones(8)), [8, 0, 0, 0, 0, 0, 0, 0])
    with spectral.FFT2D(4, 4) as f:
        x = np.zeros(16, np.complex128)
        x[0] = 1
        np.testing.assert_array_equal(f.execute_cf64(x), np.ones(16))
        assert [f.execute_cf64_max_out(), f.execute_cf32_max_out(), f.execute_inplace_cf64_max_out(),
                f.execute_inplace_cf32_max_out()] == [16] * 4


@pytest.mark.parametrize("kind, value, scale", [
    ("ci16", 32767, 32767 / 32768),
    ("ci16", -32768, -1.0),
    ("ci8", 127, 127 / 128),
    ("ci8", -128, -1.0),
])
def test_integer_full_scale(kind, value, scale):
    n = 16
    dt = np.int16 if kind == "ci16" else np.int8
    with spectral.FFT(n) as f:
        got = getattr(f, "execute_" + kind)(np.full(2 * n, value, dt))
        want = np.zeros(n, np.complex64)
        want[0] = n * scale * (1 + 1j)
        np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-6)
        one = np.zeros(2 * n, dt)
        one[0] = value                                  # a single (value, 0) sample
        np.testing.assert_allclose(getattr(f, "execute_" + kind)(one), np.full(n, scale, np.complex64), rtol=1e-7)


def test_integer_entries_take_the_first_n_samples():
    with spectral.FFT(1024) as f:
        r = f.execute_ci16(np.zeros(2048, np.int16))
        assert r.dtype == np.complex64 and r.shape == (1024,) and not r.any()
        iq = np.arange(4097, dtype=np.int16)              # odd count: the last value is dropped
        want = f.execute_cf32((iq[:2048].astype(np.float32) / 32768).view(np.complex64))
        np.testing.assert_array_equal(f.execute_ci16(iq), want)


@pytest.mark.parametrize("inplace", [False, True])
def test_long_input_transforms_the_first_n(inplace):
    x = signal(12, 6)
    with spectral.FFT(8) as f:
        op = f.execute_inplace_cf64 if inplace else f.execute_cf64
        r = op(x)
        assert r.shape == (8,)
        np.testing.assert_allclose(r, np.fft.fft(x[:8]), atol=1e-12)
        out = np.zeros(12, np.complex128)
        v = op(x, out=out)
        assert v.shape == (8,) and v.base is out
        same(v, r)


@pytest.mark.parametrize("kind", ["cf64", "cf32"])
@pytest.mark.parametrize("make", [lambda: spectral.FFT(16), lambda: spectral.FFT2D(4, 4)])
def test_inplace_short_input(make, kind):
    """A fresh result is the zero-padded transform; an `out` supplies the tail itself."""
    dt = np.complex64 if kind == "cf32" else np.complex128
    op = "execute_inplace_" + kind
    x = signal(5, 7).astype(dt)
    with make() as f:
        for _ in range(3):  # the tail of a fresh array is zeroed every time, not by chance
            got = getattr(f, op)(x)
            padded = np.zeros(16, dt)
            padded[:5] = x
            same(got, getattr(f, "execute_" + kind)(padded))
        out = signal(16, 8).astype(dt)
        held = out.copy()
        held[:5] = x
        same(getattr(f, op)(x, out=out), getattr(f, "execute_" + kind)(held))


# ---- library level, through ctypes ----------------------------------------------------------

vp, u64, i32 = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int


def lib(name, restype, *args):
    return fn("spectral", name, restype, *args)


plan_1d = lib("pocketfft_plan_1d", vp, u64, i32)
plan_2d = lib("pocketfft_plan_2d", vp, u64, u64, i32)
destroy_plan = lib("pocketfft_destroy_plan", None, vp)
uses_float = lib("pocketfft_uses_float_backend", i32, vp)
fft_create = lib("fft_create", vp, u64, i32, i32)
fft_destroy = lib("fft_destroy", None, vp)
fft2d_create = lib("fft2d_create", vp, u64, u64, i32, i32)
fft2d_destroy = lib("fft2d_destroy", None, vp)
ENGINE_OPS = {name: lib(name, u64, vp, vp, u64, vp, u64) for name in [
    "fft_execute_cf64", "fft_execute_cf32", "fft_execute_inplace_cf64", "fft_execute_inplace_cf32",
    "fft2d_execute_cf64", "fft2d_execute_cf32", "fft2d_execute_inplace_cf64", "fft2d_execute_inplace_cf32"]}


@pytest.mark.parametrize("dims, native", [
    ((1024,), 1), ((48,), 1), ((16,), 1), ((3 * 5 * 16,), 1), ((65536,), 1),
    ((1000,), 0), ((24,), 0), ((8,), 0), ((1,), 0), ((1009,), 0), ((7 * 16,), 0), ((32,), 1),
    ((64, 10), 0), ((10, 64), 0), ((48, 48), 1), ((16, 64), 1), ((64, 8), 0), ((1, 1024), 0),
])
def test_backend_rule(dims, native):
    p = plan_1d(dims[0], -1) if len(dims) == 1 else plan_2d(dims[0], dims[1], -1)
    assert p
    try:
        assert uses_float(p) == native
    finally:
        destroy_plan(p)


@pytest.mark.parametrize("args", [(0,), (0, 4), (4, 0), (1 << 32, 1 << 32), (1 << 63,), ((1 << 64) - 1,)])
def test_plans_refuse(args):
    assert not (plan_1d(args[0], -1) if len(args) == 1 else plan_2d(args[0], args[1], -1))


def test_null_is_accepted_by_destroy_and_the_backend_query():
    destroy_plan(None)
    fft_destroy(None)
    fft2d_destroy(None)
    assert uses_float(None) == 0


@pytest.fixture(params=["fft", "fft2d"])
def engine(request):
    """A length-8 engine (1-D, or a 2 x 4 grid) and its execute prefix."""
    e = fft_create(8, -1, 1) if request.param == "fft" else fft2d_create(2, 4, -1, 1)
    assert e
    yield e, request.param
    (fft_destroy if request.param == "fft" else fft2d_destroy)(e)


@pytest.mark.parametrize("form", ["cf64", "cf32", "inplace_cf64", "inplace_cf32"])
@pytest.mark.parametrize("cap", [0, 3, 8, 9])
def test_engine_capacity(engine, form, cap):
    e, prefix = engine
    dt = np.complex64 if form.endswith("cf32") else np.complex128
    x = signal(8, 11).astype(dt)
    keep = x.copy()
    full = np.fft.fft2(x.reshape(2, 4)).ravel() if prefix == "fft2d" else np.fft.fft(x)
    out = np.full(10, 99, dt)
    op = ENGINE_OPS["%s_execute_%s" % (prefix, form)]
    for _ in range(2):  # the second call reuses the scratch
        k = op(e, x.ctypes.data, 8, out.ctypes.data, cap)
        assert k == min(cap, 8)
        np.testing.assert_allclose(out[:k], full[:k], rtol=0, atol=1e-5)
        assert (out[k:] == 99).all()
        np.testing.assert_array_equal(x, keep)


@pytest.mark.parametrize("args", [(0,), (0, 4), (4, 0), ((1 << 64) - 1,), (1 << 21, 1 << 21)])
def test_engine_create_refuses(args):
    assert not (fft_create(args[0], -1, 1) if len(args) == 1 else fft2d_create(args[0], args[1], -1, 1))


@pytest.mark.parametrize("kind", ["cf64", "cf32"])
@pytest.mark.parametrize("dims", [(8,), (1000,), (1024,), (4, 4), (256, 48), (300, 40)])
@pytest.mark.parametrize("inplace", [False, True])
def test_out_may_be_the_input(dims, kind, inplace):
    dt = np.complex64 if kind == "cf32" else np.complex128
    x = signal(int(np.prod(dims)), 12).astype(dt)
    with (spectral.FFT(*dims) if len(dims) == 1 else spectral.FFT2D(*dims)) as f:
        want = getattr(f, "execute_" + kind)(x)
        buf = x.copy()
        got = getattr(f, ("execute_inplace_" if inplace else "execute_") + kind)(buf, out=buf)
    assert got.base is buf
    same(buf, want)


@pytest.mark.parametrize("kind", ["cf64", "cf32"])
@pytest.mark.parametrize("dims", [(48,), (1000,), (1024,), (4096,), (16, 16), (256, 48)])
@pytest.mark.parametrize("shift", [1, 2, 8, -2, -8])
def test_out_may_overlap_the_input(dims, kind, shift):
    """An `out` that shares part of the input's memory gets the transform of the input."""
    dt = np.complex64 if kind == "cf32" else np.complex128
    n = int(np.prod(dims))
    buf = np.zeros(n + 8, dt)
    start = 8 if shift < 0 else 0
    x = buf[start:start + n]
    x[:] = signal(n, 13)
    with (spectral.FFT(*dims) if len(dims) == 1 else spectral.FFT2D(*dims)) as f:
        want = getattr(f, "execute_" + kind)(x.copy())
        got = getattr(f, "execute_" + kind)(x, out=buf[start + shift:start + shift + n])
    same(got, want)


TIGHT = """
import resource, sys
from kelvane import spectral
vm = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), vm + (1 << 30)))
made = refused = 0
for dims in [(3 << 22,), (3 << 23,), ((1 << 23) + 1,), (8388593,), (1 << 25,), (4096, 4096), (3000, 3001)]:
    try:
        (spectral.FFT(*dims) if len(dims) == 1 else spectral.FFT2D(*dims)).destroy()
        made += 1
    except MemoryError as e:
        assert str(e) in ("fft_create returned NULL", "fft2d_create returned NULL")
        refused += 1
print(made, refused)
"""


@pytest.mark.address_limit
def test_memory_exhaustion_while_planning_is_refused_not_fatal():
    import subprocess
    import sys
    res = subprocess.run([sys.executable, "-P", "-c", TIGHT], capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    made, refused = map(int, res.stdout.split())
    assert made >= 1 and refused >= 1


# Shapes no other test runs long enough to have measured (a measured shape starts measured).
@pytest.mark.parametrize("dims, kind", [((6144,), "cf32"), ((5000,), "cf32"), ((256, 256), "cf64"), ((3 << 12,), "cf64")])
def test_results_hold_through_the_switch_to_a_measured_plan(dims, kind):
    # A heavily used engine has a measured plan made for it on the planner's worker thread
    # (after some thousands of runs at a few thousand points, some hundreds on the tiled 2-D grid) and
    # puts it in force at a later call; every call before, across and after the switch
    # matches the oracle, and the engine goes on past it.
    swaps = fn("spectral", "kn_fft_measured_swaps", ctypes.c_uint64)
    x = signal(int(np.prod(dims)), 11).reshape(dims)
    if kind == "cf32":
        x = x.astype(np.complex64)
    want = oracle(x.astype(np.complex128), -1, tuple(range(len(dims)))).ravel()
    f = spectral.FFT(*dims) if len(dims) == 1 else spectral.FFT2D(*dims)
    run = getattr(f, "execute_" + kind)
    out = np.empty(x.size, x.dtype)
    start, after, i = swaps(), 0, 0
    while after < 50 and i < 2_000_000:
        run(x, out)
        if swaps() > start:
            after += 1
        if i % 97 == 0 or after == 1:
            np.testing.assert_allclose(out, want, rtol=0, atol=tol(kind, x))
        i += 1
    assert after == 50, "the measured plan never came"
    np.testing.assert_allclose(out, want, rtol=0, atol=tol(kind, x))


def _busy_until_measuring(f, x, out, seconds=0.5):
    # More than the 0.2 s of transforms after which the measurement starts on the worker
    # (and much less than measuring these sizes takes), counted in calls.
    import time
    t0 = time.perf_counter()
    for _ in range(8):
        f.execute_cf64(x, out)
    per = (time.perf_counter() - t0) / 8
    for _ in range(int(seconds / per) + 1):
        f.execute_cf64(x, out)


def _destroy_and_carry_on(f):
    f.destroy()  # the worker finishes on buffers of its own and frees its plan itself
    return 0


def _fork_and_build(f):
    import os
    pid = os.fork()  # waits for the planner to be free, so the child's planner is whole
    if pid == 0:  # pragma: no cover - the child
        ok = np.allclose(spectral.FFT(96).execute_cf64(np.ones(96, np.complex128))[0], 96)
        os._exit(0 if ok else 1)
    return os.waitpid(pid, 0)[1]


@pytest.mark.parametrize("n, action", [(3 << 14, _destroy_and_carry_on), (5 << 13, _fork_and_build)])
def test_engine_destroyed_or_forked_while_its_measurement_runs(n, action):
    x = signal(n, 3)
    f = spectral.FFT(n)
    out = np.empty(n, np.complex128)
    _busy_until_measuring(f, x, out)
    assert action(f) == 0
    g = spectral.FFT(n // 5 * 3)  # the planner is usable at once (after the measurement)
    np.testing.assert_allclose(g.execute_cf64(x[:n // 5 * 3]), oracle(x[:n // 5 * 3], -1, (0,)), rtol=0,
                               atol=tol("cf64", x))


def test_the_swap_to_a_measured_plan_does_not_wait_for_the_planner():
    # The call that puts a measured plan in force hands the plan it replaces to the worker to
    # destroy: destroying a plan waits for the planner, which another module's measurement
    # (here, another thread's planning) may hold for seconds.
    import time
    from support.kn_planner import hold_planners
    swaps = fn("spectral", "kn_fft_measured_swaps", ctypes.c_uint64)
    for n in (7 << 13, 11 << 12, 13 << 12):  # shapes no other test measures
        x = signal(n, 5)
        f = spectral.FFT(n)
        out = np.empty(n, np.complex128)
        _busy_until_measuring(f, x, out)
        spectral.FFT(8).destroy()  # made once the measurement lets the planner go
        time.sleep(0.1)
        start = swaps()
        holders = hold_planners()
        time.sleep(0.05)
        t0 = time.perf_counter()
        f.execute_cf64(x, out)
        took = time.perf_counter() - t0
        for h in holders:
            h.join()
        np.testing.assert_allclose(out, oracle(x, -1, (0,)), rtol=0, atol=tol("cf64", x))
        f.destroy()
        if swaps() > start:  # else the measurement had not started yet: another shape
            break
    assert swaps() > start, "no swap came at the timed call"
    assert took < 0.2, "the swap waited for the planner"
