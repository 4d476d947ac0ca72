"""Burst capture: windows of NumPy-built bursts in noise, claims, holding and release, the
memory and file history, and the "BCAP" blob."""
import ctypes as C
import errno
import fcntl
import os
import pickle
import re
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

from kelvane import dsss
from support.kn_ctypes import fn

from support.burst_signals import CODE7, as_retained_version, as_untaken_version, burst, stream

P_, u64, u32, f64, i32 = C.c_void_p, C.c_uint64, C.c_uint32, C.c_double, C.c_int32

lib_create = fn("dsss", "burst_capture_create", P_, P_, u64, u64, u64, u64, i32, f64, f64, f64, f64, f64)
lib_destroy = fn("dsss", "burst_capture_destroy", None, P_)
lib_push = fn("dsss", "burst_capture_push", u64, P_, P_, u64, P_, u64)
lib_events = fn("dsss", "burst_capture_events_max_out", u64, P_, u64)
lib_ring_cap = fn("dsss", "burst_capture_get_ring_capacity", u64, P_)
lib_reset = fn("dsss", "burst_capture_reset", None, P_)
lib_destroy(None)
lib_reset(None)

RNG_CODE = np.random.default_rng(7)
CODE31 = (RNG_CODE.random(31) < 0.5).astype(np.uint8)

# Default geometry of these tests: 7-chip code, 2 samples a chip, 4 repetitions, 512-sample
# windows (P = 14, refine_span 308, retain_span 820, ring 2048, queue 10).
GEO = dict(burst_len=512, reps=4, spc=2, pfa=1e-6)
L = 512


def make(**kw):
    args = dict(GEO)
    args.update(kw)
    return dsss.BurstCapture(CODE7, **args)


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


def two_bursts(rng, n=9000, starts=(1000, 5003), sigma=0.2, freq=0.0):
    b = burst(CODE7, 4, 2, L, rng)
    return stream(n, starts, b, sigma, rng, freq), list(starts)


def push_in_blocks(c, x, blocks):
    """Pushes x in blocks of the given lengths, cycled: the windows and their starts."""
    got, events, off, i = [], [], 0, 0
    while off < len(x):
        n = blocks[i % len(blocks)]
        i += 1
        got.append(c.push(x[off:off + n]))
        events += list(c.events()["preamble_start"])
        assert len(got[-1]) % L == 0
        off += n
    return np.concatenate(got), events


# ---- sizes -----------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "code, burst_len, reps, spc, refine, retain, min_gap, ring, queue",
    [
        (CODE7, 512, 4, 2, 308, 820, 0, 2048, 10),
        (CODE31, 1520, 4, 4, 2728, 4248, 1704, 16384, 8),
        (CODE7, 4000, 1, 1, 49, 4049, 0, 8192, 2 * 81 + 8),
    ],
)
def test_geometry(code, burst_len, reps, spc, refine, retain, min_gap, ring, queue):
    c = dsss.BurstCapture(code, burst_len=burst_len, reps=reps, spc=spc)
    assert (c.refine_span, c.retain_span, c.min_gap, c.burst_len) == (refine, retain, min_gap, burst_len)
    assert c.push_max_out(0) == burst_len * (queue + 1)
    assert c.push_max_out(3 * burst_len + 1) == burst_len * (queue + 4)
    h = lib_create(code.ctypes.data, len(code), burst_len, reps, spc, 0, 1e6, 0.0, 0.0, 1e-3, 0.9)
    try:
        assert lib_ring_cap(h) == ring
    finally:
        lib_destroy(h)


@pytest.mark.parametrize("bad", [dict(reps=0), dict(spc=0), dict(burst_len=0), dict(chip_rate=0.0),
                                 dict(chip_rate=float("nan")), dict(cn0_dbhz=-1.0), dict(pfa=0.0), dict(pfa=1.0),
                                 dict(pd=0.0), dict(pd=1.0), dict(doppler_uncertainty=-1.0)])
def test_invalid_parameters(bad):
    with pytest.raises(ValueError, match=r"^BurstCapture: invalid parameter \(need non-empty acq_code"):
        make(**bad)


def test_empty_code_refused():
    with pytest.raises(ValueError, match="BurstCapture: invalid parameter"):
        dsss.BurstCapture(np.zeros(0, np.uint8))


# ---- windows ---------------------------------------------------------------------------------
def test_silence_gives_nothing():
    c = make()
    out = c.push(np.zeros(4096, np.complex64))
    assert out.dtype == np.complex64 and out.shape == (0,)
    ev = c.events()
    assert ev.shape == (0,) and ev.dtype.itemsize == 40
    assert c.detections().shape == (0,) and c.pending == 0


@pytest.mark.parametrize("freq", [0.0, 2e-4, -3e-4])
def test_bursts_in_noise_give_exact_windows(rng, freq):
    x, starts = two_bursts(rng, freq=freq)
    c = make()
    w = c.push(x)
    ev = c.events()
    assert list(ev["preamble_start"]) == starts
    assert len(w) == 2 * L
    for k, s in enumerate(starts):
        assert np.array_equal(w[k * L:(k + 1) * L], x[s:s + L])
    det = c.detections()
    # Every hit's epoch is a code epoch near one of the preambles (the lag is found modulo
    # one code period in a frame that may begin before the preamble).
    for e in det["epoch"]:
        assert any(abs(int(e) - s) < 4 * 14 and (int(e) - s) % 14 == 0 for s in starts)
    assert np.all(det["test_stat"] > 0) and np.all(det["peak_mag"] > 0)
    assert np.all((ev["refine_margin"] >= 0) & (ev["refine_margin"] < 1))
    assert c.n_bursts == 2 and c.preamble_start == starts[-1]
    assert c.refine_margin == ev["refine_margin"][-1]
    assert np.all(ev["doppler_res_hz"] == c.doppler_res_hz)


