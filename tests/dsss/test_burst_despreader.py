"""Burst despreader on NumPy-built bursts: symbols and bits, preamble pull-in, tracking of a
carrier offset, the payload statistics, block invariance, reset and twin restore, and the
state blob."""
import struct

import numpy as np
import pytest

from kelvane import dsss
from support.kn_burst import c64, noise, preamble, rotate, spread

BD = dsss.BurstDespreader
rng0 = np.random.default_rng(2024)
CODE31 = rng0.integers(0, 2, 31, dtype=np.uint8)
ACQ128 = rng0.integers(0, 2, 128, dtype=np.uint8)
DATA32 = rng0.integers(0, 2, 32, dtype=np.uint8)
BITS = rng0.integers(0, 2, 200, dtype=np.uint8)


def preamble_burst(reps=4, nbits=40, f=0.0, phase=0.0, sigma2=0.0, seed=0):
    sig = np.concatenate([preamble(ACQ128, reps, 4), spread(BITS[:nbits], DATA32, 4)])
    y = rotate(sig, f, phase=phase)
    if sigma2:
        y = y + noise(np.random.default_rng(seed), len(y), sigma2)
    return c64(y)


def armed(reps=4, **kw):
    d = BD(DATA32, sf=32, sps=4, **kw)
    d.set_acq(ACQ128, reps)
    return d


def test_clean_burst_symbols_and_bits():
    x = c64(spread(BITS[:30], CODE31, 4))
    d = BD(CODE31, sf=31, sps=4)
    s = d.steps(x)
    assert s.dtype == np.complex64 and len(s) == 30
    assert np.array_equal(s.real < 0, BITS[:30].astype(bool))
    np.testing.assert_allclose(np.abs(s.real), 1.0, rtol=1e-5)
    assert d.lock_metric == pytest.approx(1.0, abs=1e-6)
    assert d.stat_n == 30
    d.reset()
    b = d.bits(x)
    # bit 1 for a non-negative real part: the payload inverted
    assert b.dtype == np.uint8 and np.array_equal(b, 1 - BITS[:30])


@pytest.mark.parametrize("bad", [np.nan, np.inf, 3e38])
def test_a_corrupt_sample_costs_one_symbol(bad):
    # The period holding it comes out as it is; the loops skip it and track on.
    x = c64(rotate(spread(BITS[:60], CODE31, 4), 2e-4, phase=0.3))
    x[10 * 124 + 7] = bad
    d = BD(CODE31, sf=31, sps=4, init_norm_freq=2e-4)
    s = d.steps(x)
    good = np.arange(60) != 10
    assert len(s) == 60 and np.array_equal(s.real[good] < 0, BITS[:60][good].astype(bool))
    assert d.stat_n == 59 and d.lock_metric > 0.99 and np.isfinite(d.code_phase)


@pytest.mark.parametrize("name", ["norm_freq", "bn_carrier", "bn_code"])
def test_non_finite_loop_settings_are_refused(name):
    d = BD(CODE31, sf=31, sps=4)
    before = getattr(d, name)
    with pytest.raises(ValueError, match=f"^{name} must be finite$"):
        setattr(d, name, float("nan"))
    assert getattr(d, name) == before


def test_preamble_periods_emit_nothing():
    d = armed(4)
    assert len(d.steps(preamble_burst(4, 40))) == 40
    assert d.stat_n == 40


def test_preamble_alone_switches_to_data_code():
    d = armed(4)
    x = preamble_burst(4, 10)
    assert len(d.steps(x[:4 * 512])) == 0
    assert d.stat_n == 0 and d.lock_stat == 0.0
    assert len(d.steps(x[4 * 512:])) == 10


@pytest.mark.parametrize("reps, f0, bn", [(4, 1.8e-4, 0.05), (4, 1.9e-4, 0.05), (16, 1.8e-4, 0.05),
                                          (16, 1.8e-4, 0.1)])
def test_tracks_carrier_offset_in_noise(reps, f0, bn):
    # 2e-4 cycles per sample, 1 rad, Es/N0 = 128 per symbol
    d = armed(reps, init_norm_freq=f0, bn_carrier=bn)
    s = d.steps(preamble_burst(reps, 200, f=2e-4, phase=1.0, sigma2=1.0, seed=reps))
    assert len(s) == 200
    assert np.array_equal(s.real < 0, BITS.astype(bool))
    assert d.norm_freq == pytest.approx(2e-4, rel=0.05)
    assert d.lock_metric > 0.98


@pytest.mark.parametrize("sigma2", [1.0, 4.0])
def test_snr_statistics(sigma2):
    # The prompt sums N = 128 samples: Re^2 ~ N^2 + N s2/2, Im^2 ~ N s2/2, so the estimate
    # is 2 Es/N0 with Es/N0 = N / s2.
    d = armed(4, bn_carrier=0.01)
    d.steps(preamble_burst(4, 200, sigma2=sigma2, seed=int(sigma2)))
    expect = 2 * 128 / sigma2
    assert d.snr_est == pytest.approx(expect, rel=0.2)
    assert d.lock_stat ** 2 / d.stat_n == pytest.approx(d.snr_est + 1, rel=1e-9)


