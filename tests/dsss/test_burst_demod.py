"""Burst demodulator on NumPy-built bursts: frame bits, frequency and chirp-rate estimates,
symbols, soft bits and the SNR estimate, the conditions that find no frame, and the
read-backs across demodulations."""
import ctypes

import numpy as np
import pytest

from kelvane import dsss
from support.kn_burst import c64, noise, preamble, rotate, spread
from support.kn_ctypes import fn
from support.kn_sync import mseq

SPC, REPS, FS = 4, 5, 4e6
rng0 = np.random.default_rng(77)
ACQ = rng0.integers(0, 2, 500, dtype=np.uint8)
DC = rng0.integers(0, 2, 50, dtype=np.uint8)
SYNC = rng0.integers(0, 2, 13, dtype=np.uint8)
PAYLOAD = rng0.integers(0, 2, 400, dtype=np.uint8)
P = 500 * REPS * SPC            # preamble samples


def frame(n):
    return np.concatenate([SYNC, PAYLOAD[:n - 13]])


def burst(bits, f=0.0, rate=0.0, sigma2=0.0, lead=100, tail=300, phase=0.4, seed=0, acq=ACQ, reps=REPS):
    sig = np.concatenate([np.zeros(lead), preamble(acq, reps, SPC), spread(bits, DC, SPC), np.zeros(tail)])
    y = rotate(sig, f, rate, phase, t0=lead)
    if sigma2:
        y = y + noise(np.random.default_rng(seed), len(y), sigma2)
    return c64(y)


def demod(frame_syms=93, max_rate=0.0, acq=ACQ, reps=REPS, sync=SYNC, prior=(0.012, 100), **kw):
    d = dsss.BurstDemod(DC, spc=SPC, chip_rate=1e6, max_rate=max_rate, frame_syms=frame_syms, **kw)
    d.set_preamble(acq, reps)
    if sync is not None:
        d.set_sync(sync)
    d.set_prior(*prior)
    return d


def test_clean_burst():
    bits = frame(93)
    d = demod()
    out = d.demod(burst(bits, f=0.012))
    assert out.dtype == np.uint8 and np.array_equal(out, bits)
    assert d.frame_offset == 0 and d.n_symbols >= 93
    assert d.est_freq_hz == pytest.approx(0.012 * FS, abs=2.0)
    s, llr = d.symbols(), d.llrs()
    assert s.dtype == np.complex64 and llr.dtype == np.float32 and len(s) == len(llr) == 93
    np.testing.assert_allclose(s.real, 1 - 2.0 * bits, atol=1e-3)
    assert np.array_equal(llr > 0, bits == 0)              # positive for bit 0
    assert d.est_n0 < 1e-5


@pytest.mark.parametrize("f, prior, sigma2", [(0.012, 0.0118, 2.0), (-0.03, -0.0302, 4.0), (0.001, 0.0, 4.0)])
def test_noisy_bursts(f, prior, sigma2):
    # 200 samples per symbol: Es/N0 = 200 / sigma2; the normalised symbols' noise level is
    # its inverse, and the LLRs are 4 Re z / n0.
    bits = frame(200)
    d = demod(200, prior=(prior, 100))
    out = d.demod(burst(bits, f=f, sigma2=sigma2, seed=int(sigma2 * 10)))
    assert np.array_equal(out, bits)
    assert d.est_freq_hz == pytest.approx(f * FS, abs=0.5e-6 * FS)
    assert 1 / d.est_n0 == pytest.approx(200 / sigma2, rel=0.3)
    z = d.symbols()
    assert np.mean(np.abs(z.real)) == pytest.approx(1.0, rel=1e-5)
    np.testing.assert_allclose(d.llrs(), 4 * z.real / np.float32(d.est_n0), rtol=1e-4, atol=1e-3)
    assert d.est_snr_db > 20


