"""Acquisition search against a brute-force NumPy model: surfaces, peaks, statistics,
decision cadence, streaming invariance and state round trips."""
import math
import warnings

import numpy as np
import pytest

from kelvane import dsss

from support.acq_oracle import (Search, gold_1023, held_period, lfsr, m_sequence_127, noise, rows_for_depth,
                                searched_rows, spread, two_period_frames, window_length)
from support.dsss_link import link

GOLD = gold_1023()
MSEQ = m_sequence_127()
# Codes whose period length has its window transform chosen by cost: 242 = 2 * 11^2 samples
# run padded to 512 (a 242-point transform costs twice a 512-point one), 1254 = 2 * 3 * 11 * 19
# padded to 2560 = 2^9 * 5, not a power of two.
CODE_121 = np.random.default_rng(121).integers(0, 2, 121).astype(np.uint8)
CODE_627 = np.random.default_rng(627).integers(0, 2, 627).astype(np.uint8)
# 63 chips at 4 samples per chip: 252 = 2^2 3^2 7 samples, one-period frames correlated circularly.
MSEQ_63 = lfsr([6, 1], 6, 63)


def make_engine(kind, code, spc, chip_rate, unc=0.0, J=1, L=1, cn0=70.0, burst_cn0=0.0):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        if kind == "continuous":
            e = dsss.Acquisition(code, spc=spc, chip_rate=chip_rate, cn0_dbhz=cn0, doppler_uncertainty=unc)
            if L > 1:
                e.configure_search_raw(1, L)
        else:
            e = dsss.BurstAcquisition(code, reps=J, spc=spc, chip_rate=chip_rate, cn0_dbhz=burst_cn0,
                                      doppler_uncertainty=unc)
            if L > 1:
                e.configure_search_raw(J, L)
    return e


# kind, code, spc, unc in native spans, J, L, delay (samples), Doppler (cycles per code
# period), signal amplitude; the noise is unit complex Gaussian.
CASES = {
    "gold-spc1-on-grid": ("continuous", GOLD, 1, 0.0, 1, 1, 0.0, 0.0, 0.5),
    "gold-spc2-fractional": ("continuous", GOLD, 2, 0.0, 1, 1, 333.4, 0.2, 0.4),
    "gold-spc4-fractional-negative-doppler": ("continuous", GOLD, 4, 0.0, 1, 1, 1000.25, -0.3, 0.3),
    "mseq-spc1-3-windows": ("continuous", MSEQ, 1, 2.5, 1, 1, 100.0, 1.2, 1.0),
    "mseq-spc4-5-windows-minus-two": ("continuous", MSEQ, 4, 4.2, 1, 1, 17.25, -2.3, 0.8),
    "gold-spc2-11-windows": ("continuous", GOLD, 2, 10.0, 1, 1, 1501.0, 3.4, 0.4),
    # designed for 46 dB-Hz, where rows half-way between the windows save a look; the
    # signal sits near one of them
    "gold-spc2-9-windows-half-rows": ("continuous", GOLD, 2, 8.0, 1, 1, 777.3, 2.45, 0.4),
    "mseq-spc2-burst-depth-4": ("burst", MSEQ, 2, 0.0, 4, 1, 41.0, 0.3, 0.6),
    "gold-spc1-burst-depth-8-narrow-rows": ("burst", GOLD, 1, 0.25, 8, 1, 77.0, 0.05, 0.2),
    "mseq-spc2-four-looks": ("continuous", MSEQ, 2, 0.0, 1, 4, 200.5, 0.1, 0.4),
    "mseq-spc1-burst-depth-2-two-looks": ("burst", MSEQ, 1, 0.0, 2, 2, 9.0, -0.2, 0.5),
    # tiled burst searches: one period per frame (sized at 70 dB-Hz), and two periods per
    # frame with every window's slow-time rows (sized at 45 dB-Hz; J is the sizing's)
    "mseq-spc2-burst-3-windows": ("burst", MSEQ, 2, 2.5, 8, 1, 60.5, -1.3, 0.8),
    "mseq-spc2-burst-3-windows-deep": ("burst", MSEQ, 2, 2.5, 8, 1, 201.0, 0.8, 0.5),
    "code121-spc2-5-windows-padded": ("continuous", CODE_121, 2, 4.2, 1, 1, 99.5, 1.8, 0.7),
    "code627-spc2-3-windows-padded-2560": ("continuous", CODE_627, 2, 2.5, 1, 1, 1111.0, -1.1, 0.4),
    # circular frames, every other decision turned by half a window; past 2.5 spans one more row
    "mseq63-spc4-3-windows-circular": ("continuous", MSEQ_63, 4, 2.3, 1, 1, 130.25, 0.55, 1.6),
    "mseq63-spc4-3-windows-circular-extra-row": ("continuous", MSEQ_63, 4, 2.6, 1, 1, 60.5, -1.3, 1.0),
}
# C/N0 a case's engine is sized for (continuous: 70 dB-Hz; burst: unknown, 0)
CN0 = {"gold-spc2-9-windows-half-rows": 46.0, "mseq-spc2-burst-3-windows": 70.0,
       "mseq-spc2-burst-3-windows-deep": 45.0}


