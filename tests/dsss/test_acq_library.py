"""Library-only operations of the acquisition engine: the hand-off record, the one-call
form acq_run and the burst forwarders (through ctypes on module dsss)."""
import ctypes as C

import numpy as np
import pytest

from support.kn_ctypes import fn

from support.acq_oracle import m_sequence_127, noise, spread

MSEQ = m_sequence_127()
P, u64, f64, i32 = C.c_void_p, C.c_uint64, C.c_double, C.c_int32


class Result(C.Structure):
    _fields_ = [("doppler_bin", u64), ("code_phase", u64), ("peak_mag", C.c_float), ("noise_est", C.c_float),
                ("test_stat", C.c_float), ("cn0_dbhz", C.c_float), ("sample_index", u64)]


class Handoff(C.Structure):
    _fields_ = [("sample_index", u64), ("chip_phase", f64), ("doppler_hz", f64), ("doppler_res_hz", f64),
                ("cn0_dbhz", f64), ("peak_mag", C.c_float), ("noise_est", C.c_float), ("test_stat", C.c_float)]


create = fn("dsss", "acq_create_continuous", P, P, u64, u64, i32, f64, f64, f64, f64, f64, f64)
destroy = fn("dsss", "acq_destroy", None, P)
push = fn("dsss", "acq_push", u64, P, P, u64, P, u64)
handoff = fn("dsss", "acq_build_handoff", None, P, P, u64, u64, P)
state_bytes = fn("dsss", "acq_state_bytes", u64, P)
get_state = fn("dsss", "acq_get_state", None, P, P)
run = fn("dsss", "acq_run", u64, P, P, P, P, u64, P, u64)


@pytest.fixture
def engine():
    made = []

    def make(spc=4, unc=0.0, code=MSEQ[:31], chip_rate=1e6):
        c = np.ascontiguousarray(code, np.uint8)
        e = create(c.ctypes.data, len(c), spc, 0, chip_rate, 0.0, 60.0, unc, 1e-3, 0.9)
        assert e
        made.append(e)
        return e

    yield make
    for e in made:
        destroy(e)


def do_push(e, x, cap=64):
    x = np.ascontiguousarray(x, np.complex64)
    res = (Result * cap)()
    k = push(e, x.ctypes.data, len(x), res, cap)
    return [tuple(getattr(r, f) for f, _ in Result._fields_) for r in res[:k]]


def signal(n, spc, delay, bins_per_period, sf=31, amp=1.0, seed=2):
    N = sf * spc
    rng = np.random.default_rng(seed)
    return (spread(MSEQ[:sf], spc, n, delay, bins_per_period / N, amp) + 0.5 * noise(rng, n)).astype(np.complex64)


@pytest.mark.parametrize("spc, delay, bins, unc, want_bin, want_dop", [
    (4, 17, 0.0, 0.0, 0, 0.0),       # one window: the Doppler estimate is always 0 Hz
    (2, 17, 0.0, 0.0, 0, 0.0),
    (4, 17, 1.0, 40e3, 1, 1.0),      # three windows (the tiled 31-chip case)
    (1, 5, -2.0, 70e3, 3, -2.0),     # five windows: -2 bins is window 3
])
def test_handoff_record(engine, spc, delay, bins, unc, want_bin, want_dop):
    e = engine(spc=spc, unc=unc)
    N = 31 * spc
    hits = do_push(e, signal(8 * N, spc, delay, bins), cap=64)
    assert hits and all(h[0] == want_bin and h[1] == delay for h in hits)
    r = Result(*hits[1])
    out = Handoff()
    handoff(e, C.byref(r), 31, spc, C.byref(out))
    assert out.sample_index == r.sample_index and r.sample_index % N == 0
    assert out.chip_phase == 31 - delay / spc
    res = 1e6 / 31
    assert out.doppler_res_hz == res and out.doppler_hz == want_dop * res
    assert (out.cn0_dbhz, out.peak_mag, out.noise_est, out.test_stat) == (r.cn0_dbhz, r.peak_mag, r.noise_est,
                                                                            r.test_stat)


