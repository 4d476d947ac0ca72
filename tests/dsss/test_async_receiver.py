"""Asynchronous DSSS receiver: a spread BPSK link with Doppler and noise built in NumPy,
found, refined (or kept at the coarse Doppler), tracked and demodulated; where the live
chain starts against block ends; blocks of any size; twins; blob; Python surface."""
import ctypes
import struct

import numpy as np
import pytest

from kelvane import ber, dsss
from support.acq_oracle import chips_sampled, lfsr
from support.dsss_link import LinkStream, best_alignment, decisions, gold31, link as gold_link
from support.kn_ctypes import fn

SF, SPC, CHIP_RATE, SYM_RATE = 127, 2, 127e3, 250.0
FS = CHIP_RATE * SPC
P = SF * SPC
FD = 37.0
CN0 = 55.0
LEAD = 1000
N_SYM = 600


def build_link(seed=1, fd=FD, cn0=CN0, n_sym=N_SYM, code_doppler=0.0, sym_rate=SYM_RATE, m=2):
    """Code, data (bits, or M-PSK points 0..m-1) and the received stream: LEAD silent
    samples, then the spread symbols at sym_rate with a carrier offset fd (Hz), the chip
    clock scaled by 1 + code_doppler, and noise at cn0 (dB-Hz)."""
    rng = np.random.default_rng(seed)
    code = rng.integers(0, 2, SF).astype(np.uint8)
    per_sym = int(round(CHIP_RATE / SF / sym_rate))
    bits = rng.integers(0, m, n_sym)
    points = 1.0 - 2.0 * bits if m == 2 else np.exp(2j * np.pi * bits / m)
    chip = (np.arange(n_sym * per_sym * P) * (1.0 + code_doppler) / SPC).astype(np.int64)
    sym = chip // (SF * per_sym)
    keep = sym < n_sym
    body = (1.0 - 2.0 * code[chip[keep] % SF]) * points[sym[keep]]
    sig = np.concatenate([np.zeros(LEAD), body])
    t = np.arange(sig.size)
    x = sig * np.exp(2j * np.pi * fd * t / FS + 0.3j)
    sigma = np.sqrt(10 ** (-cn0 / 10) * FS / 2)
    x = x + sigma * (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size))
    return code, bits, x.astype(np.complex64)


@pytest.fixture(scope="module")
def link():
    return build_link()


def make(code, **kw):
    args = dict(chip_rate=CHIP_RATE, symbol_rate=SYM_RATE, spc=SPC, cn0_dbhz=CN0)
    args.update(kw)
    return dsss.AsyncDsssReceiver(code, **args)


def feed(r, x, cuts):
    """Symbols of x fed in calls split at the given stream indices, and each call's count."""
    edges = [0, *cuts, x.size]
    ys = [r.steps(x[a:b]) for a, b in zip(edges[:-1], edges[1:])]
    return np.concatenate(ys), [len(y) for y in ys]


def symbol_errors(y, bits, tail=200):
    """Errors among the last `tail` symbols against the sent bits, best lag and sign."""
    s = np.sign(y.real[-tail:])
    ref = 1.0 - 2.0 * bits
    best = tail
    for lag in range(bits.size - tail + 1):
        agree = int(np.sum(s == ref[lag:lag + tail]))
        best = min(best, tail - agree, agree)
    return best


REFINE_COUNT_AT = 88


def start_offset(r):
    """Samples from the hand-off to the live chain's first sample (once it has started)."""
    return struct.unpack_from("<Q", r.get_state(), REFINE_COUNT_AT)[0]


def geometry(code, x, **kw):
    """Hand-off point A, the sample X whose period ends the refine stage, and the live
    chain's first sample S when the span point lies inside one call."""
    r = make(code, **kw)
    i = 0
    while not r.refining:
        r.steps(x[i:i + 1])
        i += 1
    a = i
    whole = make(code, **kw)
    whole.steps(x[: a + 200000])
    s = a + start_offset(whole)
    r.steps(x[i:s - 2000])
    i = s - 2000
    while not r.tracking:
        r.steps(x[i:i + 1])
        i += 1
    return a, i - 1, s


