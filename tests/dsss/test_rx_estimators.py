"""The continuous receivers' estimators, called directly on arrays through the module's
exported functions and checked against NumPy models of the same record and against the truth
the record was drawn from: the coarse residual from lag products, the symbols' offset and
span estimate, block sizes, the amplitude from adjacent partials, the fine stage's energy and
tone residuals on a ring of kept samples, and its coherence."""
import ctypes as C

import numpy as np
import pytest

from support.kn_ctypes import fn

P = C.c_void_p
U64, I32, D = C.c_uint64, C.c_int32, C.c_double

coarse = fn("dsss", "kn_rx_sums_coarse", D, P, U64)
symbol_residual = fn("dsss", "kn_rx_sums_symbol_residual", D, P, U64, U64, D)
symbol_residual_at = fn("dsss", "kn_rx_sums_symbol_residual_at", D, P, U64, U64, U64, D)
symbol_offset = fn("dsss", "kn_rx_sums_symbol_offset", U64, P, U64, U64, D)
fine_residual = fn("dsss", "kn_rx_sums_fine_residual", D, P, U64, I32, U64, D, P)
block_periods = fn("dsss", "kn_rx_block_periods", U64, U64)
block_residual = fn("dsss", "kn_rx_sums_block_residual", D, P, U64, I32, U64, D)
lag_amp_take = fn("dsss", "kn_rx_lag_amp_take", None, P, P, P, U64, U64)
mean_magnitude = fn("dsss", "kn_rx_mean_magnitude", D, P, U64, U64)
energy_residual = fn("dsss", "kn_rx_kept_energy_residual", D, P, D)
kept_fine_residual = fn("dsss", "kn_rx_kept_fine_residual", D, P, D, D, P, D)
coherence = fn("dsss", "kn_rx_fine_coherence", D, D, I32)


class Kept(C.Structure):
    _fields_ = [("ring", P), ("cap", U64), ("count", U64), ("Ns", U64), ("rate", D), ("symbol_rate", D),
                ("m", I32)]


def ptr(a):
    return a.ctypes.data_as(P)


def noise(rng, n, sigma):
    return sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2)


def points(rng, m, n):
    return np.exp(2j * np.pi * rng.integers(0, m, n) / m) * (np.exp(1j * np.pi / 4) if m == 4 else 1)


# ---- coarse residual from the segment partials' lag products ----------------------------

def lag_sums(parts, nl):
    """Sums over periods of conj(p_i) p_{i+L}, L = 1 .. nl, of periods given as rows."""
    return np.array([np.sum(parts[:, L:] * np.conj(parts[:, :-L])) for L in range(1, nl + 1)])


def coarse_model(lags, S):
    """Where sum_L Re(lags_L e^{-j 2 pi nu L / S}) peaks over [-S/2, S/2), grid and parabola."""
    nl = len(lags)
    L = np.arange(1, nl + 1)
    energy = lambda nu: np.sum((lags * np.exp(-2j * np.pi * np.multiply.outer(nu, L) / S)).real, axis=-1)
    G = max(128, 32 * S)
    grid = -0.5 * S + S / G * np.arange(G)
    e = energy(grid)
    b = int(np.argmax(e))
    nu, h = grid[b], S / G
    em, ep = energy(np.array(nu - h)), energy(np.array(nu + h))
    den = em - 2 * e[b] + ep
    return nu + 0.5 * h * (em - ep) / den if den < 0 else nu


@pytest.mark.parametrize("seed", range(6))
def test_coarse_residual_finds_the_tone_through_the_data(seed):
    rng = np.random.default_rng(seed)
    S = int(rng.choice([2, 4, 8, 16, 40]))
    nu = rng.uniform(-0.45, 0.45) * S  # cycles per code period, within the segment rate
    K = 200
    i = np.arange(S)
    # Data change every period: only the lag products within a period carry the tone.
    parts = (np.exp(2j * np.pi * nu * (np.arange(K)[:, None] * S + i) / S) * points(rng, 2, K)[:, None]
             + noise(rng, K * S, 0.5).reshape(K, S))
    nl = min(S - 1, 32)
    lags = lag_sums(parts, nl).astype(np.complex128)
    got = coarse(ptr(lags), S)
    assert got == pytest.approx(coarse_model(lags, S), abs=1e-9)
    assert abs(got - nu) < 0.02


