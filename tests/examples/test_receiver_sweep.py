"""The receiver sweep's scoring, on outputs with planted faults: what it reports is what the
output did (an ideal receiver scores clean whatever its rotation or start, a slip or a lost
symbol shows as a lost lock, a short output as symbols missing), and its stream puts the
data where it says."""
import importlib.util
import math
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("receiver_sweep", ROOT / "bench" / "receiver_sweep.py")
sweep = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(sweep)


def stream(m, pps=1, ppm=0.0):
    c = sweep.draw_config(1, 0)
    c.update(kind="random", sf=31, spc=2, pps=pps, m=m, ppm=ppm, psnr=sweep.FLOOR_DB[m], delay=37.3, doppler=0.0)
    code = sweep.make_code("random", 31, np.random.default_rng(2))
    return c, code, sweep.Stream(c, code, 1500)


def ideal(st, m, start, rot):
    """What a perfect receiver returns: the data from symbol `start` on, rotated by `rot`
    points, on the receivers' constellation (QPSK on the diagonals)."""
    sent = st.symbols_before(st.n)
    grid = np.pi / 4 if m == 4 else 0.0
    return np.exp(1j * (2 * np.pi * (st.data[start:sent] + rot) / m + grid)).astype(np.complex64)


def slip(y, m):
    y = y.copy()
    y[len(y) // 2:] *= np.exp(2j * np.pi / m)
    return y


def drop(y, m):
    return np.delete(y, len(y) // 2)


def cut(y, m):
    return y[:int(0.9 * len(y))]


@pytest.mark.parametrize("m,fault,faults", [
    (2, None, []), (4, None, []), (8, None, []),
    (2, slip, ["gap", "lock"]), (8, slip, ["gap", "lock"]),
    (4, drop, ["gap", "lock"]),
    (2, cut, ["out"]),
])
def test_scores_follow_the_output(m, fault, faults):
    _, _, st = stream(m)
    hit = 40
    y = ideal(st, m, hit, rot=1)
    if fault:
        y = fault(y, m)
    r = sweep.score(y, st, m, hit, esn0_db=sweep.FLOOR_DB[m], settle=50)
    assert sweep.verdict(r) == faults
    if fault is None:
        assert r["errors"] == 0 and r["frac"] == 1.0


@pytest.mark.parametrize("m,pps,ppm", [(2, 1, 0.0), (4, 3, 9.5), (8, 2, -7.0)])
def test_the_stream_carries_its_data_on_its_chip_clock(m, pps, ppm):
    """Noise-free samples despread at the true chip positions give back the data symbols."""
    c, code, st = stream(m, pps, ppm)
    st.sigma = 0.0
    st.phase = 0.0
    x = st.block(st.n).astype(np.complex128)
    chip = np.floor(st.chip_at(np.arange(st.n) + 0.5)).astype(np.int64)   # chip under each sample's middle
    wipe = x * (1.0 - 2.0 * code[chip % len(code)])
    symbol = chip // (len(code) * pps) + st.before
    full = np.arange(st.before + 1, st.symbols_before(st.n) - 1)
    sums = np.bincount(symbol, weights=wipe.real, minlength=full[-1] + 1)[full] + \
        1j * np.bincount(symbol, weights=wipe.imag, minlength=full[-1] + 1)[full]
    got = np.round(np.angle(sums) * m / (2 * math.pi)).astype(np.int64) % m
    assert np.array_equal(got, st.data[full])