class TestLink:
    @pytest.mark.parametrize("kw", [{}, {"carrier_freq_hz": 2.2e9}, {"refine_sequential": True}],
                             ids=["plain", "code-doppler-aid", "sequential"])
    def test_found_refined_tracked_and_demodulated(self, link, kw):
        code, bits, x = link
        r = make(code, **kw)
        i, blk = 0, 2000
        while not r.refining:
            assert len(r.steps(x[i:i + blk])) == 0
            i += blk
        coarse = r.doppler_hz
        assert (r.tracking, r.refining) == (0, 1)
        assert abs(coarse - FD) < 1000.0
        ys = []
        while r.refining:
            ys.append(r.steps(x[i:i + blk]))
            i += blk
            if r.refining:
                assert r.doppler_hz == coarse
        ys.append(r.steps(x[i:]))
        y = np.concatenate(ys)
        assert (r.tracking, r.refining) == (1, 0)
        assert abs(r.doppler_hz - FD) < 8.0 and r.doppler_hz != coarse
        assert r.locked == 1 and r.lock_metric > 0.9 and r.code_locked == 1
        assert symbol_errors(y, bits) == 0
        assert y.size > N_SYM - 60

    @pytest.mark.parametrize("m", [4, 8])
    def test_four_and_eight_points(self, m):
        # A BPSK link with every symbol also turned by a random multiple of 2 pi / m; long
        # enough for the refine stage's blocks at four and eight points.
        n = 1400
        code, bits, x = build_link(n_sym=n)
        rng = np.random.default_rng(3)
        turn = rng.integers(0, m // 2, n)
        span = int(round(CHIP_RATE / SF / SYM_RATE)) * P
        x[LEAD:LEAD + n * span] *= np.repeat(np.exp(2j * np.pi * turn / m), span).astype(np.complex64)
        sent = np.round(np.angle(np.exp(2j * np.pi * turn / m) * (1.0 - 2.0 * bits)) / (2 * np.pi / m)) % m
        r = make(code, m=m)
        y, _ = feed(r, x, [])
        assert r.code_locked == 1 and r.lock > 0.9
        tail = 200
        errors = min(
            int(np.sum((got[-tail:] - k - sent[lag:lag + tail]) % m != 0))
            for got in [np.round((np.angle(y) + o) / (2 * np.pi / m)) % m for o in (0.0, np.pi / m)]
            for lag in range(n - tail + 1) for k in range(m))
        assert errors == 0

    def test_code_doppler_aid(self):
        # The chip clock runs fast by fd / carrier_freq_hz: aided, the code loop's own
        # rate stays at nominal; unaided, it has to take the offset up itself.
        fc = 1.85e6
        eps = FD / fc
        code, bits, x = build_link(code_doppler=eps)
        rates = {}
        for name, kw in (("aided", {"carrier_freq_hz": fc}), ("plain", {})):
            r = make(code, **kw)
            y, _ = feed(r, x, [])
            assert r.code_locked == 1 and symbol_errors(y, bits) == 0
            rates[name] = r.code_rate - 1.0
        assert abs(rates["aided"]) < 0.4 * eps
        assert abs(rates["plain"] - eps) < 0.4 * eps

    def test_given_up_refine_keeps_the_coarse_doppler(self):
        # A weak link (35 dB-Hz) against a carrier-acquisition design 30 dB above the
        # nominal C/N0 (one block): the single test fails, the stage gives up and the
        # live chain starts at the coarse Doppler.
        code, _, x = build_link(seed=7, cn0=35.0, n_sym=400)
        r = make(code, refine_design_margin_db=-30.0)
        i = 0
        while not r.refining:
            r.steps(x[i:i + 4000])
            i += 4000
        coarse = r.doppler_hz
        feed(r, x[i:], [])
        assert r.tracking == 1 and r.doppler_hz == coarse

    @pytest.mark.parametrize("block", [1, 97, 254, 4096, 30001])
    def test_blocks_of_any_size_give_the_same_symbols(self, link, block):
        code, _, x = link
        x = x[:60000]
        ref, _ = feed(make(code), x, [])
        assert ref.size > 0
        r = make(code)
        got = np.concatenate([r.steps(x[k:k + block]) for k in range(0, x.size, block)])
        np.testing.assert_array_equal(got, ref)


COARSE_AT = 32


class TestRefineAndSensitivity:
    # Residuals against the hand-off across the half window either side (1 kHz windows),
    # the window's edge included, each read within 3 % or 5 Hz. With four or eight points
    # the data's own spectrum scatters unevenly about the carrier (real BPSK data leaves it
    # symmetric): the spectral estimate alone misread a residual near the edge by tens of
    # Hz, and one of 20 or 100 Hz by more than the residual itself.
    # One symbol per period (1000 symbols/s) leaves the spectral estimate the widest scatter.
    @pytest.mark.parametrize("fd, m, n_sym, sym_rate", [
        (3007.0, 2, 200, SYM_RATE), (3107.0, 2, 200, SYM_RATE), (3257.0, 2, 200, SYM_RATE),
        (3407.0, 2, 200, SYM_RATE), (3497.0, 2, 200, SYM_RATE), (2807.0, 2, 200, SYM_RATE),
        (2557.0, 2, 200, SYM_RATE), (3480.0, 8, 900, SYM_RATE), (2530.0, 4, 900, SYM_RATE),
        (2900.0, 8, 1600, 1000.0), (3010.0, 4, 1600, 1000.0),
        (3010.0, 8, 1600, 1000.0),
    ])
    def test_refined_doppler_over_the_refine_range(self, fd, m, n_sym, sym_rate):
        code, _, x = build_link(seed=3, fd=fd, cn0=50.0, n_sym=n_sym, m=m, sym_rate=sym_rate)
        r = make(code, m=m, cn0_dbhz=50.0, symbol_rate=sym_rate, doppler_uncertainty=5000.0)
        feed(r, x, [])
        assert r.tracking == 1
        coarse = struct.unpack_from("<d", r.get_state(), COARSE_AT)[0]
        residual = fd - coarse
        assert abs(r.doppler_hz - fd) <= max(0.03 * abs(residual), 5.0), (coarse, r.doppler_hz)

    # Four and eight points near their threshold on 1 ms periods, up to 2 dB worse than
    # theory: 8-PSK with four periods per symbol at 8 dB period SNR (38 dB-Hz; Es/N0 14 dB,
    # theory 6.6e-3, 2 dB worse 2.9e-2), QPSK with one period per symbol at 3 dB (33 dB-Hz;
    # theory 0.158, 2 dB worse 0.26). The M-th power of single periods left the carrier
    # loop unlocked in both (SER 0.7-0.8). A twin restored while the loop is still held
    # (or watched) over its first blocks goes on identically.
    @pytest.mark.parametrize("m, sym_rate, cn0, n_sym, settle, allowed", [
        (8, 250.0, 38.0, 1500, 300, 0.029),  # about 880 symbols out
        (4, 1000.0, 33.0, 4000, 2000, 0.26),
    ], ids=["8psk-4-per-symbol", "qpsk-1-per-symbol"])
    def test_four_and_eight_points_near_threshold(self, m, sym_rate, cn0, n_sym, settle, allowed):
        code, bits, x = build_link(seed=4, fd=-290.0, cn0=cn0, n_sym=n_sym, m=m, sym_rate=sym_rate)
        kw = dict(m=m, cn0_dbhz=cn0, symbol_rate=sym_rate, doppler_uncertainty=1000.0)
        r = make(code, **kw)
        i, blk = 0, 40 * P
        y = [r.steps(x[:blk])]
        while not r.tracking:
            i += blk
            y.append(r.steps(x[i:i + blk]))
        i += blk
        y.append(r.steps(x[i:i + blk]))
        i += blk
        twin = make(code, **kw)
        twin.set_state(r.get_state())
        rest = r.steps(x[i:])
        np.testing.assert_array_equal(twin.steps(x[i:]), rest)
        y = np.concatenate(y + [rest])
        assert y.size > settle + 500
        errors, _, _ = best_alignment(y, bits, m, settle)
        assert errors <= allowed * (y.size - settle)

    # One period per symbol over 10^4 symbols: QPSK at 3 dB period SNR (33 dB-Hz; theory
    # 0.158, 2 dB worse 0.26) and 8-PSK at 8 dB (38 dB-Hz; theory 0.174, 2 dB worse 0.29).
    # A wide loop start and the demodulator's own carrier loop gave QPSK bursts of 80-90
    # wrong in 100 symbols; eight points need the watch's later, longer looks, and a
    # watch gate that a noise peak among 512 periods does not pass. No run of 100 symbols
    # after settling may hold more than `burst` wrong at the whole link's fit.
    @pytest.mark.parametrize("m, cn0, seed, allowed, burst", [(4, 33.0, 6, 0.26, 40), (8, 38.0, 7, 0.29, 45)],
                             ids=["qpsk", "8psk"])
    def test_one_period_per_symbol_holds_lock(self, m, cn0, seed, allowed, burst):
        code, bits, x = build_link(seed=seed, fd=-310.0, cn0=cn0, n_sym=10400, m=m, sym_rate=1000.0)
        r = make(code, m=m, cn0_dbhz=cn0, symbol_rate=1000.0, doppler_uncertainty=1000.0)
        y = r.steps(x)
        settle = 300
        assert y.size > 8500
        errors, lag, rot = best_alignment(y, bits, m, settle)
        assert errors <= allowed * (y.size - settle)
        d = decisions(y, m)[settle:]
        wrong = (d + rot) % m != bits[lag + settle:lag + settle + d.size]
        assert np.convolve(wrong, np.ones(100), "valid").max() <= burst

    def test_bpsk_one_period_per_symbol_on_short_periods_holds_lock(self):
        # A 127-chip Gold code at 1 Mcps, one BPSK symbol per 127 us period, at 0 dB period
        # SNR (theory 0.079, 2 dB worse 0.13) and half a search window off the grid. The
        # refine leaves under a hertz; a loop started at 0.12 per period (945 Hz) lost lock
        # and ended 330 Hz off (SER 0.48).
        code = lfsr([7, 3], 7, 127) ^ np.roll(lfsr([7, 3, 2, 1], 7, 127), 3)
        window = 1e6 / 127
        lk = gold_link(m=2, n_sym=10000, doppler=3.48 * window, delay=1234.0, cn0=10 * np.log10(window), seed=22,
                  code=code, spc=2, chip_rate=1e6, periods_per_symbol=1)
        with dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=2, m=2,
                                    cn0_dbhz=lk.cn0, pfa=1e-6, doppler_uncertainty=1.5 * lk.doppler + 2000.0) as r:
            y = r.steps(lk.x)
        assert y.size > 8500
        errors, _, _ = best_alignment(y, lk.data, 2, 300)
        assert errors <= 0.13 * (y.size - 300)

    # Eight points, one symbol per 31-chip period at 1 Mchip/s, 6 dB period SNR (theory
    # 0.28, 2 dB worse 0.39), half a search window off the grid. The fine stage must hold
    # until the eighth power's peak clears the noise (here some 11000 symbols), and the
    # live loop it leaves within a fraction of a hertz must not be retuned to a noise peak:
    # read over the blocks' 1024 symbols the fine stage left every symbol random (SER 0.87).
    @pytest.mark.parametrize("seed, allowed", [(11, 0.39)])
    def test_eight_points_one_period_per_symbol_waits_for_a_clear_fine_peak(self, seed, allowed):
        window = 1e6 / 31
        cn0 = 6.0 + 10 * np.log10(window)
        lk = gold_link(m=8, n_sym=20000, doppler=3.48 * window, delay=1234.0, cn0=cn0, seed=seed, spc=2,
                       chip_rate=1e6, periods_per_symbol=1)
        with dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=2, m=8, cn0_dbhz=cn0,
                                    pfa=1e-6, doppler_uncertainty=1.5 * lk.doppler + 2000.0) as r:
            y = r.steps(lk.x)
        assert y.size > 2000
        errors, _, _ = best_alignment(y, lk.data, 8, 300)
        assert errors <= allowed * (y.size - 300)

    def test_ser_near_theory_at_three_db_period_snr(self):
        # 33 dB-Hz on 1 ms code periods, four periods per BPSK symbol (Es/N0 9 dB, theory
        # SER 3e-5; 2 dB worse is 8e-4): the whole link after settling, no slip.
        code, bits, x = build_link(seed=2, fd=-470.0, cn0=33.0, n_sym=1600)
        r = make(code, cn0_dbhz=33.0, refine_design_margin_db=3.0, doppler_uncertainty=1000.0)
        y, _ = feed(r, x, [])
        assert y.size > 1400
        assert symbol_errors(y, bits, 1200) <= 4

    # One BPSK symbol per 1 ms period; errors allowed over the last 2000 symbols: about
    # theory 2 dB worse (6 dB period SNR: theory 2.3e-3, 2 dB worse 1.3e-2; 3 dB: 2.3e-2
    # and 5.6e-2). Each period's data sign must not reach the refine estimate through the
    # partials' scale (a scale set by the noisy period sum pulled the refined Doppler
    # 50-130 Hz away from zero), and the live loop must pull in the few tens of Hz the
    # refine stage leaves at 3 dB. At 0 dB (theory 7.9e-2, 2 dB worse 0.13) the refine stage
    # must end within a few hundred periods of the hand-off (designed 3 dB below the stated
    # C/N0 it ran 1600) and leave the live loop well under a hertz to pull in.
    @pytest.mark.parametrize("cn0, seed, least, allowed", [(36.0, 5, 2600, 25), (33.0, 3, 2600, 110),
                                                           (30.0, 1, 2300, 260)])
    def test_one_symbol_per_period_near_threshold(self, cn0, seed, least, allowed):
        code, bits, x = build_link(seed=seed, fd=2350.0, cn0=cn0, n_sym=3000, sym_rate=1000.0)
        r = make(code, cn0_dbhz=cn0, symbol_rate=1000.0, doppler_uncertainty=5000.0)
        y, _ = feed(r, x, [])
        assert y.size > least
        assert symbol_errors(y, bits, 2000) <= allowed

    # 8-PSK with one period per symbol at 6 dB period SNR (31 chips, spc 2, 1 Mchip/s, the
    # carrier 5 windows off, a fractional delay; theory 0.28, 2 dB worse 0.39). The eighth
    # power's peak never cleared the noise over the fine stage's record, and the highest
    # peak over the whole branch was taken: the loop started far off and every symbol came
    # out random (SER 0.86).
    def test_eight_points_one_period_at_6db(self):
        code = gold31()
        period = len(code) / 1e6
        cn0 = 6.0 - 10 * np.log10(period)
        lk = LinkStream(m=8, max_sym=25300, doppler=-161006.30556751127, delay=8.069381351913147, cn0=cn0, seed=4,
                        code=code, spc=2, chip_rate=1e6, periods_per_symbol=1)
        r = dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=2, m=8,
                                   cn0_dbhz=min(cn0, 45.0), pfa=1e-6, doppler_uncertainty=1.5 * 161006.3 + 2000.0)
        y = []
        while sum(v.size for v in y) < 3300 and lk.at < lk.n:
            y.append(r.steps(lk.block(1 << 20)))
        y = np.concatenate(y)
        end = lk.symbols_sent() + 4
        lo = max(0, end - y.size - 64)
        y = y[:3300]
        settle = 300
        errors, lag, rot = best_alignment(y, lk.data[lo:end], 8, settle)
        assert errors <= 0.39 * (y.size - settle)
        d = decisions(y, 8)[settle:]
        wrong = (d + rot) % 8 != lk.data[lo + lag + settle:lo + lag + y.size]
        assert np.convolve(wrong, np.ones(100), "valid").max() <= 60

    # BPSK at 0 dB period SNR, 1 Mchip/s, the carrier 3.48 search windows off, streams as
    # the sensitivity benchmark draws them. Four periods per symbol at spc 4: the refine
    # leaves a few hertz and the live loop must hold there; starting wide (0.12 per period)
    # it wandered to 850 Hz off and every symbol came out random (SER 0.47). Twenty per
    # symbol: the squared sums fold at half the symbol rate, and the spectral estimate
    # had landed beyond the fold, 806 Hz off (SER 0.13 and 0.23).
    @pytest.mark.parametrize("sf, spc, pps, max_sym, seed, blocks", [
        (31, 4, 4, 8000, 11, 2), (127, 4, 4, 8000, 11, 2), (31, 2, 20, 4000, 11, 4), (31, 2, 20, 4000, 13, 4),
    ], ids=["31-4-per-symbol", "127-4-per-symbol", "31-20-per-symbol-a", "31-20-per-symbol-b"])
    def test_two_points_at_0db(self, sf, spc, pps, max_sym, seed, blocks):
        code = gold31() if sf == 31 else lfsr([7, 3], 7, 127) ^ np.roll(lfsr([7, 3, 2, 1], 7, 127), 3)
        period = len(code) / 1e6
        cn0 = -10 * np.log10(period)
        lk = LinkStream(m=2, max_sym=max_sym, doppler=3.48 / period, delay=1234.0, cn0=cn0, seed=seed, code=code,
                        spc=spc, chip_rate=1e6, periods_per_symbol=pps)
        r = dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=2,
                                   cn0_dbhz=min(cn0, 45.0), pfa=1e-6, doppler_uncertainty=1.5 * lk.doppler + 2000.0)
        y = np.concatenate([r.steps(lk.block(1 << 20)) for _ in range(blocks)])
        end = lk.symbols_sent()
        settle = 150
        assert y.size > 600
        errors, _, _ = best_alignment(y, lk.data[max(0, end - y.size - 16):end], 2, settle)
        assert errors <= 0.02 * (y.size - settle)


def floor_link(sf, spc, pps, m, psnr_db, doppler, delay, seed, max_sym, design_db=0.0):
    """A Gold-coded link at a period SNR of psnr_db and the receiver made for it (its design C/N0
    design_db off the truth)."""
    code = gold31() if sf == 31 else lfsr([7, 3], 7, 127) ^ np.roll(lfsr([7, 3, 2, 1], 7, 127), 3)
    cn0 = psnr_db - 10 * np.log10(sf / 1e6)
    lk = LinkStream(m=m, max_sym=max_sym, doppler=doppler, delay=delay, cn0=cn0, seed=seed, code=code, spc=spc,
                    chip_rate=1e6, periods_per_symbol=pps)
    r = dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=m,
                               cn0_dbhz=min(cn0, 45.0) + design_db, pfa=1e-6, doppler_uncertainty=1.5 * abs(doppler) + 2000.0)
    return lk, r