def test_coarse_residual_of_one_segment_is_zero():
    lags = np.zeros(1, np.complex128)
    assert coarse(ptr(lags), 1) == 0.0


# ---- symbols of several periods: offset and span estimate -------------------------------

def symbol_sums(rng, m, pps, o, K, res, sigma):
    """K period sums of m-point symbols of pps periods, the first whole one starting at period
    o, turning by res cycles per period, with complex noise of std sigma."""
    n_sym = K // pps + 2
    d = points(rng, m, n_sym)[(np.arange(K) - o) // pps + 1]
    return (d * np.exp(2j * np.pi * res * np.arange(K)) + noise(rng, K, sigma)).astype(np.complex64)


def offset_model(q, pps, res):
    z = q.astype(np.complex128) * np.exp(-2j * np.pi * res * np.arange(len(q)))
    e = [np.sum(np.abs(z[o:o + (len(q) - o) // pps * pps].reshape(-1, pps).sum(1)) ** 2) for o in range(pps)]
    return int(np.argmax(e))


@pytest.mark.parametrize("m,pps,seed", [(2, 2, 0), (4, 4, 1), (8, 5, 2), (2, 20, 3), (4, 7, 4), (8, 16, 5)])
def test_symbol_offset_is_where_the_symbols_start(m, pps, seed):
    rng = np.random.default_rng(seed)
    o = int(rng.integers(0, pps))
    res = rng.uniform(-0.01, 0.01)
    q = symbol_sums(rng, m, pps, o, 1024, res, 0.5)
    got = symbol_offset(ptr(q), len(q), pps, res)
    assert got == offset_model(q, pps, res) == o


@pytest.mark.parametrize("m,pps,res,seed", [(2, 2, 0.1, 0), (4, 4, -0.05, 1), (8, 8, 0.03, 2), (2, 20, -0.02, 3),
                                            (4, 16, 0.011, 4)])
def test_symbol_span_estimate_reads_the_residual(m, pps, res, seed):
    # Lags up to pps / 2 and unwrapped one on the next: the estimate holds wherever L * res
    # stays unambiguous at the first lag (|res| < 1/2). Pairs across a data step only add
    # noise: at two periods per symbol half of them do (a spread of about 0.002 here).
    rng = np.random.default_rng(seed)
    q = symbol_sums(rng, m, pps, int(rng.integers(0, pps)), 4096, res, 0.3)
    c = rng.uniform(-0.002, 0.002)  # a coarse value near the truth: the estimate adds to it
    got = symbol_residual(ptr(q), len(q), pps, c)
    assert abs(got - res) < 0.006


@pytest.mark.parametrize("m,pps,res,seed", [(8, 19, -0.2666, 0), (8, 17, 0.004, 1), (4, 11, 0.3, 2), (2, 2, -0.1, 3),
                                            (8, 9, 0.0015, 4)])
def test_symbol_span_estimate_within_symbols_has_no_data_self_noise(m, pps, res, seed):
    # Pairs across a boundary carry that boundary's data step for every lag, so on 1024
    # noiseless sums at 19 periods per symbol the estimate over all pairs came out past the
    # block stage's ambiguity of 1/(8 pps); the pairs within one symbol give the residual.
    rng = np.random.default_rng(seed)
    o = int(rng.integers(0, pps))
    q = symbol_sums(rng, m, pps, o, 1024, res, 0.0)
    c = res + rng.uniform(-0.01, 0.01)
    got = symbol_residual_at(ptr(q), len(q), pps, o, c)
    assert abs(got - res) < 1e-5
    assert symbol_residual_at(ptr(q), len(q), 1, 0, c) == c


def test_symbol_span_estimate_without_several_periods_is_the_coarse_value():
    q = np.ones(64, np.complex64)
    assert symbol_residual(ptr(q), 64, 1, 0.125) == 0.125


# ---- fine residual from the M-th power of period sums ------------------------------------

@pytest.mark.parametrize("m,snr_db,seed", [(2, 6.0, 0), (4, 10.0, 1), (8, 14.0, 2)])
def test_fine_residual_folds_a_clear_tone(m, snr_db, seed):
    rng = np.random.default_rng(seed)
    res = rng.uniform(-0.4, 0.4) / m  # within the M-fold interval
    K = 1024
    q = (points(rng, m, K) * np.exp(2j * np.pi * res * np.arange(K))
         + noise(rng, K, 10 ** (-snr_db / 20))).astype(np.complex64)
    folded = I32(-1)
    got = fine_residual(ptr(q), K, m, 1, 0.0, C.byref(folded))
    assert folded.value == 1
    assert abs(got - res) < 1e-4


def test_fine_residual_of_noise_falls_back_on_the_span_estimate():
    rng = np.random.default_rng(7)
    q = noise(rng, 1024, 1.0).astype(np.complex64)
    folded = I32(-1)
    assert fine_residual(ptr(q), len(q), 8, 1, 0.01, C.byref(folded)) == 0.01
    assert folded.value == 0


# ---- block sizes ---------------------------------------------------------------------------

@pytest.mark.parametrize("pps", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 20, 21, 49, 64, 97, 100])
def test_blocks_tile_the_symbol_with_the_least_size_from_four(pps):
    B = block_periods(pps)
    want = pps if pps <= 4 else next(b for b in range(4, pps + 1) if pps % b == 0)
    assert B == want and pps % B == 0


@pytest.mark.parametrize("m,pps,snr_db,seed", [(4, 4, 3.0, 0), (8, 8, 6.0, 1), (8, 20, 6.0, 2), (2, 6, 0.0, 3)])
def test_block_residual_refines_the_span_estimate(m, pps, snr_db, seed):
    # The span estimate is a few thousandths of a cycle per period off; the blocks' M-th power
    # (B times the period SNR) pulls it to the residual, whatever symbol offset the record has.
    rng = np.random.default_rng(seed)
    res = rng.uniform(-0.01, 0.01)
    q = symbol_sums(rng, m, pps, int(rng.integers(0, pps)), 2048, res, 10 ** (-snr_db / 20))
    est = res + rng.uniform(-0.003, 0.003)
    got = block_residual(ptr(q), len(q), m, pps, est)
    assert abs(got - res) < 3e-4


def test_block_residual_of_noise_keeps_the_span_estimate():
    rng = np.random.default_rng(9)
    q = noise(rng, 2048, 1.0).astype(np.complex64)
    assert block_residual(ptr(q), len(q), 8, 8, 0.002) == 0.002


# ---- amplitude from adjacent partials -----------------------------------------------------

@pytest.mark.parametrize("S,amp,snr_db,seed", [(2, 1.0, 0.0, 0), (4, 1e-3, -3.0, 1), (8, 50.0, 3.0, 2),
                                               (40, 0.2, -10.0, 3)])
def test_lag_amplitude_is_the_signal_s_whatever_the_noise_data_and_turn(S, amp, snr_db, seed):
    rng = np.random.default_rng(seed)
    K = 4000
    turn = rng.uniform(-0.2, 0.2)  # a residual carrier turns the products but keeps their size
    sigma = amp * 10 ** (-snr_db / 20)
    k = np.arange(K * S)
    parts = (amp * np.repeat(points(rng, 8, K), S) * np.exp(2j * np.pi * turn * k / S)
             + noise(rng, K * S, sigma)).astype(np.complex64)
    lag = np.zeros(2)
    count = U64(0)
    lag_amp_take(ptr(lag), C.byref(count), ptr(parts), parts.size, S)
    assert count.value == K
    # The model: mean adjacent product per period, averaged with weight max(1/n, 1/512).
    want = 0j
    z = parts.astype(np.complex128).reshape(K, S)
    per = np.mean(np.conj(z[:, :-1]) * z[:, 1:], axis=1)
    for n, a in enumerate(per, 1):
        want += max(1.0 / n, 1.0 / 512) * (a - want)
    assert complex(*lag) == pytest.approx(want, rel=1e-9)
    # Over the last ~512 periods the noise averages out of |lag| (the turn stays in its phase).
    assert np.hypot(*lag) == pytest.approx(amp ** 2, rel=0.25 if snr_db < -5 else 0.1)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_lag_amplitude_leaves_out_a_non_finite_period(bad):
    S = 4
    parts = np.ones(3 * S, np.complex64)
    parts[S + 1] = bad
    lag = np.zeros(2)
    count = U64(0)
    lag_amp_take(ptr(lag), C.byref(count), ptr(parts), parts.size, S)
    assert count.value == 2 and np.allclose(lag, [1.0, 0.0])


def test_lag_amplitude_takes_whole_periods_only():
    parts = np.ones(10, np.complex64)
    lag = np.zeros(2)
    count = U64(0)
    lag_amp_take(ptr(lag), C.byref(count), ptr(parts), parts.size, 4)
    assert count.value == 2


def test_mean_magnitude_per_segment():
    sums = np.array([3 + 4j, -6 + 8j, 0], np.complex64)
    assert mean_magnitude(ptr(sums), 3, 5) == pytest.approx((5 + 10 + 0) / (3 * 5))
    assert mean_magnitude(ptr(sums), 0, 5) == 0.0


# ---- the fine stage on a ring of kept samples ------------------------------------------

def kept_ring(rng, m, Ns, n_sym, f, rate, sigma, cap, phase_at=0):
    """A ring of `cap` slots holding the latest of n_sym m-point symbols of Ns samples (offset
    phase_at samples), turning by f Hz at `rate`; the ring written from slot 0 on."""
    x = np.repeat(points(rng, m, n_sym + 1), Ns)[phase_at:phase_at + n_sym * Ns]
    x = x * np.exp(2j * np.pi * f * np.arange(x.size) / rate) + noise(rng, x.size, sigma)
    count = x.size
    ring = np.zeros(cap, np.complex64)
    for i, v in enumerate(x):
        ring[i % cap] = v
    return ring, count


@pytest.mark.parametrize("m,Ns,f_rel,wrap,seed", [(2, 8, 0.3, False, 0), (4, 4, -0.7, True, 1), (8, 16, 1.2, True, 2),
                                                  (2, 4, -1.6, True, 3)])
def test_energy_residual_reads_the_offset_at_any_ring_position(m, Ns, f_rel, wrap, seed):
    # The symbols' energy peak follows the carrier whatever the data and order, and the ring
    # is read from its oldest kept sample on wherever the writes wrapped.
    rng = np.random.default_rng(seed)
    Rs = 1000.0
    rate = Rs * Ns
    f = f_rel * Rs
    cap = 600 * Ns
    n_sym = 900 if wrap else 500
    ring, count = kept_ring(rng, m, Ns, n_sym, f, rate, 0.5, cap, phase_at=int(rng.integers(0, Ns)))
    k = Kept(ptr(ring), cap, count, Ns, rate, Rs, m)
    got = energy_residual(C.byref(k), 2.0 * Rs)
    assert abs(got - f) < 0.01 * Rs


def test_energy_residual_needs_a_dozen_symbols():
    ring = np.ones(64, np.complex64)
    k = Kept(ptr(ring), 64, 11 * 4, 4, 4000.0, 1000.0, 2)
    assert np.isnan(energy_residual(C.byref(k), 2000.0))


@pytest.mark.parametrize("m,delta,seed", [(2, 3.0, 0), (4, -7.5, 1), (8, 2.0, 2)])
def test_kept_tone_refines_the_branch_estimate(m, delta, seed):
    rng = np.random.default_rng(seed)
    Rs, Ns = 1000.0, 4
    rate = Rs * Ns
    f0 = 120.0
    cap = 1024 * Ns
    ring, count = kept_ring(rng, m, Ns, 1024, f0 + delta, rate, 0.2, cap)
    k = Kept(ptr(ring), cap, count, Ns, rate, Rs, m)
    clear = I32(-1)
    got = kept_fine_residual(C.byref(k), f0, -1.0, C.byref(clear), 0.0)
    assert clear.value == 1
    assert abs(got - (f0 + delta)) < 0.2


@pytest.mark.parametrize("m,Ns,off,seed", [(8, 8, 0.7, 3), (8, 6, -1.4, 4), (8, 8, 0.3, 5), (4, 4, -0.8, 6),
                                         (4, 8, 1.3, 7)])
def test_kept_tone_takes_its_branch_from_the_symbol_halves(m, Ns, off, seed):
    # The estimate f0 that carrier acquisition hands over can lie more than half a branch (a
    # symbol rate over m) off the carrier; the tone is still read on the carrier's own branch.
    rng = np.random.default_rng(seed)
    Rs = 250.0
    rate = Rs * Ns
    f = 130.0
    cap = 256 * Ns
    ring, count = kept_ring(rng, m, Ns, 256, f, rate, 0.5, cap, phase_at=int(rng.integers(0, Ns)))
    k = Kept(ptr(ring), cap, count, Ns, rate, Rs, m)
    clear = I32(-1)
    got = kept_fine_residual(C.byref(k), f + off * Rs / m, -1.0, C.byref(clear), 0.0)
    assert clear.value == 1
    assert abs(got - f) < 0.01 * Rs / m


def test_kept_tone_of_noise_keeps_the_branch_estimate():
    rng = np.random.default_rng(5)
    cap = 4096
    ring = noise(rng, cap, 1.0).astype(np.complex64)
    k = Kept(ptr(ring), cap, cap, 4, 4000.0, 1000.0, 4)
    clear = I32(-1)
    assert kept_fine_residual(C.byref(k), 42.0, -1.0, C.byref(clear), 0.0) == 42.0
    assert clear.value == 0


@pytest.mark.parametrize("esn0,M", [(0.5, 2), (2.0, 2), (4.0, 4), (10.0, 4), (8.0, 8), (40.0, 8), (200.0, 2)])
def test_coherence_matches_a_draw(esn0, M):
    rng = np.random.default_rng(11)
    g = min(esn0, 100.0)  # the model counts SNRs above 20 dB as 20 dB
    s = np.sqrt(g) + noise(rng, 2_000_000, 1.0)
    z = np.abs(s) ** 2 * np.exp(1j * M * np.angle(s))
    want = abs(np.mean(z)) ** 2 / np.mean(np.abs(z) ** 2)
    assert coherence(esn0, M) == pytest.approx(want, rel=0.03, abs=2e-3)


@pytest.mark.parametrize("m,seed", [(2, 0), (2, 1), (2, 2)])
def test_kept_tone_on_a_short_record_with_the_code_closing_in(m, seed):
    # Carrier acquisition can end after some fifteen symbols on a strong link, while the code
    # loop is still closing in over the first of them (sizes from 0.1 up, 9 dB per symbol): their
    # spread kept a clear tone under a gate of half the symbol count, and the estimate handed
    # over, a sixth of the symbol rate off, stood (loop 1 never pulled it in: every symbol random).
    rng = np.random.default_rng(seed)
    Rs, Ns, n_sym = 225.0, 64, 16
    rate = Rs * Ns
    f = 130.0
    ring, count = kept_ring(rng, m, Ns, n_sym, f, rate, 0.0, n_sym * Ns)
    size = np.repeat(np.linspace(0.1, 1.0, n_sym), Ns)
    ring = (ring * size + noise(rng, ring.size, 2.0)).astype(np.complex64)
    k = Kept(ptr(ring), ring.size, count, Ns, rate, Rs, m)
    clear = I32(-1)
    got = kept_fine_residual(C.byref(k), f + Rs / 6, -1.0, C.byref(clear), 0.0)
    assert clear.value == 1
    assert abs(got - f) < 0.02 * Rs
