"""DSSS burst receiver end to end on frames built with the frame functions: bits, LLRs,
events with the CRC flag, release of failed windows, state blob, Python surface."""
import struct
import warnings

import numpy as np
import pytest

from kelvane import dsss

from support.burst_frames import BARKER13, frame_bits, frame_samples
from support.burst_signals import as_retained_version, as_untaken_version
from support.kn_sync import mseq

RNG = np.random.default_rng(3)
ACQ = (RNG.random(31) < 0.5).astype(np.uint8)
DCODE = (RNG.random(8) < 0.5).astype(np.uint8)
PAYLOAD = (RNG.random(35) < 0.5).astype(np.uint8)
SPC, REPS, F = 4, 4, 64
FS = SPC * 1e6
BURST = frame_samples(ACQ, REPS, DCODE, BARKER13, PAYLOAD, SPC)
BITS = frame_bits(BARKER13, PAYLOAD)


def receiver(**kw):
    args = dict(reps=REPS, spc=SPC, frame_syms=F, pfa=1e-6)
    args.update(kw)
    return dsss.DsssBurstReceiver(ACQ, DCODE, BARKER13, **args)


def stream(n, starts, b=BURST, freq_hz=0.0, sigma=0.2, seed=11):
    rng = np.random.default_rng(seed)
    x = sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    rot = np.exp(2j * np.pi * freq_hz / FS * np.arange(len(b)))
    for s in starts:
        x[s:s + len(b)] += b * rot
    return x.astype(np.complex64)


def bad_crc(b):
    """The burst with the sixth payload symbol inverted."""
    bad = b.copy()
    sym = 31 * REPS * SPC + (13 + 5) * 8 * SPC
    bad[sym:sym + 8 * SPC] *= -1
    return bad


def flags(ev):
    return ev.view(np.uint8).reshape(-1, 72)[:, 64]


def pushed_in_blocks(r, x, n):
    """Pushes x in blocks of n samples: the bits, and each event's start and CRC flag."""
    bits, pre, valid = [], [], []
    for k in range(0, len(x), n):
        bits.append(r.push(x[k:k + n]))
        ev = r.events()
        pre += list(ev["preamble_start"])
        valid += list(flags(ev))
    return np.concatenate(bits), pre, valid


def test_burst_len_and_bounds():
    assert len(BURST) == SPC * (31 * REPS + 8 * F) == 2544
    r = dsss.DsssBurstReceiver(ACQ, DCODE, BARKER13, reps=4, spc=4, frame_syms=32)
    # burst_len 1520, refine_span 22 * 124 = 2728, so a queue of 8 claims
    assert r.refine_span == 2728 and r.retain_span == 2728 + 1520
    assert r.push_max_out(0) == 9 * 32 and r.push_max_out(3 * 1520) == 12 * 32


@pytest.mark.parametrize("freq_hz, blocks", [(0.0, [20000]), (300.0, [1000]), (-450.0, [4096, 7, 333]),
                                             (150.0, [2544])])
def test_frames_end_to_end(freq_hz, blocks):
    starts = [3000, 9000]
    x = stream(20000, starts, freq_hz=freq_hz)
    r = receiver()
    bits, llrs, pre, valid, est, margin, off, i = [], [], [], [], [], [], 0, 0
    while off < len(x):
        n = blocks[i % len(blocks)]
        i += 1
        bits.append(r.push(x[off:off + n]))
        llrs.append(r.llrs())
        ev = r.events()
        assert len(bits[-1]) == F * r.events_max_out() and len(llrs[-1]) == r.llrs_max_out(0)
        assert not ev.view(np.uint8).reshape(-1, 72)[:, 65:].any()
        pre += list(ev["preamble_start"])
        valid += list(flags(ev))
        est += list(ev["est_freq_hz"])
        margin += list(ev["refine_margin"])
        off += n
    bits, llrs = np.concatenate(bits), np.concatenate(llrs)
    assert np.array_equal(bits, np.tile(BITS, 2))
    assert np.array_equal((llrs < 0).astype(np.uint8), bits)
    assert pre == starts and valid == [1, 1]
    assert np.all(np.abs(np.array(est) - freq_hz) < 30.0)
    assert r.frame_valid is True and r.n_bursts == 2 and r.preamble_start == starts[-1]
    assert r.est_freq_hz == est[-1] and r.refine_margin == margin[-1]


@pytest.mark.parametrize("freq_hz", [29000.0, -30500.0])
def test_frames_far_out_in_the_doppler_search(freq_hz):
    # Nearly a whole carrier cycle per preamble period (31 us): the refine stage has to
    # correlate at the hit's Doppler to find the preamble's start.
    x = stream(20000, [3000, 9000], freq_hz=freq_hz)
    r = receiver(doppler_uncertainty=40000.0)
    assert np.array_equal(r.push(x), np.tile(BITS, 2))
    ev = r.events()
    assert list(ev["preamble_start"]) == [3000, 9000] and list(flags(ev)) == [1, 1]
    assert np.all(np.abs(ev["est_freq_hz"] - freq_hz) < 30.0)


def test_failed_crc_returns_frame_and_releases_window():
    x = stream(12000, [3000], b=bad_crc(BURST))
    r = receiver()
    bits = r.push(x)
    want = BITS.copy()
    want[18] ^= 1
    assert np.array_equal(bits, want)
    assert list(flags(r.events())) == [0] and r.frame_valid is False
    assert r.n_bursts == 1