@pytest.mark.parametrize("blocks", [[9000], [1], [997], [4096], [13, 511, 2, 3000], [512]])
def test_block_size_invariance(rng, blocks):
    x, starts = two_bursts(rng)
    ref = make()
    whole = ref.push(x)
    got, events = push_in_blocks(make(), x, blocks)
    assert events == starts
    assert np.array_equal(got, whole)


@pytest.mark.parametrize("value", [np.nan, complex(np.inf, 0), 1e4, -3e38j])
@pytest.mark.parametrize("offset", [-60, -200, 300])
@pytest.mark.parametrize("blocks", [[9000], [997], [1, 13, 511]])
def test_bad_sample_is_searched_as_zero_but_kept_in_the_window(rng, value, offset, blocks):
    # A sample before the first burst or inside its window: the search and the refine count
    # it as zero, so both windows start where the bursts do, however the stream is split;
    # the window still holds the samples as they were pushed.
    x, starts = two_bursts(rng)
    at = starts[0] + offset
    x[at] = value
    w, events = push_in_blocks(make(), x, blocks)
    assert events == starts
    for k, s in enumerate(starts):
        assert w[k * L:(k + 1) * L].tobytes() == x[s:s + L].tobytes()


def test_pending_until_window_complete(rng):
    x, (s, _) = two_bursts(rng)
    c = make()
    assert len(c.push(x[:s + 300])) == 0
    assert c.pending == 1
    w = c.push(x[s + 300:s + L])
    assert c.pending == 0 and np.array_equal(w, x[s:s + L])


def test_close_hits_make_one_window(rng):
    b = burst(CODE7, 4, 2, L, rng)
    x = stream(4000, [1000], b, 0.2, rng)
    x[1000 + 4 * 14:1000 + 8 * 14] += np.tile(b[:14], 4)  # a second, later preamble inside refine_span
    c = make()
    c.push(x)
    assert len(c.detections()) >= 2
    assert len(c.events()) == 1


def test_hit_inside_emitted_window_is_held_and_dropped(rng):
    b = burst(CODE7, 4, 2, L, rng)
    x = stream(4000, [1000, 1400], b, 0.2, rng)
    c = make()
    c.push(x)
    assert list(c.events()["preamble_start"]) == [1000]
    c.push(stream(2000, [], b, 0.2, rng))
    assert len(c.events()) == 0 and c.pending == 0


# One-period preambles, whose refine tries every lag from a claim's earliest hit: a weak hit
# (a period at 0.35 of the preamble's amplitude, as a false alarm on data gives) shortly before
# the second burst, inside the first burst's window or in the gap after it. The second burst's
# hit used to join the weak hit's claim, which was then held with the first window, or refined
# over a span ending before the preamble: the burst got no window. Where the weak period lies
# (samples before the second burst) and the gap between the windows.
@pytest.mark.parametrize("weak_at, gap", [(700, 500), (1200, 500), (1500, 1000), (3000, 2000)])
@pytest.mark.parametrize("seed", [1, 2])
def test_preamble_behind_a_weaker_hit_gets_its_window(weak_at, gap, seed):
    from support.kn_sync import mseq
    g = np.random.default_rng(seed)
    acq, spc, n_win = mseq(7, (7, 6)), 4, 6000
    pre = np.repeat(1.0 - 2.0 * acq, spc)
    t = np.arange(len(pre)) / 4e6
    starts = [3000, 3000 + n_win + gap]
    x = 0.6 * (g.standard_normal(starts[1] + n_win + 3000) + 1j * g.standard_normal(starts[1] + n_win + 3000))
    for s, f, amp in [(starts[0], 2000.0, 1.0), (starts[1] - weak_at, 4000.0, 0.35), (starts[1], -3000.0, 1.0)]:
        x[s:s + len(pre)] += amp * pre * np.exp(2j * np.pi * (f * t + g.random()))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = dsss.BurstCapture(acq, burst_len=n_win, reps=1, spc=spc, chip_rate=1e6, cn0_dbhz=70.0,
                              doppler_uncertainty=5000.0, pfa=1e-3, pd=0.9)
    c.push(x.astype(np.complex64))
    epochs = c.detections()["epoch"].astype(np.int64)
    assert (np.abs(epochs - (starts[1] - weak_at)) <= 1).any()
    got = list(c.events()["preamble_start"])
    c.push(np.zeros(1, np.complex64))  # lets out a claim queued behind a held one
    assert got + list(c.events()["preamble_start"]) == starts


def test_released_window_lets_held_claim_out(rng):
    b = burst(CODE7, 4, 2, L, rng)
    x = stream(2300, [1400], b, 0.2, rng)  # one push that needs no room beyond the ring's
    x[1000:1000 + 56] += b[:56]  # a preamble alone, whose window spans the second burst's start
    c = make()
    c.push(x)
    assert c.pending == 0
    c.release(0)
    assert c.pending == 1
    w = c.push(np.zeros(0, np.complex64))
    assert list(c.events()["preamble_start"]) == [1400]
    assert np.array_equal(w, x[1400:1400 + L])


@pytest.mark.parametrize("windows", [0, 2])
def test_release_refuses_missing_window(rng, windows):
    x, _ = two_bursts(rng) if windows else (np.zeros(4096, np.complex64), None)
    c = make()
    c.push(x)
    assert c.events_max_out(0) == windows
    with pytest.raises(ValueError, match=r"^release failed \(rc=-4\)$"):
        c.release(windows)


@pytest.mark.parametrize("bins, looks, ok", [(1, 1, True), (2, 7, True), (2, 8, False), (4, 4, False),
                                             (5, 1, False)])