def test_initial_frequency_survives_a_longer_preamble_code():
    # The carrier integrator holds the advance of one period of the code in use: a
    # 128-chip preamble before a 32-chip data code keeps the initial frequency.
    f = 2e-4
    d = armed(4, init_norm_freq=f, bn_carrier=0.01)
    x = preamble_burst(4, 10, f=f)
    d.steps(x[:512])
    assert d.norm_freq == pytest.approx(f, rel=0.01)
    d.steps(x[512:])
    assert d.norm_freq == pytest.approx(f, rel=0.01)


@pytest.mark.parametrize("phase0, bn_code", [(0.5, 0.01), (-0.4, 0.02), (0.3, 0.01)])
def test_code_loop_pulls_in_a_chip_offset(phase0, bn_code):
    # Starting a fraction of a chip off the signal's chip boundaries costs prompt energy at
    # first; the early-late loop recovers it.
    bits = np.resize(BITS, 300)
    x = spread(bits, DATA32, 4)
    y = c64(x + noise(np.random.default_rng(1), len(x), 0.5))
    d = BD(DATA32, sf=32, sps=4, init_chip_phase=phase0, bn_code=bn_code, bn_carrier=0.01)
    s = d.steps(y)
    assert len(s) >= 299
    assert np.array_equal(s.real < 0, bits[:len(s)].astype(bool))
    assert np.mean(np.abs(s.real[:3])) < 0.85
    assert np.mean(np.abs(s.real[-50:])) > 0.9


@pytest.mark.parametrize("eps", [2e-4, -3e-4])
def test_code_loop_follows_a_chip_rate_offset(eps):
    # The chips arrive (1 + eps) times faster than nominal; the code rate follows.
    bits = np.resize(BITS, 300)
    chips = (1 - 2.0 * np.tile(DATA32, 300)) * np.repeat(1 - 2.0 * bits, 32)
    t = np.arange(int(len(chips) * 4 * (1 - eps))) * (1 + eps)
    y = c64(chips[np.floor(t / 4).astype(int)] + noise(np.random.default_rng(2), len(t), 0.5))
    s = BD(DATA32, sf=32, sps=4, bn_code=0.02, bn_carrier=0.01).steps(y)
    assert len(s) >= 298
    assert np.array_equal(s.real < 0, bits[:len(s)].astype(bool))
    assert np.mean(np.abs(s.real[-50:])) > 0.85


def test_set_norm_freq():
    d = BD(CODE31, sf=31, sps=4)
    d.norm_freq = 0.01
    assert d.norm_freq == 0.01
    x = c64(rotate(spread(BITS[:20], CODE31, 4), 0.01))
    s = d.steps(x)
    assert np.array_equal(s.real < 0, BITS[:20].astype(bool))


def test_bandwidth_setters():
    d = BD(CODE31, sf=31, sps=4, bn_carrier=0.05, bn_code=0.01)
    assert (d.bn_carrier, d.bn_code) == (0.05, 0.01)
    d.bn_carrier, d.bn_code = 0.02, 0.003
    assert (d.bn_carrier, d.bn_code) == (0.02, 0.003)


SPLITS = {
    "one block": [None],
    "single samples": [1] * 700,
    "odd sizes": [1, 127, 513, 3, 1000],
    "period-sized": [512] * 4 + [128] * 3,
}


@pytest.mark.parametrize("method", ["steps", "bits"])
@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
def test_block_invariance(method, split):
    x = preamble_burst(4, 60, f=1e-4, phase=0.3, sigma2=2.0, seed=9)
    ref = getattr(armed(4, init_norm_freq=1e-4), method)(x)
    d = armed(4, init_norm_freq=1e-4)
    parts, i = [], 0
    for n in split:
        n = len(x) - i if n is None else n
        parts.append(getattr(d, method)(x[i:i + n]))
        i += n
    parts.append(getattr(d, method)(x[i:]))
    assert np.array_equal(np.concatenate(parts), ref)


def test_reset_reproduces_the_first_run():
    x = preamble_burst(4, 60, f=1e-4, sigma2=2.0, seed=5)
    d = armed(4, init_norm_freq=1e-4)
    first = d.steps(x)
    state = (d.norm_freq, d.code_phase, d.snr_est, d.stat_n)
    d.reset()
    assert d.stat_n == 0 and d.lock_metric == 0.0
    assert np.array_equal(d.steps(x), first)
    assert (d.norm_freq, d.code_phase, d.snr_est, d.stat_n) == state


@pytest.mark.parametrize("cut", [700, 2048, 2100, 3001])   # mid-preamble, at the switch, payload
def test_twin_restore(cut):
    x = preamble_burst(4, 60, f=1e-4, sigma2=2.0, seed=7)
    a = armed(4, init_norm_freq=1e-4)
    a.steps(x[:cut])
    b = armed(4, init_norm_freq=1e-4)
    b.set_state(a.get_state())
    assert b.get_state() == a.get_state()
    assert np.array_equal(a.steps(x[cut:]), b.steps(x[cut:]))
    assert (a.norm_freq, a.snr_est, a.stat_n) == (b.norm_freq, b.snr_est, b.stat_n)


