"""The double-mapped ring, through the module's exported functions."""
import collections
import ctypes
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.kn_ctypes import fn

u64 = ctypes.c_uint64
PAGE = os.sysconf("SC_PAGE_SIZE")


class Ring(ctypes.Structure):
    """The public control block: four 64-byte lines."""
    _fields_ = [
        ("base", ctypes.c_void_p), ("mask", u64), ("capacity", u64), ("zero", u64),
        ("elem_size", u64), ("_pad0", ctypes.c_uint8 * 24),
        ("head", u64), ("_pad1", ctypes.c_uint8 * 56),
        ("tail", u64), ("_pad2", ctypes.c_uint8 * 56),
        ("dropped", u64), ("_pad3", ctypes.c_uint8 * 56),
    ]


RP = ctypes.POINTER(Ring)
create = fn("spectral", "kn_ring_create", RP, u64, u64)
create_retry = fn("spectral", "kn_ring_create_retry", RP, u64)
write = fn("spectral", "kn_ring_write", u64, RP, ctypes.c_void_p, u64)
readable = fn("spectral", "kn_ring_readable", u64, RP)
peek = fn("spectral", "kn_ring_peek", ctypes.c_void_p, RP)
consume = fn("spectral", "kn_ring_consume", None, RP, u64)
reset = fn("spectral", "kn_ring_reset", None, RP)
destroy = fn("spectral", "kn_ring_destroy", None, RP)


@pytest.fixture
def ring():
    made = []

    def make(cap, size):
        r = create(cap, size)
        assert r, (cap, size)
        made.append(r)
        return r

    yield make
    for r in made:
        destroy(r)


def put(r, values):
    """Writes the rows of a uint64 array (one row per element); returns the count written."""
    a = np.ascontiguousarray(values, dtype=np.uint64)
    return write(r, a.ctypes.data, len(a))


def contents(r, k, words):
    """The first k readable elements, read in place at peek."""
    if k == 0:
        return np.zeros((0, words), np.uint64)
    raw = ctypes.string_at(peek(r), k * words * 8)
    return np.frombuffer(raw, np.uint64).reshape(k, words)


@pytest.mark.parametrize("cap, size, want", [
    (8, 8, 512),            # raised to a page
    (1, 16, 256),           # a telemetry ring of capacity 1
    (512, 8, 512),
    (1024, 8, 1024),
    (2, PAGE, 2),           # already a page per element
    (1, 3 * PAGE, 1),
])
def test_capacity_is_raised_to_a_page(ring, cap, size, want):
    r = ring(cap, size)
    c = r.contents
    assert (c.capacity, c.mask, c.zero) == (want, want - 1, 0)
    assert (c.head, c.tail, c.dropped) == (0, 0, 0)
    assert c.base % PAGE == 0


@pytest.mark.parametrize("cap, size", [
    (0, 8), (3, 8), (1000, 8), (7, 16),          # zero or not a power of two
    (1 << 60, 16), (1 << 62, 16), (1 << 63, 8),  # byte size or double mapping would wrap
    (1 << 44, 8),                                # beyond any buffer the library makes
])
def test_create_refuses(cap, size):
    assert not create(cap, size)


@pytest.mark.parametrize("frame, want", [
    (1, 512), (100, 512), (512, 512), (513, 1024), (1000, 1024), (4097, 8192),
])
def test_retry_sizing(frame, want):
    r = create_retry(frame)
    assert r
    try:
        assert (r.contents.capacity, r.contents.elem_size) == (want, 8)
    finally:
        destroy(r)


def test_frame_beyond_any_ring_fails_without_looping():
    assert not create_retry(1 << 63)
    assert not create_retry((1 << 64) - 1)