@pytest.mark.parametrize("f, rate, prior", [(0.01, 2e-9, 0.0101), (-0.02, -3e-9, -0.0198)])
def test_chirped_bursts(f, rate, prior):
    bits = frame(93)
    d = demod(max_rate=1e-8, prior=(prior, 100))
    out = d.demod(burst(bits, f=f, rate=rate, sigma2=1.0, seed=3))
    assert np.array_equal(out, bits)
    assert d.est_rate_hz == pytest.approx(rate * FS**2, rel=0.05)
    # The frequency is the chirp's at a point of the preamble, not necessarily its start.
    assert d.est_freq_hz == pytest.approx(f * FS, abs=(abs(rate) * P + 1e-6) * FS)


# A short preamble before a long frame (4 x 63 chips, then 61 symbols of 16 chips at 2
# samples per chip): the rate the squared symbols find must be referred to their own start,
# P samples after the preamble's, or the frequency ends up off by rate x P.
ACQ63 = rng0.integers(0, 2, 63, dtype=np.uint8)
DC16 = rng0.integers(0, 2, 16, dtype=np.uint8)
FS_SHORT, LS_SHORT = 2e6, 32


@pytest.mark.parametrize("rate_hz_s, max_rate", [(0.0, 0.0), (0.0, 1e-6), (2.2e6, 1e-6), (-3.5e6, 1e-6)])
def test_chirped_short_preamble_bursts_and_noise_level(rate_hz_s, max_rate):
    rng = np.random.default_rng(41)
    sigma2 = LS_SHORT / 10 ** 1.2                     # Es/N0 12 dB: est_n0 should be sigma2 / Ls
    n0 = []
    for _ in range(40):
        bits = np.concatenate([SYNC, rng.integers(0, 2, 48, dtype=np.uint8)])
        sig = np.concatenate([preamble(ACQ63, 4, 2), spread(bits, DC16, 2), np.zeros(100)])
        x = rotate(sig, 300.0 / FS_SHORT, rate_hz_s / FS_SHORT**2, rng.uniform(0, 2 * np.pi))
        d = dsss.BurstDemod(DC16, spc=2, chip_rate=1e6, max_rate=max_rate, frame_syms=61)
        d.set_preamble(ACQ63, 4)
        d.set_sync(SYNC)
        d.set_prior(0.0, 0)
        assert np.array_equal(d.demod(c64(x + noise(rng, len(x), sigma2))), bits)
        n0.append(d.est_n0)
    assert np.mean(n0) == pytest.approx(sigma2 / LS_SHORT, rel=0.1)


def delayed(x, tau):
    """x delayed by tau samples (band-limited)."""
    f = np.fft.fftfreq(len(x))
    return np.fft.ifft(np.fft.fft(x) * np.exp(-2j * np.pi * f * tau))


@pytest.mark.parametrize("tau", [0.3, 0.7])              # chips after / before the window's grid
@pytest.mark.parametrize("last", [1.0, 0.6])             # share of the last symbol in the window
def test_chirped_bursts_off_the_sample_grid(tau, last):
    # The later despreadings of the data follow the chips tau samples off the sample grid and
    # a chirp the rate search narrows pass by pass; a window that ends part-way through the
    # last symbol still gives it. 16-chip symbols at 2 samples a chip, Es/N0 12 dB.
    rng = np.random.default_rng(43)
    sigma2, rate = LS_SHORT / 10 ** 1.2, 1e-6
    n0 = []
    for _ in range(16):
        bits = np.concatenate([SYNC, rng.integers(0, 2, 148, dtype=np.uint8)])
        sig = np.concatenate([np.zeros(64), preamble(ACQ63, 4, 2), spread(bits, DC16, 2), np.zeros(64)])
        y = delayed(sig, tau)
        t = np.arange(len(y)) - 64 - tau
        y = y * np.exp(1j * (2 * np.pi * (400.0 / FS_SHORT * t + 0.5 * rng.uniform(-rate, rate) * t * t)
                             + rng.uniform(0, 2 * np.pi)))
        start = int(round(64 + tau))
        end = 64 + 4 * 63 * 2 + (len(bits) - 1) * LS_SHORT + int(last * LS_SHORT)
        d = dsss.BurstDemod(DC16, spc=2, chip_rate=1e6, max_rate=rate, frame_syms=len(bits))
        d.set_preamble(ACQ63, 4)
        d.set_sync(SYNC)
        d.set_prior(0.0, 0)
        x = y[start:end] + noise(rng, end - start, sigma2)
        assert np.array_equal(d.demod(c64(x)), bits)
        n0.append(d.est_n0)
    assert np.mean(n0) == pytest.approx(sigma2 / LS_SHORT, rel=0.1)