def case_signal(name, frames, seed=7):
    kind, code, spc, unc_spans, J, L, delay, dop, amp = CASES[name]
    chip_rate = 1.023e6 if len(code) == 1023 else 1.27e5
    e = make_engine(kind, code, spc, chip_rate, unc_spans * 0.5 * chip_rate / len(code), J, L,
                    cn0=CN0.get(name, 70.0), burst_cn0=CN0.get(name, 0.0))
    N = len(code) * spc
    W = e.doppler_bins if unc_spans > 1 else 1
    if W > 1 and kind == "burst":
        rows = (e.noise_hi + 1) // N
        J = rows // (2 * W) if rows > W else 1  # the sized depth: 2 J rows a window
    rng = np.random.default_rng(seed)
    held = held_period(kind, J)
    n = N * (J * L * frames + held)
    x = spread(code, spc, n, delay, dop / N, amp, phase=0.7) + noise(rng, n)
    span = 0.5 * chip_rate / len(code)
    turn = kind == "continuous" and W > 1 and J == 1 and window_length(N) == N
    model = Search(code, spc, J=J, W=W, L=L,
                   search_rows=None if W > 1 else rows_for_depth(J, unc_spans * span, span),
                   two_period=two_period_frames(kind, N, W), half_rows=W > 1 and searched_rows(e, 1e-3) == 2 * W + 1,
                   burst=kind == "burst", held=held, turn=turn, extra_row=turn and unc_spans > W - 0.5)
    return e, x.astype(np.complex64), model


@pytest.mark.parametrize("name", list(CASES))
def test_search_matches_model(name):
    e, x, model = case_signal(name, frames=3)
    got = e.push(x)
    want = model.decisions(x.astype(np.complex128))
    gate = e.threshold if e.n_noncoh <= 1 else e.eta_nc
    assert len(want) == 3 and all(w[4] > 1.5 * gate for w in want)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g[0] == w[0] and g[1] == w[1], (g, w)
        np.testing.assert_allclose(g[2:5], w[2:5], rtol=2e-4)
        assert g[6] == w[5]


@pytest.mark.parametrize("name", ["gold-spc2-fractional", "mseq-spc4-5-windows-minus-two"])
def test_reported_doppler_and_phase_are_the_injected_ones(name):
    e, x, _ = case_signal(name, frames=2)
    _, code, spc, _, _, _, delay, dop, _ = CASES[name]
    for r in e.push(x):
        assert r[1] == round(delay)
        W = e.doppler_bins
        assert dsss.bin_to_signed(r[0], W) == (round(dop) if W > 1 else 0)


