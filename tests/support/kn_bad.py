"""Bad-sample runs: a clean stream, the same stream with one sample replaced, and how
many symbols after it the decisions take to agree with the clean run's again."""
from dataclasses import dataclass
from typing import Callable

import numpy as np

from .kn_sync import mseq

BAD = [1e2, 1e4, float("nan"), float("inf")]
BAD_IDS = ["spike-1e2", "spike-1e4", "nan", "inf"]


def decide(y, m):
    """Nearest M-PSK position of every symbol; -1 where the symbol is not finite."""
    y = np.asarray(y, np.complex128)
    d = np.full(len(y), -1, np.int64)
    ok = np.isfinite(y)
    d[ok] = np.round(np.angle(y[ok]) * m / (2 * np.pi)).astype(np.int64) % m
    return d


def truth_errors(clean, truth, m):
    """Disagreements of the second half of the clean decisions with the sent symbols at the
    best lag and rotation."""
    s0 = len(clean) // 2
    d = clean[s0:]
    best = len(d)
    for lag in range(-60, 61):
        idx = s0 + lag + np.arange(len(d))
        ok = (idx >= 0) & (idx < len(truth))
        if ok.sum() < len(d) - 60:
            continue
        for rot in range(m):
            best = min(best, int(np.count_nonzero((d[ok] + rot) % m != truth[idx[ok]])))
    return best


def symbols_to_recover(got, clean, k0, m):
    """Symbols after index k0 until `got` agrees with the clean run to its end (allowing a
    slip of two symbols and a rotation); None when it stalls or never agrees again."""
    if len(got) < len(clean) - 2:
        return None
    best = None
    for lag in range(-2, 3):
        a = got[k0:]
        b = clean[k0 + lag:k0 + lag + len(a)]
        n = min(len(a), len(b))
        if k0 + lag < 0 or n < len(a) - 2:
            continue
        for rot in range(m):
            miss = np.nonzero(((a[:n] + rot) % m != b[:n]) | (a[:n] < 0))[0]
            r = int(miss[-1]) + 1 if len(miss) else 0
            best = r if best is None else min(best, r)
    return best


@dataclass
class Case:
    make: Callable          # () -> object
    run: Callable           # (object, samples) -> symbols
    state: Callable         # object -> read-backs that must stay finite
    x: np.ndarray
    truth: np.ndarray       # sent symbol positions
    at: int                 # index of the bad sample
    locks: Callable = None  # object -> lock flags, which read as after the clean run again
    m: int = 2


def clean_run(c, destroy=None):
    """(decisions, lock flags) of the case's clean stream."""
    obj = c.make()
    try:
        return decide(c.run(obj, c.x), c.m), (c.locks(obj) if c.locks else None)
    finally:
        if destroy:
            destroy(obj)


def recovered_after(c, clean, value):
    """(symbols to recover, object) for the case's stream with x[at] = value, fed in two
    calls split at the bad sample."""
    x = c.x.copy()
    x[c.at] = value
    obj = c.make()
    head = c.run(obj, x[:c.at])
    got = decide(np.concatenate([head, c.run(obj, x[c.at:])]), c.m)
    return symbols_to_recover(got, clean, len(head), c.m), obj


def assert_recovers(c, clean, value, within, destroy=None):
    """The case with x[at] = value decides as the clean run (decisions, lock flags) again
    within `within` symbols, ends with the clean run's lock flags and finite read-backs;
    returns the object (destroyed first when given)."""
    decisions, locks = clean
    symbols, obj = recovered_after(c, decisions, value)
    try:
        assert symbols is not None and symbols <= within
        assert np.all(np.isfinite(c.state(obj)))
        if c.locks:
            assert c.locks(obj) == locks
    finally:
        if destroy:
            destroy(obj)
    return obj


def spread_periods(periods, spc=4, f=0.0):
    """Rectangular-chip BPSK spread by the degree-5 m-sequence, one data bit per code
    period, the chip clock 1e-4 fast and a carrier of f cycles per sample, starting at
    code position 3; returns (code, samples, bits)."""
    code = mseq()
    L = len(code)
    t = np.arange(periods * L * spc)
    pos = 3.0 + (t + 0.5) * (1 + 1e-4) / spc
    bits = np.random.default_rng(5).integers(0, 2, periods + 2)
    chips = 1.0 - 2.0 * code[np.floor(pos).astype(np.int64) % L]
    x = chips * (1.0 - 2.0 * bits[np.floor(pos / L).astype(np.int64)]) * np.exp(2j * np.pi * f * t + 0.3j)
    return code, x.astype(np.complex64), bits