@pytest.mark.parametrize("chirped", [False, True])
def test_noise_level_in_the_mean_at_low_snr(chirped):
    # 2 x 127-chip preamble, 64-chip data code, 3 samples a chip, 285 symbols, Doppler in
    # +-20 kHz, the rate searched over +-1 MHz/s, Eb/N0 6 dB, the prior off by up to half an
    # acquisition bin. The preamble's reading of a few frames in twenty lands on a noise peak
    # (elsewhere in the band, or on the squares' neighbouring alias); such a frame's est_n0 is
    # several times the truth and its frequency kHz off, and carries the mean.
    rng = np.random.default_rng(5)
    spc, fs, acq, dc = 3, 3e6, mseq(7, (7, 6)), rng.integers(0, 2, 64, dtype=np.uint8)
    ls, ebn0, max_rate = 64 * spc, 10 ** 0.6, 1e6 / 9e12
    d = dsss.BurstDemod(dc, spc=spc, chip_rate=1e6, max_rate=max_rate, frame_syms=285)
    d.set_preamble(acq, 2)
    d.set_sync(SYNC)
    n0, ferr = [], []
    for _ in range(60):
        bits = np.concatenate([SYNC, rng.integers(0, 2, 272, dtype=np.uint8)])
        f = rng.uniform(-2e4, 2e4) / fs
        r = rng.uniform(-max_rate, max_rate) if chirped else 0.0
        sig = np.concatenate([preamble(acq, 2, spc), spread(bits, dc, spc), np.zeros(200)])
        x = rotate(sig, f, r, rng.uniform(0, 2 * np.pi)) + noise(rng, len(sig), ls / ebn0)
        d.set_prior(f + rng.uniform(-0.5, 0.5) / 381, 0)
        d.demod(c64(x))
        n0.append(d.est_n0 * ebn0)
        ferr.append(abs(d.est_freq_hz - f * fs))
    assert np.mean(n0) == pytest.approx(1.0, abs=0.1) and max(n0) < 2.0
    assert max(ferr) < 300.0


@pytest.mark.parametrize("max_rate", [0.0, 1e-9])
def test_a_tiny_rate_search_keeps_the_noise_level(max_rate):
    # Es/N0 13 dB: est_n0 is sigma2 / 200 whether or not a (needless) rate is searched.
    n0 = []
    for seed in range(6):
        d = demod(max_rate=max_rate)
        assert np.array_equal(d.demod(burst(frame(93), f=0.012, sigma2=10.0, seed=seed)), frame(93))
        n0.append(d.est_n0)
    assert np.mean(n0) == pytest.approx(10.0 / 200, rel=0.1)


def test_without_rate_search_the_rate_is_zero():
    d = demod()
    d.demod(burst(frame(93), f=0.012, sigma2=1.0))
    assert d.est_rate_hz == 0.0


def test_frame_found_after_leading_symbols():
    # Three symbols of another pattern precede the sync word: the search lands on it.
    lead_bits = np.array([1, 0, 1], np.uint8)
    bits = frame(60)
    d = demod(60, prior=(0.005, 50))
    out = d.demod(burst(np.concatenate([lead_bits, bits]), f=0.005, lead=50, sigma2=1.0))
    assert d.frame_offset == 3
    assert np.array_equal(out, bits)


