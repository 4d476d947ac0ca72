"""A continuous DSSS link in NumPy: M-PSK data spread by a Gold code (whole code periods
per symbol), a fractional delay, a carrier offset and complex noise at a given C/N0, and
the decision check that resolves the receiver's phase ambiguity and symbol offset."""
from dataclasses import dataclass

import numpy as np

from .acq_oracle import chips_sampled, lfsr, noise


def gold31(shift=3):
    """A Gold code of length 31 from a preferred pair of degree-5 m-sequences."""
    return lfsr([5, 2], 5, 31) ^ np.roll(lfsr([5, 4, 3, 2], 5, 31), shift)


@dataclass
class Link:
    x: np.ndarray          # complex64 received stream
    data: np.ndarray       # transmitted symbol indices, data[0] the one in flight at sample 0
    code: np.ndarray
    spc: int
    chip_rate: float
    symbol_rate: float
    m: int
    delay: float           # samples from sample 0 to a code period's and a symbol's start
    doppler: float         # Hz
    cn0: float

    @property
    def period(self):
        return len(self.code) * self.spc

    def chip_phase(self, at=0):
        """Code position at sample `at`, chips."""
        return ((at - self.delay) / self.spc) % len(self.code)


def _clean(code, spc, data, before, per_symbol, delay, m, doppler, fs, k):
    """The noise-free received samples at sample indices k."""
    index = np.floor((k - delay) / per_symbol).astype(np.int64) + before
    s = chips_sampled(code, spc, k - delay) * np.exp(2j * np.pi * data[index] / m)
    return s * np.exp(2j * np.pi * doppler / fs * k + 0.7j)


def link(m=2, n_sym=1500, doppler=1500.0, delay=1234.4, cn0=60.0, seed=1, code=None, spc=2, chip_rate=1e6,
         periods_per_symbol=8):
    code = gold31() if code is None else code
    rng = np.random.default_rng(seed)
    sf = len(code)
    per_symbol = sf * spc * periods_per_symbol
    n = int(n_sym * per_symbol + delay)
    before = int(np.ceil(delay / per_symbol))  # symbols (partly) before `delay`
    data = rng.integers(0, m, n_sym + before)
    fs = spc * chip_rate
    s = _clean(code, spc, data, before, per_symbol, delay, m, doppler, fs, np.arange(n))
    s = s + noise(rng, n, np.sqrt(fs * 10 ** (-cn0 / 10)))
    return Link(s.astype(np.complex64), data, np.asarray(code, np.uint8), spc, chip_rate,
                chip_rate / (sf * periods_per_symbol), m, delay, doppler, cn0)


class LinkStream:
    """The same link drawn block by block, for streams too long to hold at once: data for
    up to `max_sym` symbols, `block(n)` the next n samples (noise drawn as it goes)."""

    def __init__(self, m=2, max_sym=1500, doppler=1500.0, delay=1234.4, cn0=60.0, seed=1, code=None, spc=2,
                 chip_rate=1e6, periods_per_symbol=8):
        self.code = np.asarray(gold31() if code is None else code, np.uint8)
        self.rng = np.random.default_rng(seed)
        sf = len(self.code)
        self.per_symbol = sf * spc * periods_per_symbol
        self.before = int(np.ceil(delay / self.per_symbol))
        self.data = self.rng.integers(0, m, max_sym + self.before)
        self.n = int(max_sym * self.per_symbol + delay)
        self.spc, self.chip_rate, self.m, self.delay, self.doppler, self.cn0 = spc, chip_rate, m, delay, doppler, cn0
        self.symbol_rate = chip_rate / (sf * periods_per_symbol)
        self.fs = spc * chip_rate
        self.at = 0

    def block(self, n):
        n = min(n, self.n - self.at)
        k = np.arange(self.at, self.at + n)
        s = _clean(self.code, self.spc, self.data, self.before, self.per_symbol, self.delay, self.m, self.doppler,
                   self.fs, k)
        s = s + noise(self.rng, n, np.sqrt(self.fs * 10 ** (-self.cn0 / 10)))
        self.at += n
        return s.astype(np.complex64)

    def symbols_sent(self):
        """Data symbols whose span has fully arrived."""
        return int(np.floor((self.at - self.delay) / self.per_symbol)) + self.before


def decisions(y, m):
    """Position (0 .. M-1) of the nearest M-PSK point of every symbol, on the receivers'
    constellation: BPSK and eight points on the axes, four points on the diagonals. The grid
    is fixed rather than estimated from the symbols: at the eight-point floor an eighth-power
    estimate over a few thousand symbols is noise, and it set the grid 22 degrees off."""
    grid = np.pi / 4 if m == 4 else 0.0
    return np.round((np.angle(y) - grid) * m / (2 * np.pi)).astype(np.int64) % m


def best_alignment(y, data, m, settle):
    """(errors, offset, rotation) of the decisions after `settle` symbols against the data,
    over every symbol offset and constellation rotation."""
    d = decisions(y, m)[settle:]
    best = None
    for lo in range(len(data) - len(d) + 1):
        offset = lo - settle
        ref = data[lo:lo + len(d)]
        for rot in range(m):
            errors = int(np.count_nonzero((d + rot) % m != ref))
            if best is None or errors < best[0]:
                best = (errors, offset, rot)
    return best
