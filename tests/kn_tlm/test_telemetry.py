import ctypes as C
import mmap

import numpy as np
import pytest

from kelvane.telemetry import CAPSULE_NAME, RECORD_DTYPE, Telemetry
from support.kn_ctypes import fn

PAGE_RECS = mmap.PAGESIZE // 16


class Model:
    """Reference: a bounded FIFO with a drop counter and per-probe phase counters."""

    def __init__(self, capacity):
        self.cap, self.fifo, self.dropped = capacity, [], 0
        self.decim, self.phase, self.emitted = {}, {}, {}

    def arm(self, pid, decim):
        self.decim[pid] = decim
        self.phase[pid] = decim - 1
        self.emitted.setdefault(pid, 0)

    def emit(self, pid, value, stamp=0):
        self.phase[pid] += 1
        if self.phase[pid] < self.decim[pid]:
            return
        self.phase[pid] = 0
        if len(self.fifo) == self.cap:
            self.dropped += 1
            return
        self.fifo.append((stamp, np.float32(value), pid))
        self.emitted[pid] += 1

    def read(self, n):
        out, self.fifo = self.fifo[:n], self.fifo[n:]
        return out


def as_tuples(recs):
    return [(int(r["stamp"]), np.float32(r["value"]), int(r["id"])) for r in recs]


# ---- creation and the capsule --------------------------------------------------------------