def test_short_preamble_code_uses_one_chip_segments():
    acq7 = np.array([1, 1, 1, 0, 1, 0, 0], np.uint8)
    bits = frame(40)
    d = demod(40, acq=acq7, reps=60, prior=(0.003, 100))
    out = d.demod(burst(bits, f=0.003, acq=acq7, reps=60))
    assert np.array_equal(out, bits)


@pytest.mark.parametrize("reps, est_segments", [(1, 2), (1, 3), (2, 1)])
def test_fewer_than_four_partials_keep_the_prior(reps, est_segments):
    # Too few partials for an estimate: the preamble passes keep the prior and the data
    # symbols still carry the frame.
    bits = frame(40)
    d = demod(40, reps=reps, prior=(0.004, 100), est_segments=est_segments)
    out = d.demod(burst(bits, f=0.004, reps=reps, sigma2=1.0))
    assert np.array_equal(out, bits)
    assert d.est_snr_db == 0.0
    assert d.est_freq_hz == pytest.approx(0.004 * FS, abs=20)   # moved by the data refinement only


def test_sync_longer_than_the_frame():
    # The whole sync word is correlated, so it must lie among the despread symbols; the
    # frame is its first frame_syms symbols.
    bits = frame(30)
    d = demod(8)
    out = d.demod(burst(bits, f=0.012))
    assert np.array_equal(out, SYNC[:8])
    d.set_sync(np.concatenate([SYNC, np.zeros(40, np.uint8)]))   # longer than every symbol
    assert len(d.demod(burst(bits, f=0.012, tail=0))) == 0


NO_FRAME = {
    "frame_syms 0": lambda: (demod(0), burst(frame(93), f=0.012)),
    "no sync word": lambda: (demod(sync=None), burst(frame(93), f=0.012)),
    "no preamble": lambda: (dsss.BurstDemod(DC, frame_syms=93), burst(frame(93), f=0.012)),
    "preamble only": lambda: (demod(), burst(frame(93), f=0.012)[:100 + P]),
    "too few symbols": lambda: (demod(), burst(frame(60), f=0.012, tail=0)),
    "start beyond the input": lambda: (demod(prior=(0.012, 2**63)), burst(frame(93), f=0.012)),
    "start at the top of the range": lambda: (demod(prior=(0.012, 2**64 - 1)), burst(frame(93), f=0.012)),
    "prior not a number": lambda: (demod(prior=(float("nan"), 100)), burst(frame(93), f=0.012)),
}


@pytest.mark.parametrize("case", NO_FRAME.values(), ids=NO_FRAME.keys())
def test_no_frame(case):
    d, x = case()
    out = d.demod(x)
    assert out.dtype == np.uint8 and len(out) == 0
    assert len(d.symbols()) == 0 and len(d.llrs()) == 0
    assert d.frame_offset == 0


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf, 1e4, 1e4j, 3e38])
@pytest.mark.parametrize("where", [100 + 700, 100 + P + 4000, 100 + P + 93 * 200 - 1])
def test_one_bad_sample_costs_no_frame(value, where):
    # A sample that is not a number, infinite or a spike, in the preamble, in the data or on
    # the last sample of the frame: the frame, its noise level and the estimates are those of
    # the clean burst.
    x = burst(frame(93), f=0.012, rate=1e-9, sigma2=2.0)
    d = demod(max_rate=2e-9)
    assert np.array_equal(d.demod(x), frame(93))
    clean = (d.est_freq_hz, d.est_rate_hz, d.est_n0)
    bad = x.copy()
    bad[where] = value
    assert np.array_equal(d.demod(bad), frame(93))
    assert np.isfinite([d.est_freq_hz, d.est_rate_hz, d.est_snr_db, d.est_n0]).all()
    assert d.est_freq_hz == pytest.approx(clean[0], abs=2.0)
    assert d.est_rate_hz == pytest.approx(clean[1], rel=0.05)
    assert d.est_n0 == pytest.approx(clean[2], rel=0.05)
    assert np.isfinite(d.symbols()).all() and np.isfinite(d.llrs()).all()