def test_handoff_of_zero_phase_is_zero(engine):
    e = engine()
    r, out = Result(0, 0, 1.0, 1.0, 1.0, 50.0, 124), Handoff()
    handoff(e, C.byref(r), 31, 4, C.byref(out))
    assert out.chip_phase == 0.0


def test_run_round_trip(engine):
    a, b = engine(), engine()
    x = signal(124 * 9, 4, 11, 0.0)
    want = do_push(a, x)
    nb = state_bytes(b)
    blob_a, blob_b = (C.c_uint8 * nb)(), (C.c_uint8 * nb)()
    res = (Result * 64)()
    cut = 124 * 4 + 50
    k1 = run(b, None, blob_a, x.ctypes.data, cut, res, 64)
    first = [tuple(getattr(r, f) for f, _ in Result._fields_) for r in res[:k1]]
    k2 = run(b, blob_a, blob_b, x[cut:].ctypes.data, len(x) - cut, res, 64)
    second = [tuple(getattr(r, f) for f, _ in Result._fields_) for r in res[:k2]]
    assert first + second == want
    # a rejected blob returns 0 and does not push
    bad = (C.c_uint8 * nb).from_buffer_copy(bytes(blob_b))
    bad[0] = ord("X")
    before = bytes((C.c_uint8 * nb)())
    get_state(b, blob_a)
    assert run(b, bad, None, x.ctypes.data, len(x), res, 64) == 0
    after = (C.c_uint8 * nb)()
    get_state(b, after)
    assert bytes(after) == bytes(blob_a) and bytes(blob_a) != before
    # no blob in: the engine starts over
    assert run(b, None, None, x.ctypes.data, len(x), res, 64) == len(want)


def test_burst_forwarders():
    bcreate = fn("dsss", "burst_acq_create", P, P, u64, u64, u64, i32, f64, f64, f64, f64, f64)
    bdestroy = fn("dsss", "burst_acq_destroy", None, P)
    bpush = fn("dsss", "burst_acq_push", u64, P, P, u64, P, u64)
    bconf = fn("dsss", "burst_acq_configure_search_raw", C.c_int, P, u64, u64)
    bbytes = fn("dsss", "burst_acq_state_bytes", u64, P)
    c = np.ascontiguousarray(MSEQ[:31], np.uint8)
    assert not bcreate(c.ctypes.data, 31, 0, 2, 0, 1e6, 0.0, 0.0, 1e-3, 0.9)
    b = bcreate(c.ctypes.data, 31, 4, 2, 0, 1e6, 0.0, 0.0, 1e-3, 0.9)
    try:
        assert bconf(b, 5, 1) == -1 and bconf(b, 2, 2) == 0
        assert bbytes(b) == 56 + 8 * 512 + 4 * (2 * 2 * 62)
        x = signal(62 * 2 * 4, 2, 7, 0.0)
        res = (Result * 8)()
        k = bpush(b, x.ctypes.data, len(x), res, 8)
        assert k == 2 and [r.code_phase for r in res[:k]] == [7, 7]
        bdestroy(None)
    finally:
        bdestroy(b)


def test_one_result_leaves_the_rest_of_the_block_unread(engine):
    e = engine(spc=1)
    N = 31
    x = signal(40 * N, 1, 4, 0.0)  # more than the ring holds: the first push copies part
    first = do_push(e, x, cap=1)
    assert len(first) == 1 and first[0][6] % N == 0
    blob = (C.c_uint8 * state_bytes(e))()
    get_state(e, blob)
    raw = bytes(blob)
    consumed = int.from_bytes(raw[32:40], "little")
    pending = int.from_bytes(raw[44:48], "little")
    assert consumed == first[0][6] and pending > 0 and consumed + pending < len(x)
    # continuing from where the copy stopped gives the frames of an uninterrupted stream
    rest = do_push(e, x[consumed + pending:])
    whole = do_push(engine(spc=1), x)
    assert first + rest == whole
