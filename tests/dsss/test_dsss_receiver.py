"""Continuous DSSS receiver: a spread M-PSK link found, tracked and demodulated end to end,
hand-off tails and block-size invariance, chain and search re-pinning, reset, state blobs
and the Python type's surface."""
import ctypes as C
import gc
import struct
import threading

import numpy as np
import pytest

from support.dsss_link import best_alignment, decisions, gold31, link
from kelvane import ber, dsss

SETTLE = 300  # symbols the loops are given to settle before decisions are compared
HDR = 16
# The BPSK link's fine stage: 64 symbols of 8 periods.
FINE = 512
# The blob's last part, the symbols waiting to go out: their count and a slot for each of
# the refine's symbols and 256 more (128 + FINE periods of 8 per symbol for the BPSK link).
WAITING = 8 + 8 * ((128 + FINE) // 8 + 256)
# Last, the refine's count of samples at the coarse shift.
SHIFT = 8
# The carrier refine in the blob: flag, period count, coarse residual, amplitude, three lag
# sums, FINE period sums and the coarse stage's 128 periods of four partials.
REFINE = 32 + 16 * 3 + 8 * FINE + 8 * 128 * 4
REFINE_PERIODS = 1 + 128 + FINE


def receiver(lk, **kw):
    args = dict(chip_rate=lk.chip_rate, symbol_rate=lk.symbol_rate, spc=lk.spc, m=lk.m, cn0_dbhz=lk.cn0 - 3,
                doppler_uncertainty=5000.0)
    args.update(kw)
    return dsss.DsssReceiver(lk.code, **args)


def run_blocks(r, x, sizes):
    """Feeds x in blocks cycling through `sizes`; the concatenated symbols."""
    out, pos, i = [], 0, 0
    while pos < len(x):
        b = sizes[i % len(sizes)]
        out.append(r.steps(x[pos:pos + b]))
        pos += b
        i += 1
    return np.concatenate(out)


def chip_distance(a, b, sf):
    d = (a - b) % sf
    return min(d, sf - d)


def assert_demodulates(y, lk, settle=SETTLE):
    errors, _, _ = best_alignment(y, lk.data, lk.m, settle)
    assert len(y) > settle + 500
    assert errors == 0


@pytest.fixture(scope="module")
def bpsk():
    return link(m=2, n_sym=1200, doppler=-4000.0, delay=1234.4, seed=3)


def hit_position(lk, **kw):
    """Samples fed one at a time until the receiver starts tracking: the end of the
    deciding search frame."""
    with receiver(lk, **kw) as r:
        for i in range(len(lk.x)):
            assert len(r.steps(lk.x[i:i + 1])) == 0
            if r.tracking:
                return i + 1
    raise AssertionError("no hit")


@pytest.fixture(scope="module")
def hit(bpsk):
    return hit_position(bpsk)


# ---- end to end ------------------------------------------------------------------------------

@pytest.mark.parametrize("m, doppler, delay, cn0", [
    (2, -4000.0, 1234.4, 60.0),
    (2, 2500.0, 77.0, 60.0),
    (4, 1500.0, 500.5, 60.0),
    (4, -2500.0, 9000.25, 60.0),
    (8, 600.0, 901.0, 66.0),
])
def test_link_is_found_tracked_and_demodulated(m, doppler, delay, cn0):
    lk = link(m=m, doppler=doppler, delay=delay, cn0=cn0, seed=11)
    with receiver(lk) as r:
        y = r.steps(lk.x)
        assert y.dtype == np.complex64 and r.tracking == 1
        assert_demodulates(y, lk)
        assert chip_distance(r.chip_phase, lk.chip_phase(), 31) < 0.1
        assert abs(r.code_rate - 1.0) < 1e-4
        assert r.lock > 0.8
        # The hit's estimate lies within a Doppler bin of the link; its C/N0 is a lower bound.
        assert abs(r.doppler_hz - doppler) <= 1e6 / 31
        assert cn0 - 8.0 < r.cn0_dbhz_est < cn0 + 3.0


def test_one_segment_code_loop_holds_the_short_code():
    lk = link(m=2, doppler=2000.0, delay=4321.0, seed=8)
    with receiver(lk, segments=1) as r:
        y = r.steps(lk.x)
        assert r.segments == 1
        assert chip_distance(r.chip_phase, lk.chip_phase(), 31) < 0.1
    assert_demodulates(y, lk)


# Doppler (windows), period SNR (dB): the design is -5 dB per period in both
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("windows, psnr", [(0.3, -5.0), (1.48, 0.0), (-1.48, 0.0)])
def test_long_symbols_hit_at_minus_5db_per_period(windows, psnr, seed):
    # 20 periods per symbol at -5 dB per period (Es/N0 8 dB): one-period looks reach a detection
    # probability of 0.1 per 256 periods; frames of several periods hit within 1000 (most within
    # a few hundred), and hand off the Doppler within a row, also half-way between two windows (+-1.48).
    from support.acq_oracle import lfsr
    code = np.asarray(lfsr([8, 6, 5, 4], 8, 255), np.uint8)
    window = 1e6 / 255
    lk = link(m=2, n_sym=50, doppler=windows * window, delay=3210.7, cn0=psnr + 10 * np.log10(window), seed=seed,
              code=code, spc=2, chip_rate=1e6, periods_per_symbol=20)
    with receiver(lk, cn0_dbhz=-5 + 10 * np.log10(window), doppler_uncertainty=2.5 * window) as r:
        for at in range(0, len(lk.x), 4096):
            r.steps(lk.x[at:at + 4096])
            if r.tracking:
                break
        assert r.tracking and at < 1000 * 510
        assert r.doppler_hz == pytest.approx(lk.doppler, abs=0.05 * window)


# ---- hand-off and block sizes --------------------------------------------------------------

@pytest.mark.parametrize("sizes", [[1], [61], [62], [63], [7, 1000, 3, 62 * 40 + 5], [123457]],
                         ids=["ones", "period-1", "period", "period+1", "mixed", "long"])
def test_any_block_size_gives_the_same_symbols(bpsk, sizes):
    with receiver(bpsk) as r:
        whole = r.steps(bpsk.x)
    with receiver(bpsk) as r:
        parts = run_blocks(r, bpsk.x[:300000] if sizes == [1] else bpsk.x, sizes)
    np.testing.assert_array_equal(parts, whole[:len(parts)])
    assert len(parts) > 100


def test_hit_at_a_block_end_tracks_from_the_next_block(bpsk, hit):
    with receiver(bpsk) as whole_r:
        whole = whole_r.steps(bpsk.x)
    with receiver(bpsk) as r:
        assert len(r.steps(bpsk.x[:hit])) == 0
        assert r.tracking == 1 and r.chip_phase == pytest.approx(bpsk.chip_phase(), abs=0.75)
        rest = r.steps(bpsk.x[hit:])
    np.testing.assert_array_equal(rest, whole)


@pytest.mark.parametrize("tail", [1, 37, 62 * 8 * 100 + 11])
def test_hit_inside_a_block_passes_exactly_the_tail_on(bpsk, hit, tail):
    with receiver(bpsk) as whole_r:
        whole = whole_r.steps(bpsk.x)
    with receiver(bpsk) as r:
        first = r.steps(bpsk.x[:hit + tail])
        assert r.tracking == 1
        if tail > 62 * REFINE_PERIODS + 62 * 8 * 10:
            # symbols of the tail, past the carrier refine, come back from the deciding call
            assert len(first) > 0
        rest = r.steps(bpsk.x[hit + tail:])
    np.testing.assert_array_equal(np.concatenate([first, rest]), whole)


def test_empty_block_changes_nothing(bpsk):
    with receiver(bpsk) as r:
        r.steps(bpsk.x[:5000])
        before = r.get_state()
        assert len(r.steps(np.zeros(0, np.complex64))) == 0
        assert r.get_state() == before


def test_full_out_loses_symbols_but_consumes_the_input(bpsk):
    with receiver(bpsk) as r:
        whole = r.steps(bpsk.x)
    with receiver(bpsk) as r:
        n = len(bpsk.x) // 2
        out = np.zeros(n, np.complex64)
        first = r.steps(bpsk.x[:n], out=out[:])
        # An out of exactly len(x) elements holds every symbol; the stream continues intact.
        rest = r.steps(bpsk.x[n:])
    np.testing.assert_array_equal(np.concatenate([first, rest]), whole)
    assert np.shares_memory(first, out)


# ---- re-pinning ----------------------------------------------------------------------------------

@pytest.mark.parametrize("segments, sps, n", [(1, 6, 3), (1, 1, 1), (0, 8, 8), (4, 8, 0), (4, 8, 3), (4, 4, 8),
                                              (4, 8, -2)])
def test_chain_re_pin_refusals_leave_the_chain(bpsk, segments, sps, n):
    with receiver(bpsk) as r:
        r.steps(bpsk.x[:200000])
        before = r.get_state()
        with pytest.raises(ValueError, match=r"^configure_chain_raw failed \(rc=-1\)$"):
            r.configure_chain_raw(segments, sps, n)
        assert (r.segments, r.sps, r.n) == (4, 8, 8)
        assert r.get_state() == before


def test_chain_pinned_while_searching_carries_into_the_hit(bpsk):
    with receiver(bpsk) as r:
        r.configure_chain_raw(segments=6, sps=8, n=8)
        assert (r.segments, r.sps, r.n, r.tracking) == (6, 8, 8, 0)
        y = r.steps(bpsk.x)
        assert (r.segments, r.sps, r.n) == (6, 8, 8)
    assert_demodulates(y, bpsk)


@pytest.fixture(scope="module")
def tiled():
    """A carrier one Doppler window (the code-period rate) and 700 Hz off: the hit hands
    over a non-zero Doppler, which no carrier loop started at zero would pull in."""
    return link(m=2, n_sym=1200, doppler=1e6 / 31 + 700.0, delay=1234.4, seed=3)


@pytest.mark.parametrize("cut", [200000, 200000 + 17])
def test_chain_re_pinned_while_tracking_keeps_code_and_carrier(tiled, cut):
    """The new chain starts at the next sample with the whole carrier estimate, even when a
    partial code period is dropped."""
    with receiver(tiled, doppler_uncertainty=40000.0) as r:
        r.steps(tiled.x[:cut])
        assert r.doppler_hz == pytest.approx(1e6 / 31)
        r.configure_chain_raw(segments=2, sps=4, n=4)
        assert (r.segments, r.sps, r.n, r.tracking) == (2, 4, 4, 1)
        y = r.steps(tiled.x[cut:])
        # The new chain's code periods start at the cut.
        assert chip_distance(r.chip_phase, tiled.chip_phase(cut), 31) < 0.1
    assert_demodulates(y, tiled, settle=200)


def test_search_re_pinned_after_samples_restarts_the_count(bpsk):
    rng = np.random.default_rng(4)
    junk = ((rng.standard_normal(1001) + 1j * rng.standard_normal(1001)) * 0.1).astype(np.complex64)
    with receiver(bpsk) as ref:
        ref.configure_search_raw(doppler_bins=1, n_noncoh=4)
        whole = ref.steps(bpsk.x)
    with receiver(bpsk) as r:
        assert len(r.steps(junk)) == 0
        r.configure_search_raw(doppler_bins=1, n_noncoh=4)
        got = run_blocks(r, bpsk.x, [5000, 777])
    np.testing.assert_array_equal(got, whole)
    assert_demodulates(got, bpsk)


def test_search_re_pin_refusal():
    with dsss.DsssReceiver(gold31(), symbol_rate=4032.0) as r:
        with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-1\)$"):
            r.configure_search_raw(doppler_bins=2, n_noncoh=1)