def test_one_data_sample_enters_estimation():
    x = burst(frame(93), f=0.012)
    d = demod()
    d.demod(x[:100 + P])
    assert d.est_freq_hz == 0.0
    d.demod(x[:100 + P + 1])
    assert d.est_freq_hz == pytest.approx(0.012 * FS, abs=50)
    assert d.n_symbols == 0


def test_failed_demod_clears_readbacks_keeps_noise_level():
    x = burst(frame(93), f=0.012, sigma2=2.0)
    d = demod()
    assert len(d.demod(x)) == 93
    n0 = d.est_n0
    assert len(d.demod(x[:100 + P])) == 0
    assert len(d.llrs()) == len(d.symbols()) == 0
    assert d.est_n0 == n0
    assert (d.n_symbols, d.est_freq_hz, d.est_rate_hz, d.est_snr_db) == (0, 0.0, 0.0, 0.0)


def test_reset_clears_estimates_keeps_frame():
    x = burst(frame(93), f=0.012, sigma2=2.0)
    d = demod()
    bits = d.demod(x)
    s = d.symbols()
    d.reset()
    assert (d.frame_offset, d.n_symbols, d.est_freq_hz, d.est_rate_hz, d.est_snr_db) == (0, 0, 0.0, 0.0, 0.0)
    assert np.array_equal(d.symbols(), s)
    assert np.array_equal(d.demod(x), bits)                # configuration and prior kept


def test_demodulations_are_independent():
    x1 = burst(frame(93), f=0.012, sigma2=2.0, seed=1)
    x2 = burst(1 - frame(93), f=0.012, sigma2=2.0, seed=2)
    d = demod()
    first = d.demod(x1)
    s1 = d.symbols()
    d.demod(x2)
    assert np.array_equal(d.demod(x1), first) and np.array_equal(d.symbols(), s1)


def test_cap_below_frame_keeps_full_readbacks():
    V, U, D = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_double
    lib = lambda name, res, *args: fn("dsss", "burst_demod_" + name, res, *args)
    d = lib("create", V, V, U, U, D, D, D, U, U)(DC.ctypes.data, len(DC), SPC, 1e6, 0.0, 0.0, 93, 10)
    try:
        lib("set_preamble", None, V, V, U, U)(d, ACQ.ctypes.data, len(ACQ), REPS)
        lib("set_sync", None, V, V, U)(d, SYNC.ctypes.data, len(SYNC))
        lib("set_prior", None, V, D, U)(d, 0.012, 100)
        x = burst(frame(93), f=0.012)
        out = np.full(93, 7, np.uint8)
        assert lib("demod", U, V, V, U, V, U)(d, x.ctypes.data, len(x), out.ctypes.data, 10) == 10
        assert np.array_equal(out[:10], frame(93)[:10]) and np.all(out[10:] == 7)
        llrs = np.zeros(93, np.float32)
        assert lib("llrs", U, V, U, V, U)(d, 1, llrs.ctypes.data, 93) == 93
        assert lib("symbols", U, V, U, V, U)(d, 1, None, 93) == 0      # no output: nothing copied
        assert lib("symbols_max_out", U, V, U)(None, 1) == 0
    finally:
        lib("destroy", None, V)(d)


@pytest.mark.parametrize("kw", [
    dict(spc=0), dict(chip_rate=0.0), dict(chip_rate=-1.0), dict(max_rate=-1e-9), dict(max_rate=float("nan")),
    dict(max_rate=float("inf")), dict(est_segments=0),
])
def test_creation_refused(kw):
    (key,) = kw
    with pytest.raises(ValueError, match=f"^{key} must "):
        dsss.BurstDemod(DC, **kw)