@pytest.mark.parametrize("seed, cap, words", [(1, 8, 1), (2, 1, 2), (3, 1024, 1), (4, 256, 2), (5, 2, 64)])
def test_matches_fifo_model(ring, seed, cap, words):
    """Random writes (some too big), consumes and resets against a deque."""
    r = ring(cap, 8 * words)
    C = r.contents.capacity
    rng = np.random.default_rng(seed)
    model, dropped, counter = collections.deque(), 0, 0
    for _ in range(400):
        op = rng.random()
        if op < 0.5:
            k = int(rng.integers(0, C + C // 4 + 2))
            block = np.arange(counter, counter + k * words, dtype=np.uint64).reshape(k, words)
            counter += k * words
            got = put(r, block)
            if k <= C - len(model):
                assert got == k
                model.extend(map(tuple, block))
            else:
                assert got == 0
                dropped += k
        elif op < 0.95:
            n = int(rng.integers(0, len(model) + 1))
            consume(r, n)
            for _ in range(n):
                model.popleft()
        else:
            reset(r)
            model.clear()
        c = r.contents
        assert readable(r) == len(model) == c.head - c.tail
        assert c.dropped == dropped
        np.testing.assert_array_equal(contents(r, len(model), words),
                                      np.array(list(model), np.uint64).reshape(-1, words))


def test_run_across_the_end_is_contiguous(ring):
    r = ring(8, 8)
    C = r.contents.capacity
    put(r, np.zeros(C - 3))
    consume(r, C - 3)
    run = np.arange(100, 110, dtype=np.uint64)
    assert put(r, run) == 10
    assert peek(r) == r.contents.base + (C - 3) * 8
    np.testing.assert_array_equal(contents(r, 10, 1)[:, 0], run)
    # the last seven came through the second view: they sit at the start of the first
    first = np.frombuffer(ctypes.string_at(r.contents.base, 7 * 8), np.uint64)
    np.testing.assert_array_equal(first, run[3:])
    assert (r.contents.head, r.contents.tail) == (C + 7, C - 3)


def test_write_is_all_or_nothing(ring):
    r = ring(8, 8)
    C = r.contents.capacity
    assert put(r, np.arange(5)) == 5
    assert put(r, np.arange(C - 5)) == C - 5          # exactly the free room: full
    assert readable(r) == C
    before = contents(r, C, 1).copy()
    assert put(r, [7]) == 0
    assert put(r, np.arange(C)) == 0
    assert r.contents.dropped == 1 + C
    assert (r.contents.head, r.contents.tail) == (C, 0)
    np.testing.assert_array_equal(contents(r, C, 1), before)
    assert put(r, []) == 0 and r.contents.dropped == 1 + C


def test_reset_keeps_dropped(ring):
    r = ring(8, 8)
    C = r.contents.capacity
    put(r, np.arange(C))
    put(r, np.arange(3))
    consume(r, 10)
    reset(r)
    c = r.contents
    assert (c.head, c.tail, c.dropped, readable(r)) == (0, 0, 3, 0)
    assert put(r, np.arange(C)) == C


def test_destroy_null_is_accepted():
    destroy(None)


# Leak checks run in a child process, so that resource limits and the process's own maps
# and descriptors are the child's alone.
CHILD = textwrap.dedent("""
    import ctypes, json, os, resource, sys
    import kelvane.spectral as mod
    lib = ctypes.CDLL(mod.__file__)
    lib.kn_ring_create.restype = ctypes.c_void_p
    lib.kn_ring_create.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
    lib.kn_ring_create_retry.restype = ctypes.c_void_p
    lib.kn_ring_create_retry.argtypes = [ctypes.c_uint64]
    lib.kn_ring_destroy.argtypes = [ctypes.c_void_p]

    def maps():
        return sum("memfd:kn_shm" in line for line in open("/proc/self/maps"))

    def fds():
        return len(os.listdir("/proc/self/fd"))

    def vm():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    out = {"before": [maps(), fds()]}
    live = [lib.kn_ring_create(1 << (i % 12), 8 << (i % 2)) for i in range(50)]
    out["live"] = [maps(), all(live)]
    for r in live:
        lib.kn_ring_destroy(r)
    for i in range(200):
        lib.kn_ring_destroy(lib.kn_ring_create_retry(i * 37))
    out["cycles"] = [maps(), fds()]

    kind = sys.argv[1]
    if kind == "nofile":
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (0, hard))
        got = [lib.kn_ring_create(1024, 8), lib.kn_ring_create_retry(100)]
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    elif kind == "fsize":
        # The memory file cannot be sized beyond the file-size limit.
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, hard))
        got = [lib.kn_ring_create(1 << 18, 8), lib.kn_ring_create(1 << 17, 16)]
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    else:
        lim = vm() + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (lim, lim))
        got = [lib.kn_ring_create(1 << 25, 8), lib.kn_ring_create(1 << 24, 16),
               lib.kn_ring_create_retry((1 << 25) + 1)]
        small = lib.kn_ring_create(8, 8)
        out["small_ok"] = bool(small)
        lib.kn_ring_destroy(small)
    out["failed"] = [not g for g in got]
    out["after"] = [maps(), fds()]
    print(json.dumps(out))
""")


@pytest.mark.parametrize("kind", ["nofile", "fsize", pytest.param("as", marks=pytest.mark.address_limit)])
def test_no_mapping_or_descriptor_left(kind):
    res = subprocess.run([sys.executable, "-P", "-c", CHILD, kind], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout)
    maps0, fds0 = out["before"]
    assert out["live"] == [maps0 + 100, True]     # two views per ring
    assert out["cycles"] == [maps0, fds0]
    assert all(out["failed"])
    assert out["after"] == [maps0, fds0]
    if kind == "as":
        assert out["small_ok"]


def test_producer_and_consumer_threads(ring):
    """One producer thread and one consumer thread (ctypes calls run without the GIL):
    every record arrives once, in order and whole; refused writes are all counted."""
    import threading

    r = ring(1, 16)
    total, refused = 200_000, [0]
    sizes = np.random.default_rng(7).integers(1, 200, total)

    def produce():
        seq = 0
        for k in sizes:
            k = int(min(k, total - seq))
            if k == 0:
                return
            block = np.empty((k, 2), np.uint64)
            block[:, 0] = np.arange(seq, seq + k, dtype=np.uint64)
            block[:, 1] = ~block[:, 0]
            while put(r, block) == 0:
                refused[0] += k
            seq += k

    t = threading.Thread(target=produce)
    t.start()
    got = 0
    while got < total:
        k = readable(r)
        if k == 0:
            continue
        recs = contents(r, k, 2)
        consume(r, k)
        assert recs[0, 0] == got and (np.diff(recs[:, 0].astype(np.int64)) == 1).all()
        assert (recs[:, 1] == ~recs[:, 0]).all()
        got += k
    t.join()
    assert r.contents.dropped == refused[0] and readable(r) == 0