def test_code_lock_setting_lives_with_the_code_loop(bpsk):
    with receiver(bpsk) as r, receiver(bpsk) as plain:
        assert r.configure_lock_raw(0.5, 0.4, 4, 0.1, 2, 3) is None
        assert r.get_state() != plain.get_state()
        r.reset()
        plain.reset()
        assert r.get_state() == plain.get_state()


# ---- reset ---------------------------------------------------------------------------------------

def test_reset_returns_to_an_idle_search(bpsk):
    with receiver(bpsk) as fresh:
        expected = fresh.steps(bpsk.x)
        idle = fresh.get_state()
    with receiver(bpsk) as r:
        r.steps(bpsk.x[:300000])
        assert r.tracking == 1 and r.cn0_dbhz_est > 0.0
        r.reset()
        assert (r.tracking, r.doppler_hz, r.cn0_dbhz_est, r.chip_phase, r.code_rate, r.lock, r.norm_freq) == \
            (0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0)
        np.testing.assert_array_equal(r.steps(bpsk.x), expected)
    with receiver(bpsk) as r:
        r.steps(bpsk.x[:300000])
        r.reset()
        assert r.get_state() == receiver(bpsk).get_state()
    assert idle != receiver(bpsk).get_state()


# ---- state blob ----------------------------------------------------------------------------------

@pytest.mark.parametrize("before_hit", [37, -(300 * 62 + 17), -100000], ids=["searching", "fine-stage", "tracking"])
def test_twin_restored_from_a_blob_continues_identically(bpsk, hit, before_hit):
    """A receiver restored while searching, with samples waiting in its engine, hands the
    right tail on at the hit, as the original does; restored inside the fine stage, with its
    oscillator at the coarse shift, it puts it back as the original does."""
    cut = hit - before_hit
    with receiver(bpsk) as a, receiver(bpsk) as b:
        a.steps(bpsk.x[:cut])
        assert a.tracking == (before_hit < 0)
        assert (struct.unpack_from("<Q", a.get_state(), len(a.get_state()) - SHIFT)[0] > 0) == (before_hit == -(300 * 62 + 17))
        b.steps(bpsk.x[-100000:])  # a twin with a history of its own
        b.set_state(a.get_state())
        assert b.get_state() == a.get_state()
        assert (b.tracking, b.chip_phase, b.doppler_hz) == (a.tracking, a.chip_phase, a.doppler_hz)
        got, expected = run_blocks(b, bpsk.x[cut:], [4096]), a.steps(bpsk.x[cut:])
    np.testing.assert_array_equal(got, expected)
    assert_demodulates(got, bpsk)


def child_offsets(blob):
    """Offsets of the five nested blobs, and of the pending buffer."""
    at, out = 72, []
    for _ in range(5):
        out.append(at)
        at += struct.unpack_from("<I", blob, at + 8)[0]
    return out, at


def test_blob_layout(bpsk):
    with receiver(bpsk) as r:
        r.steps(bpsk.x[:200000 + 7])
        blob = r.get_state()
        assert len(blob) == r.state_bytes()
        assert blob[:4] == b"DSRX" and struct.unpack_from("<HBBI", blob, 4) == (8, 1, 0, len(blob))
        fields = struct.unpack_from("<QddQQqQ", blob, HDR)
        assert fields[:6] == (1, r.doppler_hz, r.cn0_dbhz_est, 4, 8, 8)
        assert fields[6] == (200000 + 7) % 62  # search frames and tracked periods are whole periods
    offsets, end = child_offsets(blob)
    assert [blob[o:o + 4] for o in offsets[:3]] == [b"ACQR", b"CSTS", b"DLL "]
    assert offsets[2] - offsets[1] == 232
    # The pending buffer, then the carrier refine; then loop 1's block: length, position and
    # sum (two-point symbols update on every period); then no symbols waiting.
    assert len(blob) - end == 8 * 62 + REFINE + 24 + WAITING + SHIFT
    assert struct.unpack_from("<QQ", blob, end + 8 * 62) == (0, REFINE_PERIODS)
    assert struct.unpack_from("<QQffQ", blob, len(blob) - 24 - WAITING - SHIFT) == (1, 0, 0.0, 0.0, 0)
    assert struct.unpack_from("<Q", blob, len(blob) - SHIFT) == (0,)


def test_blob_with_a_refine_count_past_its_end_is_refused(bpsk):
    with receiver(bpsk) as r:
        r.steps(bpsk.x[:200000])
        blob = r.get_state()
        at = len(blob) - (REFINE + 24 + WAITING + SHIFT) + 8
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            r.set_state(patched(blob, at, "<Q", REFINE_PERIODS + 1))