def test_creation_refuses_empty_code():
    with pytest.raises(ValueError, match="^data_code must hold at least 1 chip$"):
        dsss.BurstDemod(np.zeros(0, np.uint8))


@pytest.mark.parametrize("code, reps", [(np.zeros(0, np.uint8), 5), (ACQ, 0)])
def test_ignored_preamble_keeps_the_previous_one(code, reps):
    d = demod()
    d.set_preamble(code, reps)
    assert np.array_equal(d.demod(burst(frame(93), f=0.012)), frame(93))


def test_empty_sync_keeps_the_previous_one():
    d = demod()
    d.set_sync(np.zeros(0, np.uint8))
    assert np.array_equal(d.demod(burst(frame(93), f=0.012)), frame(93))


def test_code_doppler_scaling():
    # The data chips run 1 + f/carrier_hz faster: despreading on the scaled chip clock keeps
    # the frame, the nominal clock slips about a chip over it.
    f, carrier = 0.012, 2e8
    h = 1 + f * FS / carrier
    bits = frame(93)
    chips = (1 - 2.0 * np.tile(DC, 93)) * np.repeat(1 - 2.0 * bits, 50)
    data = chips[np.floor(np.arange(int(93 * 50 * SPC / h)) * h / SPC).astype(int)]
    sig = np.concatenate([np.zeros(100), preamble(ACQ, REPS, SPC), data, np.zeros(300)])
    x = c64(rotate(sig, f, phase=0.4, t0=100) + noise(np.random.default_rng(1), len(sig), 1.0))
    scaled, nominal = demod(carrier_hz=carrier), demod()
    assert np.array_equal(scaled.demod(x), bits)
    assert 1 / scaled.est_n0 > 150
    nominal.demod(x)
    assert 1 / nominal.est_n0 < 100


def test_short_preamble_before_long_symbols_resolves_half_cycle_alias():
    # A 15-chip preamble sent 4 times before 168-chip symbols (spc 5) at Eb/N0 20 dB: the
    # preamble alone places the frequency only to about a sixth of a cycle per symbol, and
    # the squared symbols know it modulo half a cycle, so bursts whose preamble estimate fell
    # more than a quarter cycle off used to settle half a cycle per symbol from the truth (every
    # other symbol inverted). Over these seeded draws every frame comes out whole.
    spc, ld = 5, 168
    g = np.random.default_rng(21)
    acq = g.integers(0, 2, 15).astype(np.uint8)
    dc = g.integers(0, 2, ld).astype(np.uint8)
    bits = np.concatenate([SYNC, g.integers(0, 2, 60).astype(np.uint8)])
    fs, sigma2 = spc * 1e6, ld * spc / 100.0
    wrong = []
    for seed in range(40):
        f = g.uniform(-4e3, 4e3) / fs
        sig = np.concatenate([np.zeros(50), preamble(acq, 4, spc), spread(bits, dc, spc), np.zeros(50)])
        y = c64(rotate(sig, f, 0.0, g.uniform(0, 2 * np.pi), t0=50) + noise(np.random.default_rng(seed), len(sig), sigma2))
        d = dsss.BurstDemod(dc, spc=spc, chip_rate=1e6, frame_syms=len(bits))
        d.set_preamble(acq, 4)
        d.set_sync(SYNC)
        d.set_prior(f, 50)
        if not np.array_equal(d.demod(y), bits):
            wrong.append((seed, abs(d.est_freq_hz - f * fs)))
    assert wrong == []