class TestSeveralPeriodsPerSymbol:
    # Four and eight points at their floor period SNR (3 and 6 dB). The symbol-sum carrier
    # update once took the wrong one of its M branches at the retune after an exact refine
    # (four points, twenty periods per symbol: a quarter of the symbol rate off, SER 0.69),
    # and with the demodulator's own carrier loop on the symbols wandered through whole
    # turns (eight points, four per symbol: SER 0.106). Allowed: the SER of theory 2 dB
    # worse.
    @pytest.mark.parametrize("sf, spc, pps, m, psnr, doppler, delay, seed, max_sym", [
        (31, 4, 20, 4, 3.0, -143064.4, 810.8, 9, 1000),
        (31, 4, 4, 8, 6.0, -69637.1, 279.4, 11, 2500),
    ], ids=["qpsk-31-20", "8psk-31-4"])
    def test_floor_snr_holds_branch_and_phase(self, sf, spc, pps, m, psnr, doppler, delay, seed, max_sym):
        lk, r = floor_link(sf, spc, pps, m, psnr, doppler, delay, seed, max_sym)
        with r:
            y = np.concatenate([r.steps(lk.block(1 << 20)) for _ in range(lk.n // (1 << 20) + 1)])
        settle = 300
        assert y.size > settle + 300
        end = lk.symbols_sent()
        errors, _, _ = best_alignment(y, lk.data[max(0, end - y.size - 16):end], m, settle)
        esn0 = 10 ** ((psnr - 2.0) / 10) * pps
        assert errors <= ber.ber_theory_ser(m, esn0) * (y.size - settle) + 2

    # A delay of whole code periods puts the code loop's period ends on the receiver's
    # period boundaries, where one period of samples can close two code periods; with room
    # for one period's partials the second one's were dropped and the symbols slipped
    # (SER 0.47 fed one period per call against 0.005 fed whole).
    def test_code_periods_on_the_period_boundaries(self):
        lk, _ = floor_link(127, 2, 4, 2, 6.0, 3000.0, 1016.0, 1, 400)
        x = lk.block(lk.n)
        ys = []
        for block in (x.size, 254):
            _, r = floor_link(127, 2, 4, 2, 6.0, 3000.0, 1016.0, 1, 400)
            with r:
                ys.append(np.concatenate([r.steps(x[k:k + block]) for k in range(0, x.size, block)]))
        assert ys[0].size > 200
        np.testing.assert_array_equal(ys[1], ys[0])


# (code length, spc, periods per BPSK symbol, period SNR dB, Doppler Hz, delay samples, seed): long
# symbols well below 0 dB per period, where theory at 2 dB less Es/N0 gives under 0.2 errors among
# the symbols scored.
LONG_SYMBOL_LINKS = [
    # 127 random chips, 19 periods per symbol at -3.5 dB (Es/N0 9.3 dB). DsssReceiver: a 256-period
    # fine stage (13 symbols) left loop 1 off by a fraction of a cycle per symbol (131 wrong of 313).
    # AsyncDsssReceiver: its refine read the carrier within a hertz, and its loop on every period's
    # square, at 0.04 narrowing to 0.01 per period, wandered as far off (93 wrong of 477).
    (127, 2, 19, -3.5, -1123.9, 1082.6, 3),
    # 31 chips, 20 periods per symbol at -4 dB (Es/N0 9 dB): 95 wrong of 230; asynchronous 3 of 488.
    (31, 2, 20, -4.0, 891.2, 592.3, 7),
    # 127 random chips at 8 samples per chip, 18 periods per symbol at -3.5 dB: asynchronous 20 of 482.
    (127, 8, 18, -3.5, 1500.0, 3000.3, 5),
]


@pytest.mark.parametrize("kind", ["DsssReceiver", "AsyncDsssReceiver"])
@pytest.mark.parametrize("sf, spc, pps, psnr, doppler, delay, seed", LONG_SYMBOL_LINKS,
                         ids=["127-19-per-symbol", "31-20-per-symbol", "127-spc8-18-per-symbol"])
def test_long_symbols_at_a_low_period_snr(kind, sf, spc, pps, psnr, doppler, delay, seed):
    code = gold31() if sf == 31 else np.random.default_rng(seed).integers(0, 2, sf).astype(np.uint8)
    cn0 = psnr + 10 * np.log10(1e6 / sf)
    lk = gold_link(m=2, n_sym=500, doppler=doppler, delay=delay, cn0=cn0, seed=seed, code=code, spc=spc,
                   periods_per_symbol=pps)
    with getattr(dsss, kind)(lk.code, chip_rate=lk.chip_rate, symbol_rate=lk.symbol_rate, spc=spc, m=2,
                             cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=5000.0) as r:
        y = r.steps(lk.x)
    errors, _, _ = best_alignment(y, lk.data, 2, 50)
    assert len(y) > 250
    assert errors <= 1


# (code length, spc, periods per symbol, period SNR dB, Doppler Hz, delay samples, seed, design dB
# against the true C/N0): eight-point links the refine once left one branch off.
BRANCH_LINKS = [(31, 4, 6, 6.9, 15881.0, 333.7, 316, 1.2), (127, 4, 7, 8.1, -33300.2, 3015.4, 440, 2.1),
                (127, 4, 10, 7.3, 11275.2, 544.0, 463, 0.2), (127, 3, 12, 9.3, 13790.9, 873.8, 248, 2.9),
                (127, 3, 15, 11.2, -35853.1, 5464.1, 718, 0.5)]


class TestBranch:
    # Eight points over several periods per symbol: the fine tone's branch (a symbol rate over
    # eight apart) was taken around carrier acquisition's estimate, which the data's own
    # spectrum scatters; on about one link in ten at 6 to 15 periods per symbol it lay beyond
    # half a branch, the live loop held an eighth of the symbol rate off and two symbols in five
    # came out wrong. Allowed: the SER of theory 2 dB worse.
    @pytest.mark.parametrize("sf, spc, pps, psnr, doppler, delay, seed, design", BRANCH_LINKS,
                             ids=[f"{sf}-spc{spc}-{pps}pps" for sf, spc, pps, *_ in BRANCH_LINKS])
    def test_refine_takes_the_carrier_s_branch(self, sf, spc, pps, psnr, doppler, delay, seed, design):
        code = gold31() if sf == 31 else lfsr([7, 3], 7, 127) ^ np.roll(lfsr([7, 3, 2, 1], 7, 127), 3)
        cn0 = psnr - 10 * np.log10(sf / 1e6)
        lk = LinkStream(m=8, max_sym=600, doppler=doppler, delay=delay, cn0=cn0, seed=seed, code=code, spc=spc,
                        chip_rate=1e6, periods_per_symbol=pps)
        r = dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=8,
                                   cn0_dbhz=cn0 + design, pfa=1e-6, doppler_uncertainty=1.5 * abs(doppler) + 2000.0)
        ys, refined = [], None
        with r:
            while lk.at < lk.n:
                ys.append(r.steps(lk.block(40001)))
                if refined is None and r.tracking:
                    refined = r.doppler_hz
        assert abs(refined - doppler) < 0.05 * lk.symbol_rate / 8
        y = np.concatenate(ys)
        settle = 300 // pps
        assert y.size > 500
        errors, _, _ = best_alignment(y, lk.data[:lk.symbols_sent() + 1], 8, settle)
        esn0 = 10 ** ((psnr - 2.0) / 10) * pps
        assert errors <= ber.ber_theory_ser(8, esn0) * (y.size - settle) + 2


class TestInputScale:
    # Samples come at any scale (ADC counts, volts): the symbols must not depend on it. With
    # the partials fed to the demodulator raw, its timing detector's gain went with the
    # square of the level (eight points, four periods per symbol: 39 errors at unit
    # amplitude, 91 at a thousandth and a thousand times it; two points, one period per
    # symbol: 142 against 136 and 198).
    @pytest.mark.parametrize("sf, spc, pps, m, psnr, doppler, delay, seed, max_sym", [
        (31, 4, 4, 8, 6.0, -38444.8, 177.2, 2, 1500),
        (31, 2, 1, 2, 0.0, -38444.8, 22.1, 2, 2000),
    ], ids=["8psk-31-4", "bpsk-31-1"])
    def test_symbol_errors_do_not_depend_on_the_input_scale(self, sf, spc, pps, m, psnr, doppler, delay, seed,
                                                            max_sym):
        lk, _ = floor_link(sf, spc, pps, m, psnr, doppler, delay, seed, max_sym)
        x = lk.block(lk.n)
        end = lk.symbols_sent()
        errors = {}
        for scale in (1e-3, 1.0, 1e3):
            _, r = floor_link(sf, spc, pps, m, psnr, doppler, delay, seed, max_sym)
            with r:
                y = r.steps((x * scale).astype(np.complex64))
            assert y.size > 600
            errors[scale], _, _ = best_alignment(y, lk.data[max(0, end - y.size - 16):end], m, 300)
        for scale in (1e-3, 1e3):
            assert abs(errors[scale] - errors[1.0]) <= 2 + 0.03 * errors[1.0], errors


# (m, code length, spc, periods per symbol, period SNR dB, symbols sent).
HELD_LINKS = [(4, 31, 2, 2, 6.0, 1400), (4, 31, 2, 5, 6.0, 1300), (4, 127, 2, 17, 6.0, 1100),
              (8, 31, 2, 3, 9.0, 1300), (8, 31, 2, 3, 9.0, 500), (8, 31, 4, 6, 9.0, 1200), (8, 31, 4, 6, 9.0, 350),
              (2, 127, 2, 4, 3.0, 600), (2, 31, 2, 1, 6.0, 1500), (4, 31, 2, 1, 9.0, 2500),
              (8, 31, 2, 2, 9.0, 700), (8, 127, 2, 2, 8.0, 800)]
# Holds whose fine tone stays under its gate over the kept stretch: 8-PSK at three periods per
# symbol, the design 4.8 dB below the truth (offsets on floor_link's design, at most 45 dB-Hz), which
# ends the hold at carrier acquisition's one test: (..., design offset dB, seed).
DIM_HOLDS = [(8, 31, 2, 3, 6.2, 1500, 1.5, 1), (8, 31, 2, 3, 6.2, 1500, 1.5, 2), (8, 127, 2, 3, 6.2, 1500, -4.6, 2)]
HELD_ROWS = [(*h, 0.0, 5) for h in HELD_LINKS] + DIM_HOLDS


class TestHeldSymbols:
    # Every symbol from the hit on comes out, the held stretch's ahead of the live ones on one
    # alignment. The refine's held stretch was given only with one period per symbol (four
    # and eight points at two to seventeen periods: 24-72 % of the symbols out), and the live
    # chain's first symbol was placed as if a symbol were one period long, which lost or
    # doubled one at the seam. A hold of a thousand symbols outlasted the shorter streams
    # of long symbols, which gave none; so did the hold of eight points at two periods per
    # symbol, whose first look came after 2048 periods. A hold whose tone stayed under its gate
    # gave no kept symbol, and the live loop, started at carrier acquisition's estimate, lost lock.
    @pytest.mark.parametrize("m, sf, spc, pps, psnr, n_sym, design, seed", HELD_ROWS,
                             ids=[f"{m}psk-{sf}-spc{spc}-{pps}pps-{n}" + (f"-design{d:+g}-s{s}" if d else "")
                                  for m, sf, spc, pps, _, n, d, s in HELD_ROWS])
    def test_every_held_symbol_comes_out(self, m, sf, spc, pps, psnr, n_sym, design, seed):
        lk, r = floor_link(sf, spc, pps, m, psnr, 1700.0, 333.3, seed, n_sym, design)
        ys, hit = [], None
        with r:
            while lk.at < lk.n:
                ys.append(r.steps(lk.block(4001)))
                if hit is None and (r.refining or r.tracking):
                    hit = lk.at
        y = np.concatenate(ys)
        sent = lk.symbols_sent()
        after_hit = sent - (int(np.floor((hit - lk.delay) / lk.per_symbol)) + lk.before)
        assert y.size >= 0.98 * (after_hit - 12)
        errors, _, _ = best_alignment(y, lk.data[:sent + 1], m, 0)
        esn0 = 10 ** ((psnr - 2.0) / 10) * pps
        assert errors <= 2 * ber.ber_theory_ser(m, esn0) * y.size + 8


# Refine settings under which the span point falls just after the period that ends the
# stage (S = X + 1), well after it (S > X + 1), or before it (the chain then starts at
# X + 1).
SPAN_AFTER = {}
SPAN_AHEAD = {"refine_samples_per_symbol": 1, "refine_n_fft": 32}
SPAN_BEHIND = {"refine_samples_per_symbol": 3, "refine_n_fft": 32}


@pytest.fixture(scope="module")
def qpsk():
    # QPSK at 6 dB period SNR (theory 0.046, 2 dB worse 0.10); the fine stage holds for its
    # first look of 1024 symbols.
    code, bits, x = build_link(seed=3, fd=-310.0, cn0=36.0, n_sym=1500, m=4, sym_rate=1000.0)
    kw = dict(m=4, cn0_dbhz=36.0, symbol_rate=1000.0, doppler_uncertainty=1000.0)
    return code, bits, x, kw


class TestKeptStretch:
    """One period per symbol: the refine holds the stream for a thousand symbols or more;
    the samples it kept come out as symbols before the live ones, on one alignment."""

    def test_hold_symbols_come_out_aligned(self, qpsk):
        code, bits, x, kw = qpsk
        y = make(code, **kw).steps(x)
        # Only the symbols before the kept stretch (the search's) are missing.
        assert y.size >= bits.size - 40
        errors, lag, rot = best_alignment(y, bits, 4, 0)
        assert errors <= 0.10 * y.size
        # The held stretch alone, at the whole output's alignment.
        d = decisions(y, 4)[:1000]
        assert np.count_nonzero((d + rot) % 4 != bits[lag:lag + 1000]) <= 0.10 * 1000

    def test_waiting_symbols_travel_in_the_blob(self, qpsk):
        code, bits, x, kw = qpsk
        r = make(code, **kw)
        i, y = 0, []
        while not r.tracking:
            y.append(r.steps(x[i:i + P]))
            i += P
        # A period's call gives at most P symbols: most of the held stretch still waits.
        assert sum(map(len, y)) <= P
        twin = make(code, **kw)
        twin.set_state(r.get_state())
        rest = r.steps(x[i:])
        assert rest.size > 900
        np.testing.assert_array_equal(twin.steps(x[i:]), rest)

    def test_one_sample_blocks_match_one_block(self, qpsk):
        code, bits, x, kw = qpsk
        whole = make(code, **kw).steps(x)
        r = make(code, **kw)
        ys = [r.steps(x[i:i + 1]) for i in range(x.size)]
        assert max(len(y) for y in ys) == 1
        np.testing.assert_array_equal(np.concatenate(ys), whole)


class TestRefineSpanAtBlockEnds:
    @pytest.mark.parametrize("kw", [SPAN_AFTER, SPAN_AHEAD, SPAN_BEHIND], ids=["after", "ahead", "behind"])
    def test_span_point_inside_the_block(self, link, kw):
        # The ending call holds the span point: the live chain starts there in that call.
        code, _, x = link
        a, X, s = geometry(code, x, **kw)
        first = min(X, s) - 500
        ref, _ = feed(make(code, **kw), x, [])
        got, counts = feed(make(code, **kw), x, [first, max(X, s) + 3000])
        assert counts[1] > 0
        np.testing.assert_array_equal(got, ref)

    @pytest.mark.parametrize("kw", [SPAN_AFTER, SPAN_AHEAD], ids=["after", "ahead"])
    def test_span_point_at_or_beyond_the_block_end(self, link, kw):
        # The ending call stops at the span point or short of it: no live symbols from it
        # (only the held stretch's), none before the span point, and the chain starts at the
        # span point itself, as if fed in one block.
        code, _, x = link
        a, X, s = geometry(code, x, **kw)
        assert s >= X + 1
        ref, _ = feed(make(code, **kw), x, [])
        r = make(code, **kw)
        got, counts = feed(r, x, [X - 300, X + 1, s, s + 7])
        assert counts[2] == 0
        np.testing.assert_array_equal(got, ref)
        assert start_offset(r) == s - a

    def test_span_point_before_the_ending_period(self, link):
        # The span point lies before the end of the period that ends the stage (the rate
        # converter holds the last block back): the chain starts at that period's end
        # whatever the cuts, and demodulates.
        code, bits, x = link
        a, X, s = geometry(code, x, **SPAN_BEHIND)
        assert s == X + 1 and (s - a) % P == 0
        ref, _ = feed(make(code, **SPAN_BEHIND), x, [])
        for cuts in ([X - 700, X + 1 + 3 * P + 5], [X - 5, X + 10], [X + 1], [s - 2 * P]):
            r = make(code, **SPAN_BEHIND)
            got, _ = feed(r, x, cuts)
            np.testing.assert_array_equal(got, ref)
            assert start_offset(r) == s - a
        assert symbol_errors(ref, bits) == 0


class TestTwins:
    @pytest.mark.parametrize("where", ["searching", "refining", "tracking"])
    def test_a_restored_twin_continues_identically(self, link, where):
        code, _, x = link
        a, X, s = geometry(code, x)
        cut = {"searching": a - 100, "refining": a + 5 * P + 3, "tracking": s + 4 * P + 77}[where]
        r = make(code)
        r.steps(x[:cut])
        assert (r.refining, r.tracking) == {"searching": (0, 0), "refining": (1, 0), "tracking": (0, 1)}[where]
        twin = make(code)
        twin.set_state(r.get_state())
        assert twin.get_state() == r.get_state()
        rest = x[cut:cut + 60000]
        ya, _ = feed(r, rest, list(range(3001, rest.size, 3001)))
        yb, _ = feed(twin, rest, list(range(3001, rest.size, 3001)))
        assert ya.size > 0
        np.testing.assert_array_equal(ya, yb)
        assert twin.get_state() == r.get_state()

    # A NaN or infinite sample while tracking once left the signal amplitude's average NaN
    # for good: the symbols went out unscaled and the receiver's own blob was refused.
    @pytest.mark.parametrize("bad", [float("nan"), float("inf")], ids=["nan", "inf"])
    def test_a_bad_sample_leaves_a_blob_a_twin_takes(self, link, bad):
        code, _, x = link
        _, _, s = geometry(code, x)
        x = x.copy()
        x[s + 4 * P + 77] = bad
        r = make(code)
        r.steps(x[:s + 8 * P])
        twin = make(code)
        twin.set_state(r.get_state())
        assert twin.get_state() == r.get_state()


def clock_link(sf, ppm, psnr, n_sym, seed, m=4, spc=2, fd=-900.0, delay=1333.3, pps=1):
    """A random sf-chip code at pps periods per symbol, its chip clock ppm off nominal (1 Mchip/s),
    at a period SNR of psnr dB: (code, sent points, stream)."""
    rng = np.random.default_rng(seed)
    code = rng.integers(0, 2, sf).astype(np.uint8)
    P = sf * spc
    n = int(n_sym * P * pps / (1 + ppm * 1e-6) + delay)
    pts = rng.integers(0, m, n_sym + 2)
    s = np.empty(n, np.complex64)
    for lo in range(0, n, 1 << 20):
        k = np.arange(lo, min(n, lo + (1 << 20)))
        ka = (k - delay) * (1 + ppm * 1e-6)
        v = chips_sampled(code, spc, ka) * np.exp(2j * np.pi * pts[np.floor(ka / (P * pps)).astype(np.int64) + 1] / m)
        v = v * np.exp(2j * np.pi * fd * k / (spc * 1e6) + 0.7j)
        s[k] = v + np.sqrt(P / 10 ** (psnr / 10) / 2) * (rng.standard_normal(k.size) + 1j * rng.standard_normal(k.size))
    return code, pts, s


class TestChipClockOffset:
    # A chip clock off nominal by a few ppm: the narrow code loop alone lagged the rate by
    # chips on its way in, and the live chain started at the hit's code position after a
    # hold over which the code had moved on (255 chips, four points, 6 dB period SNR, 8 ppm:
    # SER 0.67; 511 chips at 3 dB and 3 ppm: no symbols), and the pull-in lag grows with
    # the code length (4095 chips, 6 dB, 3 ppm: the code was lost within the refine, no
    # symbols). Allowed: the SER of theory 2 dB worse.
    # (The asynchronous receiver's long codes at one period per symbol wait on its kept
    # stretch: fewer symbols out, not wrong ones.)
    @pytest.mark.parametrize("kind, sf, ppm, psnr, seed",
                             [(k, *row) for k in ("AsyncDsssReceiver", "DsssReceiver")
                              for row in [(255, 8.0, 6.0, 3), (255, -8.0, 6.0, 4), (511, 3.0, 3.0, 3), (511, -3.0, 3.0, 5)]]
                             + [("DsssReceiver", 4095, 3.0, 6.0, 6)])
    def test_symbols_hold_with_the_chip_clock_off(self, kind, sf, ppm, psnr, seed):
        code, pts, x = clock_link(sf, ppm, psnr, 2500, seed)
        cn0 = psnr + 10 * np.log10(1e6 / sf)
        r = getattr(dsss, kind)(code, chip_rate=1e6, symbol_rate=1e6 / sf, spc=2, m=4, cn0_dbhz=cn0,
                                pfa=1e-6, doppler_uncertainty=2000.0)
        y = np.concatenate([r.steps(x[k:k + 50000]) for k in range(0, x.size, 50000)])
        settle = 300
        assert y.size > 2000
        errors, _, _ = best_alignment(y, pts, 4, settle)
        esn0 = 10 ** ((psnr - 2.0) / 10)
        assert errors <= ber.ber_theory_ser(4, esn0) * (y.size - settle) + 2

    # Long codes, clocks far off, symbols of several periods. Narrowed at the first pass of
    # its lock test, the code loop had not yet taken the rate (4095 chips, +-9.8 ppm: 0.04
    # chips per period) and slipped within the refine; at six and eight samples per chip the
    # segmented loop's gain, a third and a quarter of that at two, was too weak and too little
    # damped to pull in a hand-off a fraction of a chip off (2047 chips, -+6.7 ppm). Every
    # symbol after the first few hundred was random on both receivers.
    # At 6 dB (a clock 10 ppm off moves a 4095-chip code 0.04 chips a period) the search's looks
    # smeared the code over chips: with a design at or 2 dB below the truth it hit late or never,
    # and its hit stood up to two chips behind the code, where the loop never found it (no
    # symbols, or SER 0.3-0.5 from a lost code, on every row below at 6 dB).
    @pytest.mark.parametrize("kind", ["AsyncDsssReceiver", "DsssReceiver"])
    @pytest.mark.parametrize("sf, spc, pps, ppm, psnr, seed, design",
                             [(4095, 2, 2, -9.8, 9.0, 11, 0.0), (4095, 2, 2, 9.8, 9.0, 8, 0.0),
                              (2047, 6, 3, -6.7, 6.0, 9, 0.0), (2047, 8, 2, 6.7, 6.0, 10, 0.0),
                              (4095, 2, 2, -10.0, 6.0, 21, 0.0), (4095, 2, 2, -10.0, 6.0, 22, -2.0),
                              (4095, 2, 2, 10.0, 6.0, 24, 0.0), (4095, 2, 2, 10.0, 6.0, 23, -2.0)])
    def test_long_codes_hold_a_clock_far_off(self, kind, sf, spc, pps, ppm, psnr, seed, design):
        code, pts, x = clock_link(sf, ppm, psnr, 900 // pps, seed, m=2, spc=spc, pps=pps)
        cn0 = psnr + 10 * np.log10(1e6 / sf)
        r = getattr(dsss, kind)(code, chip_rate=1e6, symbol_rate=1e6 / (sf * pps), spc=spc, m=2, cn0_dbhz=cn0 + design,
                                pfa=1e-6, doppler_uncertainty=2000.0)
        y = np.concatenate([r.steps(x[k:k + 100000]) for k in range(0, x.size, 100000)])
        settle = 100
        assert y.size > settle + 100
        errors, _, _ = best_alignment(y, pts, 2, settle)
        esn0 = 10 ** ((psnr + 10 * np.log10(pps) - 2.0) / 10)
        assert errors <= ber.ber_theory_ser(2, esn0) * (y.size - settle) + 2

    # BPSK at one period per symbol near 0 dB per period, the clock a few ppm off, the design a few
    # dB low. The discriminator's slope there is about half the code error (its normaliser holds
    # the noise), and the loop, half as strong as designed, ended its pull-in without the clock's
    # rate: the asynchronous receiver lost the code (SER 0.44) and DsssReceiver slipped into
    # bursts of wrong symbols. Allowed: the SER of theory 2 dB worse, and no 100 symbols with a
    # quarter of them wrong.
    @pytest.mark.parametrize("kind", ["AsyncDsssReceiver", "DsssReceiver"])
    @pytest.mark.parametrize("spc, ppm, psnr, seed, design",
                             [(2, -3.0, 0.0, 3, -3.0), (2, -3.0, 0.0, 4, -3.0), (4, 2.8, 0.2, 12, -3.4),
                              (4, 2.8, 0.2, 13, -3.4)])
    def test_a_low_period_snr_holds_the_code_with_the_clock_off(self, kind, spc, ppm, psnr, seed, design):
        sf = 1023
        code, pts, x = clock_link(sf, ppm, psnr, 2000, seed, m=2, spc=spc, fd=300.0, delay=1000.0)
        cn0 = psnr + 10 * np.log10(1e6 / sf)
        r = getattr(dsss, kind)(code, chip_rate=1e6, symbol_rate=1e6 / sf, spc=spc, m=2, cn0_dbhz=cn0 + design,
                                pfa=1e-6, doppler_uncertainty=800.0)
        y = np.concatenate([r.steps(x[k:k + 100000]) for k in range(0, x.size, 100000)])
        settle = 300
        assert y.size > 1500
        errors, offset, rot = best_alignment(y, pts, 2, settle)
        wrong = (decisions(y, 2)[settle:] + rot) % 2 != pts[settle + offset:settle + offset + y.size - settle]
        assert errors <= ber.ber_theory_ser(2, 10 ** ((psnr - 2.0) / 10)) * wrong.size + 2
        assert np.convolve(wrong, np.ones(100), "valid").max() < 25

    # A signal that starts 5 periods into the second decision of 64 looks, its clock within 1 ppm
    # of nominal: the decisions added their looks along one drift hypothesis each, no drift only
    # every third, so the second and third decisions searched along +-2 chips of drift and every
    # row below hit at the end of the fourth (period 256), none within two decisions.
    @pytest.mark.parametrize("kind, sf, spc, pps, ppm, psnr, seed",
                             [("DsssReceiver", 4095, 2, 2, 0.0, 4.0, 2), ("DsssReceiver", 4095, 2, 2, 0.0, 4.0, 4),
                              ("DsssReceiver", 4095, 2, 2, 0.8, 4.0, 1),
                              ("AsyncDsssReceiver", 4095, 2, 2, -0.8, 4.0, 4),
                              ("AsyncDsssReceiver", 2047, 4, 4, 0.6, 3.5, 5),
                              ("DsssReceiver", 4095, 3, 2, 0.4, 4.0, 1)])
    def test_near_nominal_clocks_hit_at_the_first_decision(self, kind, sf, spc, pps, ppm, psnr, seed):
        x, make = late_link(kind, sf, spc, pps, ppm, psnr, seed)
        r, P = make(), sf * spc
        hit = next((k // P for k in range(0, x.size, P)
                    if r.steps(x[k:k + P]) is not None and (r.tracking or getattr(r, "refining", 0))), None)
        assert hit is not None and hit < 3 * LATE_LOOKS

    # A design above the truth sizes decisions too short for the signal (3 dB: a third of the
    # looks), and each decision then hit with a small chance: 255 chips at 1.5 ppm and 1023 chips
    # at -2 ppm, 0 dB per period, design 3 dB high, hit after 632 periods or not within 800 on 2
    # and 4 of these 6 streams. The looks per decision now double after every round without a hit.
    # At -1.5 dB per period over 8-period symbols the design's one-period frames fell short of the
    # signal even at the look ceiling (hit after 784-1808 periods or not within 2000); frames of
    # several periods sized for a signal 3 dB under the design take it after 648-1208.
    @pytest.mark.parametrize("kind", ["AsyncDsssReceiver", "DsssReceiver"])
    @pytest.mark.parametrize("sf, pps, ppm, psnr, periods, bound",
                             [(255, 1, 1.5, 0.0, 800, 600), (1023, 2, -2.0, 0.0, 800, 700),
                              (1023, 8, 2.0, -1.5, 2000, 1300)])
    def test_links_below_the_design_are_found(self, kind, sf, pps, ppm, psnr, periods, bound):
        for seed in range(1, 7):
            hit = design_link_hit(kind, sf, pps, ppm, psnr, 3.0, periods, seed)
            assert hit is not None and hit <= bound, seed

    # A design 5 dB below the truth at a period SNR under 0 dB sizes deep frames (4 periods) and
    # the look ceiling; every round of drift hypotheses spanned 10 ppm, so the deepening took 4
    # decisions of 256 periods, then 6 of 512, before the next stage: 1023 chips, 8 periods per
    # BPSK symbol, hit after 2048-2304 periods (-3 dB, 2 ppm) or not within 3500 (-3.5 dB, -2.5 ppm).
    @pytest.mark.parametrize("kind", ["AsyncDsssReceiver", "DsssReceiver"])
    @pytest.mark.parametrize("ppm, psnr, design, periods, bound",
                             [(2.0, -3.0, -5.0, 3000, 1800), (-2.5, -3.5, -5.5, 3500, 3000)])
    def test_weak_links_far_below_the_design_are_found(self, kind, ppm, psnr, design, periods, bound):
        for seed in range(1, 7):
            hit = design_link_hit(kind, 1023, 8, ppm, psnr, design, periods, seed)
            assert hit is not None and hit <= bound, seed


def design_link_hit(kind, sf, pps, ppm, psnr, design, periods, seed):
    """The period of the first hit (or None) of a receiver of `kind` designed `design` dB off the
    C/N0 of a BPSK clock_link of `periods` periods (spc 2, Doppler 0.3 of a window, +-1.2 searched)."""
    spc, window = 2, 1e6 / sf
    code, _, x = clock_link(sf, ppm, psnr, periods // pps, seed, m=2, spc=spc, pps=pps, fd=0.3 * window)
    r = getattr(dsss, kind)(code, chip_rate=1e6, symbol_rate=window / pps, spc=spc, m=2,
                            cn0_dbhz=psnr + design + 10 * np.log10(window), pfa=1e-6, doppler_uncertainty=1.2 * window)
    P = sf * spc
    return next((k // P + 8 for k in range(0, x.size, 8 * P)
                 if r.steps(x[k:k + 8 * P]) is not None and (r.tracking or getattr(r, "refining", 0))), None)


LATE_LOOKS = 64


def late_link(kind, sf, spc, pps, ppm, psnr, seed):
    """A clock_link of 3 LATE_LOOKS + 8 periods whose signal starts 5 periods into the second
    decision (noise alone before), and a maker of receivers of `kind` for it at the true C/N0 with
    decisions of LATE_LOOKS looks (one Doppler window, the code's drift searched): (stream, maker)."""
    P = sf * spc
    code, _, x = clock_link(sf, ppm, psnr, (3 * LATE_LOOKS + 8) // pps, seed, m=2, spc=spc, pps=pps, fd=40.0)
    lead = (LATE_LOOKS + 5) * P
    rng = np.random.default_rng(100 + seed)
    sigma = np.sqrt(P / 10 ** (psnr / 10) / 2)
    x[:lead] = sigma * (rng.standard_normal(lead) + 1j * rng.standard_normal(lead))

    def make():
        r = getattr(dsss, kind)(code, chip_rate=1e6, symbol_rate=1e6 / (sf * pps), spc=spc, m=2,
                                cn0_dbhz=psnr + 10 * np.log10(1e6 / sf), pfa=1e-6, doppler_uncertainty=2000.0)
        r.configure_search_raw(1, LATE_LOOKS)
        return r
    return x, make


# (m, code length, spc, periods per symbol, period SNR dB): two points at one period per
# symbol once had a hold count its own blob check refused ("set_state rejected the blob").
TWIN_LINKS = [(2, 31, 2, 1, 10.0), (4, 31, 2, 1, 10.0), (8, 31, 2, 2, 12.0), (2, 127, 2, 4, 6.0),
              (4, 127, 3, 3, 8.0)]


class TestTwinsAtEveryPoint:
    # A twin restored from a blob taken at a block end anywhere in the stream (searching,
    # refining, the first tracking calls that give the kept stretch, tracking) takes the
    # blob whole and puts out the same symbols as the original from there on.
    @pytest.mark.parametrize("m, sf, spc, pps, psnr", TWIN_LINKS,
                             ids=[f"{m}psk-{sf}-spc{spc}-{pps}pps" for m, sf, spc, pps, _ in TWIN_LINKS])
    def test_every_blob_restores_into_a_twin(self, m, sf, spc, pps, psnr):
        lk, r = floor_link(sf, spc, pps, m, psnr, 1700.0, 333.3, 7, 2500)
        x = lk.block(lk.n)
        make_twin = lambda: floor_link(sf, spc, pps, m, psnr, 1700.0, 333.3, 7, 1)[1]
        block, follow = 4001, 12
        twins, seen, last = [], set(), None
        for i, k in enumerate(range(0, x.size, block)):
            state = "tracking" if r.tracking else "refining" if r.refining else "searching"
            if state != last or i % 7 == 0:
                blob = r.get_state()
                t = make_twin()
                t.set_state(blob)
                assert t.get_state() == blob
                twins.append([t, follow, state])
                seen.add(state)
            last = state
            y = r.steps(x[k:k + block])
            for tw in twins:
                if tw[1] > 0:
                    np.testing.assert_array_equal(tw[0].steps(x[k:k + block]), y, err_msg=tw[2])
                    tw[1] -= 1
        assert seen == {"searching", "refining", "tracking"}


# Where the search runs along a code drift the engine keeps two accumulators (along no drift and
# along the decision's hypothesis): a twin restored mid-decision or after the hit takes both and
# goes on alike; a blob of the version before, whose engine held one accumulator,
# restores with that one read along no drift as well.
CHILD_AT = {"DsssReceiver": (72, 8, 7), "AsyncDsssReceiver": (160, 7, 6)}  # engine blob, version, the one before


def engine_sums(blob, at, cells, n):
    """(offset, bytes) of the rotating and the no-drift accumulators in the engine blob at `at`."""
    size = struct.unpack_from("<I", blob, at + 8)[0]
    for held in (0, 8 + 8 * n):
        cap8 = size - 56 - held - 8 * cells
        if cap8 > 0 and cap8 % 8 == 0 and (cap8 // 8) & (cap8 // 8 - 1) == 0:
            return at + 48 + cap8, at + size - 4 * cells, 4 * cells
    raise AssertionError("no accumulator layout fits the engine blob")


@pytest.mark.parametrize("kind", ["DsssReceiver", "AsyncDsssReceiver"])
def test_drift_search_blobs_restore_into_a_twin(kind):
    sf, spc = 4095, 2
    P = sf * spc
    x, make = late_link(kind, sf, spc, 2, 0.8, 4.0, 1)
    r, block, follow = make(), 3 * P + 1234, 4
    at, version, before = CHILD_AT[kind]
    twins, seen, old_read = [], set(), False
    for i, k in enumerate(range(0, x.size, block)):
        if i % 5 == 4:
            blob = r.get_state()
            assert blob[at:at + 4] == b"ACQR" and struct.unpack_from("<H", blob, at + 4)[0] == 4
            t = make()
            t.set_state(blob)
            assert t.get_state() == blob
            twins.append([t, follow])
            seen.add("found" if r.tracking or getattr(r, "refining", 0) else "searching")
            rot, zero, n = engine_sums(blob, at, P, sf * spc)
            # mid-decision on a drift hypothesis other than 0 (the first, short decisions search none)
            if len(seen) == 1 and not old_read and blob[rot:rot + n] != blob[zero:zero + n]:
                old_read = True
                old = bytearray(blob[:zero] + blob[zero + n:])
                struct.pack_into("<H", old, 4, before)
                struct.pack_into("<I", old, 8, len(old))
                struct.pack_into("<H", old, at + 4, 3)
                struct.pack_into("<I", old, at + 8, struct.unpack_from("<I", blob, at + 8)[0] - n)
                o = make()
                o.set_state(bytes(old))
                assert o.get_state() == blob[:zero] + blob[rot:rot + n] + blob[zero + n:]
        y = r.steps(x[k:k + block])
        for tw in twins:
            if tw[1] > 0:
                np.testing.assert_array_equal(tw[0].steps(x[k:k + block]), y)
                tw[1] -= 1
    assert seen == {"searching", "found"} and old_read


def seam_link(m, sf, spc, pps, ppm, psnr, seed, chip_rate=1e6, n_sym=300, kind="AsyncDsssReceiver"):
    """A clock_link of n_sym symbols and a receiver of `kind` made for it at chip_rate (the stream
    is the same in samples): (code, points, stream, receiver)."""
    code, pts, x = clock_link(sf, ppm, psnr, n_sym, seed, m=m, spc=spc, pps=pps)
    cn0 = psnr + 10 * np.log10(chip_rate / sf)
    r = getattr(dsss, kind)(code, chip_rate=chip_rate, symbol_rate=chip_rate / (sf * pps), spc=spc, m=m,
                            cn0_dbhz=cn0, pfa=1e-6, doppler_uncertainty=2000.0)
    return code, pts, x, r


# (m, code length, spc, periods per symbol, chip clock ppm, period SNR dB, seed, chip rate): links with
# many periods per symbol, where the seam between the kept stretch and the live chain cuts a symbol.
# At the last two chip rates the live converter's rate is 2^-3 or 2^-2 off by its last bit, which
# gives it a resampler stage and more delay than a converter at exactly that rate.
# Bytes that version 6 adds at the blob's end: the seam symbol's fields (56), then the hand-off
# check's sums (offsets, periods, noise, two halves: 264 doubles).
HAND_BYTES = 8 * 264
V6_BYTES = 56 + HAND_BYTES

SEAM_LINKS = [(8, 63, 4, 16, 2.0, 12.0, 1, 1e6), (8, 63, 4, 16, 2.0, 12.0, 2, 1e6), (8, 63, 2, 18, 3.0, 12.0, 8, 1e6),
              (8, 127, 4, 16, -2.5, 12.0, 11, 1e6), (4, 127, 2, 17, 2.2, 10.0, 3, 1e6),
              (4, 63, 4, 16, -2.0, 10.0, 9, 1e6), (2, 127, 2, 16, 2.0, 6.0, 10, 1e6),
              (4, 127, 2, 16, 2.2, 10.0, 1, 1045332.245), (4, 63, 4, 8, -2.1, 10.0, 1, 1037878.937)]


class TestSeam:
    # At 16-19 periods per symbol the symbol the seam cuts came out summed over one part only: over
    # the few kept samples before the live chain's start (magnitude 1e-3) or as the live chain's
    # partial symbol (a third of a point off); the live loop's blocks cycled through every
    # offset's first partial blocks, which walked the carrier a point off from the seam on (eight
    # points, 2-4 ppm: SER 0.4); and where the live converter's rate was not exactly the one the
    # demodulator's timing start was read at, the live symbols came one late (a symbol doubled at
    # the seam). Every symbol, the seam's too, must sit on its point at full size.
    # DsssReceiver replays its held periods through the live chain itself: where the converter's
    # delay was a symbol longer than its timing start was read with, and wherever the demodulator's
    # first outputs came before the replay's first symbol, they came out as symbols (size 0.01).
    @pytest.mark.parametrize("kind, m, sf, spc, pps, ppm, psnr, seed, chip_rate",
                             [("AsyncDsssReceiver", *row) for row in SEAM_LINKS]
                             + [("DsssReceiver", *row) for row in SEAM_LINKS[-2:]]
                             + [("DsssReceiver", 4, 63, 4, 8, -2.1, 10.0, 2, 1e6)],
                             ids=lambda v: f"{v}")
    def test_symbols_across_the_seam_are_whole(self, kind, m, sf, spc, pps, ppm, psnr, seed, chip_rate):
        _, pts, x, r = seam_link(m, sf, spc, pps, ppm, psnr, seed, chip_rate, kind=kind)
        with r:
            y = np.concatenate([r.steps(x[k:k + 30011]) for k in range(0, x.size, 30011)])
        assert y.size >= 0.98 * pts.size - 12
        errors, lag, rot = best_alignment(y, pts, m, 0)
        assert errors == 0
        grid = np.pi / 4 if m == 4 else 0.0
        sent = np.exp(1j * (grid + 2 * np.pi * ((pts[lag:lag + y.size] - rot) % m) / m))
        off = np.abs(np.angle(y * np.conj(sent))) * m / (2 * np.pi)
        size = np.abs(y) / np.median(np.abs(y))
        assert off.max() < 0.4, f"symbol {off.argmax()} is {off.max():.2f} of a point off"
        assert size.min() > 0.55, f"symbol {size.argmin()} is at {size.min():.2f} of the median size"

    # A twin restored at any call end while the seam symbol is still being summed (and later) gives
    # the same symbols, and a version-5 blob (no seam fields) taken past the seam restores.
    def test_a_twin_restored_inside_the_seam_continues_identically(self):
        row = SEAM_LINKS[0]
        code, _, x, r = seam_link(*row, n_sym=200)
        make_twin = lambda: seam_link(*row, n_sym=1)[3]
        block, follow = 97, 40
        k, twins, taken = 0, [], 0
        while k < x.size:
            if r.tracking and taken < 3 * row[3] * row[1] * row[2] // block:
                t = make_twin()
                t.set_state(r.get_state())
                twins.append([t, follow])
                taken += 1
            y = r.steps(x[k:k + block])
            for tw in twins:
                if tw[1] > 0:
                    np.testing.assert_array_equal(tw[0].steps(x[k:k + block]), y)
                    tw[1] -= 1
            k += block
        assert taken > 0
        blob = r.get_state()
        old = bytearray(blob[:-V6_BYTES])
        struct.pack_into("<H", old, 4, 5)
        struct.pack_into("<I", old, 8, len(old))
        t = make_twin()
        t.set_state(bytes(old))
        # (version 5 has no hand-off check, whose sums it restores cleared)
        assert t.get_state()[:-HAND_BYTES] == blob[:-HAND_BYTES]


def fed_symbols(r, lk, block):
    """The symbols of receiver r over the whole of lk fed in calls of `block` samples, and the
    symbols sent by the end of the call in which it left the search (None when it never did)."""
    ys, hit = [], None
    with r:
        while lk.at < lk.n:
            ys.append(r.steps(lk.block(block)))
            if hit is None and (r.tracking or getattr(r, "refining", 0)):
                hit = lk.symbols_sent()
    return np.concatenate(ys), hit


def assert_symbols_after_the_hit(y, lk, hit, m, pps, psnr):
    """After the settling the symbols hold the SER of theory 2 dB worse, and those after the hit
    came out (less those still in the demodulator)."""
    assert hit is not None
    settle = max(50, 300 // pps)
    end = lk.symbols_sent()
    errors, _, _ = best_alignment(y, lk.data[max(0, end - y.size - 16):end], m, settle)
    esn0 = 10 ** ((psnr - 2.0) / 10) * pps
    assert errors <= ber.ber_theory_ser(m, esn0) * (y.size - settle) + 2
    assert y.size >= 0.98 * (end - hit - 12)


# (receiver, code length, spc, periods per symbol, m, period SNR dB, seed); the asynchronous
# receiver does not yet give the refine's stretch with four or eight points over several periods.
DESIGN_LINKS = [(kind, *link) for kind in ("AsyncDsssReceiver", "DsssReceiver")
                for link in [(127, 2, 8, 2, 3.0, 3), (63, 3, 5, 2, 1.0, 4)]]
DESIGN_LINKS += [("DsssReceiver", 31, 4, 4, 4, 6.0, 5), ("DsssReceiver", 127, 2, 3, 8, 9.0, 6)]


class TestDesignValue:
    # The design C/N0 is a guess: with it 6 dB below the truth the refine's carrier acquisition
    # ran for the blocks a signal that weak needs, and every symbol of that stretch was lost
    # (511 chips, 20 periods per bit: 86 % out against 98 % at the true C/N0); 3 dB above, it
    # could stop short of the blocks the signal needs. The symbols after the hit must come out
    # and hold the SER of theory 2 dB worse whatever the design.
    @pytest.mark.parametrize("offset", [-6.0, -3.0, 3.0])
    @pytest.mark.parametrize("kind, sf, spc, pps, m, psnr, seed", DESIGN_LINKS,
                             ids=[f"{k[:5]}-{m}psk-{sf}-spc{spc}-{pps}pps" for k, sf, spc, pps, m, _, _ in DESIGN_LINKS])
    def test_symbols_come_out_whatever_the_design(self, kind, offset, sf, spc, pps, m, psnr, seed):
        code = np.random.default_rng(seed).integers(0, 2, sf).astype(np.uint8)
        cn0 = psnr - 10 * np.log10(sf / 1e6)
        lk = LinkStream(m=m, max_sym=2500, doppler=-2100.0, delay=517.3, cn0=cn0, seed=seed, code=code, spc=spc,
                        chip_rate=1e6, periods_per_symbol=pps)
        r = getattr(dsss, kind)(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=m,
                                cn0_dbhz=cn0 + offset, pfa=1e-6, doppler_uncertainty=4000.0)
        y, hit = fed_symbols(r, lk, 20000)
        assert_symbols_after_the_hit(y, lk, hit, m, pps, psnr)



# (code length, spc, periods per symbol, period SNR dB, design offset dB, seed, symbols): BPSK
# links whose search hits at an early test of its dwell (at a half or a quarter of its looks)
# or at a short first decision of a deepening search.
# The 1.0 dB 511-chip link runs about 1.5 dB from theory, so one stream in eight misses the
# 2 dB gate by chance (seeds 4 and 9 of 1-16); seed 5 sits inside it.
EARLY_LINKS = [(511, 2, 1, 1.5, -4.0, 3, 1800), (511, 2, 1, 1.0, -4.0, 5, 1800), (1023, 2, 1, 1.0, -4.5, 5, 1500),
               (1023, 2, 2, 0.8, -5.0, 6, 900), (1023, 2, 2, 0.8, -5.0, 4, 900), (1023, 2, 2, 0.8, -5.0, 10, 900),
               (511, 4, 1, 0.6, -4.0, 8, 1800), (511, 4, 1, 0.6, -4.5, 9, 1800),
               (511, 4, 1, 0.8, -5.0, 10, 1800),
               # carrier acquisition's early test does not pass on these two seeds
               (127, 2, 1, 1.0, -3.0, 4, 2500), (127, 2, 1, 1.0, -3.0, 15, 2500)]


class TestEarlyHit:
    # A hit at an early test reported the design as its C/N0: the refine then ran for the blocks
    # the design asks for, past the 1024 symbols it keeps (the symbols before them lost) or past
    # the stream's end (no symbol). Its own estimate, less what the early test's selection adds,
    # sizes the refine; the symbols after the hit must come out. One period per symbol, a refine
    # whose early test did not pass ran on to the design's count, past the 1024 kept symbols,
    # though the fine stage's tone already stood clear there.
    @pytest.mark.parametrize("sf, spc, pps, psnr, offset, seed, n_sym", EARLY_LINKS,
                             ids=[f"{sf}-spc{spc}-{pps}pps-{o}db-s{s}" for sf, spc, pps, _, o, s, _ in EARLY_LINKS])
    def test_early_hit_sizes_the_refine(self, sf, spc, pps, psnr, offset, seed, n_sym):
        code = np.random.default_rng(seed).integers(0, 2, sf).astype(np.uint8)
        cn0 = psnr - 10 * np.log10(sf / 1e6)
        lk = LinkStream(m=2, max_sym=n_sym, doppler=-700.0, delay=777.7, cn0=cn0, seed=seed, code=code, spc=spc,
                        chip_rate=1e6, periods_per_symbol=pps)
        r = dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=2,
                                   cn0_dbhz=cn0 + offset, pfa=1e-6, doppler_uncertainty=2000.0)
        ys, hit = [], None
        with r:
            while lk.at < lk.n:
                ys.append(r.steps(lk.block(7001)))
                if hit is None and (r.tracking or r.refining):
                    hit = lk.symbols_sent()
                    assert r.cn0_dbhz_est > cn0 + offset
        y = np.concatenate(ys)
        assert hit is not None and hit < 300
        assert_symbols_after_the_hit(y, lk, hit, 2, pps, psnr)


# (code length, spc, period SNR dB, design offset dB, seed): BPSK at one period per symbol with the
# design above the truth, where carrier acquisition's first test comes after three blocks (48 symbols).
UNCONFIRMED_LINKS = [(31, 2, 6.0, 2.6, 3), (31, 2, 6.0, 2.6, 49), (63, 2, 5.0, 2.5, 19), (31, 4, 6.0, 3.0, 15),
                     (127, 2, 4.0, 2.0, 7)]


class TestEarlyTest:
    # A detection at carrier acquisition's first test ended the refine though the fine stage's tone
    # over the few symbols kept stood under its gate; the live loop then started on the symbols'
    # energy estimate, kilohertz off, and no decision followed the data (SER 0.3-0.5), and the kept
    # symbols stayed back. The symbols after the hit must come out and hold theory 2 dB worse.
    @pytest.mark.parametrize("sf, spc, psnr, offset, seed", UNCONFIRMED_LINKS,
                             ids=[f"{sf}-spc{spc}-{p}db-s{s}" for sf, spc, p, _, s in UNCONFIRMED_LINKS])
    def test_an_unconfirmed_early_test_goes_on(self, sf, spc, psnr, offset, seed):
        code = gold31() if sf == 31 else np.random.default_rng(seed).integers(0, 2, sf).astype(np.uint8)
        cn0 = psnr - 10 * np.log10(sf / 1e6)
        window = 1e6 / sf
        lk = LinkStream(m=2, max_sym=1500, doppler=1.66 * window, delay=32.3, cn0=cn0, seed=seed, code=code,
                        spc=spc, chip_rate=1e6, periods_per_symbol=1)
        r = dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=2,
                                   cn0_dbhz=cn0 + offset, pfa=1e-6, doppler_uncertainty=6.0 * window)
        y, hit = fed_symbols(r, lk, 997)
        assert_symbols_after_the_hit(y, lk, hit, 2, 1, psnr)


# (code length, spc, period SNR dB, design offset dB, seed): BPSK at one period per symbol near its
# floor, the design about the truth.
SHORT_LINKS = [(511, 2, 1.0, 0.0, 3), (1023, 2, 1.0, 0.0, 13), (1023, 2, 0.5, -1.0, 5), (2047, 2, 0.0, -2.0, 11)]


class TestShortStream:
    # The refine held for carrier acquisition's early test, sized 15 dB under the hit's C/N0 (400 to
    # 700 periods at 0 to 1 dB), though the fine stage's tone stood clear long before: a stream that
    # ended 350 periods after the hit gave no symbol at all. Every symbol after the hit must come
    # out and hold theory 2 dB worse.
    @pytest.mark.parametrize("sf, spc, psnr, offset, seed", SHORT_LINKS,
                             ids=[f"{sf}-spc{spc}-{p}db-s{s}" for sf, spc, p, _, s in SHORT_LINKS])
    def test_every_symbol_of_a_short_stream_comes_out(self, sf, spc, psnr, offset, seed):
        code = np.random.default_rng(seed).integers(0, 2, sf).astype(np.uint8)
        cn0 = psnr - 10 * np.log10(sf / 1e6)
        window = 1e6 / sf
        lk = LinkStream(m=2, max_sym=3000, doppler=0.7 * window, delay=456.7, cn0=cn0, seed=seed, code=code, spc=spc,
                        chip_rate=1e6, periods_per_symbol=1)
        r = dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=2,
                                   cn0_dbhz=cn0 + offset, pfa=1e-6, doppler_uncertainty=3.0 * window)
        ys, hit = [], None
        with r:
            while lk.at < lk.n and (hit is None or lk.symbols_sent() < hit + 350):
                ys.append(r.steps(lk.block(997)))
                if hit is None and (r.tracking or r.refining):
                    hit = lk.symbols_sent()
        end = lk.symbols_sent()
        assert hit is not None and hit + 350 <= end
        y = np.concatenate(ys)
        assert y.size >= 0.98 * (end - hit - 12)
        # Too short for the usual 300 symbols of settling: all but the first 50 count, and, over so
        # few, the low end of the SER's 99 % interval must lie within theory 2 dB worse.
        errors, _, _ = best_alignment(y, lk.data[max(0, end - y.size - 16):end], 2, 50)
        with ber.BerMeter(m=2) as meter:
            assert meter.interval(errors, y.size - 50).lo <= ber.ber_theory_ser(2, 10 ** ((psnr - 2.0) / 10))



class TestHandOff:
    # The hand-off check sums each period's samples into half-chip bins and correlates them with
    # the code at half-chip offsets around the hit. With the offsets a quarter chip off the half
    # chips (a hit a quarter chip into a chip at four samples per chip, a third at three) the bins
    # straddled chip edges and the check read the code a quarter (a sixth) of a chip low, so that
    # a little noise more moved a loop on the code half a chip off it: the seed-811 draw 179 of the
    # sweep (1023 chips, spc 4, four points at 13 periods per symbol, 4.6 dB) had its refine loop
    # restarted 0.6 chips off, lost the code, and carrier acquisition gave up (68 % of the symbols
    # out, SER 0.66). A clean link, its hit at every sample of a chip: the first check's read.
    @pytest.mark.parametrize("spc, shift", [(4, s) for s in range(4)] + [(3, s) for s in range(3)])
    def test_the_check_reads_the_code_at_any_hit_phase(self, spc, shift):
        code = np.random.default_rng(5).integers(0, 2, 127).astype(np.uint8)
        cn0 = 20.0 + 10 * np.log10(1e6 / 127)
        lk = gold_link(m=4, n_sym=40, doppler=900.0, delay=2345.0 + shift, cn0=cn0, seed=shift, code=code, spc=spc,
                       periods_per_symbol=4)
        r = dsss.AsyncDsssReceiver(lk.code, chip_rate=1e6, symbol_rate=lk.symbol_rate, spc=spc, m=4, cn0_dbhz=cn0,
                                   pfa=1e-6, doppler_uncertainty=2000.0)
        P, hand = lk.period, None
        with r:
            for at in range(0, lk.x.size - P, P):
                r.steps(lk.x[at:at + P])
                blob = r.get_state()
                # The check's record: offsets, periods, the offsets' centre, the first clear
                # check's peak against it and that check's index (+1).
                hand = struct.unpack_from("<5d", blob, len(blob) - HAND_BYTES)
                if r.refining and hand[4] >= 1:
                    break
            assert r.refining and hand[4] >= 1
            hit = at + P - start_offset(r)
        miss = (hand[2] + hand[3] - lk.chip_phase(hit) + 63.5) % 127 - 63.5
        assert abs(miss) < 0.15


def put(blob, off, fmt, v):
    b = bytearray(blob)
    struct.pack_into(fmt, b, off, v)
    return bytes(b)


class TestBlob:
    # Version 5 had neither the seam symbol's fields nor the hand-off check's sums at its end;
    # such a blob still restores, and a twin restored from it while tracking, past the seam,
    # goes on as the original does.
    def test_version_5_blob_restores(self, link):
        code, _, x = link
        a, X, s = geometry(code, x)
        r = make(code)
        r.steps(x[:s + 8 * P + 77])
        blob = r.get_state()
        old = bytearray(blob[:-V6_BYTES])
        struct.pack_into("<H", old, 4, 5)
        struct.pack_into("<I", old, 8, len(old))
        twin = make(code)
        twin.set_state(bytes(old))
        rest = x[s + 8 * P + 77:s + 8 * P + 30077]
        np.testing.assert_array_equal(twin.steps(rest), r.steps(rest))

    def test_layout(self, link):
        code, _, x = link
        r = make(code)
        r.steps(x[:LEAD + 40 * P + 5])
        blob = r.get_state()
        assert len(blob) == r.state_bytes()
        assert blob[:4] == b"ADRX" and struct.unpack_from("<HB", blob, 4) == (7, 1)
        assert struct.unpack_from("<I", blob, 8)[0] == len(blob)
        assert struct.unpack_from("<Q", blob, 16)[0] == 1
        assert struct.unpack_from("<d", blob, 32)[0] == struct.unpack_from("<d", blob, 40)[0] == r.doppler_hz
        assert struct.unpack_from("<QQq", blob, 56) == (4, 8, 8)
        up, down, n_up, n_down = struct.unpack_from("<ddII", blob, 128)
        assert (up, down, n_up, n_down) == (0.5, 0.3, 30, 15)
        assert blob[160:164] == b"ACQR"
        tags = [blob[i:i + 4] for i in range(160, len(blob) - 8 * P) if blob[i:i + 4] in (b"CSTS", b"DLL ", b"CAQR")]
        assert tags.count(b"CSTS") >= 2 and tags.count(b"CAQR") >= 1 and tags.count(b"DLL ") >= 2
        pending = struct.unpack_from("<Q", blob, 96)[0]
        assert 0 < pending < P

    @pytest.mark.parametrize("off,fmt,value", [
        (0, "<4s", b"ADRY"),
        (4, "<H", 1),
        (4, "<H", 3),
        (16, "<Q", 3),
        (56, "<Q", 5),
        (64, "<Q", 6),
        (72, "<q", 6),
        (80, "<Q", 3),
        (96, "<Q", P + 1),
        (160, "<4s", b"XXXX"),
        (-24 - V6_BYTES, "<d", float("nan")),
        (-16 - V6_BYTES, "<d", float("inf")),
        (-HAND_BYTES, "<d", 1000.0),
        (-HAND_BYTES + 8, "<d", float("nan")),
    ], ids=["tag", "version", "old_version", "state", "segments", "sps", "n", "refine_segments", "pending", "child",
            "amplitude", "amplitude_im", "hand_offsets", "hand_periods"])
    def test_refused_blobs_change_nothing(self, link, off, fmt, value):
        code, _, x = link
        r = make(code)
        r.steps(x[:LEAD + 40 * P + 5])
        before = r.get_state()
        with pytest.raises(ValueError, match="set_state rejected the blob"):
            r.set_state(put(before, off, fmt, value))
        assert r.get_state() == before

    def test_sizes_and_types(self, link):
        code, _, _ = link
        r = make(code)
        with pytest.raises(ValueError, match="state blob size mismatch"):
            r.set_state(r.get_state() + b"\0")
        with pytest.raises(TypeError, match="set_state expects bytes"):
            r.set_state(bytearray(r.get_state()))


CODE = (np.arange(127) % 3 == 0).astype(np.uint8)


class TestSurface:
    def test_start_values(self):
        r = make(CODE)
        expect = dict(tracking=0, refining=0, doppler_hz=0.0, cn0_dbhz_est=0.0, segments=4, sps=8, n=8,
                      chip_phase=0.0, code_rate=1.0, lock=0.0, norm_freq=0.0, locked=0, lock_metric=0.0,
                      lock_threshold=0.5, code_locked=0)
        assert {k: getattr(r, k) for k in expect} == expect
        assert r.steps_max_out() == 0
        for k in ("nco_freq", "car_last_error", "car_nco_freq", "mpsk_last_error"):
            assert isinstance(getattr(r, k), float)
        y = r.steps(np.zeros(1000, np.complex64))
        assert y.dtype == np.complex64 and y.size == 0

    @pytest.mark.parametrize("sps,n", [(2, 2), (3, 2), (4, 4), (5, 4), (6, 6), (7, 6), (8, 8), (12, 8)])
    def test_carrier_arms_follow_sps(self, sps, n):
        assert make(CODE, sps=sps).n == n

    def test_positional_order(self):
        r = dsss.AsyncDsssReceiver(CODE, CHIP_RATE, SYM_RATE, SPC, 2, 55.0, 0.001, 0.9, 100.0, 2, 6, 0, 0.5, 4, 14.0,
                                   64, 8, False, 10, 0.0)
        assert (r.segments, r.sps, r.n) == (2, 6, 6)

    @pytest.mark.parametrize("kw", [
        {"sps": 1}, {"m": 3}, {"m": 0}, {"segments": 0}, {"refine_n_fft": 0}, {"refine_zero_pad": 0},
        {"refine_samples_per_symbol": 0}, {"carrier_freq_hz": -1.0}, {"carrier_freq_hz": float("nan")},
        {"symbol_rate": 0.0}, {"chip_rate": float("nan")}, {"pfa": 0.0}, {"spc": 0},
    ], ids=lambda kw: "-".join(f"{k}={v}" for k, v in kw.items()))
    def test_refused_parameters(self, kw):
        (key,) = kw
        with pytest.raises(ValueError, match=f"^{key} must "):
            make(CODE, **kw)

    # A code-period rate of 1 kHz at 16 refine samples a symbol needs no extra refine rate: the
    # refine blocks are refine_n_fft samples, and two-sample ones have an all-zero Hann window.
    @pytest.mark.parametrize("nfft, refused", [(1, True), (2, True), (3, False), (4, False)])
    def test_refine_blocks_whose_window_is_all_zeros_are_refused(self, nfft, refused):
        kw = dict(chip_rate=31000.0, symbol_rate=1000.0, doppler_uncertainty=10.0, refine_samples_per_symbol=16,
                  refine_n_fft=nfft)
        if not refused:
            x = (np.random.default_rng(nfft).standard_normal(20000) * (1 + 1j)).astype(np.complex64)
            assert np.all(np.isfinite(make(CODE, **kw).steps(x)))
            return
        with pytest.raises(ValueError, match=f"^refine_n_fft={nfft} gives refine blocks of two samples, whose Hann "
                                             "window is all zeros; use refine_n_fft >= 3$"):
            make(CODE, **kw)

    def test_empty_code_and_unsafe_inputs(self):
        with pytest.raises(ValueError, match="^the code must hold at least 1 chip$"):
            make(np.zeros(0, np.uint8))
        with pytest.raises(TypeError):
            make(CODE.astype(np.int64))
        r = make(CODE)
        with pytest.raises(TypeError):
            r.steps(np.zeros(10, np.complex128))
        with pytest.raises(TypeError, match="out must be a writable"):
            r.steps(np.zeros(10, np.complex64), out=np.zeros(10, np.complex128))
        with pytest.raises(ValueError, match=r"out has 9 elements, need >= 10"):
            r.steps(np.zeros(10, np.complex64), out=np.zeros(9, np.complex64))

    @pytest.mark.parametrize("args", [(1, 6, 3), (4, 0, 2), (0, 8, 2), (4, 8, 0), (4, 8, 10), (4, 9, 2)])
    def test_refused_chain_keeps_the_chain(self, args):
        r = make(CODE)
        with pytest.raises(ValueError, match=r"configure_chain_raw failed \(rc=-1\)"):
            r.configure_chain_raw(*args)
        assert (r.segments, r.sps, r.n) == (4, 8, 8)

    def test_repinning(self, link):
        code, _, x = link
        r = make(code)
        assert r.configure_chain_raw(segments=6, sps=8, n=8) is None
        assert (r.segments, r.sps, r.n) == (6, 8, 8)
        r.reset()
        assert (r.segments, r.sps, r.n) == (6, 8, 8)
        r.steps(x[:200000])
        assert r.tracking == 1 and r.locked == 1
        r.configure_chain_raw(2, 4, 4)
        assert (r.segments, r.sps, r.n, r.locked, r.lock_metric, r.tracking) == (2, 4, 4, 0, 0.0, 1)
        assert r.configure_lock_raw(0.5, 0.3, 4, 0.1, 3, 3) is None

    @pytest.mark.parametrize("cut", [100000, 100100, 100200])
    def test_repinning_while_tracking_keeps_code_and_carrier(self, link, cut):
        # Whatever partial period is dropped, the new chain starts aligned on the next
        # sample and at the carrier the old one had.
        code, bits, x = link
        r = make(code)
        r.steps(x[:cut])
        f = r.car_nco_freq
        r.configure_chain_raw(4, 8, 8)
        assert abs(r.car_nco_freq - f) * FS < 2.0
        y, _ = feed(r, x[cut:], [60000])
        assert r.code_locked == 1 and r.locked == 1
        assert symbol_errors(y, bits, 300) == 0

    def test_search_grid(self):
        r = make(CODE)
        assert r.configure_search_raw(doppler_bins=1, n_noncoh=4) is None
        with pytest.raises(ValueError, match=r"configure_search_raw failed \(rc=-1\)"):
            r.configure_search_raw(doppler_bins=2, n_noncoh=1)

    def test_reset_returns_to_searching(self, link):
        code, _, x = link
        r = make(code)
        r.steps(x[:100000])
        assert r.tracking == 1
        r.reset()
        assert (r.tracking, r.refining, r.doppler_hz, r.cn0_dbhz_est, r.chip_phase, r.code_rate) == (
            0, 0, 0.0, 0.0, 0.0, 1.0)
        fresh, _ = feed(make(code), x[:100000], [])
        again, _ = feed(r, x[:100000], [])
        np.testing.assert_array_equal(again, fresh)

    def test_lifecycle(self):
        with make(CODE) as r:
            assert r.tracking == 0
        for call in (lambda: r.tracking, lambda: r.steps(np.zeros(4, np.complex64)), r.reset, r.get_state):
            with pytest.raises(RuntimeError, match="destroyed"):
                call()
        assert r.destroy() is None
        with pytest.raises(TypeError):
            type("Sub", (dsss.AsyncDsssReceiver,), {})
        assert dsss.AsyncDsssReceiver.__doc__.startswith("Create an AsyncDsssReceiver in the searching state.")