def earlier_blob(blob, version):
    """The same state in an earlier version's blob, for the BPSK link: a fine stage of 256 period
    sums (version 6), no partials of the refine's coarse stage either (version 5), and a queue of
    the refine's symbols and 256 more, no shift count. Sums and slots dropped are zero, or past
    their use; the state is taken before the coarse stage's end, where the oscillator moves."""
    assert blob[-SHIFT:] == bytes(SHIFT)
    blob = blob[:-SHIFT]
    sums_at = len(blob) - (REFINE + 24 + WAITING) + 32 + 16 * 3
    head_at = sums_at + 8 * FINE
    queue_at = len(blob) - WAITING
    slots = (256 + (128 if version == 6 else 0)) // 8 + 256
    assert blob[queue_at + 8 + 8 * slots:] == bytes(len(blob) - queue_at - 8 - 8 * slots)
    head = blob[head_at:head_at + 8 * 128 * 4] if version == 6 else b""
    old = bytearray(blob[:sums_at + 8 * 256] + head + blob[head_at + 8 * 128 * 4:queue_at + 8 + 8 * slots])
    struct.pack_into("<H", old, 4, version)
    struct.pack_into("<I", old, 8, len(old))
    return bytes(old)


@pytest.mark.parametrize("version", [5, 6])
@pytest.mark.parametrize("after_hit", [100 * 62, 200000], ids=["refining", "tracking"])
def test_earlier_version_blobs_still_restore(bpsk, hit, after_hit, version):
    """A blob of an earlier version restores, its fine stage going on to the current length;
    restored within the refine from version 5, the twin cannot replay the coarse stage it does
    not hold and puts out the record's symbols alone."""
    cut = hit + after_hit
    with receiver(bpsk) as a, receiver(bpsk) as b:
        a.steps(bpsk.x[:cut])
        b.set_state(earlier_blob(a.get_state(), version))
        got, expected = b.steps(bpsk.x[cut:]), a.steps(bpsk.x[cut:])
    if after_hit > REFINE_PERIODS * 62 or version == 6:
        np.testing.assert_array_equal(got, expected)
    else:
        assert len(expected) - len(got) in range(96 // 8, 128 // 8 + 1)  # the coarse stage's symbols before the cut
        assert_demodulates(got, bpsk)


def patched(blob, at, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, at, value)
    return bytes(b)


@pytest.mark.parametrize("at, fmt, value", [
    (0, "<4s", b"DSRY"), (4, "<H", 4), (6, "<B", 0), (8, "<I", 5),
    (40, "<Q", 5), (48, "<Q", 16), (56, "<q", 4), (64, "<Q", 63),
], ids=["tag", "version", "marker", "length", "segments", "sps", "n", "pending"])
def test_foreign_blobs_are_refused_unchanged(bpsk, at, fmt, value):
    with receiver(bpsk) as src, receiver(bpsk) as r:
        src.steps(bpsk.x[:200000])
        r.steps(bpsk.x[:5000])
        before = r.get_state()
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            r.set_state(patched(src.get_state(), at, fmt, value))
        assert r.get_state() == before


def test_only_the_low_byte_of_the_tracking_word_is_read(bpsk):
    with receiver(bpsk) as src, receiver(bpsk) as r:
        src.steps(bpsk.x[:200000])
        r.set_state(patched(src.get_state(), HDR, "<Q", 0xABCD00000001))
        assert r.tracking == 1


def test_a_refused_child_ends_the_restore_after_the_earlier_children(bpsk):
    with receiver(bpsk) as src, receiver(bpsk) as r:
        src.steps(bpsk.x[:200000 + 7])
        r.steps(bpsk.x[:5000])
        blob, before = src.get_state(), r.get_state()
        offsets, _ = child_offsets(blob)
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            r.set_state(patched(blob, offsets[2], "<4s", b"XXXX"))  # the code loop's
        after = r.get_state()
        a, c = offsets[0], offsets[2]
        assert after[a:c] == blob[a:c]          # engine and carrier loop restored
        assert after[c:] == before[c:]          # the rest, own fields included, untouched
        assert after[HDR:72] == before[HDR:72]


# ---- Python surface ------------------------------------------------------------------------------

INVALID = ("DsssReceiver: invalid parameter (need a non-empty code, chip_rate > 0, symbol_rate > 0, spc >= 1, m in "
           "{2,4,8}, segments >= 1, sps >= 2 -- sps = 1 cannot carry an m_out, whose smallest legal value is 2 and "
           "which MpskReceiver requires sps to reach)")


@pytest.mark.parametrize("kw", [
    dict(m=3), dict(m=-2), dict(m=16), dict(sps=1), dict(segments=0), dict(symbol_rate=0.0), dict(chip_rate=-1.0),
    dict(chip_rate=float("nan")), dict(spc=0), dict(pfa=0.0), dict(pd=1.5), dict(cn0_dbhz=float("nan")),
    dict(code=[]), dict(segments=63),
], ids=lambda kw: next(iter(kw)) + "=" + repr(next(iter(kw.values()))))
def test_invalid_parameters_raise(kw):
    args = dict(code=gold31(), symbol_rate=4032.0)
    args.update(kw)
    with pytest.raises(ValueError) as e:
        dsss.DsssReceiver(**args)
    assert str(e.value) == INVALID or str(e.value).startswith(INVALID + ": ")


@pytest.mark.parametrize("sps, n", [(2, 2), (3, 2), (4, 4), (5, 4), (6, 6), (7, 6), (8, 8), (20, 8)])
def test_demodulator_output_count_follows_sps(sps, n):
    with dsss.DsssReceiver(gold31(), symbol_rate=4032.0, sps=sps) as r:
        assert (r.sps, r.n) == (sps, n)


def test_defaults_and_idle_read_backs():
    r = dsss.DsssReceiver(gold31())
    assert (r.tracking, r.doppler_hz, r.cn0_dbhz_est, r.segments, r.sps, r.n) == (0, 0.0, 0.0, 4, 8, 8)
    assert (r.chip_phase, r.code_rate, r.lock, r.norm_freq) == (0.0, 1.0, 0.0, 0.0)
    assert type(r.tracking) is int and type(r.n) is int and type(r.lock) is float
    assert r.steps_max_out() == 0
    y = r.steps(np.zeros(1000, np.complex64))
    assert y.dtype == np.complex64 and y.shape == (0,)
    assert dsss.DsssReceiver.__doc__.startswith("Create a DSSS receiver in the searching state.")
    r.destroy()


def test_keywords_and_positional_order(bpsk):
    a = dsss.DsssReceiver(bpsk.code, bpsk.chip_rate, bpsk.symbol_rate, 2, 4, 57.0, 0.001, 0.9, 5000.0, 2, 6, 1)
    b = dsss.DsssReceiver(code=bpsk.code, chip_rate=bpsk.chip_rate, symbol_rate=bpsk.symbol_rate, spc=2, m=4,
                          cn0_dbhz=57.0, pfa=0.001, pd=0.9, doppler_uncertainty=5000.0, segments=2, sps=6,
                          differential=1)
    assert a.get_state() == b.get_state() and (a.segments, a.sps, a.n) == (2, 6, 6)


@pytest.mark.parametrize("call, exc, msg", [
    (lambda r: r.steps(np.zeros(8, np.complex64), out=np.zeros(7, np.complex64)), ValueError,
     r"^out has 7 elements, need >= 8$"),
    (lambda r: r.steps(np.zeros(8, np.complex64), out=np.zeros(8, np.complex128)), TypeError,
     "^out must be a writable, C-contiguous ndarray of the output dtype$"),
    (lambda r: r.steps(np.zeros(8, np.complex64), out=np.zeros(16, np.complex64)[::2]), TypeError,
     "^out must be a writable, C-contiguous ndarray of the output dtype$"),
    (lambda r: r.steps(np.zeros(8, np.complex128)), TypeError, None),
    (lambda r: r.configure_lock_raw(0.5, 0.4, 4, 0.1, -1, 3), OverflowError, None),
    (lambda r: r.configure_chain_raw(4, 8), TypeError, None),
    (lambda r: r.set_state(bytearray(r.get_state())), TypeError, "^set_state expects bytes$"),
    (lambda r: r.set_state(r.get_state() + b"\0"), ValueError, "^state blob size mismatch$"),
])
def test_argument_errors(call, exc, msg):
    with dsss.DsssReceiver(gold31(), symbol_rate=4032.0) as r:
        with pytest.raises(exc, match=msg):
            call(r)


def test_lifecycle_and_finality():
    with dsss.DsssReceiver(gold31()) as r:
        assert r.steps(np.zeros(4, np.complex64)).shape == (0,)
    for use in (lambda: r.steps(np.zeros(4, np.complex64)), lambda: r.tracking, lambda: r.reset(),
                lambda: r.get_state(), lambda: r.configure_chain_raw(4, 8, 8)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            use()
    assert r.destroy() is None
    unborn = dsss.DsssReceiver.__new__(dsss.DsssReceiver)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        unborn.steps(np.zeros(4, np.complex64))
    with pytest.raises(TypeError):
        type("Sub", (dsss.DsssReceiver,), {})
    assert not gc.is_tracked(dsss.DsssReceiver(gold31()))
    names = list(vars(dsss))
    assert names.index("BurstCapture") < names.index("DsssReceiver") < names.index("PersistentBurstCapture")


def test_interpreter_lock_released_while_stepping(bpsk):
    """A counting thread advances while one long call runs only if the call lets go of
    the interpreter lock."""
    x = np.tile(bpsk.x, 4)
    count, done = [0], threading.Event()

    def spin():
        while not done.is_set():
            count[0] += 1

    with receiver(bpsk) as r:
        th = threading.Thread(target=spin)
        th.start()
        try:
            before = count[0]
            r.steps(x)
            during = count[0] - before
        finally:
            done.set()
            th.join()
    assert during > 1000


# ---- real signal levels ----------------------------------------------------------------------

def gold1023(shift=3):
    from support.acq_oracle import lfsr
    return lfsr([3, 10], 10, 1023) ^ np.roll(lfsr([2, 3, 6, 8, 9, 10], 10, 1023), shift)


@pytest.mark.parametrize("code, pps, cn0, doppler, max_errors", [
    # 1 ms code, one symbol per period, half a search window (1 kHz) off; period SNR 3 dB,
    # coherent theory 2.3 % (about 38 of the 1650 scored).
    (gold1023(), 1, 33.0, 480.0, 60),
    # 31-chip code, eight periods per symbol, 1500 Hz off; period SNR 0 dB, theory 4e-5.
    (gold31(), 8, 45.0, 1500.0, 2),
], ids=["1023-one-per-period-half-window", "31-eight-per-symbol"])
def test_link_near_its_threshold_demodulates_at_coherent_theory(code, pps, cn0, doppler, max_errors):
    rate = 1.023e6 if len(code) == 1023 else 1e6
    lk = link(m=2, n_sym=2600 if pps == 1 else 2400, doppler=doppler, delay=1234.0, cn0=cn0, seed=5, code=code,
              chip_rate=rate, periods_per_symbol=pps)
    with receiver(lk, cn0_dbhz=cn0, pfa=1e-6) as r:
        y = r.steps(lk.x)
        residual = abs(r.doppler_hz - doppler)
    assert residual > 300 or pps > 1  # the hand-off leaves the residual to the chain
    errors, _, _ = best_alignment(y, lk.data, 2, SETTLE)
    assert len(y) > SETTLE + 1000
    assert errors <= max_errors


def gold127():
    from support.acq_oracle import lfsr
    return lfsr([7, 3], 7, 127) ^ np.roll(lfsr([7, 3, 2, 1], 7, 127), 3)


@pytest.mark.parametrize("code, spc, pps, psnr, n_sym, doppler, unc, delay, seed, min_scored, max_ser", [
    # 127-chip code, four periods per symbol, period SNR 6 dB (Es/N0 12 dB), about half a
    # search window off: coherent theory 3.1 %, 2 dB less 8.7 %; a refine that leaves the
    # residual unresolved gives about 84 %.
    (gold127(), 2, 4, 6.0, 1500, 3780.0, 6000.0, 1234.0, 5, 800, 0.087),
    # The same at 31 chips and 4 samples per chip. The eighth power of the period sums shows
    # a noise peak here that passes its gate, 0.026 cycles per period off the residual:
    # taken, it left loop 1 on the wrong frequency (84 % errors).
    (gold31(), 4, 4, 6.0, 1500, 8226.9, 14000.0, 475.2, 38, 800, 0.087),
    # Two periods per symbol (Es/N0 9 dB): theory 12.7 %, 2 dB less 22.6 %. The eighth power
    # of 2-period blocks loses too much to the noise for loop 1 to pull in what a 1024-period
    # refine leaves: every symbol was lost (86 %).
    (gold31(), 4, 2, 6.0, 2500, -41544.8, 64000.0, 32.9, 12, 900, 0.226),
    # 31-chip code, one symbol per period, period SNR 8 dB, half a 32 kHz window off:
    # theory 17.4 %, 2 dB less 28 %. The eighth power of single periods needs a few
    # thousand of them to resolve the residual, and a loop 1 or demodulator loop as wide
    # as for the other orders slips a point every few hundred symbols (about 80 % errors).
    (gold31(), 2, 1, 8.0, 6000, 15700.0, 40000.0, 1234.0, 7, 2000, 0.28),
    # Eight periods per symbol (Es/N0 15 dB), a delay of half a sample at 2 samples per chip
    # (1.25 dB of the link's energy lost to the straddled chip edges): theory 0.23 %, 2 dB
    # and that loss less 3.6 %. The 4-period blocks' peak stood under its full gate here, and
    # loop 1 restarted at the symbols' estimate, some 0.004 cycles per period off, which it
    # never pulls in (84 % errors).
    (gold31(), 2, 8, 6.0, 1500, -100723.4, 153000.0, 65.5, 3, 900, 0.036),
], ids=["127-four-per-symbol", "31-four-per-symbol", "31-two-per-symbol", "31-one-per-symbol",
        "31-eight-per-symbol"])
def test_eight_point_link_at_a_low_period_snr_demodulates_within_two_db(code, spc, pps, psnr, n_sym, doppler, unc,
                                                                         delay, seed, min_scored, max_ser):
    cn0 = psnr + 10 * np.log10(1e6 / len(code))
    lk = link(m=8, n_sym=n_sym, doppler=doppler, delay=delay, cn0=cn0, seed=seed, code=code, spc=spc,
              periods_per_symbol=pps)
    with receiver(lk, cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=unc) as r:
        y = r.steps(lk.x)
    errors, _, _ = best_alignment(y, lk.data, 8, SETTLE)
    assert len(y) > SETTLE + min_scored
    assert errors <= max_ser * (len(y) - SETTLE)


@pytest.mark.parametrize("seed", [2, 3])
def test_long_two_point_symbols_keep_their_snr(seed):
    # 31-chip code, twenty periods per BPSK symbol, period SNR 0 dB (Es/N0 13 dB), a whole-
    # sample delay (no chip edge straddled). Loop 1 at its per-period bandwidth jittered some
    # 10 degrees, which took 1.7 and 1.9 dB off these symbols' SNR; per block, 1.2 and 1.3.
    cn0 = 10 * np.log10(1e6 / 31)
    lk = link(m=2, n_sym=1500, doppler=36320.9, delay=1234.0, cn0=cn0, seed=seed, code=gold31(), spc=2,
              periods_per_symbol=20)
    with receiver(lk, cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=56500.0) as r:
        y = r.steps(lk.x)
    _, offset, rot = best_alignment(y, lk.data, 2, SETTLE)
    s = 1 - 2 * ((lk.data[offset:offset + len(y)] + rot) % 2)
    u = (y[:len(s)] * s)[SETTLE:]
    assert len(u) > 1000
    mu = np.mean(u)
    snr_db = 10 * np.log10(abs(mu) ** 2 / np.mean(np.abs(u - mu) ** 2))
    assert snr_db > 10 * np.log10(20) - 1.5


@pytest.mark.parametrize("seed", [10, 12])
def test_two_period_symbols_replay_from_a_symbol_start(seed):
    # 31-chip code, two periods per BPSK symbol, period SNR 0 dB (Es/N0 3 dB): theory 2.3 %,
    # 2 dB less 5.6 %. On these seeds the refine's record starts one period into a symbol;
    # replayed from its first period, the demodulator's symbol timing started half a symbol
    # off and held there for some thousand symbols (14 and 17 % errors).
    cn0 = 0.0 + 10 * np.log10(1e6 / 31)
    lk = link(m=2, n_sym=2500, doppler=-138314.5, delay=101.2, cn0=cn0, seed=seed, code=gold31(), spc=2,
              periods_per_symbol=2)
    with receiver(lk, cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=209500.0) as r:
        y = r.steps(lk.x)
    errors, _, _ = best_alignment(y, lk.data, 2, SETTLE)
    assert len(y) > SETTLE + 1500
    assert errors <= 0.056 * (len(y) - SETTLE)


@pytest.mark.parametrize("code, spc, pps, psnr, doppler, delay, seed", [
    # 127-chip code, one symbol per period, period SNR 10 dB, the hand-off a sizeable part
    # of a cycle per period off. The refine's phase belongs to the end of its last code
    # period, while the oscillator already stands at the end of the sample block, up to a
    # period later: taken as it stood, the narrow loop 1 started 12 to 28 degrees off and
    # the first hundreds of symbols carried several times the errors of theory.
    (gold127(), 2, 1, 10.0, 27401.6, 1234.0, 11),
    (gold127(), 2, 1, 10.0, 27401.6, 1234.0, 13),
    (gold127(), 2, 1, 10.0, 11811.0, 1234.0, 12),
    # 31-chip code at 4 samples per chip, four periods per symbol, period SNR 6 dB. Loop 1
    # restarted at the phase it happened to have, some 20 degrees off on these seeds, near
    # half a point where the eighth power has no restoring force, and took some 250
    # symbols to leave it.
    (gold31(), 4, 4, 6.0, 57091.5, 399.3, 14),
    (gold31(), 4, 4, 6.0, 113039.7, 348.9, 5),
])
def test_eight_point_loop1_starts_at_the_phase_the_refine_found(code, spc, pps, psnr, doppler, delay, seed):
    cn0 = psnr + 10 * np.log10(1e6 / len(code))
    lk = link(m=8, n_sym=1600, doppler=doppler, delay=delay, cn0=cn0, seed=seed, code=code, spc=spc,
              periods_per_symbol=pps)
    with receiver(lk, cn0_dbhz=45.0, pfa=1e-6, doppler_uncertainty=max(45000.0, abs(doppler) * 1.5 + 2000.0)) as r:
        y = r.steps(lk.x)
    assert len(y) > 300
    _, offset, rot = best_alignment(y, lk.data, 8, 0)
    first = y[:100] * np.exp(-2j * np.pi * (lk.data[offset:offset + 100] - rot) / 8)
    assert abs(np.degrees(np.angle(np.mean(first / np.abs(first))))) < 8.0


@pytest.mark.parametrize("code, pps, psnr, doppler, delay, seed", [
    # 127-chip code at 4 samples per chip, one symbol per period, period SNR 10 dB. The first
    # period after loop 1's restart straddles the oscillator's phase step and can all but
    # cancel; taken as the start of the slow amplitude, it left the first hundred symbols
    # up to eight times too large (an eighth-power grid over them lands degrees off).
    (gold127(), 1, 10.0, 27401.6, 1234.0, 11),
    (gold127(), 1, 10.0, 27401.6, 1234.0, 16),
    (gold127(), 1, 10.0, 27401.6, 1234.0, 18),
    # The same at 31 chips, four periods per symbol, period SNR 6 dB: the first symbols
    # came out at 5 times the rest.
    (gold31(), 4, 6.0, 78351.1, 16.8, 25),
])
def test_eight_point_symbols_leave_the_refine_at_their_steady_magnitude(code, pps, psnr, doppler, delay, seed):
    cn0 = psnr + 10 * np.log10(1e6 / len(code))
    lk = link(m=8, n_sym=1600, doppler=doppler, delay=delay, cn0=cn0, seed=seed, code=code, spc=4,
              periods_per_symbol=pps)
    with receiver(lk, cn0_dbhz=45.0, pfa=1e-6, doppler_uncertainty=max(45000.0, abs(doppler) * 1.5 + 2000.0)) as r:
        y = r.steps(lk.x)
    assert len(y) > 300
    a = np.abs(y)
    assert a[:200].max() < 2.5 * np.median(a)


def test_eight_point_refine_takes_no_noise_peak_at_its_first_look():
    # Sixteen-point data under an eight-point receiver: the eighth power of the period sums
    # holds no carrier tone, only noise-like terms, and the refine has nothing to find. On
    # this seed their spectrum tops 12.8 times its level over the first 1024 periods; taken
    # as a clear peak, loop 1 restarted on a noise frequency and symbols came out.
    cn0 = 10.0 + 10 * np.log10(1e6 / 127)
    lk = link(m=16, n_sym=1300, doppler=27401.6, delay=1234.0, cn0=cn0, seed=53, code=gold127(),
              periods_per_symbol=1)
    with receiver(lk, m=8, cn0_dbhz=45.0, pfa=1e-6, doppler_uncertainty=45000.0) as r:
        y = r.steps(lk.x)
        assert r.tracking
    assert len(y) == 0


def random255():
    return np.random.default_rng(9).integers(0, 2, 255).astype(np.uint8)


@pytest.mark.parametrize("kind", ["DsssReceiver", "AsyncDsssReceiver"])
@pytest.mark.parametrize("code, seed", [(gold31(), 3), (gold127(), 1), (random255(), 3)], ids=["31", "127", "255"])
def test_eight_points_one_period_clear_within_a_short_stream(kind, code, seed):
    # One period per 8-PSK symbol at 8 dB, 3 samples per chip, a stream of 2600 periods: with
    # looks every 1024 periods the eighth power's tone stood under its gate at 1024 and 2048
    # on four of these six, and the stream ended before the next look, so no symbol came out.
    # Every symbol after the hit must come out, within 2 dB of theory.
    sf, psnr, n_sym = len(code), 8.0, 2600
    cn0 = psnr + 10 * np.log10(1e6 / sf)
    lk = link(m=8, n_sym=n_sym, doppler=3.1e6 / sf * (0.3 + 0.1 * seed), delay=1234.0 + 0.37 * seed, cn0=cn0,
              seed=seed, code=code, spc=3, periods_per_symbol=1)
    with getattr(dsss, kind)(lk.code, chip_rate=lk.chip_rate, symbol_rate=lk.symbol_rate, spc=3, m=8, cn0_dbhz=cn0,
                             pfa=1e-6, doppler_uncertainty=5e6 / sf) as r:
        y = r.steps(lk.x)
    assert len(y) > 0.97 * n_sym
    errors, _, _ = best_alignment(y, lk.data, 8, SETTLE)
    assert errors / (len(y) - SETTLE) < ber.ber_theory_ser(8, 10 ** ((psnr - 2.0) / 10))


@pytest.mark.parametrize("code, pps, psnr, n_sym, frac, seed", [
    (gold31(), 1, 8.0, 2600, 0.3, 4),
    (random255(), 1, 8.0, 2600, 0.3, 3),
    (random255(), 1, 8.0, 2600, 0.3, 6),
    (gold31(), 1, 8.0, 2600, 0.3, 3),
    (gold31(), 1, 8.0, 2600, 0.3, 6),
    (random255(), 1, 8.0, 2600, 0.3, 4),
    (random255(), 1, 8.0, 2600, 0.45, 5),
    (gold31(), 2, 6.0, 1300, 0.45, 1),
    (random255(), 2, 6.0, 1300, 0.45, 6),
    (gold31(), 2, 6.0, 1300, 0.3, 3),
    (random255(), 2, 6.0, 1300, 0.3, 1),
    # two periods per symbol, the symbol tone clear of the noise but under a gate of 18
    (gold31(), 2, 6.0, 1300, 0.3, 1),
    (random255(), 2, 6.0, 1300, 0.3, 5),
], ids=["31-one", "255-one-a", "255-one-b", "31-one-late-a", "31-one-late-b", "255-one-late-a", "255-one-late-b",
        "31-two", "255-two", "31-two-late", "255-two-late", "31-two-gate", "255-two-gate"])
def test_eight_point_refine_far_off_the_hand_off(code, pps, psnr, n_sym, frac, seed):
    # Eight points, one or two periods per symbol, a Doppler a third to half a window off the
    # search's rows: with the oscillator held at the hand-off frequency through the fine stage,
    # the code loop's arms (summed over a period) lost most of their SNR to the residual, the
    # eighth power's tone stayed under its gate, and a stream this short gave no symbol. The
    # "late" rows: with the looks counted from the fine stage's first period, 129 periods after
    # the hit, the tone stood under its gate at the look after 2177 periods and the stream of
    # 2600 ended before the next one.
    sf = len(code)
    cn0 = psnr + 10 * np.log10(1e6 / sf)
    lk = link(m=8, n_sym=n_sym, doppler=1e6 / sf * (1 + frac), delay=1234.0 + 0.37 * seed, cn0=cn0, seed=seed,
              code=code, spc=3, periods_per_symbol=pps)
    with dsss.DsssReceiver(lk.code, chip_rate=lk.chip_rate, symbol_rate=lk.symbol_rate, spc=3, m=8, cn0_dbhz=cn0,
                           pfa=1e-6, doppler_uncertainty=5e6 / sf) as r:
        y = r.steps(lk.x)
    assert len(y) > 0.97 * n_sym
    errors, _, _ = best_alignment(y, lk.data, 8, SETTLE)
    esn0 = psnr + 10 * np.log10(pps)
    assert errors / (len(y) - SETTLE) < ber.ber_theory_ser(8, 10 ** ((esn0 - 2.0) / 10))


@pytest.mark.parametrize("code, m, psnr, delay, n_sym, seed", [
    # 127 chips, four points: the code loop starts a quarter chip off (a delay half a sample
    # past whole, 2 samples per chip) and closes in over the first thousand periods, which
    # kept the fourth power's peak under its gate; the refine fell back on the coarse
    # residual, some tens of Hz off, and about 70 % of the symbols were wrong.
    (gold127(), 4, 3.0, 1234.5, 2600, 9),
    # 31 chips, eight points, a delay 0.3 samples past whole: the eighth power's peak never
    # cleared, and the highest one over the whole ambiguity interval was a noise one (84 %
    # errors); the lags' own estimate bounds where it can lie.
    (gold31(), 8, 6.0, 1234.3, 20000, 6),
], ids=["127-four-points", "31-eight-points"])
def test_one_period_symbols_refine_through_a_weak_first_look(code, m, psnr, delay, n_sym, seed):
    sf = len(code)
    cn0 = psnr + 10 * np.log10(1e6 / sf)
    lk = link(m=m, n_sym=n_sym, doppler=3.48e6 / sf, delay=delay, cn0=cn0, seed=seed, code=code,
              periods_per_symbol=1)
    with receiver(lk, cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=5e6 / sf) as r:
        y = r.steps(lk.x)
    assert len(y) > SETTLE + 400
    scored = y[SETTLE:][-1300:]
    errors, _, _ = best_alignment(scored, lk.data[-len(scored) - 64:], m, 0)
    # Within 2 dB of coherent theory at the symbol SNR (one period per symbol).
    assert errors / len(scored) < ber.ber_theory_ser(m, 10 ** ((psnr - 2.0) / 10))


def test_code_loop_holds_a_long_code_through_the_carrier_refine():
    # 1023 chips at 4 samples per chip: the code loop's phase step is truncated by about
    # 0.6 of its unit at every update, a rate bias that walked the code a quarter chip off
    # (a 2.5 dB correlation loss) during the refine's 1153 periods of four-point symbols.
    lk = link(m=4, n_sym=1400, doppler=480.0, delay=1234.0, cn0=40.0, seed=5, code=gold1023(), spc=4,
              chip_rate=1.023e6, periods_per_symbol=1)
    with receiver(lk, cn0_dbhz=40.0, pfa=1e-6) as r:
        y = r.steps(lk.x)
        pending = struct.unpack_from("<Q", r.get_state(), 64)[0]
        assert len(y) > 50
        assert chip_distance(r.chip_phase, lk.chip_phase(len(lk.x) - pending), 1023) < 0.05


@pytest.fixture(scope="module")
def qpsk_blocks():
    """Four-point symbols of four periods, past the carrier refine: loop 1 works on blocks."""
    from support.acq_oracle import lfsr
    code = lfsr([7, 3], 7, 127) ^ np.roll(lfsr([7, 3, 2, 1], 7, 127), 3)
    lk = link(m=4, n_sym=400, doppler=3780.0, delay=1234.0, cn0=50.0, seed=5, code=code, periods_per_symbol=4)
    with receiver(lk, cn0_dbhz=50.0, pfa=1e-6, doppler_uncertainty=6000.0) as r:
        y = r.steps(lk.x[:len(lk.x) - 9999])
        assert len(y) > 50
        return lk, r.get_state()


@pytest.mark.parametrize("length, pos, ok", [(4, 3, True), (1, 0, True), (3, 0, False), (4, 4, False)],
                         ids=["block", "per-period", "length", "position"])
def test_loop1_block_in_the_blob(qpsk_blocks, length, pos, ok):
    lk, blob = qpsk_blocks
    at = len(blob) - SHIFT - 24 - 8 - 8 * ((128 + 1024) // 4 + 256)  # four periods per symbol, 128 + 1024 held
    assert struct.unpack_from("<Q", blob, at)[0] == 4
    b = bytearray(blob)
    struct.pack_into("<QQ", b, at, length, pos)
    with receiver(lk, cn0_dbhz=50.0, pfa=1e-6, doppler_uncertainty=6000.0) as r:
        if ok:
            r.set_state(bytes(b))
            assert r.get_state() == bytes(b)
        else:
            with pytest.raises(ValueError, match="^set_state rejected the blob$"):
                r.set_state(bytes(b))


# ---- the refine's held periods ---------------------------------------------------------------

PERIOD_127 = 254  # samples per code period at 127 chips, 2 samples per chip


@pytest.fixture(scope="module")
def qpsk_held():
    """Four-point symbols of one 127-chip period each at a period SNR of 6 dB: the refine
    holds 896 periods after its first 129 before loop 1 restarts. Also the sample where the
    refine ends, from the hit's, found feeding one period at a time."""
    cn0 = 6.0 + 10 * np.log10(1e6 / 127)
    lk = link(m=4, n_sym=2000, doppler=3.48e6 / 127, delay=1234.5, cn0=cn0, seed=4, code=gold127(),
              periods_per_symbol=1)
    kw = dict(cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=5e6 / 127)
    with receiver(lk, **kw) as r:
        whole = r.steps(lk.x)
    with receiver(lk, **kw) as r:
        at = 0
        while not r.tracking:
            r.steps(lk.x[at:at + PERIOD_127])
            at += PERIOD_127
    return lk, kw, whole, at + 1025 * PERIOD_127


def test_refine_periods_come_out_as_symbols(qpsk_held):
    lk, kw, y, end = qpsk_held
    hit = end - 1025 * PERIOD_127
    # Only the period the chain starts in and the demodulator's delay are missing: the coarse
    # stage's 128 periods come out with the record's 1024, and the demodulator's outputs before
    # the first of them are not given as symbols (they came out at 0.01 of a symbol's size).
    assert (len(lk.x) - hit) // PERIOD_127 - len(y) in range(1, 5)
    assert np.abs(y[:8]).min() > 0.1
    # One alignment holds for the replayed and the live symbols, each within 2 dB of theory.
    _, offset, rot = best_alignment(y, lk.data, 4, 0)
    wrong = (decisions(y, 4) + rot) % 4 != lk.data[offset:offset + len(y)]
    bound = ber.ber_theory_ser(4, 10 ** ((6.0 - 2.0) / 10))
    assert wrong[:128].mean() < bound and wrong[128:1152].mean() < bound and wrong[1152 + SETTLE:].mean() < bound


@pytest.mark.parametrize("ones", [0, 3000], ids=["periods", "samples-at-the-replay"])
def test_held_symbols_wait_for_room_in_small_calls(qpsk_held, ones):
    """One period per call leaves room for 254 of the 1024 replayed symbols, one sample per
    call for one: the rest wait and go out first, so the symbols are those of one call."""
    lk, kw, whole, end = qpsk_held
    x, head = lk.x, end - 1000 if ones else 0
    with receiver(lk, **kw) as r:
        parts = [r.steps(x[:head])] if head else []
        parts += [r.steps(x[head + i:head + i + 1]) for i in range(ones)]
        parts.append(run_blocks(r, x[head + ones:], [PERIOD_127]))
    np.testing.assert_array_equal(np.concatenate(parts), whole)


def test_waiting_symbols_in_the_blob(qpsk_held):
    lk, kw, whole, end = qpsk_held
    cut = end + 500  # one-sample calls across the refine's end: some 500 symbols have gone out
    with receiver(lk, **kw) as a, receiver(lk, **kw) as b:
        got = [a.steps(lk.x[:end - 500])] + [a.steps(lk.x[i:i + 1]) for i in range(end - 500, cut)]
        blob = a.get_state()
        # Count and slots come last: the refine's 128 + 4096 symbols and 256 more.
        at = len(blob) - SHIFT - 8 - 8 * (128 + 4096 + 256)
        waiting = struct.unpack_from("<Q", blob, at)[0]
        assert 0 < waiting < 1024
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            b.set_state(patched(blob, at, "<Q", 128 + 4096 + 257))
        b.set_state(blob)
        assert b.get_state() == blob
        rest = b.steps(lk.x[cut:])
    np.testing.assert_array_equal(np.concatenate(got + [rest]), whole)


# (m, code length, periods per symbol, period SNR dB, seed): eight points over many periods
# per symbol, where the span estimate over all pairs of period sums (pairs across a data step
# included) fell past the block stage's ambiguity and the carrier settled 1/8 turn per symbol
# off: every symbol wrong, the constellation clean.
MANY_PERIOD_LINKS = [(8, 63, 19, 7.0, 22), (8, 63, 19, 6.8, 33), (8, 127, 13, 7.0, 22), (8, 127, 13, 7.0, 33)]


@pytest.mark.parametrize("m, sf, pps, psnr, seed", MANY_PERIOD_LINKS)
def test_many_periods_per_symbol_take_the_carrier_without_an_alias(m, sf, pps, psnr, seed):
    code = np.random.default_rng(seed).integers(0, 2, sf).astype(np.uint8)
    cn0 = psnr + 10 * np.log10(1e6 / sf)
    doppler = float(np.random.default_rng(seed + 100).uniform(-10000.0, 10000.0))
    lk = link(m=m, n_sym=260, doppler=doppler, delay=777.7, cn0=cn0, seed=seed, code=code, periods_per_symbol=pps)
    with receiver(lk, cn0_dbhz=cn0, doppler_uncertainty=12000.0) as r:
        y = run_blocks(r, lk.x, [30001, 7777])
    settle = 120
    assert len(y) > settle + 100
    errors, _, _ = best_alignment(y, lk.data, m, settle)
    assert errors <= 0.02 * (len(y) - settle)


# (m, code length, samples per chip, periods per symbol, period SNR dB, seed): links whose
# refine holds its coarse stage's 128 periods too. Before they were replayed, those periods'
# symbols were lost: 6 % of a 2000-symbol stream at one period per symbol, 5-10 % of a
# 1200-symbol one at two or three, past what a receiver may drop.
HELD_COARSE_LINKS = [(2, 127, 2, 2, 0.0, 48), (4, 31, 4, 2, 3.0, 30), (8, 63, 2, 3, 6.0, 54),
                     (4, 127, 2, 1, 4.0, 75), (8, 31, 2, 1, 10.0, 42), (2, 31, 3, 3, 1.0, 7)]


@pytest.mark.parametrize("m, sf, spc, pps, psnr, seed", HELD_COARSE_LINKS)
def test_every_symbol_after_the_hit_comes_out(m, sf, spc, pps, psnr, seed):
    g = np.random.default_rng(seed)
    code = g.integers(0, 2, sf).astype(np.uint8)
    cn0 = psnr + 10 * np.log10(1e6 / sf)
    n_sym = 2000 if pps == 1 else 1200
    lk = link(m=m, n_sym=n_sym, doppler=float(g.uniform(-8000.0, 8000.0)), delay=float(g.uniform(0, sf * spc)),
              cn0=cn0, seed=seed, code=code, spc=spc, periods_per_symbol=pps)
    period = sf * spc
    with receiver(lk, cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=10000.0) as r:
        parts, at = [], 0
        while not r.tracking:
            parts.append(r.steps(lk.x[at:at + period]))
            at += period
        parts.append(run_blocks(r, lk.x[at:], [7 * period + 5, 3 * period]))
    y = np.concatenate(parts)
    # Sent after the block of the hit: all of them out but the symbol in flight there and the
    # few still inside the demodulator at the end.
    sent = int((len(lk.x) - at) // (period * pps))
    assert sent - 4 <= len(y) <= sent + 1
    # The replayed symbols and the live ones share one alignment, near theory (a replay off
    # by a symbol or a rotation gets most of its symbols wrong).
    settle = 50
    errors, _, _ = best_alignment(y, lk.data, m, settle)
    bound = ber.ber_theory_ser(m, 10 ** ((psnr + 10 * np.log10(pps) - 2.0) / 10))
    assert errors <= 1.5 * bound * (len(y) - settle) + 5


# (m, code length, samples per chip, periods per symbol, period SNR dB, seeds of the draw and of
# the noise): eight-point symbols of many periods through a decimating converter. The replay
# once began mid-symbol there, and the timing loop took the first 50-100 symbols to pull in
# (12-32 of them wrong on these links).
DECIMATED_LINKS = [(8, 127, 3, 15, 10.0, 123, 123), (8, 127, 3, 15, 10.0, 4123, 127),
                   (8, 831, 4, 18, 9.9, 2254, 256), (8, 831, 4, 18, 9.9, 4254, 258)]


@pytest.mark.parametrize("m, sf, spc, pps, psnr, seed, noise_seed", DECIMATED_LINKS)
def test_replayed_symbols_are_right_from_the_first(m, sf, spc, pps, psnr, seed, noise_seed):
    g = np.random.default_rng(seed)
    code = g.integers(0, 2, sf).astype(np.uint8)
    cn0 = psnr + 10 * np.log10(1e6 / sf)
    lk = link(m=m, n_sym=200, doppler=float(g.uniform(-500.0, 500.0)), delay=float(g.uniform(0, sf * spc * pps)),
              cn0=cn0, seed=noise_seed, code=code, spc=spc, periods_per_symbol=pps)
    with receiver(lk, cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=1000.0) as r:
        y = run_blocks(r, lk.x, [sf * spc * 3 + 1])
    assert len(y) > 190
    errors, _, _ = best_alignment(y, lk.data, m, 5)
    assert errors <= 1


def _sweep():
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[2] / "bench" / "receiver_sweep.py"
    spec = importlib.util.spec_from_file_location("receiver_sweep", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


# A stale hit: at a design C/N0 4.9 dB below the truth the search's looks spanned 144 periods
# while a chip clock 2.8 ppm off moved the 4095-chip code 1.7 chips, and the hit stood 1.17
# chips from the code, where the half-chip early-late loop has no grip: the loop walked off at
# the clock's rate (SER 0.81). The hand-off check must put the loop on the code within the
# refine's first periods. (Draw 233 of the receiver sweep, seed 1.) Draw 52 (3750 chips, BPSK
# at 0.8 dB period SNR, +1.9 ppm, design 4.9 dB low): a hand-off 0.82 chips off, and a check of
# 16 periods too short to clear the noise at that SNR; the loop slid off (SER 0.36).
@pytest.mark.parametrize("draw", [233, 52])
def test_stale_hit_is_moved_onto_the_code(draw):
    sw = _sweep()
    c = sw.draw_config(1, draw)
    code = sw.make_code(c["kind"], c["sf"], np.random.default_rng(c["code_seed"]))
    st = sw.Stream(c, code, sw.stream_symbols(c, 2000, 2e7))
    rx = sw.Rx("DsssReceiver", c, code, st)
    g = np.random.default_rng(c["stream_seed"] ^ 0x5EED)
    P = c["sf"] * c["spc"]
    top = max(64, int(c["block_max"] * P * c["pps"]))
    after = None
    while st.at < st.n and (after is None or st.at < after):
        rx.obj.steps(st.block(int(g.integers(1, top + 1))))
        if after is None and rx.obj.tracking:
            after = st.at + 100 * P
    assert after is not None
    pending = struct.unpack_from("<Q", rx.obj.get_state(), 16 + 48)[0]
    true_chip = ((st.at - pending - st.delay) * st.rate) % c["sf"]
    assert chip_distance(rx.obj.chip_phase, true_chip, c["sf"]) < 0.3
    rx.obj.destroy()


# Deep frames test every slow-time row, the interpolated odd ones too, but the hit was handed off
# at the even rows' highest cell wherever it stood: where the peak only just cleared its gate that
# cell was noise, chips from the code, and the receivers tracked it for good (seed 229 draw 169:
# 427 chips off, SER 0.44 and 0.36). Draw 169's link on the sweep's stream (None) and on other
# stream seeds of the 120 tried whose hit stood 1771 and 889 samples off the code (3, 116) or 0.83
# of a window off its Doppler (0).
@pytest.mark.parametrize("name", ["DsssReceiver", "AsyncDsssReceiver"])
@pytest.mark.parametrize("seed, draw, stream_seed", [(229, 169, None), (229, 169, 3), (229, 169, 116), (229, 169, 0)])
def test_deep_frame_hit_stands_at_its_peak_s_code_phase(name, seed, draw, stream_seed):
    sw = _sweep()
    c = sw.draw_config(seed, draw)
    if stream_seed is not None:
        c["stream_seed"] = stream_seed
    code = sw.make_code(c["kind"], c["sf"], np.random.default_rng(c["code_seed"]))
    st = sw.Stream(c, code, sw.stream_symbols(c, 2000, 2e7))
    P = c["sf"] * c["spc"]
    g = np.random.default_rng(c["stream_seed"] ^ 0x5EED)
    top = max(64, int(c["block_max"] * P * c["pps"]))
    # The sweep's blocks give its noise; the receivers are block-split invariant, so they take
    # the same samples a period at a time and their code phase is read at a period's end.
    xs = []
    while st.at < min(st.n, 1500 * P):
        xs.append(st.block(int(g.integers(1, top + 1))))
    x = np.concatenate(xs)
    rx = sw.Rx(name, c, code, st)
    at = 0
    while at + P <= len(x) and not rx.obj.tracking:
        rx.obj.steps(x[at:at + P])
        at += P
    assert rx.obj.tracking
    true_chip = ((at - st.delay) * st.rate) % c["sf"]
    assert chip_distance(rx.obj.chip_phase, true_chip, c["sf"]) < 1.0
    assert abs(rx.obj.doppler_hz - c["doppler"]) < 0.5 * c["chip_rate"] / c["sf"]
    rx.obj.destroy()


# A check that does not clear at a low period SNR goes on summing. Seed-31 draw 23 (3738 chips,
# 13 periods per BPSK symbol, 0.4 dB per period, -1.4 ppm): the hit stood a chip off, no check of
# 36 periods cleared, and the wide loop's pull-in left its integrator at -5.5 ppm; both receivers
# walked off the code (SER 0.39). Summed on, the check clears, finds the loop on the code and puts
# its rate where the loop's place against the peak says (-1.1 ppm). Draw 290 (2047 chips at spc 7,
# +2.7 ppm) clears after 50 periods, where that reading is no surer than the loop's own rate, which
# is kept. Clock draws 0 and 8 (4095 chips, -10 ppm, 19-20 periods per symbol at 6 dB, the design
# 5-6 dB low): one check of 128 periods smeared the code over 5 chips, its halves read -13.8 ppm
# and the restarted loop walked off (SER 0.38-0.41); a check is now no longer than half a chip of
# the clock's drift.
def _clock_draw(k, seed=1, sf=4095, pps=0, above=6.0, ppm_abs=10.0):
    import argparse
    import importlib.util
    import pathlib
    import sys
    bench = pathlib.Path(__file__).resolve().parents[2] / "bench"
    sys.path.insert(0, str(bench))
    try:
        spec = importlib.util.spec_from_file_location("clock_sweep", bench / "clock_sweep.py")
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
    finally:
        sys.path.remove(str(bench))
    a = argparse.Namespace(seed=seed, sf=sf, m=2, pps=pps, above=above, ppm=None, ppm_abs=ppm_abs, design=None)
    return mod.pinned(a, k)


@pytest.mark.parametrize("source, draw", [("sweep", 23), ("sweep", 290), ("clock", 0), ("clock", 8)])
def test_the_hand_off_check_puts_the_loop_on_the_code_s_rate(source, draw):
    sw = _sweep()
    c = sw.draw_config(31, draw) if source == "sweep" else _clock_draw(draw)
    names = ("DsssReceiver", "AsyncDsssReceiver")
    res = sw.run_draw(c, 2000, 2e7, receivers=names)["results"]
    assert {n: sw.verdict(res[n]) for n in names} == {n: [] for n in names}


# A hit on a window's middle row (half a cycle per period off its centre) takes its side from the
# neighbouring windows. One cell of each tied on seed-811 draw 274 (1208 chips, spc 3, 7 periods
# per BPSK symbol, 0.6 dB per period): the hand-off went 0.84 of a window off and both receivers
# lost the code (SER 0.44 and 0.45). The side now sums the rows and cells around the middle one.
def test_a_middle_row_hit_takes_the_side_its_rows_hold():
    sw = _sweep()
    names = ("DsssReceiver", "AsyncDsssReceiver")
    res = sw.run_draw(sw.draw_config(811, 274), 2000, 2e7, receivers=names)["results"]
    assert {n: sw.verdict(res[n]) for n in names} == {n: [] for n in names}


# BPSK at 0 dB per period, one period per symbol, the chip clock 3 ppm off (clock draws of
# `--m 2 --pps 1 --above 0 --ppm-abs 3`): the hit's C/N0 estimate read high (2.8 dB over the truth
# on seed-1 draw 23, 1023 chips at spc 7, the hit 0.33 chip behind), the code loop it weighted
# let the error grow to 0.55 chip and DsssReceiver lost the lock (SER 0.47, 64 wrong in 100); the
# first hand-off check's own reading now weights the loop. Seed-2 draws 12 (DsssReceiver, 2047
# chips, spc 6) and 15 (AsyncDsssReceiver, 113 chips, spc 3) had 29 and 28 wrong in their worst 100.
@pytest.mark.parametrize("seed, draw, kind", [(1, 23, "DsssReceiver"), (2, 12, "DsssReceiver"),
                                              (2, 15, "AsyncDsssReceiver")])
def test_the_first_check_weights_the_code_loop(seed, draw, kind):
    sw = _sweep()
    c = _clock_draw(draw, seed=seed, sf=0, pps=1, above=0.0, ppm_abs=3.0)
    r = sw.run_draw(c, 2000, 2e7, receivers=(kind,))["results"][kind]
    assert sw.verdict(r) == []


# The same links where the search hands off a Doppler 0.3-0.6 cycles per period off: held there
# over the fine stage, the code loop's arms (summed over a period) lost 2-7 dB of an SNR already at
# 0 dB, and DsssReceiver lost the code (seed-3 draw 21, 2682 chips at spc 6, -3 ppm: SER 0.41) or
# the lock (seed-2 draw 1, 2047 chips at spc 4, +3 ppm: 36 wrong in 100, the code 0.4 chip off on
# either side over the refine). The fine stage now runs at the coarse residual.
@pytest.mark.parametrize("seed, draw", [(3, 21), (2, 1)])
def test_the_fine_stage_keeps_the_code_at_0db_with_the_clock_off(seed, draw):
    sw = _sweep()
    c = _clock_draw(draw, seed=seed, sf=0, pps=1, above=0.0, ppm_abs=3.0)
    r = sw.run_draw(c, 2000, 2e7, receivers=("DsssReceiver",))["results"]["DsssReceiver"]
    assert sw.verdict(r) == []


# The same check in the asynchronous receiver's refine: from a stale hit its refine loop walked
# off the code, so carrier acquisition gave up and only the live symbols after the hold came out
# (draw 233: 56 of 174), or the live loop lost the code (draw 287, 2047 chips at spc 8, -6.7 ppm,
# a 0.78-chip hand-off: SER 0.38).
@pytest.mark.parametrize("draw", [233, 287])
def test_stale_hit_still_gives_the_stream_s_symbols(draw):
    sw = _sweep()
    c = sw.draw_config(1, draw)
    r = sw.run_draw(c, 2000, 2e7, receivers=("AsyncDsssReceiver",))["results"]["AsyncDsssReceiver"]
    assert r["frac"] >= 0.98
    assert r["n"] > 100 and r["errors"] <= 0.02 * r["n"]