# Short or weak preambles before long symbols, as drawn by the burst sweep: (preamble code
# degree and taps, repetitions, data code length, spc, payload bits, Doppler span Hz, rate
# span Hz/s, Eb/N0 dB, prior error Hz). No frame may read the noise level above twice the
# truth (a frame of 56 symbols reads 1.5 x by chance).
SHORT_PREAMBLES = {
    # 120 chips at 8 dB: a noise peak anywhere in the band often wins the preamble, and the
    # prior (half an acquisition bin off) lies beyond the squares' pull range.
    "15x8 L110": ((4, (4, 3)), 8, 110, 6, 221, 5e3, 1.01e5, 7.6, 6.6e3),
    # the preamble cannot see the rate, and the rate lies beyond the frame search's cap.
    "15x6 L215": ((4, (4, 3)), 6, 215, 4, 18, 2e4, 4.34e5, 9.4, 3.3e4),
    # the first 8-symbol window of the rate search is too short at 7 dB and reads it far off,
    # and the window after it strays by more than the span it narrowed to.
    "1023x2 L222": ((10, (10, 7)), 2, 222, 8, 27, 2e4, 9.67e5, 7.3, 4.8e2),
    # at 6 dB a first rate window of 8 (511x1) or 11 symbols (255x10) reads the rate anywhere
    # in the span, and the windows after it search around that reading.
    "511x1 L203": ((9, (9, 5)), 1, 203, 8, 200, 5e3, 7.98e5, 6.0, 9.8e2),
    "255x10 L189": ((8, (8, 6, 5, 4)), 10, 189, 6, 193, 5e3, 7.67e5, 6.0, 2.0e3),
}


@pytest.mark.parametrize("case", SHORT_PREAMBLES.values(), ids=SHORT_PREAMBLES.keys())
def test_short_preambles_find_frequency_and_rate(case):
    (deg, taps), reps, ld, spc, bits_n, unc, rate_hz, ebn0_db, prior_err = case
    rng = np.random.default_rng(ld)
    acq, dc = mseq(deg, taps), rng.integers(0, 2, ld, dtype=np.uint8)
    fs, ebn0 = spc * 1e6, 10 ** (ebn0_db / 10)
    syms = 13 + bits_n + 16
    max_rate = rate_hz / fs**2
    d = dsss.BurstDemod(dc, spc=spc, chip_rate=1e6, max_rate=max_rate, frame_syms=syms)
    d.set_preamble(acq, reps)
    d.set_sync(SYNC)
    n0, ferr = [], []
    for _ in range(48):
        bits = np.concatenate([SYNC, rng.integers(0, 2, syms - 13, dtype=np.uint8)])
        f, r = rng.uniform(-unc, unc) / fs, rng.uniform(-max_rate, max_rate)
        sig = np.concatenate([preamble(acq, reps, spc), spread(bits, dc, spc), np.zeros(100)])
        x = rotate(sig, f, r, rng.uniform(0, 2 * np.pi)) + noise(rng, len(sig), ld * spc / ebn0)
        d.set_prior(f + rng.uniform(-prior_err, prior_err) / fs, 0)
        d.demod(c64(x))
        assert d.n_symbols > 0 and np.isfinite(d.est_freq_hz) and np.isfinite(d.est_rate_hz)
        n0.append(d.est_n0 * ebn0)
        ferr.append(abs(d.est_freq_hz - f * fs))
    n0 = np.array(n0)
    assert np.all(n0 <= 2.0), np.round(n0, 2)
    assert np.median(n0) == pytest.approx(1.0, abs=0.1)
    assert np.mean(n0) == pytest.approx(1.0, abs=0.1) and np.percentile(ferr, 90) < 100.0