def test_configure_search_raw(bins, looks, ok):
    c = make()  # K_lo = 14, reps 4: the engine itself refuses more bins than reps
    blob_len = c.state_bytes()
    if ok:
        assert c.configure_search_raw(doppler_bins=bins, n_noncoh=looks) is None
        assert (c.doppler_bins, c.n_noncoh) == (bins, looks)
        assert len(c.get_state()) == c.state_bytes()
    else:
        with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-4\)$"):
            c.configure_search_raw(bins, looks)
        assert c.state_bytes() == blob_len


def test_search_reconfigured_mid_stream_keeps_stream_positions(rng):
    # the new grid starts on an empty engine; its hits must still be read in stream indices
    c = make()
    c.push(np.zeros(3000, np.complex64))
    c.configure_search_raw(c.doppler_bins, c.n_noncoh)
    x, starts = two_bursts(rng)
    w = c.push(x)
    assert list(c.events()["preamble_start"]) == [3000 + s for s in starts]
    assert np.array_equal(w, np.concatenate([x[s:s + L] for s in starts]))


def test_reset_rewinds_stream_keeps_lifetime_counts(rng):
    x, starts = two_bursts(rng)
    c = make()
    first = c.push(x)
    c.reset()
    assert (c.n_bursts, c.preamble_start, c.pending) == (2, 0, 0)
    assert np.array_equal(c.push(x), first)
    assert list(c.events()["preamble_start"]) == starts and c.n_bursts == 4


def test_out_capacity_whole_windows_only(rng):
    x, starts = two_bursts(rng)
    h = lib_create(CODE7.ctypes.data, 7, L, 4, 2, 0, 1e6, 0.0, 0.0, 1e-6, 0.9)
    try:
        out = np.zeros(2 * L - 1, np.complex64)
        k = lib_push(h, x.ctypes.data, len(x), out.ctypes.data, len(out))
        assert k == L and lib_events(h, 0) == 2
        assert np.array_equal(out[:L], x[starts[0]:starts[0] + L]) and not out[L:].any()
        lib_reset(h)
        assert lib_push(h, x.ctypes.data, len(x), None, 0) == 0 and lib_events(h, 0) == 2
    finally:
        lib_destroy(h)


def test_push_without_out_is_sized_by_what_it_emits(rng):
    # Long windows behind a deep queue: the most a push could return is far beyond memory, so a
    # result sized by that bound would refuse every push.
    c = dsss.BurstCapture(CODE7, burst_len=1 << 21, reps=3, spc=8, pfa=1e-6)
    assert c.push_max_out(30000) * 8 > 1 << 34
    y = c.push((0.1 * rng.standard_normal(30000)).astype(np.complex64))
    assert y.dtype == np.complex64 and y.shape == (0,)


def test_tiled_search_reports_signed_window_doppler(rng):
    b = burst(CODE31, 4, 2, 1024, rng)
    c = dsss.BurstCapture(CODE31, burst_len=1024, reps=4, spc=2, doppler_uncertainty=40e3, pfa=1e-6)
    res = c.doppler_res_hz
    assert c.doppler_bins == 3
    fs = 2e6
    for f in (res, -res):
        c.reset()
        c.push(stream(8000, [2345], b, 0.2, rng, freq=f / fs))
        det = c.detections()
        # every code epoch of the preamble is hit, each naming the window's signed Doppler (at
        # this SNR a window that holds part of the preamble may pass on its sidelobe as well)
        on = [(int(e) - 2345, d) for e, d in zip(det["epoch"], det["doppler_hz"]) if (int(e) - 2345) % 62 == 0]
        assert [k for k, _ in on] == [0, 62, 124, 186] and np.allclose([d for _, d in on], f)
        assert list(c.events()["preamble_start"]) == [2345]


@pytest.mark.parametrize("block", [None, 700, 1214, 5000], ids=["one push", "700", "1214", "5000"])
def test_held_claims_give_way_to_incoming_samples(rng, block):
    # Every burst carries a second preamble inside its window, whose hit is held. Held claims
    # keep their look-back only while the ring has room: a push far longer than the ring
    # (2048 samples) loses nothing and finds every burst, however it is split. A false alarm
    # past a window gets its own window in every split (37-sample pushes), also where its hit
    # joined a held claim.
    b = burst(CODE7, 4, 2, L, rng)
    b[400:456] += b[:56]  # beyond refine_span (308) of the first, inside the window
    starts = list(np.cumsum(rng.integers(1200, 1700, 38)) - 500)
    x = stream(starts[-1] + 2000, starts, b, 0.05, rng)

    def found(block):
        c, got = make(pfa=1e-3), []
        for i in range(0, len(x), block):
            c.push(x[i:i + block])
            got += list(c.events()["preamble_start"])
            assert c.dropped == 0
        return got
    got = found(len(x) if block is None else block)
    assert [s for s in got if s in starts] == starts
    assert got == found(37)


# A second preamble inside the first burst's window (held once that window is out) and a
# weaker burst behind it, past the window but within refine_span (308) of the held hit: the
# burst's hits joined the held claim, and one push dropped them with it; pushes short enough
# to drop it first gave the burst. Samples from the held preamble to the burst, its amplitude.
@pytest.mark.parametrize("block", [None, 50], ids=["one push", "50"])
@pytest.mark.parametrize("gap, amp", [(150, 0.6), (200, 0.8), (250, 0.6)])
def test_a_burst_joined_to_a_held_claim_gets_its_window(rng, gap, amp, block):
    b = burst(CODE7, 4, 2, L, rng)
    x = stream(4000, [1000], b, 0.05, rng)
    x[1400:1456] += b[:56]
    x[1400 + gap:1400 + gap + L] += amp * b
    got = push_in_blocks(make(), np.concatenate([x, np.zeros(1, np.complex64)]), [len(x) if block is None else block, 1])[1]
    assert got == [1000, 1400 + gap]