def test_blob_layout():
    d = armed(3, init_norm_freq=0.01, init_chip_phase=2.5, bn_carrier=0.04, bn_code=0.02)
    blob = d.get_state()
    assert len(blob) == d.state_bytes() == 296
    assert blob[:4] == b"BDSP"
    assert struct.unpack_from("<HBBI", blob, 4) == (2, 1, 0, 296)
    q = lambda off: struct.unpack_from("<Q", blob, off)[0]
    f = lambda off: struct.unpack_from("<d", blob, off)[0]
    assert (q(16), q(64)) == (0, 0)                       # code references
    assert (q(24), q(32), q(40)) == (32, 4, 128)          # sf, sps, N
    assert f(48) == pytest.approx(2 * np.pi * 0.01) and f(56) == 2.5
    assert (q(72), q(80), q(88)) == (128, 3, 3)           # La, acq_reps, periods left
    assert (f(96 + 24), f(96 + 32), f(96 + 40)) == (0.04, 0.7071067811865476, 1.0)
    assert f(144 + 24) == 0.02
    assert (f(200), f(208), f(216)) == (pytest.approx(2 * np.pi * 0.01), 2.5, 1.0)
    assert q(288) == 0


@pytest.mark.parametrize("construction", [
    lambda: BD(CODE31, sf=31, sps=4), lambda: BD(np.ones(1000, np.uint8), sf=1000, sps=16), lambda: armed(7),
])
def test_state_bytes_fixed(construction):
    assert construction().state_bytes() == 296


def patched(blob, off, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, off, value)
    return bytes(b)


BAD_BLOBS = {
    "tag": lambda b: b"BDSQ" + b[4:],
    "version": lambda b: patched(b, 4, "<H", 1),
    "marker": lambda b: patched(b, 6, "<B", 0),
    "length field": lambda b: patched(b, 8, "<I", 295),
    "sf": lambda b: patched(b, 24, "<Q", 16),
    "sps": lambda b: patched(b, 32, "<Q", 8),
    "N": lambda b: patched(b, 40, "<Q", 64),
    "acquisition code length": lambda b: patched(b, 72, "<Q", 64),
    "more periods left than armed": lambda b: patched(b, 88, "<Q", 9),
}


@pytest.mark.parametrize("bad", BAD_BLOBS.values(), ids=BAD_BLOBS.keys())
def test_blob_refused_leaves_object_unchanged(bad):
    src = armed(4, init_norm_freq=1e-4)
    src.steps(preamble_burst(4, 20, f=1e-4))
    d = armed(4)
    d.steps(preamble_burst(4, 5)[:1000])
    before = d.get_state()
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        d.set_state(bad(src.get_state()))
    assert d.get_state() == before


def test_blob_with_preamble_refused_without_acquisition_code():
    src = armed(4)
    d = BD(DATA32, sf=32, sps=4)
    blob = patched(src.get_state(), 72, "<Q", 0)           # La matches the plain object
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        d.set_state(blob)
    d.set_state(BD(DATA32, sf=32, sps=4).get_state())


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("code, kw", [
    (CODE31, dict(sf=0, sps=4)), (CODE31, dict(sf=32, sps=4)), (CODE31, dict(sf=31, sps=1)),
    (CODE31, dict(sf=31, sps=0)), (np.zeros(0, np.uint8), dict(sf=1, sps=4)),
    # non-finite start values and bandwidths would leave the phases undefined
    (CODE31, dict(sf=31, sps=4, init_norm_freq=NAN)), (CODE31, dict(sf=31, sps=4, init_chip_phase=INF)),
    (CODE31, dict(sf=31, sps=4, bn_carrier=NAN)), (CODE31, dict(sf=31, sps=4, bn_code=-INF)),
])
def test_creation_refused(code, kw):
    with pytest.raises(ValueError, match=f"^({'|'.join(kw)}) must "):
        BD(code, **kw)


def test_sf_below_code_length_uses_the_first_chips():
    x = c64(spread(BITS[:12], CODE31[:16], 4))
    s = BD(CODE31, sf=16, sps=4).steps(x)
    assert np.array_equal(s.real < 0, BITS[:12].astype(bool))


@pytest.mark.parametrize("acq_code, reps", [(np.zeros(0, np.uint8), 4), (ACQ128, 0)])
def test_set_acq_off(acq_code, reps):
    d = armed(4)
    d.set_acq(acq_code, reps)
    x = c64(spread(BITS[:10], DATA32, 4))
    assert len(d.steps(x)) == 10
    d.reset()                                              # nothing to re-arm
    assert len(d.steps(x)) == 10


def test_non_finite_samples_do_not_break_the_object():
    d = armed(4)
    x = preamble_burst(4, 10)
    x[100:110] = np.nan
    d.steps(x)
    d.reset()
    assert len(d.steps(preamble_burst(4, 10))) == 10
