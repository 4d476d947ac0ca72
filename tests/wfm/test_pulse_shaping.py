import math

import numpy as np
import pytest

from support.kn_synth import dsp, fptr, ptr, u8p


def rrc(sps, span, beta):
    out = np.full(2 * span * sps + 1, np.nan, np.float32)
    dsp.wfm_rrc_taps(sps, span, fptr(out), beta)
    return out


def rrc_by_spectrum(sps, span, beta):
    """Taps from the root-raised-cosine spectrum by numerical inversion (an oracle that knows
    nothing of the time-domain formula or its special points), scaled to unit energy."""
    t = (np.arange(2 * span * sps + 1) - span * sps) / sps
    edge = (1 + beta) / 2
    f = np.linspace(0, edge, 400001)
    if beta > 0:
        h = np.where(f <= (1 - beta) / 2, 1.0, np.cos(np.pi / (2 * beta) * (f - (1 - beta) / 2)))
    else:
        h = np.ones_like(f)
    taps = np.array([2 * np.trapezoid(h * np.cos(2 * np.pi * f * ti), f) for ti in t])
    return taps / np.sqrt(np.sum(taps ** 2))


@pytest.mark.parametrize("sps, span, beta", [(4, 8, 0.35), (1, 6, 0.25), (2, 4, 0.5), (8, 3, 0.2), (3, 5, 1.0),
                                             (5, 4, 0.125)])
def test_rrc_taps_match_the_inverted_spectrum(sps, span, beta):
    taps = rrc(sps, span, beta).astype(np.float64)
    assert np.all(np.isfinite(taps))
    np.testing.assert_allclose(taps, rrc_by_spectrum(sps, span, beta), atol=2e-6)


@pytest.mark.parametrize("sps, span, beta", [(4, 8, 0.35), (1, 6, 0.25), (2, 10, 0.0), (7, 2, 0.9)])
def test_rrc_taps_unit_energy_symmetric_peaked(sps, span, beta):
    taps = rrc(sps, span, beta)
    assert len(taps) == 2 * span * sps + 1
    assert np.sum(taps.astype(np.float64) ** 2) == pytest.approx(1.0, abs=1e-6)
    np.testing.assert_array_equal(taps, taps[::-1])
    assert np.argmax(taps) == span * sps


def test_rrc_zero_rolloff_is_a_truncated_sinc():
    sps, span = 4, 6
    t = (np.arange(2 * span * sps + 1) - span * sps) / sps
    s = np.sinc(t)
    np.testing.assert_allclose(rrc(sps, span, 0.0), s / np.sqrt(np.sum(s ** 2)), atol=1e-7)