def test_held_claim_given_up_for_room_is_not_searched_again(rng):
    # the price of the room: a released window no longer frees a claim that gave way
    b = burst(CODE7, 4, 2, L, rng)
    x = stream(4000, [1000, 1400], b, 0.2, rng)
    c = make()
    c.push(x)
    assert list(c.detections()["epoch"] >= 1400) == [False, True] and (c.pending, c.dropped) == (0, 0)
    c.release(0)
    assert c.pending == 0 and len(c.push(np.zeros(0, np.complex64))) == 0


# ---- state blob ----------------------------------------------------------------------------
Q = 10
RETAIN = 820
RING = 2048  # a memory ring's blob has room for all of it


def fields(blob):
    cnt, head = struct.unpack_from("<II", blob, 88)
    h_off = 96 + 56 * Q
    return cnt, head, struct.unpack_from("<I", blob, h_off)[0], h_off


def test_memory_blob_layout_and_resume(rng):
    x, starts = two_bursts(rng)
    s = starts[0]
    a = make()
    a.push(x[:s + 300])
    blob = a.get_state()
    assert blob[:4] == b"BCAP" and struct.unpack_from("<HBBI", blob, 4) == (4, 1, 0, len(blob))
    assert struct.unpack_from("<Q", blob, 16)[0] == s + 300
    cnt, head, H, h_off = fields(blob)
    assert (cnt, head) == (1, 0) and RETAIN <= H <= s + 300  # all the ring keeps
    a_len = struct.unpack_from("<I", blob, h_off + 4 + 8 * RING)[0]
    assert len(blob) == h_off + 4 + 8 * RING + 4 + a_len + 328 * Q  # then each claim slot's taken hits
    hist = np.frombuffer(blob, np.complex64, RING, h_off + 4)
    assert np.array_equal(hist[:H], x[s + 300 - H:s + 300]) and not hist[H:].any()
    b = make()
    b.set_state(blob)
    assert b.pending == 1
    w = b.push(x[s + 300:])
    assert list(b.events()["preamble_start"]) == starts
    assert np.array_equal(w, a.push(x[s + 300:]))


def test_short_history_zero_filled(rng):
    x, _ = two_bursts(rng)
    a = make()
    a.push(x[:300])
    blob = a.get_state()
    _, _, H, h_off = fields(blob)
    assert H == 300
    hist = np.frombuffer(blob, np.complex64, RING, h_off + 4)
    assert np.array_equal(hist[:300], x[:300]) and not hist[300:].any()
    b = make()
    b.set_state(blob)
    assert np.array_equal(b.push(x[300:]), a.push(x[300:]))