@pytest.mark.parametrize("capacity,want", [
    (1, PAGE_RECS),
    (PAGE_RECS // 2, PAGE_RECS),
    (PAGE_RECS * 4, PAGE_RECS * 4),
    (3, None),
    (0, None),
    (2 ** 60, None),   # would wrap in the page-raising loop: refused, not a hang
    (2 ** 63, None),
])
def test_create_capacity(capacity, want):
    if want is None:
        with pytest.raises(ValueError):
            Telemetry(capacity)
    else:
        with Telemetry(capacity) as t:
            assert t.capacity == want
            assert t.stats() == {"dropped": 0, "emitted": 0, "capacity": want, "probes": 0}


def test_capsule_carries_the_context(tlm):
    t = tlm(1)
    get_name = C.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = C.c_char_p, [C.py_object]
    get_ptr = C.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = C.c_void_p, [C.py_object, C.c_char_p]
    assert get_name(t._capsule) == CAPSULE_NAME == b"kelvane.telemetry.kn_tlm"
    h = get_ptr(t._capsule, CAPSULE_NAME)
    cap = fn("dsss", "kn_tlm_capacity", C.c_uint64, C.c_void_p)
    assert cap(h) == t.capacity


def test_use_after_destroy_raises(tlm):
    t = tlm(1)
    t.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        t.read()
    t.destroy()


def test_null_context_queries():
    f = {n: fn("dsss", n, r, *a) for n, r, *a in [
        ("kn_tlm_capacity", C.c_uint64, C.c_void_p),
        ("kn_tlm_avail", C.c_uint64, C.c_void_p),
        ("kn_tlm_probe_count", C.c_uint32, C.c_void_p),
        ("kn_tlm_dropped", C.c_uint64, C.c_void_p),
        ("kn_tlm_probe", C.c_int32, C.c_void_p, C.c_char_p, C.c_int32),
        ("kn_tlm_probe_id", C.c_int32, C.c_void_p, C.c_char_p),
        ("kn_tlm_probe_name", C.c_char_p, C.c_void_p, C.c_int32),
        ("kn_tlm_resize", C.c_int32, C.c_void_p, C.c_uint64),
        ("kn_tlm_emit_checked", C.c_int32, C.c_void_p, C.c_uint32, C.c_double),
        ("kn_tlm_read", C.c_uint64, C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64),
        ("kn_tlm_destroy", None, C.c_void_p),
    ]}
    assert f["kn_tlm_capacity"](None) == f["kn_tlm_avail"](None) == f["kn_tlm_probe_count"](None) == 0
    assert f["kn_tlm_dropped"](None) == 0
    assert f["kn_tlm_probe"](None, b"a", 1) == -4 and f["kn_tlm_probe_id"](None, b"a") == -4
    assert f["kn_tlm_probe_name"](None, 0) is None and f["kn_tlm_resize"](None, 8) == -4
    assert f["kn_tlm_emit_checked"](None, 0, 1.0) == -4
    buf = np.zeros(4, RECORD_DTYPE)
    assert f["kn_tlm_read"](None, 0, buf.ctypes.data, 4) == 0
    f["kn_tlm_destroy"](None)


# ---- registration -------------------------------------------------------------------------

def test_registration_rules(tlm):
    t = tlm(1)
    assert t.probe("a" * 31, 1) == 0
    with pytest.raises(ValueError):
        t.probe("b" * 32, 1)
    with pytest.raises(ValueError):
        t.probe("c", 0)
    assert t.probe("neg", -2) == 1   # kept as an unsigned count
    for i in range(2, 64):
        assert t.probe("p%d" % i, 1) == i
    with pytest.raises(ValueError):
        t.probe("one too many", 1)
    assert t.probe("p17", 5) == 17           # re-arming still works when full
    assert t.probe_id("p17") == 17 and t.probe_id("nobody") == -1
    assert t.probes[:2] == ["a" * 31, "neg"] and len(t.probes) == 64
    t.set_decim("p17", 2)
    with pytest.raises(ValueError):
        t.set_decim("nobody", 2)
    with pytest.raises(ValueError):
        t.set_decim("p17", 0)


@pytest.mark.parametrize("call", [
    lambda t: t.probe("b", 2 ** 32 + 3),     # would wrap to decimation 3
    lambda t: t.probe("b", 2 ** 31),
    lambda t: t.set_decim("a", -2 ** 31 - 1),
    lambda t: t.emit(2 ** 32, 1.0),          # would wrap to probe 0
    lambda t: setattr(t, "stamp", -1),
    lambda t: setattr(t, "stamp", 2 ** 64),
    lambda t: t.block_bound(-1),
], ids=["decim-wraps", "decim-i32", "set_decim-i32", "emit-id", "stamp-negative", "stamp-65-bits",
        "bound-negative"])
def test_integers_beyond_the_c_types_are_refused(tlm, call):
    t = tlm(1)
    a = t.probe("a", 2)
    with pytest.raises(ValueError):
        call(t)
    assert t.probes == ["a"] and t.avail == 0 and t.stamp == 0
    t.emit(a, 1.0)
    assert t.emitted(a) == 1 and t.emitted(a + 2 ** 32) == 0   # no wrap onto probe 0 either


def test_unterminated_name_is_refused():
    t = Telemetry(1)
    try:
        raw = C.create_string_buffer(b"x" * 40, 40)  # no NUL within 40 bytes
        probe = fn("dsss", "kn_tlm_probe", C.c_int32, C.c_void_p, C.c_void_p, C.c_int32)
        get_ptr = C.pythonapi.PyCapsule_GetPointer
        get_ptr.restype, get_ptr.argtypes = C.c_void_p, [C.py_object, C.c_char_p]
        assert probe(get_ptr(t._capsule, CAPSULE_NAME), raw, 1) == -4
        assert t.probes == []
    finally:
        t.destroy()


def test_id_queries(tlm):
    t = tlm(1)
    t.probe("x", 1)
    id_at = fn("dsss", "kn_tlm_probe_id_at", C.c_int32, C.c_void_p, C.c_uint64)
    name = fn("dsss", "kn_tlm_probe_name", C.c_char_p, C.c_void_p, C.c_int32)
    h = C.pythonapi.PyCapsule_GetPointer
    h.restype, h.argtypes = C.c_void_p, [C.py_object, C.c_char_p]
    p = h(t._capsule, CAPSULE_NAME)
    assert id_at(p, 0) == 0 and id_at(p, 1) == -4 and id_at(p, 2 ** 63) == -4
    assert name(p, 0) == b"x" and name(p, 1) is None and name(p, -1) is None
    assert t.emitted(5) == 0 and t.emitted(-1) == 0


# ---- the emission rule ---------------------------------------------------------------------

def test_decimation_and_phase(tlm):
    t = tlm(1)
    a, b = t.probe("a", 1), t.probe("b", 3)
    for k in range(1, 9):
        t.stamp = k
        t.emit(a, k)
        t.emit(b, -k)
    recs = t.demux(t.read())
    np.testing.assert_array_equal(recs["a"][1], np.arange(1, 9))
    np.testing.assert_array_equal(recs["b"][1], [1, 4, 7])
    np.testing.assert_array_equal(recs["b"][0], [-1, -4, -7])
    assert t.emitted("b") == 3
    t.emit(b, 9)                    # update 9: thinned
    t.probe("b", 2)                 # re-arm: the next update emits, the count is kept
    t.emit(b, 10)
    t.emit(b, 11)
    t.emit(b, 12)
    assert [r["value"] for r in t.read()] == [10, 12]
    assert t.emitted("b") == 5


def test_record_layout(tlm):
    t = tlm(1)
    t.probe("a", 1)
    t.probe("b", 1)
    t.stamp = 2 ** 40 + 5
    t.emit(1, 0.1)   # rounded to binary32
    raw = t.read()
    assert raw.dtype.itemsize == 16
    assert (int(raw[0]["stamp"]), raw[0]["value"], int(raw[0]["id"]), int(raw[0]["zero"])) == \
        (2 ** 40 + 5, np.float32(0.1), 1, 0)
    assert raw.tobytes()[8:12] == np.float32(0.1).tobytes()


def test_emit_checked_refuses_unregistered_ids(tlm):
    t = tlm(1)
    t.probe("a", 1)
    with pytest.raises(ValueError):
        t.emit(1, 0.0)
    with pytest.raises(ValueError):
        t.emit(2 ** 32 - 4, 0.0)
    assert t.avail == 0


def test_full_ring_drops_and_counts(tlm):
    t = tlm(1)
    cap = t.capacity
    a, b = t.probe("a", 1), t.probe("b", 4)
    m = Model(cap)
    m.arm(a, 1)
    m.arm(b, 4)
    for k in range(cap + 10):
        t.emit(a, k)
        m.emit(a, k)
    for k in range(9):           # phases keep cycling while full
        t.emit(b, k)
        m.emit(b, k)
    assert t.dropped == m.dropped == 10 + 3
    assert t.emitted("a") == cap and t.emitted("b") == 0
    assert as_tuples(t.read(100)) == m.read(100)
    for k in range(7):
        t.emit(b, 100 + k)
        m.emit(b, 100 + k)
    assert t.emitted("b") == m.emitted[b] == 1
    assert as_tuples(t.read()) == m.read(10 ** 9)
    assert t.stats() == {"dropped": 13, "emitted": cap + 1, "capacity": cap, "probes": 2}


def test_read_across_the_ring_end_keeps_order(tlm):
    t = tlm(256)
    cap = t.capacity
    a = t.probe("a", 1)
    first = int(cap * 0.8)
    for k in range(first):
        t.emit(a, k)
    assert len(t.read(first)) == first
    second = int(cap * 0.4)
    for k in range(second):
        t.emit(a, 1000 + k)
    got = t.read()
    np.testing.assert_array_equal(got["value"], 1000 + np.arange(second))


@pytest.mark.parametrize("max_records,out_cap,want", [(0, 50, 50), (0, 500, 120), (30, 500, 30),
                                                      (500, 40, 40), (120, 120, 120)])
def test_read_counts(tlm, max_records, out_cap, want):
    t = tlm(1)
    a = t.probe("a", 1)
    for k in range(120):
        t.emit(a, k)
    read = fn("dsss", "kn_tlm_read", C.c_uint64, C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64)
    h = C.pythonapi.PyCapsule_GetPointer
    h.restype, h.argtypes = C.c_void_p, [C.py_object, C.c_char_p]
    out = np.zeros(out_cap, RECORD_DTYPE)
    assert read(h(t._capsule, CAPSULE_NAME), max_records, out.ctypes.data, out_cap) == want
    np.testing.assert_array_equal(out["value"][:want], np.arange(want))
    assert t.avail == 120 - want


# ---- resize, bounds, demultiplexing ---------------------------------------------------------

def test_resize(tlm):
    t = tlm(1)
    cap = t.capacity
    a = t.probe("a", 3)
    for k in range(cap + 5):
        t.emit(a, k)
    avail, dropped = t.avail, t.dropped
    t.resize(cap)                                  # not above the current capacity: no-op
    assert (t.avail, t.dropped, t.capacity) == (avail, dropped, cap)
    t.resize(cap * 2 + 1)                          # rounded up to a power of two
    assert (t.avail, t.dropped, t.capacity) == (0, 0, cap * 4)
    assert t.probes == ["a"] and t.emitted("a") == avail
    t.emit(a, 1)
    t.emit(a, 2)
    t.emit(a, 3)                                   # the phase carried over
    assert len(t.read()) == 1
    for minimum in (2 ** 60, 2 ** 63 + 1, 2 ** 64 - 1):
        with pytest.raises(ValueError):
            t.resize(minimum)
    assert t.capacity == cap * 4


@pytest.mark.parametrize("probes,n,want", [(0, 10, 0), (3, 0, 0), (3, 10, 30), (4, 2 ** 62, 2 ** 64 - 1),
                                           (2, 2 ** 63, 2 ** 64 - 1), (1, 2 ** 64 - 1, 2 ** 64 - 1)])
def test_block_bound(tlm, probes, n, want):
    t = tlm(1)
    for i in range(probes):
        t.probe("p%d" % i, 1)
    assert t.block_bound(n) == want


def records(ids, values=None):
    r = np.zeros(len(ids), RECORD_DTYPE)
    r["id"] = ids
    r["value"] = np.arange(len(ids)) if values is None else values
    r["stamp"] = 100 + np.arange(len(ids))
    return r


def test_demux_counts_and_capacities():
    counts_fn = fn("dsss", "kn_tlm_demux_counts", None, C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64)
    demux = fn("dsss", "kn_tlm_demux", None, C.c_void_p, C.c_uint64, C.c_void_p, C.c_void_p, C.c_void_p,
               C.c_uint64)
    r = records([0, 2, 1, 2, 2, 5, 70, 0, 2])
    counts = np.full(3, 99, np.uint64)
    counts_fn(r.ctypes.data, len(r), counts.ctypes.data, 3)
    np.testing.assert_array_equal(counts, [2, 1, 4])
    counts_fn(None, 0, counts.ctypes.data, 3)
    np.testing.assert_array_equal(counts, [0, 0, 0])

    caps = np.array([5, 5, 2], np.uint64)
    vals = [np.full(5, -1, np.float32) for _ in range(3)]
    stamps = [np.zeros(5, np.uint64) for _ in range(3)]
    vp = (C.c_void_p * 3)(*[v.ctypes.data for v in vals])
    sp = (C.c_void_p * 3)(vals[0].ctypes.data and stamps[0].ctypes.data, None, stamps[2].ctypes.data)
    demux(r.ctypes.data, len(r), vp, sp, caps.ctypes.data, 3)
    np.testing.assert_array_equal(vals[2][:3], [1, 3, -1])     # the first records only
    np.testing.assert_array_equal(stamps[2][:2], [101, 103])
    np.testing.assert_array_equal(vals[0][:3], [0, 7, -1])
    np.testing.assert_array_equal(stamps[0][:2], [100, 107])
    np.testing.assert_array_equal(vals[1][:2], [2, -1])
    # Nothing for a null capacity table, a zero number or null records.
    vals[1][:] = -1
    demux(r.ctypes.data, len(r), vp, sp, None, 3)
    demux(None, len(r), vp, sp, caps.ctypes.data, 3)
    assert (vals[1] == -1).all()


def test_demux_fill_counts_even_without_outputs():
    # Records skipped with null outputs still take their probe's places.
    demux = fn("dsss", "kn_tlm_demux", None, C.c_void_p, C.c_uint64, C.c_void_p, C.c_void_p, C.c_void_p,
               C.c_uint64)
    r = records([0, 0, 0])
    caps = np.array([2], np.uint64)
    vals = np.full(3, -1, np.float32)
    demux(r.ctypes.data, 3, (C.c_void_p * 1)(vals.ctypes.data), None, caps.ctypes.data, 1)
    np.testing.assert_array_equal(vals, [0, 1, -1])


def test_python_demux_by_name(tlm):
    t = tlm(1)
    ids = [t.probe(n, 1) for n in ("x", "y", "z")]
    for k in range(10):
        t.stamp = k
        t.emit(ids[k % 2], k)
    d = t.demux(t.read())
    assert set(d) == {"x", "y", "z"}
    np.testing.assert_array_equal(d["x"][0], [0, 2, 4, 6, 8])
    np.testing.assert_array_equal(d["y"][1], [1, 3, 5, 7, 9])
    assert d["z"][0].size == 0


def test_stamp_offset_is_the_owners(tlm):
    t = tlm(1)
    t.stamp = 12345
    h = C.pythonapi.PyCapsule_GetPointer
    h.restype, h.argtypes = C.c_void_p, [C.py_object, C.c_char_p]
    assert C.c_uint64.from_address(h(t._capsule, CAPSULE_NAME) + 8).value == 12345