def test_cn0_estimate_near_injected_value():
    # C/N0 = 10 log10(A^2 fs) for amplitude A in unit complex noise; on-grid, no Doppler.
    chip_rate, cn0 = 1.023e6, 50.0
    amp = np.sqrt(10 ** (cn0 / 10) / chip_rate)
    e = make_engine("continuous", GOLD, 1, chip_rate)
    rng = np.random.default_rng(3)
    n = 1023 * 20
    x = (spread(GOLD, 1, n, 0, 0, amp) + noise(rng, n)).astype(np.complex64)
    est = [r[5] for r in e.push(x)]
    assert len(est) >= 15
    assert abs(np.mean(est) - cn0) < 1.0


@pytest.mark.parametrize("name", ["mseq-spc4-5-windows-minus-two", "mseq-spc2-burst-depth-4",
                                  "mseq-spc2-four-looks", "mseq-spc1-burst-depth-2-two-looks",
                                  "mseq63-spc4-3-windows-circular-extra-row"])
def test_block_size_does_not_change_results(name):
    e, x, _ = case_signal(name, frames=3)
    whole = e.push(x)
    assert whole
    for block in (1, 7, 1000):
        e.reset()
        got = []
        for i in range(0, len(x), block):
            got += e.push(x[i:i + block])
        assert got == whole, block


@pytest.mark.parametrize("name", ["mseq-spc4-5-windows-minus-two", "mseq-spc2-four-looks",
                                  "mseq-spc1-burst-depth-2-two-looks", "mseq63-spc4-3-windows-circular-extra-row"])
def test_restore_into_twin_continues_identically(name):
    e, x, _ = case_signal(name, frames=4)
    twin, _, _ = case_signal(name, frames=1)
    cut = len(x) // 3 + 5  # mid-frame, and mid-way through the looks
    first = e.push(x[:cut])
    twin.set_state(e.get_state())
    rest = e.push(x[cut:])
    assert rest and twin.push(x[cut:]) == rest
    e.reset()
    assert e.push(x) == first + rest


def test_looks_decide_on_every_fourth_frame():
    e, x, _ = case_signal("mseq-spc2-four-looks", frames=2)
    N = 254
    assert e.push(x[:3 * N]) == []
    r = e.push(x[3 * N:4 * N])
    assert len(r) == 1 and r[0][6] == 4 * N
    assert e.push(x[4 * N:7 * N]) == []
    assert e.push(x[7 * N:])[0][6] == 8 * N


def test_full_result_list_leaves_the_rest_unread():
    # 70 strong frames: the push stops at the 64th result; samples copied into the ring
    # wait for the next push and the rest of the block is never read.
    e, x, _ = case_signal("mseq-spc1-3-windows", frames=70)
    N = 127
    got = e.push(x)
    assert len(got) == 64
    assert [r[6] for r in got] == [N * (i + 1) for i in range(64)]
    blob = e.get_state()
    consumed = int(np.frombuffer(blob[32:40], "<u8")[0])
    pending = int(np.frombuffer(blob[44:48], "<u4")[0])
    assert consumed == 64 * N and 0 < pending <= e.ring_cap
    more = e.push(x[consumed + pending:])
    assert [r[6] for r in more] == [N * i for i in range(65, 71)]
    assert {r[1] for r in more} == {r[1] for r in got}


def test_push_of_empty_input():
    e, _, _ = case_signal("gold-spc1-on-grid", frames=1)
    assert e.push(np.zeros(0, np.complex64)) == []
    assert e.push([]) == []