def patched(blob, offset, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


H_OFF = 96 + 56 * Q


STREAM = 1500
A_OFF = H_OFF + 4 + 8 * RING  # the engine's blob length, then its blob


@pytest.mark.parametrize("offset, fmt, value, reason", [
    (0, "4s", b"BCAX", 'header: the tag is not "BCAP"'),
    (4, "<H", 1, "header: version 1, expected 4"),
    (6, "<B", 0, "header: marker byte 0, expected 1"),
    (88, "<I", Q + 1, f"claim count {Q + 1} above the queue's {Q}"),
    (92, "<I", Q, f"claim queue head {Q} not below the queue's {Q}"),
    (H_OFF, "<I", RING + 1, f"history count {RING + 1} above the ring's {RING} samples"),
    (16, "<Q", 5, "history count {H} above the stream count 5"),
    (16, "<Q", STREAM + (1 << 40), f"stream count {STREAM + (1 << 40)} is not the {STREAM} samples its search has seen"),
    (16, "<Q", STREAM - 1, f"stream count {STREAM - 1} is not the {STREAM} samples its search has seen"),
    (A_OFF + 4 + 32, "<Q", 0, f"stream count {STREAM} is not the {{held}} samples its search has seen"),
    (80, "<Q", STREAM + 1, f"suppression bound {STREAM + 1} past the stream count {STREAM}"),
    (40, "<Q", 1 << 40, f"preamble_start {1 << 40} past the stream count {STREAM}"),
    (96, "<Q", STREAM + 1, f"claim 0 starts at {STREAM + 1}, past the stream count {STREAM}"),
    (A_OFF, "<I", 1 << 30, "acquisition blob length 1073741824 above the engine's"),
    (A_OFF + 4, "4s", b"XXXX", "the acquisition engine refused its blob"),
    (-328 * Q, "<Q", 9, "claim 0 holds 9 taken hits, above 8"),
])
def test_blob_refusals(rng, offset, fmt, value, reason):
    x, _ = two_bursts(rng)
    a = make()
    a.push(x[:STREAM])
    blob = a.get_state()
    assert struct.unpack_from("<I", blob, 88)[0] == 1  # the first burst's claim is queued
    # the engine's count: samples passed on, and those it still holds
    held = struct.unpack_from("<I", blob, A_OFF + 4 + 44)[0]
    assert struct.unpack_from("<Q", blob, A_OFF + 4 + 32)[0] + held == STREAM
    reason = reason.format(held=held, H=fields(blob)[2])
    b = make()
    b.push(x[:700])
    before = b.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob: " + re.escape(reason)):
        b.set_state(patched(blob, offset, fmt, value))
    assert b.get_state() == before  # a refused blob changes nothing
    assert np.array_equal(b.push(x[700:]), make().push(x))


def random_shape(g):
    """A capture shape drawn from g: code of 7-63 chips, 1-5 repetitions, 1-4 samples a chip,
    windows up to 6000 samples past the preamble, Doppler uncertainty 0, 20 or 100 kHz."""
    code = g.integers(0, 2, int(g.integers(7, 64))).astype(np.uint8)
    reps, spc = int(g.integers(1, 6)), int(g.integers(1, 5))
    return code, dict(burst_len=reps * len(code) * spc + int(g.integers(50, 6000)), reps=reps, spc=spc, pfa=1e-3,
                      doppler_uncertainty=float(g.choice([0.0, 2e4, 1e5])), cn0_dbhz=50.0)


def shape_stream(g, code, kw, min_gap, windows):
    """A stream of `windows` window-and-gap lengths holding bursts of the shape at random places."""
    b = burst(code, kw["reps"], kw["spc"], kw["burst_len"], g)
    n = windows * (kw["burst_len"] + min_gap + 500)
    return stream(n, sorted(g.integers(0, n - len(b), windows // 2)), b, 0.3, g), n


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("seed", range(4))
def test_every_saved_blob_is_accepted(seed):
    # The checks refuse what does not fit and nothing else: blobs saved at random points of
    # random shapes (tiled and untiled searches, a search reconfigured mid-stream, bursts in
    # noise) restore into a fresh capture of the same shape.
    g = np.random.default_rng(seed)
    for _ in range(3):
        code, kw = random_shape(g)
        a = dsss.BurstCapture(code, **kw)
        x, n = shape_stream(g, code, kw, a.min_gap, 8)
        i, pinned = 0, False
        while i < n:
            k = int(g.integers(1, 3 * kw["burst_len"]))
            a.push(x[i:i + k])
            i += k
            if g.random() < 0.1:
                a.configure_search_raw(1, 1)
                pinned = True
            twin = dsss.BurstCapture(code, **kw)
            if pinned:
                twin.configure_search_raw(1, 1)
            twin.set_state(a.get_state())


def test_reserved_header_bytes_ignored(rng):
    a = make()
    a.push(np.ones(100, np.complex64))
    b = bytearray(a.get_state())
    b[7] = 9
    b[12:16] = b"\xff\xff\xff\xff"
    make().set_state(bytes(b))


def test_stale_claim_from_blob_does_not_wedge_capture(rng):
    # A restored claim whose look-back has already left the history can never be refined;
    # it must not hold the queue and the ring for ever.
    a = make()
    a.push(np.zeros(50_000, np.complex64))
    blob = bytearray(a.get_state())
    struct.pack_into("<II", blob, 88, 1, 0)
    struct.pack_into("<QQddddII", blob, 96, 1000, 0, 0.0, 0.0, 1.0, 1.0, 0, 0)
    c = make()
    c.set_state(bytes(blob))
    b = burst(CODE7, 4, 2, L, rng)
    x = stream(20_000, [3000], b, 0.2, rng)
    w = c.push(x)
    assert list(c.events()["preamble_start"]) == [50_000 + 3000]
    assert np.array_equal(w, x[3000:3000 + L]) and c.dropped == 0


# ---- file history --------------------------------------------------------------------------
def persistent(path, **kw):
    args = dict(GEO)
    args.update(kw)
    return dsss.PersistentBurstCapture(path, CODE7, **args)


def test_file_created_at_ring_size_and_holds_samples(tmp_path, rng):
    p = tmp_path / "hist.cf32"
    c = persistent(p)
    assert p.stat().st_size == 2048 * 8
    assert make().state_bytes() - c.state_bytes() == 8 * RING
    x = (rng.standard_normal(3000) + 1j * rng.standard_normal(3000)).astype(np.complex64)
    c.push(x)
    c.get_state()  # flushes the mapping
    f = np.fromfile(p, np.complex64)
    idx = np.arange(3000 - 2048, 3000)
    assert np.array_equal(f[idx % 2048], x[idx])


def test_one_capture_per_file(tmp_path):
    p = tmp_path / "hist.cf32"
    a = persistent(p)
    # a second capture, of another ring size too, is refused before it touches the file
    for kw in ({}, {"burst_len": 4096}):
        with pytest.raises(OSError, match="in use by another capture") as e:
            persistent(p, **kw)
        assert e.value.filename == str(p) and str(p) in str(e.value)
        assert p.stat().st_size == 2048 * 8
    with open(p, "rb") as f:  # the lock is the system's advisory lock, seen by any process
        with pytest.raises(BlockingIOError):
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    a.destroy()
    persistent(p).destroy()


def test_history_file_descriptor_is_close_on_exec(tmp_path):
    p = tmp_path / "hist.cf32"
    c = persistent(p)
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == os.path.realpath(p):
                fds.append(int(fd))
        except OSError:  # the listing's own descriptor, closed by now
            pass
    assert len(fds) == 1 and fcntl.fcntl(fds[0], fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    c.destroy()


@pytest.mark.parametrize("size", [0, 2048 * 8], ids=["new", "sparse of the ring's size"])
def test_history_file_space_is_reserved(tmp_path, size):
    p = tmp_path / "hist.cf32"
    if size:
        with open(p, "wb") as f:
            f.truncate(size)
    c = persistent(p)
    assert p.stat().st_blocks * 512 >= 2048 * 8
    c.destroy()


@pytest.fixture
def small_fs(tmp_path):
    """A 64 KiB file system of its own (a tmpfs), where a ring of 128 KiB does not fit."""
    d = tmp_path / "small"
    d.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(d)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    yield d
    subprocess.run(["umount", str(d)], check=True)


BIG = dict(burst_len=4096)  # ring 16384 samples, 128 KiB


@pytest.mark.parametrize("before", [None, b"", b"\x01\x02" * 1000], ids=["new", "empty", "with data"])
def test_ring_larger_than_free_space_is_refused_before_reserving(small_fs, before):
    p = small_fs / "h.cf32"
    if before is not None:
        p.write_bytes(before)
    free = os.statvfs(small_fs).f_bavail * os.statvfs(small_fs).f_frsize
    held = p.stat().st_blocks * 512 if before is not None else 0
    with pytest.raises(dsss.HistoryFileError) as e:
        persistent(p, **BIG)
    assert isinstance(e.value, ValueError) and e.value.errno == errno.ENOSPC and e.value.filename == str(p)
    m = re.search(r"needs (\d+) more bytes for its ring, the file system has (\d+) free", str(e.value))
    assert m and (int(m.group(1)), int(m.group(2))) == (16384 * 8 - held, free)
    if before is None:
        assert not p.exists()  # the file it created is gone
    else:
        assert p.read_bytes() == before  # a file that was there is left as it was
    assert os.statvfs(small_fs).f_bavail * os.statvfs(small_fs).f_frsize == free
    persistent(p).destroy()  # a ring that fits: 16 KiB


@pytest.mark.parametrize("before", [None, b"\x07" * 5000], ids=["new", "with data"])
def test_history_file_that_cannot_get_its_space_fails_at_creation(tmp_path, before):
    # a file-size limit stands in for a disk that fills while the space is reserved
    p = tmp_path / "h.cf32"
    if before is not None:
        p.write_bytes(before)
    script = (
        "import errno, resource, signal, sys\n"
        "from kelvane import dsss\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))\n"
        "try:\n"
        f"    dsss.PersistentBurstCapture({str(p)!r}, [1, 1, 1, 0, 1, 0, 0], burst_len=512, reps=4, spc=2)\n"
        "except dsss.HistoryFileError as e:\n"
        f"    sys.exit(0 if e.filename == {str(p)!r} and e.errno == errno.EFBIG else 2)\n"
        "sys.exit(1)\n")
    assert subprocess.run([sys.executable, "-P", "-c", script]).returncode == 0
    if before is None:
        assert not p.exists()
    else:
        assert p.read_bytes() == before


def test_refused_parameters_never_touch_the_file(tmp_path):
    p = tmp_path / "h.cf32"
    with pytest.raises(ValueError, match="^BurstCapture: invalid parameter"):
        persistent(p, pfa=0.0)
    assert not p.exists()
    p.write_bytes(b"abc")
    with pytest.raises(ValueError, match="^BurstCapture: invalid parameter"):
        persistent(p, spc=0)
    assert p.read_bytes() == b"abc"


@pytest.mark.parametrize("path_type", [str, os.fsencode, lambda p: p])
def test_file_capture_resumes_across_close_and_reopen(tmp_path, rng, path_type):
    p = tmp_path / "hist.cf32"
    x, starts = two_bursts(rng)
    s = starts[0]
    with persistent(path_type(p)) as a:
        a.push(x[:s + 300])
        blob = a.get_state()
    _, _, H, _ = fields(blob)
    assert RETAIN <= H <= s + 300  # all the ring still keeps, at least retain_span
    with persistent(path_type(p)) as b:
        b.set_state(blob)
        w = b.push(x[s + 300:])
        assert list(b.events()["preamble_start"]) == starts
        for k, st in enumerate(starts):
            assert np.array_equal(w[k * L:(k + 1) * L], x[st:st + L])
    mem = make()
    assert np.array_equal(mem.push(x), w)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("kind", ["file", "memory"])
def test_restored_after_every_push_gives_the_same_windows(tmp_path, seed, kind):
    # Replaced after every push of random shapes and blocks by a twin restored from its blob
    # (a file capture closed and reopened on its file, a memory capture by a new one), a
    # capture gives the windows and events of one that stayed, bit for bit, also when a burst
    # waits behind a held hit with its preamble further back than retain_span.
    g = np.random.default_rng(seed)
    p, q = tmp_path / "h.cf32", tmp_path / "kept.cf32"

    def new(path, code, kw):
        return dsss.PersistentBurstCapture(path, code, **kw) if kind == "file" else dsss.BurstCapture(code, **kw)

    for _ in range(4):
        code, kw = random_shape(g)
        a, kept = new(p, code, kw), new(q, code, kw)
        x, n = shape_stream(g, code, kw, a.min_gap, 12)
        i = 0
        while i < n:
            k = int(g.integers(1, 3 * kw["burst_len"]))
            assert np.array_equal(a.push(x[i:i + k]), kept.push(x[i:i + k]))
            assert a.events().tobytes() == kept.events().tobytes()
            i += k
            blob = a.get_state()
            a.destroy()
            a = new(p, code, kw)
            a.set_state(blob)
        a.destroy()
        kept.destroy()
        if kind == "file":
            p.unlink()
            q.unlink()


@pytest.mark.parametrize("version", [2, 3])
def test_blob_of_the_version_before_still_read(rng, version):
    # v3 kept no hits a claim took in, v2 besides that only retain_span samples of history.
    x, starts = two_bursts(rng)
    a = make()
    a.push(x[:starts[0] + 300])
    if version == 3:
        old = as_untaken_version(a.get_state(), Q)
        assert len(old) == a.state_bytes() - 328 * Q
    else:
        old = as_retained_version(a.get_state(), Q, RETAIN, RING)
        assert len(old) == a.state_bytes() - 328 * Q - 8 * (RING - RETAIN)
    b = make()
    b.set_state(old)
    w = b.push(x[starts[0] + 300:])
    assert list(b.events()["preamble_start"]) == starts
    assert np.array_equal(w, a.push(x[starts[0] + 300:]))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        make().set_state(old[:-1])
    if version == 3:
        return
    too_long = bytearray(old)
    struct.pack_into("<I", too_long, H_OFF, RETAIN + 1)
    with pytest.raises(ValueError, match=f"^set_state rejected the blob: history count {RETAIN + 1} above "
                                         f"retain_span {RETAIN}$"):
        make().set_state(bytes(too_long))


def unheld_search_blob(blob, cap):
    """A burst search's "ACQR" blob as one-period frames wrote it before they held a period
    back: the same fields, in a sample area of `cap` samples (the ring a frame of one period
    took) instead of the larger one now; its pending samples must fit there."""
    assert struct.unpack_from("<I", blob, 44)[0] <= cap
    old = bytearray(blob[:48 + 8 * cap]) + blob[-8:]  # then the pending frame skip
    struct.pack_into("<I", old, 8, len(old))
    return bytes(old)


def test_search_blob_from_before_held_periods_still_read(rng):
    # 127 chips at spc 4 (508 samples a period): frames that hold a period back need a ring of
    # 1024 samples where one period took 512, so the search's blob, and the capture's that
    # nests it, grew. A capture restored from the shorter form finds the same bursts as one
    # that never stopped.
    code = (np.random.default_rng(127).random(127) < 0.5).astype(np.uint8)
    b = burst(code, 1, 4, 4000, rng)
    x = stream(30000, [3001, 17000], b, 0.3, rng)
    kw = dict(burst_len=4000, reps=1, spc=4, chip_rate=1e6, cn0_dbhz=75.0, doppler_uncertainty=1000.0)
    a, fresh = dsss.BurstCapture(code, **kw), dsss.BurstCapture(code, **kw)
    engine = dsss.BurstAcquisition(code, reps=1, spc=4, chip_rate=1e6, cn0_dbhz=75.0, doppler_uncertainty=1000.0)
    assert engine.doppler_bins == 1 and engine.ring_cap == 1024
    a.push(x[:300])
    blob = as_untaken_version(a.get_state(), 2 * (4000 // a.refine_span) + 8)  # as the capture wrote it then
    n = engine.state_bytes()
    old_acq = unheld_search_blob(blob[-n:], 512)
    old = bytearray(blob[:-n - 4]) + struct.pack("<I", len(old_acq)) + old_acq
    struct.pack_into("<I", old, 8, len(old))
    fresh.set_state(bytes(old))
    assert list(fresh.push(x[300:]).shape) == list(a.push(x[300:]).shape)
    assert list(fresh.events()["preamble_start"]) == list(a.events()["preamble_start"]) == [3001, 17000]
    # the search alone reads it too; one sample short is still refused
    engine.set_state(old_acq)
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        engine.set_state(old_acq[:-8])


def test_resized_or_new_file_refuses_history(tmp_path, rng):
    p = tmp_path / "hist.cf32"
    a = persistent(p)
    fresh_blob = a.get_state()
    a.push(rng.standard_normal(1000).astype(np.complex64))
    blob = a.get_state()
    a.destroy()
    other = tmp_path / "other.cf32"
    with pytest.raises(ValueError, match="^set_state rejected the blob: the blob holds 1000 samples of history, but "
                                         "the history file was created by this capture and holds none "
                                         rf"\(history file {re.escape(repr(str(other)))}\)$"):
        persistent(other).set_state(blob)
    persistent(tmp_path / "third.cf32").set_state(fresh_blob)
    # Another burst_len with another ring size resizes the file; back at the first size the
    # file was resized again, so its history is gone too.
    persistent(p, burst_len=2000).destroy()
    assert p.stat().st_size == 8192 * 8
    with pytest.raises(ValueError, match="^set_state rejected the blob: .* was 65536 bytes when opened"):
        persistent(p).set_state(blob)


def resumable(tmp_path, rng):
    """A file capture saved after the first burst began; its blob, the stream, the split."""
    p = tmp_path / "hist.cf32"
    x, starts = two_bursts(rng)
    cut = starts[0] + 300
    with persistent(p) as a:
        a.push(x[:cut])
        blob = a.get_state()
    return p, blob, x, cut


def damage_size(size):
    def damage(p, blob):
        with open(p, "r+b") as f:
            f.truncate(size)
        return blob
    return damage


def damage_blob(offset, fmt, value):
    return lambda p, blob: patched(blob, offset, fmt, value)


FILE_H_OFF = 96 + 56 * Q


# The blob of resumable() counts 906 samples of history: from the read index, last moved before
# the push's second chunk (1214 - 820), to the stream count 1300.
@pytest.mark.parametrize("damage, reason", [
    (damage_size(1000), "the blob holds 906 samples of history, but the history file was 1000 bytes when opened, "
                        "not the ring's 16384 (truncated or extended, so the samples it held are gone)"),
    (damage_size(2048 * 8 + 8), "the blob holds 906 samples of history, but the history file was 16392 bytes when "
                                "opened, not the ring's 16384"),
    (damage_size(0), "the blob holds 906 samples of history, but the history file was 0 bytes when opened"),
    (damage_blob(0, "4s", b"BCAQ"), 'header: the tag is not "BCAP"'),
    (damage_blob(16, "<Q", 1300 + (1 << 40)), f"stream count {1300 + (1 << 40)} is not the 1300 samples"),
    (damage_blob(FILE_H_OFF, "<I", 3000), "history count 3000 above the history file's 2048 samples"),
    (damage_blob(FILE_H_OFF, "<I", 2000), "history count 2000 above the stream count 1300"),
    (damage_blob(88, "<I", 40), f"claim count 40 above the queue's {Q}"),
], ids=["truncated", "extended", "emptied", "header", "stream count", "history count", "history past stream",
        "claim count"])
def test_damaged_history_on_reopen_says_what_and_where(tmp_path, rng, damage, reason):
    p, blob, x, cut = resumable(tmp_path, rng)
    blob = damage(p, blob)
    with persistent(p) as b:
        with pytest.raises(ValueError, match="^set_state rejected the blob: " + re.escape(reason) +
                                             rf".* \(history file {re.escape(repr(str(p)))}\)$"):
            b.set_state(blob)
        # refused, the capture is still a fresh one at stream index 0
        b.push(x)
        assert list(b.events()["preamble_start"]) == [1000, 5003]


def test_file_reopened_without_restore_starts_over(tmp_path, rng):
    p = tmp_path / "hist.cf32"
    with persistent(p) as a:
        a.push(np.full(100, 3 + 4j, np.complex64))
    with persistent(p) as b:
        b.push(np.full(10, 1j, np.complex64))
        b.get_state()
    f = np.fromfile(p, np.complex64)
    assert np.all(f[:10] == 1j) and np.all(f[10:100] == 3 + 4j)


@pytest.mark.parametrize("path, exc", [("", ValueError), ("a\0b", ValueError), (3, TypeError)])
def test_bad_paths(tmp_path, path, exc):
    with pytest.raises(exc):
        persistent(path)


@pytest.mark.parametrize("where, code", [
    ("missing-dir/h.cf32", errno.ENOENT),
    (".", errno.EISDIR),
    ("locked.cf32", errno.EWOULDBLOCK),
])
def test_open_errors_are_value_errors_with_errno_and_file(tmp_path, where, code):
    path = tmp_path / where
    holder = persistent(path) if code == errno.EWOULDBLOCK else None
    with pytest.raises(ValueError) as e:
        persistent(path)
    assert isinstance(e.value, OSError) and type(e.value) is dsss.HistoryFileError
    assert (e.value.errno, e.value.filename) == (code, str(path))
    assert str(e.value).startswith(f"[Errno {code}] ")
    back = pickle.loads(pickle.dumps(e.value))  # as a worker process hands it back
    assert type(back) is dsss.HistoryFileError and (back.errno, back.filename) == (code, str(path))
    if holder:
        holder.destroy()


@pytest.mark.parametrize("cn0", [48.0, 50.0])
def test_detection_rate_meets_the_prediction(cn0):
    # 150 bursts of a 127-chip preamble sent 4 times, at random fractional delays and
    # Doppler: a burst is found when a window starts within one sample of it. The
    # prediction covers frames that straddle the preamble's start and the extra chances
    # of the other frames overlapping it; it errs low rather than high.
    from support.acq_oracle import chips_sampled, m_sequence_127
    code, spc, reps, unc, chip_rate = m_sequence_127(), 2, 4, 3000.0, 1e6
    fs, burst_len = chip_rate * spc, 2048
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # under-powered for pd 0.9
        c = dsss.BurstCapture(code, burst_len=burst_len, reps=reps, spc=spc, chip_rate=chip_rate, cn0_dbhz=cn0,
                              doppler_uncertainty=unc, pfa=1e-3, pd=0.9)
    g = np.random.default_rng(int(cn0))
    # bursts min_gap or more apart, so that no burst's hits fall to its neighbour's claim
    starts = np.cumsum(g.integers(burst_len + c.min_gap, burst_len + c.min_gap + 6000, 150)) + g.random(150)
    n = int(starts[-1]) + burst_len + 2000
    amp = np.sqrt(10 ** (cn0 / 10) / fs)
    x = (g.standard_normal(n) + 1j * g.standard_normal(n)) / np.sqrt(2)
    for s in starts:
        k = np.arange(int(np.ceil(s)), int(np.ceil(s)) + reps * len(code) * spc)
        x[k] += amp * chips_sampled(code, spc, k - s) * np.exp(
            1j * (2 * np.pi * g.uniform(-unc, unc) * (k - s) / fs + g.uniform(0, 2 * np.pi)))
    found = []
    for i in range(0, n, 7001):
        c.push(x[i:i + 7001].astype(np.complex64))
        found += list(c.events()["preamble_start"])
    found = np.array(found, np.float64)
    rate = np.mean([np.any(np.abs(found - s) <= 1.0) for s in starts])
    assert c.pd_predicted - 0.05 <= rate <= c.pd_predicted + 0.2, (rate, c.pd_predicted, c.doppler_bins)



@pytest.mark.parametrize("freq_hz", [-4400.0, -3300.0, 2900.0, 4600.0])
def test_single_preamble_window_far_from_its_doppler_window_centre(freq_hz):
    # One 127-chip period before 199-chip data symbols, 8 samples a chip, +-5 kHz: the search
    # tiles its Doppler into windows 7.9 kHz apart, so a hit can name a window whose centre
    # turns the period by half a cycle or more against the burst. The refine, which tries
    # every lag of a one-period search, must still find the preamble's first sample.
    from support.burst_frames import BARKER13, frame_samples
    from support.kn_sync import mseq
    g = np.random.default_rng(int(freq_hz) & 0xFFFF)
    acq = mseq(7, (7, 6))
    dcode = g.integers(0, 2, 199).astype(np.uint8)
    spc, fs = 8, 8e6
    bursts = [frame_samples(acq, 1, dcode, BARKER13, g.integers(0, 2, 29).astype(np.uint8), spc) for _ in range(3)]
    starts = [2348 + k * (len(bursts[0]) + 3001) for k in range(3)]
    n = starts[-1] + len(bursts[0]) + 3000
    sigma = np.sqrt(199 * spc / 100 / 2)
    x = sigma * (g.standard_normal(n) + 1j * g.standard_normal(n))
    for k, (s, b) in enumerate(zip(starts, bursts)):
        x[s:s + len(b)] += b * np.exp(2j * np.pi * freq_hz / fs * np.arange(len(b)) + 2j * k)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = dsss.BurstCapture(acq, burst_len=len(bursts[0]), reps=1, spc=spc, chip_rate=1e6,
                              cn0_dbhz=20.0 + 10 * np.log10(1e6 / 199), doppler_uncertainty=5000.0, pfa=1e-3, pd=0.9)
    assert c.doppler_span_hz < 5000.0
    c.push(x.astype(np.complex64))
    got = list(c.events()["preamble_start"])
    epochs = c.detections()["epoch"].astype(np.int64)
    # a hit in a burst's data (a false alarm) holds the claims behind it until the next push
    c.push(np.zeros(1, np.complex64))
    got += list(c.events()["preamble_start"])
    hit = [s for s, b in zip(starts, bursts) if ((epochs >= s - 1016) & (epochs < s + len(b))).any()]
    assert hit and got == hit