@pytest.mark.parametrize("pay, frame_syms, valid", [
    (np.array([1, 0, 1, 1, 0, 0, 1], np.uint8), 20, 0),  # shorter than sync word + CRC: never valid
    (np.ones(16, np.uint8), 29, 1),                      # sync word + the CRC of nothing (0xFFFF)
    (np.array([1] * 15 + [0], np.uint8), 29, 0),
])
def test_frame_shape_edges(pay, frame_syms, valid):
    payload_bits = len(pay)
    b = frame_samples(ACQ, REPS, DCODE, BARKER13, pay, SPC, crc=False)
    r = receiver(frame_syms=frame_syms)
    bits = r.push(stream(12000, [3000], b=b))
    assert len(bits) == frame_syms and np.array_equal(bits[:13 + payload_bits], np.concatenate([BARKER13, pay]))
    assert list(flags(r.events())) == [valid]


def test_silence_and_search_configuration():
    r = dsss.DsssBurstReceiver(RNG.integers(0, 2, 31).astype(np.uint8), RNG.integers(0, 2, 8).astype(np.uint8),
                               np.zeros(13, np.uint8), reps=4, spc=4, frame_syms=32)
    assert r.push(np.zeros(4096, np.complex64)).shape == (0,)
    assert len(r.events()) == 0 and r.events_max_out() == 0 and r.llrs_max_out(0) == 0
    assert r.configure_search_raw(doppler_bins=1, n_noncoh=1) is None
    with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-4\)$"):
        r.configure_search_raw(2, 8)


def test_reset_keeps_lifetime_counts():
    r = receiver()
    x = stream(12000, [3000])
    first = r.push(x)
    r.reset()
    assert (r.n_bursts, r.preamble_start, r.frame_valid, r.est_freq_hz) == (1, 0, False, 0.0)
    assert np.array_equal(r.push(x), first) and r.n_bursts == 2


def test_state_resumes_mid_burst():
    x = stream(20000, [3000, 9000])
    a = receiver()
    a.push(x[:10000])
    blob = a.get_state()
    assert blob[:4] == b"DBRX" and struct.unpack_from("<HBBI", blob, 4) == (6, 1, 0, len(blob))
    assert len(blob) == 88 + dsss.BurstCapture(ACQ, burst_len=len(BURST), reps=REPS, spc=SPC).state_bytes()
    assert struct.unpack_from("<QQ", blob, 16) == (1, 3000) and blob[88:92] == b"BCAP"
    b = receiver()
    b.set_state(blob)
    assert (b.n_bursts, b.preamble_start) == (1, 3000)
    assert np.array_equal(b.push(x[10000:]), BITS) and list(b.events()["preamble_start"]) == [9000]