@pytest.mark.parametrize("mode", ["median", "min", "max"])
@pytest.mark.parametrize("looks", [1, 2])
def test_other_noise_references(mode, looks):
    # The gates are designed for the mean; here only the arithmetic is checked: the median
    # is the upper middle cell, and a "max" reference (which holds the peak) never passes.
    rng = np.random.default_rng(11)
    N = 254
    x = (spread(MSEQ, 2, 4 * N, 30.0, 0.1 / N, 0.6) + noise(rng, 4 * N)).astype(np.complex64)
    e = dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=70.0, noise_mode=mode)
    if looks > 1:
        e.configure_search_raw(1, looks)
    got = e.push(x)
    want = Search(MSEQ, 2, L=looks, noise_mode=mode).decisions(x.astype(np.complex128))
    gate = e.threshold if looks == 1 else e.eta_nc
    want = [w for w in want if w[4] > gate]
    assert len(got) == len(want) == (0 if mode == "max" else 4 // looks)
    for g, w in zip(got, want):
        assert g[:2] == w[:2] and g[6] == w[5]
        np.testing.assert_allclose(g[2:5], w[2:5], rtol=2e-4)


GOLD127 = lfsr([7, 3], 7, 127) ^ np.roll(lfsr([7, 3, 2, 1], 7, 127), 3)


@pytest.mark.parametrize("delay, windows", [
    (127.3, 3.5),  # the symbol edge half-way through the frames, the carrier half-way between two windows
    (190.6, 3.0),  # the edge three quarters in, on a window
], ids=["edge-mid-frame-half-window-off", "edge-three-quarters-on-a-window"])
def test_one_symbol_per_period_is_found_in_the_first_dwell(delay, windows):
    # 127 chips at 2 samples per chip, one BPSK symbol per code period at a period SNR of
    # 0 dB, the engine made as the receivers make it. Frames of one period lost up to 3 dB
    # where the data changed sign inside them, and 3.9 dB half a window off: 1 and 2 of
    # these 8 links gave a hit in the first dwell (8 and 8 now).
    sf, chip_rate, N = 127, 1e6, 254
    cn0 = 10 * np.log10(chip_rate / sf)
    found = 0
    for seed in range(1, 9):
        lk = link(m=2, n_sym=260, doppler=windows * chip_rate / sf, delay=delay, cn0=cn0, seed=seed, code=GOLD127,
                  periods_per_symbol=1)
        e = dsss.Acquisition(GOLD127, spc=2, chip_rate=chip_rate, symbol_rate=lk.symbol_rate, cn0_dbhz=cn0, pfa=1e-6,
                             doppler_uncertainty=5 * chip_rate / sf)
        assert not e.underpowered
        hits = e.push(lk.x[:e.n_noncoh * N])
        if hits and abs(int(hits[0][1]) - round(delay)) <= 1:
            assert dsss.bin_to_signed(hits[0][0], e.doppler_bins) in (math.floor(windows), math.ceil(windows))
            found += 1
    assert found >= 7


@pytest.mark.parametrize("code, spc, cn0, unc, grid", [
    (GOLD127, 2, 46.0, 4000.0, (3, 7, 8)),           # half-window rows on two-period frames
    (MSEQ_63, 4, 50.0, 1.3e6 / 63, (3, 4, 7)),      # circular frames, the turned dwells' extra row
], ids=["half-rows", "turned-extra-row"])
def test_half_rows_keep_the_false_alarm_rate(code, spc, cn0, unc, grid):
    # Noise alone through a search that tests Doppler half-way between its windows: its gate
    # splits the frame's false-alarm probability of 0.05 over every row searched.
    e = dsss.Acquisition(code, spc=spc, chip_rate=1e6, cn0_dbhz=cn0, pfa=0.05, doppler_uncertainty=unc)
    assert (e.doppler_bins, searched_rows(e, 0.05), e.n_noncoh) == grid
    rng = np.random.default_rng(5)
    decisions = 1000
    hits = e.push(noise(rng, decisions * grid[2] * len(code) * spc).astype(np.complex64))
    assert len(hits) <= 0.05 * decisions


@pytest.mark.parametrize("pps, J", [(20, 10), (8, 4)])
def test_deep_frames_keep_the_false_alarm_rate(pps, J):
    # Noise alone through frames of J periods (255 chips, three windows): the zero-padded
    # slow-time rows are searched too, and the gate split the frame's false-alarm probability over
    # the integer rows only: 0.35 and 0.32 of the decisions hit for a design of 0.2.
    code = np.asarray(lfsr([8, 6, 5, 4], 8, 255), np.uint8)
    window = 1e6 / 255
    e = dsss.Acquisition(code, spc=2, chip_rate=1e6, symbol_rate=window / pps, cn0_dbhz=-3.0 + 10 * np.log10(window),
                         pfa=0.2, doppler_uncertainty=1.2 * window)
    assert e.doppler_bins == 3
    dwell, periods = J * e.n_noncoh * 510, 64000
    x = noise(np.random.default_rng(8), periods * 510).astype(np.complex64)
    hits = [h for k in range(0, x.size, 40 * 510) for h in e.push(x[k:k + 40 * 510])]
    assert all(h[6] % dwell == 0 for h in hits)
    assert len(hits) <= 0.24 * (x.size // dwell)


@pytest.mark.parametrize("windows", [0.0, 0.25, 0.5, -0.5, 0.75, 1.0, 1.25, -1.25])
def test_doppler_between_windows_found_on_circular_frames(windows):
    # A fixed Doppler on one-period circular frames (63 chips at spc 4, three windows over +-1.3
    # windows), designed at the true C/N0 for pd 0.9: with whole windows alone a Doppler half-way
    # between two of them lost 3.9 dB on every dwell, and a link there hit in few of them. Every
    # other dwell is now turned by half a window: each pair of dwells hits at pd or better.
    sf, spc, chip_rate, cn0, dwells = 63, 4, 1e6, 50.0, 40
    N, window = sf * spc, chip_rate / sf
    e = dsss.Acquisition(MSEQ_63, spc=spc, chip_rate=chip_rate, cn0_dbhz=cn0, pfa=1e-6, pd=0.9,
                         doppler_uncertainty=1.3 * window)
    L, W = e.n_noncoh, e.doppler_bins
    assert W == 3 and e.pd_predicted >= 0.9
    n = dwells * L * N
    amp = math.sqrt(10 ** (cn0 / 10) / (chip_rate * spc))
    x = spread(MSEQ_63, spc, n, 100.25, windows / N, amp, phase=0.7) + noise(np.random.default_rng(3), n)
    found = set()
    for h in e.push(x.astype(np.complex64)):
        if abs(int(h[1]) - 100) <= 1:
            near = {max(-1, min(1, math.floor(windows))), max(-1, min(1, math.ceil(windows)))}
            assert dsss.bin_to_signed(h[0], W) in near
            found.add(h[6] // (L * N) - 1)
    pairs = sum(1 for p in range(dwells // 2) if {2 * p, 2 * p + 1} & found)
    assert pairs >= 0.85 * (dwells // 2)


@pytest.mark.parametrize("kind", ["DsssReceiver", "AsyncDsssReceiver"])
@pytest.mark.parametrize("windows", [0.15, -0.35, 1.15])
def test_deep_hit_hands_off_its_peak(kind, windows):
    # 20 periods per BPSK symbol at -2 dB per period, the design at -5 dB: frames of 10 periods,
    # 20 slow-time rows a window, the Doppler on an odd one. The hand-off took the even rows'
    # largest cell, at another code phase and window altogether; now the even neighbour at the
    # peak's code phase, within a row of the Doppler.
    sf, chip_rate = 255, 1e6
    window = chip_rate / sf
    code = np.asarray(lfsr([8, 6, 5, 4], 8, sf), np.uint8)
    for seed in (1, 2, 3):
        lk = link(m=2, n_sym=40, doppler=windows * window, delay=3210.7, cn0=-2.0 + 10 * np.log10(window), seed=seed,
                  code=code, spc=2, chip_rate=chip_rate, periods_per_symbol=20)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            r = getattr(dsss, kind)(code, chip_rate=chip_rate, symbol_rate=lk.symbol_rate, spc=2, m=2,
                                    cn0_dbhz=-5.0 + 10 * np.log10(window), doppler_uncertainty=2.5 * window)
        with r:
            for at in range(0, len(lk.x), 1021):
                r.steps(lk.x[at:at + 1021])
                if r.tracking or getattr(r, "refining", 0):
                    break
            assert r.tracking or getattr(r, "refining", 0)
            assert r.doppler_hz == pytest.approx(lk.doppler, abs=0.0625 * window)