def test_rrc_pair_is_nyquist():
    """A root-raised cosine convolved with itself crosses zero at every other symbol."""
    sps, span, beta = 8, 16, 0.35
    h = rrc(sps, span, beta).astype(np.float64)
    rc = np.convolve(h, h)
    mid = len(rc) // 2
    assert rc[mid] == pytest.approx(1.0, abs=1e-6)
    others = rc[mid % sps::sps]
    others = np.delete(others, mid // sps)
    assert np.max(np.abs(others)) < 2e-3


@pytest.mark.parametrize("sps, span", [(0, 4), (-2, 4), (4, -1)])
def test_rrc_taps_refuse_no_valid_length(sps, span):
    out = np.full(64, 9.0, np.float32)
    dsp.wfm_rrc_taps(sps, span, fptr(out), 0.35)
    assert np.all(out == 9.0)


def test_rrc_span_zero_is_one_unit_tap():
    assert rrc(4, 0, 0.35).tolist() == [1.0]


# ---- polyphase splits ------------------------------------------------------------------------------

def split_model(taps, branches, per_branch):
    padded = np.zeros(branches * per_branch, np.float32)
    k = min(len(taps), len(padded))
    padded[:k] = taps[:k]
    return padded.reshape(per_branch, branches).T.copy()


def split(taps, branches, per_branch):
    taps = np.ascontiguousarray(taps, np.float32)
    out = np.full(max(branches * per_branch, 1), np.nan, np.float32)
    dsp.wfm_polyphase_bank(fptr(taps), len(taps), branches, per_branch, fptr(out))
    return out[:branches * per_branch].reshape(branches, per_branch)


@pytest.mark.parametrize("n_taps, branches, per_branch", [(10, 4, 3), (12, 4, 3), (13, 4, 3), (7, 1, 7), (5, 8, 1),
                                                          (33, 4, 9)])
def test_polyphase_bank_against_numpy(n_taps, branches, per_branch):
    taps = np.arange(1, n_taps + 1, dtype=np.float32)
    np.testing.assert_array_equal(split(taps, branches, per_branch), split_model(taps, branches, per_branch))


def test_polyphase_bank_named_branches():
    b = split(np.arange(10, dtype=np.float32), 4, 3)
    assert b[1].tolist() == [1, 5, 9]
    assert b[3].tolist() == [3, 7, 0]


def test_polyphase_bank_writes_nothing_without_positions():
    out = np.full(4, 9.0, np.float32)
    taps = np.ones(4, np.float32)
    dsp.wfm_polyphase_bank(fptr(taps), 4, 4, 0, fptr(out))
    assert np.all(out == 9.0)


@pytest.mark.parametrize("sps, span, beta", [(4, 8, 0.35), (1, 3, 0.25), (3, 0, 0.5)])
def test_rrc_polyphase_bank_is_the_scaled_split(sps, span, beta):
    out = np.full(sps * (2 * span + 1), np.nan, np.float32)
    dsp.wfm_rrc_polyphase_bank(sps, span, fptr(out), beta)
    scaled = rrc(sps, span, beta) * np.float32(math.sqrt(sps))
    np.testing.assert_array_equal(out.reshape(sps, 2 * span + 1), split_model(scaled, sps, 2 * span + 1))


@pytest.mark.parametrize("sps", [0, -3])
def test_rrc_polyphase_bank_refuses_no_branches(sps):
    out = np.full(16, 9.0, np.float32)
    dsp.wfm_rrc_polyphase_bank(sps, 2, fptr(out), 0.35)
    assert np.all(out == 9.0)


# ---- spreading ---------------------------------------------------------------------------------------

def spread(symbols, code):
    symbols = np.ascontiguousarray(symbols, np.complex64)
    code = np.ascontiguousarray(code, np.uint8)
    out = np.full(max(len(symbols) * len(code), 1), 5 + 5j, np.complex64)
    dsp.wfm_dsss_spread(fptr(symbols), len(symbols), ptr(code, u8p), len(code), fptr(out))
    return out


def test_spreading_against_numpy():
    rng = np.random.default_rng(4)
    sym = (rng.standard_normal(37) + 1j * rng.standard_normal(37)).astype(np.complex64)
    sym[3] = 0
    code = rng.integers(0, 256, 31).astype(np.uint8)  # only the low bit of a chip counts
    out = spread(sym, code)
    want = np.where((code & 1).astype(bool)[None, :], -sym[:, None], sym[:, None]).ravel()
    np.testing.assert_array_equal(out.view(np.uint32), want.astype(np.complex64).view(np.uint32))


def test_spreading_zero_by_a_one_chip_gives_negative_zeros():
    out = spread([0j], [1])
    assert np.signbit(out.real[0]) and np.signbit(out.imag[0])


@pytest.mark.parametrize("symbols, code", [([], [1, 0]), ([1 + 1j], [])])
def test_spreading_empty_writes_nothing(symbols, code):
    assert spread(symbols, code)[0] == 5 + 5j


# ---- continuous chips -----------------------------------------------------------------------------------

def chips(code, data, n, cpb):
    code = np.ascontiguousarray(code, np.uint8)
    data = np.ascontiguousarray(data, np.uint8)
    out = np.full(max(n, 1), 9, np.uint8)
    m = dsp.wfm_cont_dsss_chips(ptr(code, u8p), len(code), ptr(data, u8p), len(data), n, ptr(out, u8p), cpb)
    return m, out


@pytest.mark.parametrize("cpb", [1.0, 3.0, 2.5, 7.3, 0.5, 1023.0])
def test_continuous_chips_against_numpy(cpb):
    rng = np.random.default_rng(int(cpb * 10))
    code = rng.integers(0, 4, 13).astype(np.uint8)
    data = rng.integers(0, 4, 11).astype(np.uint8)
    n = 5000
    m, out = chips(code, data, n, cpb)
    i = np.arange(n)
    bit = np.floor(i * (1.0 / cpb)).astype(np.int64) % len(data)
    assert m == n
    np.testing.assert_array_equal(out, (code[i % len(code)] ^ data[bit]) & 1)


@pytest.mark.parametrize("cpb, changes", [(3.0, [3, 6, 9, 12]), (2.5, [3, 5, 8, 10, 13])])
def test_continuous_chips_data_bit_boundaries(cpb, changes):
    data = np.arange(64, dtype=np.uint8) & 1
    m, out = chips([0], data, 14, cpb)
    assert (np.flatnonzero(np.diff(out)) + 1).tolist() == changes


@pytest.mark.parametrize("args", [
    dict(code=None), dict(data=None), dict(code_len=0), dict(data_len=0), dict(n=0), dict(cpb=0.0), dict(cpb=-2.0),
    dict(cpb=float("nan")), dict(cpb=5e-324),
], ids=["null-code", "null-data", "no-code", "no-data", "n0", "cpb0", "cpb-neg", "cpb-nan", "cpb-reciprocal-inf"])
def test_continuous_chips_refusals(args):
    code = np.array([1, 0, 1], np.uint8)
    data = np.array([1, 1], np.uint8)
    out = np.full(8, 9, np.uint8)
    a = dict(code=ptr(code, u8p), code_len=3, data=ptr(data, u8p), data_len=2, n=8, cpb=2.0)
    a.update({k: (None if v is None else v) for k, v in args.items()})
    m = dsp.wfm_cont_dsss_chips(a["code"], a["code_len"], a["data"], a["data_len"], a["n"], ptr(out, u8p), a["cpb"])
    assert m == 0 and np.all(out == 9)


def test_continuous_chips_bit_index_beyond_64_bits():
    """A tiny chips-per-bit puts the bit index past 2^64; it is reduced modulo the data length."""
    cpb = 1e-300
    data = np.array([0, 1, 1, 0, 1, 0, 0], np.uint8)
    m, out = chips([0], data, 50, cpb)
    r = 1.0 / cpb
    want = [int(data[int(math.floor(i * r)) % len(data)]) for i in range(50)]
    assert m == 50 and out.tolist() == want