@pytest.mark.parametrize("version", [5, 6])
def test_state_of_the_version_before_still_read(version):
    # v5 nests the capture's v2 blob; v6 as the capture wrote it before its claims kept the hits
    # they took in (v3).
    x = stream(20000, [3000, 9000])
    a = receiver()
    a.push(x[:10000])
    blob = a.get_state()
    q_cap = 2 * (len(BURST) // a.refine_span) + 8
    ring = 1 << (2 * a.retain_span - 1).bit_length()
    if version == 5:
        nested = as_retained_version(blob[88:], q_cap, a.retain_span, ring)
    else:
        nested = as_untaken_version(blob[88:], q_cap)
    old = bytearray(blob[:88]) + nested
    struct.pack_into("<HBBI", old, 4, version, 1, 0, len(old))
    b = receiver()
    b.set_state(bytes(old))
    assert np.array_equal(b.push(x[10000:]), a.push(x[10000:])) and list(b.events()["preamble_start"]) == [9000]
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        receiver().set_state(bytes(old[:-1]))


def test_rejected_capture_part_keeps_restored_fields():
    a = receiver()
    a.push(stream(12000, [3000]))
    blob = bytearray(a.get_state())
    blob[88:92] = b"XXXX"
    b = receiver()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(bytes(blob))
    assert (b.n_bursts, b.preamble_start) == (1, 3000)
    blob[0:4] = b"DBRY"
    c = receiver()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        c.set_state(bytes(blob))
    assert c.n_bursts == 0


# ---- Python surface ----------------------------------------------------------------------------
def test_event_record_layout():
    r = receiver()
    r.push(stream(12000, [3000]))
    ev = r.events()
    names = ["preamble_start", "doppler_hz_est", "doppler_res_hz", "cn0_dbhz_est", "est_freq_hz", "est_rate_hz",
             "est_snr_db", "refine_margin"]
    assert list(ev.dtype.names) == names and ev.dtype.itemsize == 72
    assert [ev.dtype.fields[n][1] for n in names] == list(range(0, 64, 8))
    assert ev.dtype.fields["preamble_start"][0] == np.dtype("<u8")
    assert r.events().dtype is ev.dtype


def test_events_and_llrs_out_rules():
    r = receiver()
    r.push(stream(12000, [3000]))
    ev = r.events()
    assert len(r.events(4)) == 1  # the fresh array is sized by count, then shrunk
    out = np.zeros(3, ev.dtype)
    got = r.events(out=out)
    assert got.base is out and not got.flags.writeable and np.array_equal(got, ev)
    with pytest.raises(ValueError, match="^out has 3 elements, need >= 5$"):
        r.events(5, out=out)
    with pytest.raises(TypeError, match=r"^out must be a writable, C-contiguous ndarray of dtype"):
        r.events(out=np.zeros(3, np.float64))
    lo = np.zeros(F + 1, np.float32)
    got = r.llrs(out=lo)
    assert got.base is lo and got.flags.writeable and len(got) == F
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        r.llrs(out=np.zeros(F, np.float64))
    with pytest.raises(ValueError, match=f"^out has {F - 1} elements, need >= {F}$"):
        r.llrs(out=np.zeros(F - 1, np.float32))
    with pytest.raises(TypeError, match="of the output dtype$"):
        r.push(np.zeros(4, np.complex64), out=np.zeros(r.push_max_out(4), np.int8))


BAD_MSG = (r"^DsssBurstReceiver: invalid parameter \(need non-empty acq_code/data_code/sync, reps >= 1, spc >= 1, "
           r"chip_rate > 0, frame_syms >= 1, cn0_dbhz > 0, 0 < pfa < 1, 0 < pd < 1\)")


@pytest.mark.parametrize("kw", [dict(reps=0), dict(spc=0), dict(frame_syms=0), dict(chip_rate=0.0),
                                dict(cn0_dbhz=-1.0), dict(pfa=1.0), dict(pd=0.0), dict(est_segments=0),
                                dict(sync=np.zeros(0, np.uint8)), dict(data_code=[])])
def test_invalid_parameters(kw):
    args = dict(acq_code=ACQ, data_code=DCODE, sync=BARKER13, reps=REPS, spc=SPC, frame_syms=F)
    args.update(kw)
    with pytest.raises(ValueError, match=BAD_MSG) as e:
        dsss.DsssBurstReceiver(**args)
    (key,) = kw                 # the reason names the parameter when the binding sees it
    assert str(e.value).endswith("0 < pd < 1)") or f"0 < pd < 1): {key} must " in str(e.value)


def test_construction_details():
    dsss.DsssBurstReceiver(ACQ, DCODE, BARKER13, cn0_dbhz=0.0).destroy()
    with pytest.raises(TypeError):
        dsss.DsssBurstReceiver(ACQ, DCODE, np.zeros(13, np.int64))
    with pytest.raises(TypeError):
        type("Sub", (dsss.DsssBurstReceiver,), {})


# The receiver searches with the capture that a BurstCapture of its preamble would be: a design
# that cannot meet its pd warns the same from both (the receiver was silent, its bursts simply
# never came out), and one that meets it warns from neither. A warning turned into an error
# still leaves the receiver attached.
@pytest.mark.parametrize("kw, weak", [(dict(reps=1, spc=2, cn0_dbhz=30.0, pd=0.99), True),
                                      (dict(reps=4, spc=4, cn0_dbhz=70.0, pd=0.9), False)])
def test_underpowered_search_warns_as_the_capture_does(kw, weak):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        r = receiver(**kw)
        c = dsss.BurstCapture(ACQ, burst_len=len(BURST), pfa=1e-6, **kw)
    text = [str(w.message) for w in seen if issubclass(w.category, UserWarning)]
    assert c.underpowered is weak and len(text) == 2 * weak
    if weak:
        assert text[0].startswith("DsssBurstReceiver: ") and text[1].startswith("BurstCapture: ")
        assert text[0].split(": ", 1)[1] == text[1].split(": ", 1)[1]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match="^DsssBurstReceiver: the search cannot meet the requested pd"):
                r.__init__(ACQ, DCODE, BARKER13, frame_syms=F, pfa=1e-6, **kw)
        assert len(r.push(np.zeros(4, np.complex64))) == 0
    r.destroy()