def test_faded_chip_offset_read_again():
    # 7 x 63-chip preamble, 245-chip symbols at 2 samples a chip, chips 0.4 samples off the
    # window's grid, Eb/N0 6 dB, the rate drawn in +-682 kHz/s. The preamble's rate leaves most
    # of such a frame faded, where the chips' offset is first read; the same frames unchirped
    # (same bits, offset, Doppler and noise) set the bar for the CRC and the noise level.
    rng = np.random.default_rng(14)
    spc, ld, reps, syms = 2, 245, 7, 13 + 120 + 16
    acq, dc = mseq(6, (6, 5)), rng.integers(0, 2, ld, dtype=np.uint8)
    fs, ebn0, max_rate = spc * 1e6, 10 ** 0.6, 6.82e5 / (spc * 1e6) ** 2
    d = dsss.BurstDemod(dc, spc=spc, chip_rate=1e6, max_rate=max_rate, frame_syms=syms)
    d.set_preamble(acq, reps)
    d.set_sync(SYNC)
    whole, n0 = {False: 0, True: 0}, {False: [], True: []}
    for _ in range(96):
        bits = np.concatenate([SYNC, rng.integers(0, 2, syms - 13, dtype=np.uint8)])
        tau, f, r = rng.choice([-0.4, 0.4]), rng.uniform(-2e4, 2e4) / fs, rng.uniform(-max_rate, max_rate)
        sig = delayed(np.concatenate([np.zeros(64), preamble(acq, reps, spc), spread(bits, dc, spc), np.zeros(64)]), tau)
        t = np.arange(len(sig)) - 64 - tau
        w = noise(rng, len(sig), ld * spc / ebn0)
        phase, prior = rng.uniform(0, 2 * np.pi), f + rng.uniform(-2e3, 2e3) / fs
        for chirped in (False, True):
            y = sig * np.exp(1j * (2 * np.pi * (f * t + 0.5 * (r if chirped else 0.0) * t * t) + phase)) + w
            d.set_prior(prior, 0)
            whole[chirped] += np.array_equal(d.demod(c64(y[int(round(64 + tau)):])), bits)
            n0[chirped].append(d.est_n0 * ebn0)
    assert whole[True] >= whole[False] - 6, whole
    assert np.median(n0[True]) == pytest.approx(np.median(n0[False]), abs=0.03)


@pytest.mark.parametrize("seed", [6, 128, 933, 1045, 1207])
def test_tiles_runner_up_searched_again(seed):
    # 7 x 63-chip preamble, blind to the rate, before 245-chip symbols at 2 samples a chip and
    # Eb/N0 5 dB: the rate search's first window is cut into six 36-symbol tiles. In these
    # frames a tile on a wrong rate peaks higher than the tile that reads the truth, and the
    # window after the tiles, searched around the winner only, kept the wrong rate.
    spc, ld, reps, syms = 2, 245, 7, 13 + 120 + 16
    acq, dc = mseq(6, (6, 5)), np.random.default_rng(14).integers(0, 2, ld, dtype=np.uint8)
    fs, ebn0, max_rate = spc * 1e6, 10 ** 0.5, 6.82e5 / (spc * 1e6) ** 2
    d = dsss.BurstDemod(dc, spc=spc, chip_rate=1e6, max_rate=max_rate, frame_syms=syms)
    d.set_preamble(acq, reps)
    d.set_sync(SYNC)
    rng = np.random.default_rng([5, seed])
    bits = np.concatenate([SYNC, rng.integers(0, 2, syms - 13, dtype=np.uint8)])
    tau, f, r = rng.uniform(-0.5, 0.5), rng.uniform(-2e4, 2e4) / fs, rng.uniform(-max_rate, max_rate)
    sig = delayed(np.concatenate([np.zeros(64), preamble(acq, reps, spc), spread(bits, dc, spc), np.zeros(64)]), tau)
    t = np.arange(len(sig)) - 64 - tau
    y = sig * np.exp(1j * (2 * np.pi * (f * t + 0.5 * r * t * t) + rng.uniform(0, 2 * np.pi)))
    y = y + noise(rng, len(sig), ld * spc / ebn0)
    d.set_prior(f + rng.uniform(-2e3, 2e3) / fs, 0)
    d.demod(c64(y[int(round(64 + tau)):]))
    assert abs(d.est_rate_hz - r * fs * fs) < 2e3
    assert d.est_n0 * ebn0 < 1.5