def test_destroyed():
    with receiver() as r:
        pass
    for call in (lambda: r.push(np.zeros(4, np.complex64)), r.events, r.llrs, r.events_max_out, r.get_state,
                 lambda: r.llrs_max_out(0), r.reset, lambda: r.configure_search_raw(1, 1)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    for prop in ("frame_valid", "pending", "dropped", "est_snr_db"):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(r, prop)
    assert r.destroy() is None


@pytest.mark.parametrize("seed", [11, 12])
@pytest.mark.parametrize("first_valid, want", [(True, [(3000, 1)]), (False, [(3000, 0), (5480, 1)])])
def test_only_a_failed_window_gives_its_span_back(first_valid, want, seed):
    # The second burst starts inside the first one's window and its hit arrives after that
    # window was emitted: it is held while the window owns the span, and searched again
    # once the window's frame has failed.
    x = stream(16000, [5480], seed=seed)
    a = BURST if first_valid else bad_crc(BURST)
    x[3000:3000 + len(a)] += a
    r = receiver()
    got = []
    for off in range(0, len(x), 100):
        r.push(x[off:off + 100])
        ev = r.events()
        got += list(zip(ev["preamble_start"].tolist(), flags(ev).tolist()))
    assert got == want


def bad_crc_burst_before(seed):
    """The stream of test_only_a_failed_window_gives_its_span_back: a burst with a failing CRC at
    3000 and, inside its window, a good one at 5480."""
    x = stream(16000, [5480], seed=seed)
    x[3000:3000 + len(BURST)] += bad_crc(BURST)
    return receiver, x, [5480], BITS


def lone_preamble_before(amp, gap, lone=(3000,), n=24000):
    """n samples of a 15 x 7 chip shape (spc 2, refine span 1110, windows of 6138 samples): a
    lone preamble at each of `lone`, amp times the burst's, and a burst gap samples after each."""
    g = np.random.default_rng(5)
    acq, reps, spc, ld = mseq(4, (4, 3)), 7, 2, 39
    dc, pay = g.integers(0, 2, ld).astype(np.uint8), g.integers(0, 2, 47).astype(np.uint8)
    b = frame_samples(acq, reps, dc, BARKER13, pay, spc)
    rng = np.random.default_rng(1)
    x = 0.5 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    for p in lone:
        x[p:p + reps * len(acq) * spc] += amp * np.repeat(1.0 - 2.0 * np.tile(acq, reps), spc)
        x[p + gap:p + gap + len(b)] += b

    def make():
        return dsss.DsssBurstReceiver(acq, dc, BARKER13, reps=reps, spc=spc, chip_rate=1e6, frame_syms=76,
                                      cn0_dbhz=70, doppler_uncertainty=0, pfa=1e-3, pd=0.9)
    return make, x.astype(np.complex64), [p + gap for p in lone], frame_bits(BARKER13, pay)


def pushed(make, x, split):
    """Each event's start and CRC flag and the frames, x pushed whole, in blocks of 100, in
    random blocks, or whole up to 4500 and then through a receiver restored from its state."""
    r = make()
    if split == "whole":
        cuts = [0, len(x)]
    elif split == 100:
        cuts = list(range(0, len(x), 100)) + [len(x)]
    elif split == "random":
        cuts = sorted({0, len(x), *np.random.default_rng(2).integers(1, len(x), 12).tolist()})
    else:
        cuts = [0, 4500, len(x)]
    got, frames = [], {}
    for k, (a, b) in enumerate(zip(cuts, cuts[1:])):
        if split == "resume" and k == 1:
            blob, r = r.get_state(), make()
            r.set_state(blob)
        out = r.push(x[a:b])
        ev = r.events()
        f = len(out) // max(len(ev), 1)
        for j, e in enumerate(zip(ev["preamble_start"].tolist(), flags(ev).tolist())):
            got.append(e)
            frames[e] = out[j * f:(j + 1) * f]
    return got, frames


@pytest.mark.parametrize("gap", [1500, 3500])
@pytest.mark.parametrize("split", [100, "whole"])
def test_a_failed_window_keeps_the_preamble_it_holds(gap, split):
    # A lone weak preamble (no frame behind it) gets a window that fails its CRC and holds the
    # next burst's preamble, further on than the refine span (1110 samples). One push of the
    # whole stream, longer than the capture's ring, used to give that held hit up for room
    # before the window was decided, and stray windows followed instead of the burst.
    make, x, starts, bits = lone_preamble_before(0.3, gap, n=40000)
    got, frames = pushed(make, x, split)
    assert got == [(3000, 0), (3000 + gap, 1)]
    assert np.array_equal(frames[(3000 + gap, 1)], bits)


@pytest.mark.parametrize("split", ["whole", 100, "random", "resume"])
@pytest.mark.parametrize("case", [lambda: bad_crc_burst_before(11), lambda: bad_crc_burst_before(12),
                                  lambda: lone_preamble_before(1.0, 600), lambda: lone_preamble_before(1.0, 1000),
                                  lambda: lone_preamble_before(1.3, 250), lambda: lone_preamble_before(1.3, 400),
                                  lambda: lone_preamble_before(1.3, 800),
                                  lambda: lone_preamble_before(1.0, 600, (3000, 10500)),
                                  lambda: lone_preamble_before(1.0, 360), lambda: lone_preamble_before(1.1, 300),
                                  lambda: lone_preamble_before(1.3, 600)],
                         ids=["bad-crc-11", "bad-crc-12", "as-strong-600", "as-strong-1000", "stronger-250",
                              "stronger-400", "stronger-800", "two-in-a-chunk", "found-again-360",
                              "found-again-300", "found-again-600"])
def test_a_burst_in_a_failed_claims_span_comes_out(case, split):
    # A burst whose hits join the claim of a window that fails its CRC (a failed frame, or a
    # lone preamble at least as strong as the burst's, within the refine span before it): the
    # claim keeps the hits it took in, and the failed window's release searches them again.
    # The burst used to be lost when its hits came before that window (a long push, or the
    # lone preamble's window ending past them); now every split gives the same windows. Two
    # such pairs with both lone windows complete in one chunk of a long push: the first one's
    # release is searched before the second lone window is emitted. The lone preamble's window
    # found again (a period off at first, then at its own start) fails too: the burst's hit that
    # the search stood on is searched once more, as are the hits it took in, and the burst comes
    # out (found-again: lost in every split before).
    make, x, starts, bits = case()
    got, frames = pushed(make, x, split)
    for start in starts:
        assert got.count((start, 1)) == 1 and np.array_equal(frames[(start, 1)], bits)
    assert got == pushed(make, x, "whole")[0]


def short_frames_then(amp, periods, after, starts=(3000,)):
    """16000 samples of a 15 x 16 chip shape with short frames (spc 2, 1072-sample windows, so
    that the refine's look-back of 50 periods reaches past a window): a burst at each of
    `starts` and, `after` samples past its window, the first `periods` periods of a preamble
    alone at amp times the burst's."""
    g = np.random.default_rng(5)
    acq, reps, spc, ld = mseq(4, (4, 3)), 16, 2, 8
    dc, pay = g.integers(0, 2, ld).astype(np.uint8), g.integers(0, 2, 8).astype(np.uint8)
    b = frame_samples(acq, reps, dc, BARKER13, pay, spc)
    rng = np.random.default_rng(1)
    x = 0.5 * (rng.standard_normal(16000) + 1j * rng.standard_normal(16000))
    for s in starts:
        x[s:s + len(b)] += b
        w, n = s + len(b) + after, periods * len(acq) * spc
        x[w:w + n] += amp * np.repeat(1.0 - 2.0 * np.tile(acq, reps), spc)[:n]

    def make():
        return dsss.DsssBurstReceiver(acq, dc, BARKER13, reps=reps, spc=spc, chip_rate=1e6, frame_syms=37,
                                      cn0_dbhz=70, doppler_uncertainty=0, pfa=1e-3, pd=0.9)
    return make, x.astype(np.complex64), len(b), frame_bits(BARKER13, pay)


# Amplitude, periods and distance past each burst's window of what follows it, and the bursts'
# starts. A weak one got a window inside the burst's (its hits, queued again past that window,
# were refined by periods from the last window's start on, not from its end); a stronger one
# took the burst's claim when pushed whole, as its hit was handled before the burst's complete
# window came out; and of two such bursts whose windows are complete within one chunk, the
# second lost its claim while the first window waited for its verdict.
@pytest.mark.parametrize("split", ["whole", 100, "random"])
@pytest.mark.parametrize("amp, periods, after, starts", [(1.0, 1, 30, (3000,)), (0.5, 3, 300, (3000,)),
                                                         (2.0, 3, 150, (3000,)), (2.0, 6, 30, (3000,)),
                                                         (2.0, 3, 30, (4700, 7672))])
def test_what_follows_a_burst_leaves_it_its_window(amp, periods, after, starts, split):
    make, x, n, bits = short_frames_then(amp, periods, after, starts)
    got, frames = pushed(make, x, split)
    for s in starts:
        assert got.count((s, 1)) == 1 and np.array_equal(frames[(s, 1)], bits)
        assert [t for t, _ in got if s < t < s + n] == []
    assert got == pushed(make, x, 100)[0]


# Frame shapes across the space (data-code length / samples per chip pairs whose chip clock
# used to round the last symbol out of the window among them): preamble m-sequence (degree,
# taps) and repetitions, data-code length, spc, payload bits.
SHAPES = [((5, (5, 3)), 4, 32, 3, 64), ((5, (5, 3)), 4, 31, 3, 64), ((6, (6, 5)), 4, 16, 5, 96),
          ((6, (6, 5)), 4, 63, 6, 40), ((4, (4, 3)), 3, 8, 8, 8), ((7, (7, 6)), 2, 256, 7, 24),
          ((10, (10, 7)), 3, 11, 2, 300), ((4, (4, 3)), 16, 8, 2, 4096), ((8, (8, 6, 5, 4)), 1, 100, 3, 200)]


@pytest.mark.parametrize("acq_poly, reps, ld, spc, nbits", SHAPES)
def test_every_frame_shape_decodes(acq_poly, reps, ld, spc, nbits):
    # A burst at Eb/N0 20 dB, 1.3 kHz off, at a whole-sample start in noise: its window holds
    # exactly the frame's symbols, and the frame comes out with a passing CRC.
    rng = np.random.default_rng(ld * 100 + spc)
    acq = mseq(*acq_poly)
    dcode = rng.integers(0, 2, ld).astype(np.uint8)
    pay = rng.integers(0, 2, nbits).astype(np.uint8)
    b = frame_samples(acq, reps, dcode, BARKER13, pay, spc)
    F = 13 + nbits + 16
    fs = spc * 1e6
    sigma = np.sqrt(ld * spc / 10 ** 2.0 / 2)
    x = sigma * (rng.standard_normal(len(b) + 20000) + 1j * rng.standard_normal(len(b) + 20000))
    x[8000:8000 + len(b)] += b * np.exp(2j * np.pi * 1300.0 / fs * np.arange(len(b)) + 0.7j)
    r = dsss.DsssBurstReceiver(acq, dcode, BARKER13, reps=reps, spc=spc, frame_syms=F, pfa=1e-3, pd=0.9,
                               cn0_dbhz=20.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=5000.0)
    bits = r.push(x.astype(np.complex64))
    ev = r.events()
    assert list(ev["preamble_start"]) == [8000] and list(flags(ev)) == [1]
    assert np.array_equal(bits, frame_bits(BARKER13, pay))
    d = dsss.BurstDemod(dcode, spc=spc, frame_syms=F)
    d.set_preamble(acq, reps)
    d.set_sync(BARKER13)
    d.set_prior(1300.0 / fs, 0)
    assert len(d.demod(x[8000:8000 + len(b)].astype(np.complex64))) == F and d.n_symbols == F


# A 15-chip preamble sent once before short data symbols at Eb/N0 20 dB, in bursts at every
# few samples of the search's period grid. Frames cut one period long split the preamble
# between two of them, the second buried under the data's correlation: many bursts got no
# hit, and the capture claimed data hits instead (every case here lost bursts). Frames that hold a period back test
# every preamble whole at its own lag: every burst is hit at its first sample (a capture
# beside the receiver tells) and comes out once, there, with a passing CRC. Data-code length,
# spc and the draw's seed.
@pytest.mark.parametrize("ld, spc, seed", [(8, 3, 3), (8, 2, 6), (11, 5, 2), (16, 2, 5), (8, 4, 1)])
def test_single_short_preamble_bursts_across_the_search_grid(ld, spc, seed):
    rng = np.random.default_rng(seed)
    acq = mseq(4, (4, 3))
    dcode = rng.integers(0, 2, ld).astype(np.uint8)
    P, fs, n_bursts = 15 * spc, spc * 1e6, 15
    pays = [rng.integers(0, 2, 64).astype(np.uint8) for _ in range(n_bursts)]
    bursts = [frame_samples(acq, 1, dcode, BARKER13, pay, spc) for pay in pays]
    starts, pos = [], 3000
    for k, b in enumerate(bursts):
        starts.append(pos)
        pos += len(b) + 1000 + (k * P) // n_bursts + 37
    x = np.sqrt(ld * spc / 100 / 2) * (rng.standard_normal(pos + 3000) + 1j * rng.standard_normal(pos + 3000))
    for k, (s, b) in enumerate(zip(starts, bursts)):
        x[s:s + len(b)] += b * np.exp(2j * np.pi * 1300.0 / fs * np.arange(len(b)) + 1j * k)
    F = 13 + 64 + 16
    r = dsss.DsssBurstReceiver(acq, dcode, BARKER13, reps=1, spc=spc, frame_syms=F, pfa=1e-3, pd=0.9,
                               cn0_dbhz=20.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=5000.0)
    x = x.astype(np.complex64)
    bits = r.push(x)
    ev = r.events()
    c = dsss.BurstCapture(acq, burst_len=r.retain_span - r.refine_span, reps=1, spc=spc, chip_rate=1e6,
                          cn0_dbhz=20.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=5000.0, pfa=1e-3, pd=0.9)
    c.push(x)
    epochs = c.detections()["epoch"].astype(np.int64)
    assert all((np.abs(epochs - s) <= 1).any() for s in starts)
    assert list(ev["preamble_start"]) == starts and list(flags(ev)) == [1] * n_bursts
    assert np.array_equal(bits, np.concatenate([frame_bits(BARKER13, p) for p in pays]))


# One bad sample outside the preamble, at the distances before it that used to pull the
# capture's refine by whole code periods, and inside the data: the window still starts at the
# burst's first sample and the frame passes its CRC. Frame shapes: preamble m-sequence and
# repetitions, data-code length, spc.
BAD_SHAPES = [((6, (6, 5)), 4, 32, 4), ((5, (5, 3)), 8, 16, 2), ((7, (7, 6)), 2, 64, 3)]


@pytest.mark.parametrize("value", [np.nan, -np.inf, complex(0, np.inf), 1e3, -1e4, 1e4j, 3e38, 1e6])
@pytest.mark.parametrize("where", [-100, -400, -504, -1000, "data+500", "last"])
@pytest.mark.parametrize("shape", BAD_SHAPES, ids=["63x4-L32-spc4", "31x8-L16-spc2", "127x2-L64-spc3"])
def test_one_bad_sample_outside_the_preamble_costs_no_frame(value, where, shape):
    acq_poly, reps, ld, spc = shape
    acq = mseq(*acq_poly)
    rng = np.random.default_rng(ld + spc)
    dcode = rng.integers(0, 2, ld).astype(np.uint8)
    pay = rng.integers(0, 2, 128).astype(np.uint8)
    b = frame_samples(acq, reps, dcode, BARKER13, pay, spc)
    fs, s0, pre = spc * 1e6, 12000, len(acq) * reps * spc
    sigma = np.sqrt(ld * spc / 10 ** 2.0 / 2)
    x = sigma * (rng.standard_normal(len(b) + 24000) + 1j * rng.standard_normal(len(b) + 24000))
    x[s0:s0 + len(b)] += b * np.exp(2j * np.pi * 900.0 / fs * np.arange(len(b)) + 1.1j)
    x = x.astype(np.complex64)
    at = s0 + {"data+500": pre + 500, "last": len(b) - 1}.get(where, where)
    with np.errstate(over="ignore", invalid="ignore"):
        x[at] = value
    r = dsss.DsssBurstReceiver(acq, dcode, BARKER13, reps=reps, spc=spc, frame_syms=13 + 128 + 16, pfa=1e-3,
                               pd=0.9, cn0_dbhz=20.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=5000.0)
    bits = np.concatenate([r.push(x[k:k + 5000]) for k in range(0, len(x), 5000)])
    assert r.n_bursts == 1 and r.preamble_start == s0 and r.frame_valid
    assert np.array_equal(bits, frame_bits(BARKER13, pay))
    assert np.isfinite([r.est_freq_hz, r.est_rate_hz, r.est_snr_db]).all()


# 15-chip preambles of several periods before long data symbols, at Eb/N0 20 dB and up to
# 20 kHz off: each period holds only 9-12 dB, and the data chips right behind the preamble
# correlate with the short code (the draws here by 0.2-0.6 of a period, in phase with it), so
# that by period magnitudes alone a start one period late (or, by the noise before, one early)
# often outweighed the true one, and the frame failed. The first data symbols, despread at
# each start, tell them apart: every burst comes out once, at its first sample, with a passing
# CRC. Preamble periods, data-code length, spc and the draw's seed.
@pytest.mark.parametrize("reps, ld, spc, seed", [(11, 174, 3, 3), (12, 222, 4, 2), (16, 219, 5, 1),
                                                 (16, 219, 5, 2), (8, 188, 4, 3)])
def test_short_preamble_window_starts_on_its_first_period(reps, ld, spc, seed):
    rng = np.random.default_rng(seed)
    acq = mseq(4, (4, 3))
    dcode = rng.integers(0, 2, ld).astype(np.uint8)
    fs, nbits, n_bursts, unc = spc * 1e6, 32, 16, 20e3
    pays = [rng.integers(0, 2, nbits).astype(np.uint8) for _ in range(n_bursts)]
    bursts = [frame_samples(acq, reps, dcode, BARKER13, pay, spc) for pay in pays]
    r = dsss.DsssBurstReceiver(acq, dcode, BARKER13, reps=reps, spc=spc, frame_syms=13 + nbits + 16, pfa=1e-3,
                               pd=0.9, cn0_dbhz=20.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=unc)
    gap = r.min_gap + 2000
    starts, pos = [], gap
    for b in bursts:
        starts.append(pos)
        pos += len(b) + gap + int(rng.integers(0, 500))
    x = np.sqrt(ld * spc / 100 / 2) * (rng.standard_normal(pos) + 1j * rng.standard_normal(pos))
    for s, b in zip(starts, bursts):
        f = rng.uniform(-unc, unc)
        x[s:s + len(b)] += b * np.exp(2j * np.pi * f / fs * np.arange(len(b)) + 2j * np.pi * rng.random())
    bits = r.push(x.astype(np.complex64))
    ev = r.events()
    assert list(ev["preamble_start"]) == starts and list(flags(ev)) == [1] * n_bursts
    assert np.array_equal(bits, np.concatenate([frame_bits(BARKER13, p) for p in pays]))


# Short frames behind a short preamble: the start test above waits for the first data
# symbols of the pick and of a start one period late. That wait holds the claim's history as a
# refined claim's (a claim still searching its look-back held burst_len more, the ring overran
# and the stream after the first burst was dropped), and ends within the window's own wait
# (past it, a last burst right at the stream's end never came out). Data hits inside a window
# are held for a release; once the receiver kept that window they go, and the window complete
# behind them comes out in the same push (it waited for the next: the last one or two bursts,
# up to 600 samples before the end or more within one long push, never came out). Preamble
# code (m-sequence degree), periods, data-code length, spc, payload bits and the samples after
# the last burst.
@pytest.mark.parametrize("deg, reps, ld, spc, nbits, tail", [(4, 1, 19, 2, 15, 600), (4, 1, 9, 4, 63, 600),
                                                             (4, 5, 15, 4, 20, 0), (5, 8, 19, 8, 40, 0),
                                                             (4, 1, 9, 4, 63, 0), (4, 2, 9, 4, 63, 0),
                                                             (5, 1, 9, 4, 63, 1000)])
def test_start_test_wait_keeps_the_stream(deg, reps, ld, spc, nbits, tail):
    rng = np.random.default_rng(ld + nbits)
    acq = mseq(deg, (deg, deg - 1 if deg == 4 else 3))
    dcode = rng.integers(0, 2, ld).astype(np.uint8)
    n_bursts = 6
    pays = [rng.integers(0, 2, nbits).astype(np.uint8) for _ in range(n_bursts)]
    bursts = [frame_samples(acq, reps, dcode, BARKER13, pay, spc) for pay in pays]
    r = dsss.DsssBurstReceiver(acq, dcode, BARKER13, reps=reps, spc=spc, frame_syms=13 + nbits + 16, pfa=1e-3,
                               pd=0.9, cn0_dbhz=30.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=5e3)
    gap = r.min_gap + 1000
    starts, pos = [], gap
    for b in bursts:
        starts.append(pos)
        pos += len(b) + gap
    pos -= gap - tail
    x = np.sqrt(ld * spc / 1000 / 2) * (rng.standard_normal(pos) + 1j * rng.standard_normal(pos))
    for s, b in zip(starts, bursts):
        x[s:s + len(b)] += b * np.exp(2j * np.pi * rng.random())
    bits = r.push(x.astype(np.complex64))
    ev = r.events()
    assert r.dropped == 0
    assert list(ev["preamble_start"]) == starts and list(flags(ev)) == [1] * n_bursts
    assert np.array_equal(bits, np.concatenate([frame_bits(BARKER13, p) for p in pays]))


# Long preambles before short frames (data shorter than two preamble lengths), the stream
# ending at the last burst's last sample: the capture's start search scored candidates up to
# about 2 reps periods past its hit, past that window's end, so the last burst never came out.
# Every burst comes out once, at its first sample, with a passing CRC, from the pushes that
# complete its window. Preamble taps, periods, data-code length, spc and payload bits.
@pytest.mark.parametrize("taps, reps, ld, spc, nbits", [
    ((7, 6), 8, 18, 2, 15), ((8, 6, 5, 4), 4, 25, 7, 13), ((9, 5), 6, 8, 6, 21), ((5, 3), 16, 8, 3, 8),
    ((10, 7), 1, 8, 2, 8), ((8, 6, 5, 4), 2, 8, 3, 8)])
def test_last_short_frame_out_at_its_window_end(taps, reps, ld, spc, nbits):
    rng = np.random.default_rng(ld * 10 + reps)
    acq = mseq(taps[0], taps)
    dcode = rng.integers(0, 2, ld).astype(np.uint8)
    fs, unc, n_bursts = spc * 1e6, 20e3, 3
    pays = [rng.integers(0, 2, nbits).astype(np.uint8) for _ in range(n_bursts)]
    bursts = [frame_samples(acq, reps, dcode, BARKER13, pay, spc) for pay in pays]
    r = dsss.DsssBurstReceiver(acq, dcode, BARKER13, reps=reps, spc=spc, frame_syms=13 + nbits + 16, pfa=1e-3,
                               pd=0.9, cn0_dbhz=20.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=unc)
    starts, pos = [], r.min_gap + 3000
    for b in bursts:
        starts.append(pos)
        pos += len(b) + r.min_gap + int(rng.integers(200, 3000))
    pos = starts[-1] + len(bursts[-1])
    x = np.sqrt(ld * spc / 100 / 2) * (rng.standard_normal(pos) + 1j * rng.standard_normal(pos))
    for s, b in zip(starts, bursts):
        f = rng.uniform(-unc, unc)
        x[s:s + len(b)] += b * np.exp(2j * np.pi * f / fs * np.arange(len(b)) + 2j * np.pi * rng.random())
    x = x.astype(np.complex64)
    bits, pre, valid = pushed_in_blocks(r, x, 7000)
    assert pre == starts and valid == [1] * n_bursts
    assert np.array_equal(bits, np.concatenate([frame_bits(BARKER13, p) for p in pays]))


# A long preamble code sent once before short data symbols at Eb/N0 20 dB: the preamble holds
# 22-41 dB, but the data's chips correlate with its code at a high chip SNR, and the search hits
# a burst's data now and then, also shortly before the next preamble. That preamble's hit used
# to join the claim of the hit on data, held with the window it lay in or refined over a span
# ending before the preamble: the burst got no window, and its own data hits then took the one
# after it. Every burst comes out once, at its first sample, with a passing CRC. Preamble code
# (m-sequence degree), data-code length, spc, Doppler uncertainty and the draw's seed.
@pytest.mark.parametrize("deg, ld, spc, unc, seed", [
    (10, 42, 8, 20e3, 2), (10, 21, 5, 5e3, 1), (10, 32, 7, 5e3, 1), (10, 8, 2, 5e3, 4), (10, 34, 4, 20e3, 1),
    (7, 47, 8, 20e3, 3), (7, 34, 5, 5e3, 3), (7, 81, 7, 5e3, 2)])
def test_long_one_period_preamble_after_a_hit_on_data(deg, ld, spc, unc, seed):
    rng = np.random.default_rng(seed)
    acq = mseq(deg, (10, 7) if deg == 10 else (7, 6))
    dcode = rng.integers(0, 2, ld).astype(np.uint8)
    fs, nbits, n_bursts = spc * 1e6, 100, 12
    pays = [rng.integers(0, 2, nbits).astype(np.uint8) for _ in range(n_bursts)]
    bursts = [frame_samples(acq, 1, dcode, BARKER13, pay, spc) for pay in pays]
    r = dsss.DsssBurstReceiver(acq, dcode, BARKER13, reps=1, spc=spc, frame_syms=13 + nbits + 16, pfa=1e-3,
                               pd=0.9, cn0_dbhz=20.0 + 10 * np.log10(1e6 / ld), doppler_uncertainty=unc)
    starts, pos = [], r.min_gap
    for b in bursts:
        starts.append(pos)
        pos += len(b) + r.min_gap + int(rng.integers(0, 5000))
    pos += 5000  # the last burst clear of the stream's end
    x = np.sqrt(ld * spc / 100 / 2) * (rng.standard_normal(pos) + 1j * rng.standard_normal(pos))
    for s, b in zip(starts, bursts):
        f = rng.uniform(-unc, unc)
        x[s:s + len(b)] += b * np.exp(2j * np.pi * f / fs * np.arange(len(b)) + 2j * np.pi * rng.random())
    x = np.concatenate([x, np.zeros(1)]).astype(np.complex64)
    bits, pre, valid = pushed_in_blocks(r, x, 30000)
    assert pre == starts and valid == [1] * n_bursts
    assert np.array_equal(bits, np.concatenate([frame_bits(BARKER13, p) for p in pays]))


# A clean burst whose preamble tone lies a hair (up to 8e-6 bin) above half-way between two
# bins of the preamble estimator's transform (41 partials of 3 chips, 12 samples, on 256
# points; the capture's prior is its 0 Hz bin): the two bins' powers differ by a few roundings
# and their dB levels are equal. The estimator dropped that peak as no maximum, found none and
# gave NaN: the event came out with NaN estimates and no frame. Every burst decodes, its
# frequency read to 1 Hz. The bin below the tone.
@pytest.mark.parametrize("k", [-3, 2])
def test_preamble_tone_between_two_bins_decodes(k):
    for d in np.linspace(0.0, 8e-6, 33):
        f = (k + 0.5 + d) * FS / (256 * 12)
        x = np.zeros(12000, np.complex64)
        x[3000:3000 + len(BURST)] = BURST * np.exp(2j * np.pi * f / FS * np.arange(len(BURST)))
        r = receiver(doppler_uncertainty=5000.0)
        bits = r.push(x)
        ev = r.events()
        assert list(ev["doppler_hz_est"]) == [0.0] and list(flags(ev)) == [1], d
        assert np.array_equal(bits, BITS) and abs(ev["est_freq_hz"][0] - f) < 1.0, d
