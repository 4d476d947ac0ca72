"""Acquisition sizing and gates against SciPy: per-cell false-alarm probability, thresholds,
look counts, coherent depth, predicted detection probability, straddle loss, tiling."""
import math
import warnings

import numpy as np
import pytest
from scipy import integrate, special, stats

from kelvane import dsss

from support.acq_oracle import chips_sampled, gold_1023, lfsr, m_sequence_127, rows_for_depth, two_period_frames

GOLD = gold_1023()
MSEQ = m_sequence_127()


def quiet(make, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return make(*args, **kw)


def marcum(K, a, b):
    return stats.ncx2.sf(b * b, 2 * K, a * a)


def sinc_mean(x):
    return 1.0 if x <= 0 else integrate.quad(np.sinc, 0, x, epsabs=1e-14)[0] / x


def prior_mean_pd(n, L, a0, T, scallop_step, v, spc):
    """Detection probability averaged over the 8 x 8 x 4 straddle grid (SciPy Marcum Q)."""
    i, j, k = np.meshgrid(np.arange(8), np.arange(8), np.arange(4), indexing="ij")
    S = np.sinc((i + 0.5) * scallop_step) if scallop_step else 1.0
    a = a0 * S * np.sinc((j + 0.5) * v / 8) * (1 - (k + 0.5) * 0.125 / spc)
    return float(np.mean(marcum(L, np.sqrt(2.0 * n * L) * a, T)))


def doppler_points(W, u, v):
    """The burst's 8 Doppler residuals (cycles per period): midpoint quantiles of the distance
    from a Doppler uniform over the uncertainty (u cycles per period) to the nearest whole
    cycle (tiled), or uniform points up to v (one window)."""
    q = (np.arange(8) + 0.5) / 8
    if W < 2 or u <= 0.5:
        return q * v
    f = np.linspace(0.0, u, 2_000_001)
    return np.quantile(np.abs(f - np.round(f)), q)


def rice_ratio(energy):
    """Mean amplitude of noise plus a fixed component of `energy` noise variances, over noise's
    (the Rice mean, L_1/2(-energy / 2))."""
    x = 0.5 * np.asarray(energy, float)
    return (1 + x) * special.i0e(x / 2) + x * special.i1e(x / 2)


OUT_OF_LINE = 0.3  # reference noise, in Ec per chip, of chips out of line with the replica


def lag_reference(b, e, c0, s0, slope, after):
    """Mean reference amplitude over noise's when the window at lag c (periods, on [0, 1))
    holds s(c) of the burst's chips out of line (s0 + slope c below c0, `after` past it),
    each adding noise of b per unit share around the fixed leakage e (16 midpoints below c0)."""
    def cell(sh):
        v = 1 + b * sh
        return np.sqrt(v) * rice_ratio(e / v)
    q = (np.arange(16) + 0.5) / 16 * c0
    below = sum(cell(s0 + slope * c) for c in q) * c0 / 16 if c0 > 0 else 0.0
    return below + (1 - c0) * cell(after)


def cut_frame(lo, J, u, R):
    """(share, data share, lag profile) of the frame over periods [lo, lo + J), the preamble
    over [u, u + R) and data after it, each period correlated circularly."""
    share = max(0.0, min(lo + J, u + R) - max(lo, u))
    data = max(0.0, lo + J - max(lo, u + R))
    edges = sum(w for e, w in ((math.floor(u), 1 - u % 1), (math.floor(u + R), u % 1)) if lo <= e < lo + J and u % 1)
    return share / J, data / J, (0.0, 0.0, 0.0, (data + edges) / J)


def burst_mean_pd(J, R, n, a0, T, scallop_step, rho, spc, W=1, held=None, half=False):
    """Probability that a burst of R preamble periods, placed uniformly on a grid of J-period
    frames, is hit by at least one of the frames overlapping it; each frame's amplitude is
    scaled by its share of the preamble, the straddles are common to the burst's frames. The
    burst's energy off its peak columns (every other window, and its own off the peak when
    rotated) raises the mean reference; with windows, the neighbouring one is a second chance.
    Its chips out of line with the replica raise the reference of the frames at the preamble's
    ends, its data the noise of the frame holding its end. One-period frames (held) test every
    preamble period whole at its own lag. With half rows (a tiled depth of 1) the surface has
    2 W + 1 rows and the neighbouring one is half a cycle away."""
    held = J == 1 if held is None else held
    kappa = 1 + (spc - 1) * (2 * spc - 1) / (3 * spc)
    Ec = a0 ** 2 * spc
    b = OUT_OF_LINE * Ec
    r, i, k = np.meshgrid(np.asarray(rho), np.arange(8), np.arange(4), indexing="ij")
    S = np.sinc((i + 0.5) * scallop_step) if scallop_step else 1.0
    D = np.sinc(r)
    rows, step = (2 * W + 1, 0.5) if half else (W, 1.0)
    energy = 2 * kappa * a0 ** 2 * (rows - D * D) / rows
    a = a0 * S * D * (1 - (k + 0.5) * 0.125 / spc)

    def frame(sh, cell=0.0, lags=(0.0, 0.0, 0.0, 0.0)):
        g = 1 / math.sqrt(1 + Ec * cell)
        Ts = T * lag_reference(b, energy * sh * sh, *lags) * g
        p = marcum(1, math.sqrt(2.0 * n) * a * sh * g, Ts)
        if W >= 2:
            p = 1 - (1 - p) * (1 - marcum(1, math.sqrt(2.0 * n) * a * sh * g * np.sinc(step - r) / D, Ts))
        return p

    found = []
    for o in (np.arange(8) + 0.5) / 8:
        if held:
            # the first frame's windows before the preamble hold its start, 1 - (o - c) of them
            lags = [(o, 1 - o, 1.0, 1.0 if R == 1 else 0.0)] + [(0.0, 0.0, 0.0, 0.0)] * (R - 2)
            lags += [(o, 0.0, 0.0, 1.0)] if R > 1 else []
            frames = [(1.0, 0.0, f) for f in lags]
        else:
            u = o * J
            frames = [cut_frame(lo, J, u, R) for lo in np.arange(0.0, R + u, J)]
        found.append(1 - np.prod([1 - frame(*f) for f in frames if f[0] > 0], axis=0))
    return float(np.mean(found))


def spread_eta(pfa_cell, dof):
    """Gate of a peak over a mean reference of `dof` independent noise amplitudes (rho^2 gamma
    distributed with the reference's spread)."""
    k = dof / (4 * (4 / math.pi - 1))
    return math.sqrt(2 * k * math.expm1(-math.log(pfa_cell) / k))


def burst_spread_pd(J, R, n, a0, T, step, rho, spc, W, dof, half=False):
    d = math.sqrt(3 * (4 / math.pi - 1) / dof)
    return sum(w * burst_mean_pd(J, R, n, a0, T * t, step, rho, spc, W, half=half)
               for w, t in ((2 / 3, 1.0), (1 / 6, max(0.0, 1 - d)), (1 / 6, 1 + d)))


def gate_rows(J, W, rows, half=False):
    p = 2 if J >= 2 else 1
    if W >= 2:
        return 2 * W + 1 if half else W * J * p
    return J * p if rows >= J else p * (rows - 1) + 1


def nc_threshold(L, pfa):
    return math.sqrt(-2 * math.log(pfa)) if L < 2 else math.sqrt(stats.chi2.isf(pfa, 2 * L))


def cell_pfa(pfa, cells):
    return 1 - (1 - pfa) ** (1 / cells)


def windows(unc, span):
    if unc <= span:
        return 1
    F = math.ceil((unc - span) / (2 * span) - 1e-9)
    return 2 * F + 1 if F > 0 else 1


def least_looks(N, a0, v, pfa_cell, spc, pd):
    """The least look count (256 at most) whose prior-mean detection probability meets pd."""
    for L in range(1, 256):
        if prior_mean_pd(N, L, a0, nc_threshold(L, pfa_cell), 0.0, v, spc) >= pd:
            return L
    return 256


def continuous_grid(N, spc, a0, W, r, pfa, pd):
    """(Doppler rows, largest straddle in windows) of a continuous design: half-window rows
    are added to a tiled search on two-period frames when they need fewer looks (or, both at
    256, give the higher prior-mean detection probability)."""
    full = (W, 0.5 * r)
    if not two_period_frames("continuous", N, W):
        return full
    half = (2 * W + 1, 0.25)
    looks = [least_looks(N, a0, v, cell_pfa(pfa, N * rows), spc, pd) for rows, v in (full, half)]
    if looks[1] < looks[0]:
        return half
    if looks == [256, 256]:
        p = [prior_mean_pd(N, 256, a0, nc_threshold(256, cell_pfa(pfa, N * rows)), 0.0, v, spc) for rows, v in (full, half)]
        return half if p[1] > p[0] else full
    return full


# code, spc, chip_rate, cn0, unc (Hz), pfa, pd
CONTINUOUS = [
    (GOLD, 2, 1.023e6, 46.0, 0.0, 1e-3, 0.9),
    (GOLD, 2, 1.023e6, 40.0, 0.0, 1e-3, 0.9),
    (GOLD, 1, 1.023e6, 37.0, 250.0, 1e-2, 0.8),
    (GOLD, 4, 1.023e6, 44.0, 5000.0, 1e-3, 0.95),
    (MSEQ, 4, 1e6, 50.0, 40e3, 1e-3, 0.9),
    (MSEQ, 1, 1.27e5, 45.0, 100.0, 1e-4, 0.5),
]


@pytest.mark.parametrize("case", CONTINUOUS, ids=lambda c: f"{len(c[0])}x{c[1]}@{c[3]}dB,unc{c[4]:g}")
def test_continuous_design_matches_scipy(case):
    code, spc, chip_rate, cn0, unc, pfa, pd = case
    e = quiet(dsss.Acquisition, code, spc=spc, chip_rate=chip_rate, cn0_dbhz=cn0, doppler_uncertainty=unc,
              pfa=pfa, pd=pd)
    sf, N = len(code), len(code) * spc
    span = 0.5 * chip_rate / sf
    W = windows(unc, span)
    assert (e.code_bins, e.sf, e.spc, e.doppler_bins) == (N, sf, spc, W)
    assert e.doppler_span_hz == pytest.approx(span, rel=1e-15)
    assert e.doppler_res_hz == pytest.approx(chip_rate / sf, rel=1e-15)
    fs = chip_rate * spc
    a0 = math.sqrt(10 ** (cn0 / 10) / fs)
    r = unc / span if 0 < unc < span else 1.0
    rows, v = continuous_grid(N, spc, a0, W, r, pfa, pd)

    pfa_cell = cell_pfa(pfa, N * rows)
    assert e.pfa_cell == pytest.approx(pfa_cell, rel=1e-9)
    assert e.eta == pytest.approx(math.sqrt(-2 * math.log(pfa_cell)), rel=1e-6)
    L = e.n_noncoh
    if L == 1:
        assert e.threshold == np.float32(e.eta) * np.float32(0.7978846) and e.eta_nc == 0.0
        T = e.eta
    else:
        assert e.threshold == 0.0
        assert e.eta_nc == pytest.approx(nc_threshold(L, pfa_cell), rel=1e-6)
        T = e.eta_nc
    assert e.pd_predicted == pytest.approx(prior_mean_pd(N, L, a0, T, 0.0, v, spc), rel=1e-6)
    assert e.underpowered == (pd > e.pd_predicted)
    assert e.straddle_loss == pytest.approx((1 - 0.25 / spc) * sinc_mean(v), rel=1e-8)

    # the look count is the least that meets pd on the prior mean, at the design thresholds
    design = lambda n: prior_mean_pd(N, n, a0, nc_threshold(n, pfa_cell), 0.0, v, spc)
    assert 1 <= L < 256
    assert design(L) >= pd
    if L > 1:
        assert design(L - 1) < pd


# look count pinned, cn0 -> prior-mean Pd (1023 chips, spc 2, pfa 1e-3, no uncertainty)
REFERENCE = [(1, 46.6, 0.90), (8, 40.0, 0.947), (16, 37.0, 0.875), (32, 34.0, 0.73)]


@pytest.mark.parametrize("looks, cn0, pbar", REFERENCE)
def test_predicted_pd_reference_figures(looks, cn0, pbar):
    e = quiet(dsss.Acquisition, GOLD, spc=2, chip_rate=1.023e6, cn0_dbhz=cn0)
    e.configure_search_raw(1, looks)
    assert (e.doppler_bins, e.n_noncoh) == (1, looks)
    assert e.pd_predicted == pytest.approx(pbar, abs=0.01)


# unc in native spans -> window count (an exact multiple does not round up)
@pytest.mark.parametrize("spans, W", [(0.0, 1), (0.5, 1), (1.0, 1), (2.0, 3), (3.0, 3),
                                      (3.0 * (1 + 1e-8), 5), (5.0, 5), (5.001, 7)])
def test_window_tiling(spans, W):
    span = 0.5 * 1e6 / 31
    e = dsss.Acquisition(MSEQ[:31], spc=1, cn0_dbhz=60.0, doppler_uncertainty=spans * span)
    assert e.doppler_bins == W
    rows, _ = continuous_grid(31, 1, 1.0, W, 1.0, 0.001, 0.9)
    assert e.pfa_cell == pytest.approx(cell_pfa(0.001, 31 * rows), rel=1e-9)


def test_unreachable_target_takes_256_looks_and_warns():
    with pytest.warns(UserWarning) as rec:
        e = dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=20.0)
    assert [str(w.message) for w in rec] == [
        "Acquisition is under-powered: pd_predicted < pd at this cn0_dbhz. Raise cn0_dbhz or narrow "
        "doppler_uncertainty."]
    assert e.n_noncoh == 256 and e.underpowered is True and e.pd_predicted < e.pd


def test_met_target_does_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        e = dsss.Acquisition(GOLD, spc=2, chip_rate=1.023e6, cn0_dbhz=50.0)
    assert e.underpowered is False and e.n_noncoh == 1


# ---- burst form ------------------------------------------------------------------------

def burst_design(code, spc, chip_rate, cn0, unc, pfa, reps):
    """Per-burst detection probability of each coherent depth, as SciPy computes it."""
    sf = len(code)
    N, span = sf * spc, 0.5 * chip_rate / sf
    a0 = math.sqrt(10 ** (cn0 / 10) / (chip_rate * spc))
    W = windows(unc, span)
    rho = doppler_points(W, unc / (2 * span), 0.5 * (unc / span if 0 < unc < span else 1.0))
    P = []
    for J in range(1, reps + 1):
        rows = W * J if W >= 2 else rows_for_depth(J, unc, span)
        T = spread_eta(cell_pfa(pfa, gate_rows(J, W, rows) * N), sf * J * W)
        P.append(burst_spread_pd(J, reps, J * N, a0, T, 0.03125 if J > 1 else 0.0, rho, spc, W, sf * J * W))
    return P


# cn0, uncertainty in native spans (2.5: three windows)
@pytest.mark.parametrize("cn0, unc_spans", [(38.0, 0.0), (41.0, 0.0), (39.0, 0.4), (36.0, 0.0), (40.0, 2.5),
                                            (35.0, 2.5)])
def test_burst_depth_has_the_best_detection(cn0, unc_spans):
    reps, chip_rate = 8, 1.27e5
    span = 0.5 * chip_rate / 127
    unc = unc_spans * span
    e = quiet(dsss.BurstAcquisition, MSEQ, reps=reps, spc=2, chip_rate=chip_rate, cn0_dbhz=cn0,
              doppler_uncertainty=unc)
    P = burst_design(MSEQ, 2, chip_rate, cn0, unc, 1e-3, reps)
    # the least depth within 0.005 of the best
    J = next(j + 1 for j, p in enumerate(P) if p >= max(P) - 0.005)
    W = windows(unc, span)
    rows = (e.noise_hi + 1) // 254
    assert rows == (W * J * (2 if J > 1 else 1) if W > 1 else J * (2 if J > 1 else 1)) and e.n_noncoh == 1
    assert e.pd_predicted == pytest.approx(P[J - 1], abs=2e-4)
    # a tiled hit names its window: the resolution is one window whatever the depth
    assert e.doppler_res_hz == pytest.approx(chip_rate / (127 * (J if W == 1 else 1)), rel=1e-15)
    searched = W * J if W > 1 else rows_for_depth(J, unc, span)
    assert e.pfa_cell == pytest.approx(cell_pfa(1e-3, gate_rows(J, W, searched) * 254), rel=1e-9)
    assert e.eta == pytest.approx(spread_eta(e.pfa_cell, 127 * J * W), rel=1e-6)


def test_burst_tiled_search_goes_deep_when_one_period_is_weak():
    # 8 x 31-chip preamble, spc 4, +-20 kHz at 54.9 dB-Hz: one period per window predicts
    # (and detects) half the bursts; the sizing takes several periods per window
    code = MSEQ[:31]
    e = quiet(dsss.BurstAcquisition, code, reps=8, spc=4, chip_rate=1e6, cn0_dbhz=54.95, doppler_uncertainty=20e3)
    rows = (e.noise_hi + 1) // e.code_bins
    assert e.doppler_bins == 3 and rows > 3 and e.pd_predicted > 0.8


def test_pinned_burst_grid_over_a_wide_uncertainty_predicts_its_rotation():
    # one window pinned over +-2.5 native spans: a Doppler rotates by up to 1.25 cycles within
    # a period (nulls at whole cycles), and the prediction averages over all of it
    chip_rate, cn0, J = 1.27e5, 40.0, 4
    span = 0.5 * chip_rate / 127
    e = quiet(dsss.BurstAcquisition, MSEQ, reps=8, spc=2, chip_rate=chip_rate, cn0_dbhz=cn0,
              doppler_uncertainty=2.5 * span)
    e.configure_search_raw(J, 1)
    assert e.pfa_cell == pytest.approx(cell_pfa(1e-3, 2 * J * 254), rel=1e-9)
    assert e.eta == pytest.approx(spread_eta(e.pfa_cell, 127 * J), rel=1e-6)
    a0 = math.sqrt(10 ** (cn0 / 10) / (chip_rate * 2))
    rho = doppler_points(1, 1.25, 1.25)
    want = burst_spread_pd(J, 8, J * 254, a0, e.eta, 0.03125, rho, 2, 1, 127 * J)
    assert e.pd_predicted == pytest.approx(want, abs=2e-4)


def test_burst_depth_beyond_any_buildable_frame_sizes_within_it():
    e = quiet(dsss.BurstAcquisition, MSEQ, reps=2**40, spc=2, chip_rate=1.27e5, cn0_dbhz=10.0)
    # no frame of all 2^40 periods can be built; among those that can, one-period frames
    # have so many chances that the burst is found
    assert e.doppler_bins == 1 and e.pd_predicted == pytest.approx(1.0) and not e.underpowered


def test_burst_unknown_cn0_uses_every_period():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        e = dsss.BurstAcquisition(MSEQ, reps=6, spc=2)
    assert e.doppler_bins == 6 and math.isnan(e.pd_predicted) and e.underpowered is False
    assert e.reps == 6


def test_burst_depth_one_when_one_period_suffices():
    e = dsss.BurstAcquisition(MSEQ, reps=8, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0)
    assert e.doppler_bins == 1 and e.doppler_res_hz == 1.27e5 / 127


def test_burst_wide_uncertainty_tiles_one_period():
    span = 0.5 * 1.27e5 / 127
    e = quiet(dsss.BurstAcquisition, MSEQ, reps=8, spc=2, chip_rate=1.27e5, cn0_dbhz=40.0,
              doppler_uncertainty=4 * span)
    assert e.doppler_bins == 5 and e.n_noncoh == 1


def test_burst_underpowered_warning():
    with pytest.warns(UserWarning, match=r"^BurstAcquisition is under-powered: pd_predicted < pd at this "
                                         r"reps/cn0_dbhz\. Raise reps or cn0_dbhz, or narrow "
                                         r"doppler_uncertainty\.$"):
        e = dsss.BurstAcquisition(MSEQ, reps=2, spc=2, chip_rate=1.27e5, cn0_dbhz=30.0)
    # best effort: the depth that finds the most bursts, here one period (a two-period
    # frame always straddles the preamble's start, while two one-period frames hold it)
    P = burst_design(MSEQ, 2, 1.27e5, 30.0, 0.0, 1e-3, 2)
    assert P[0] > P[1] and e.doppler_bins == 1 and e.underpowered is True


# ---- pinning the grid ------------------------------------------------------------------

@pytest.mark.parametrize("J, L", [(0, 1), (2, 1), (1, 0), (1, 257)])
def test_configure_refusals_change_nothing(J, L):
    e = dsss.Acquisition(MSEQ, spc=4, chip_rate=1e6, cn0_dbhz=50.0)
    before = (e.doppler_bins, e.n_noncoh, e.threshold, e.eta_nc, e.pd_predicted, e.state_bytes())
    with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-1\)$"):
        e.configure_search_raw(doppler_bins=J, n_noncoh=L)
    assert (e.doppler_bins, e.n_noncoh, e.threshold, e.eta_nc, e.pd_predicted, e.state_bytes()) == before


def test_configure_pins_looks_and_gates():
    e = dsss.Acquisition(MSEQ, spc=4, chip_rate=1e6, cn0_dbhz=50.0)
    e.configure_search_raw(doppler_bins=1, n_noncoh=4)
    assert (e.doppler_bins, e.n_noncoh, e.threshold) == (1, 4, 0.0)
    assert e.eta_nc == pytest.approx(nc_threshold(4, e.pfa_cell), rel=1e-6)
    e.configure_search_raw(1, 1)
    assert e.eta_nc == 0.0 and e.threshold == np.float32(e.eta) * np.float32(0.7978846)


def test_configure_drops_tiling():
    e = dsss.Acquisition(MSEQ[:31], spc=4, chip_rate=1e6, cn0_dbhz=50.0, doppler_uncertainty=40e3)
    assert e.doppler_bins == 3
    e.configure_search_raw(1, 2)
    assert (e.doppler_bins, e.n_noncoh) == (1, 2)
    assert e.pfa_cell == pytest.approx(cell_pfa(0.001, 124), rel=1e-9)


def test_configure_burst_depth_and_looks():
    e = dsss.BurstAcquisition(MSEQ, reps=8, spc=4, chip_rate=1e6, cn0_dbhz=50.0)
    e.configure_search_raw(doppler_bins=4, n_noncoh=2)
    assert (e.doppler_bins, e.n_noncoh) == (4, 2)
    assert e.doppler_res_hz == pytest.approx(1e6 / (127 * 4), rel=1e-15)
    with pytest.raises(ValueError, match=r"rc=-1"):
        e.configure_search_raw(9, 1)


@pytest.mark.parametrize("symbol_rate, want_rate", [(0.0, 0.0), (-5.0, 0.0), (float("nan"), 0.0),
                                                    (1000.0, 1000.0)])
def test_symbol_rate_and_epochs(symbol_rate, want_rate):
    e = dsss.Acquisition(MSEQ, spc=1, chip_rate=1.27e5, cn0_dbhz=60.0, symbol_rate=symbol_rate)
    assert e.symbol_rate == want_rate
    assert e.epochs_per_symbol == (0.0 if want_rate == 0 else 1.27e5 / (127 * want_rate))


def test_refused_pin_keeps_the_working_grid():
    # a depth whose frame cannot be built is refused and the engine searches on as before
    e = dsss.BurstAcquisition(MSEQ, reps=2**40, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0,
                              doppler_uncertainty=3 * 500.0)
    assert e.doppler_bins == 3
    before = e.state_bytes(), e.pfa_cell
    for J in (2**38, 2**24):
        with pytest.raises(ValueError, match=r"rc=-1"):
            e.configure_search_raw(J, 1)
    assert (e.doppler_bins, e.n_noncoh, e.state_bytes(), e.pfa_cell) == (3, 1) + before


def test_one_period_preamble_found_wherever_it_starts():
    # A 15-chip preamble sent once before an 8-chip data code, spc 4, Eb/N0 20 dB, +-20 kHz, the
    # bursts spread over every place in the search's period grid. Frames cut one period long
    # split the preamble between two frames, the second buried under the data's correlation
    # (26 of these 64 bursts were hit, while pd_predicted read 0.99). Frames that hold a
    # period back test it whole at its own lag, and the prediction counts the burst's chips
    # out of line with the replica: hits at the preamble's first sample, and a prediction that
    # neither overstates them nor falls far below.
    rng = np.random.default_rng(21)
    pre, spc, L, chip_rate = lfsr([4, 3], 4, 15, seed=9), 4, 8, 1e6
    N, fs = 15 * spc, chip_rate * spc
    cn0 = 20.0 + 10 * math.log10(chip_rate / L)
    e = quiet(dsss.BurstAcquisition, pre, reps=1, spc=spc, chip_rate=chip_rate, cn0_dbhz=cn0,
              doppler_uncertainty=20e3)
    assert e.doppler_bins == 1
    amp = math.sqrt(10 ** (cn0 / 10) / fs)
    data = rng.integers(0, 2, L).astype(np.uint8)
    n_bursts, gap = 64, 12 * N
    starts = [gap * (k + 1) + (k * N) // n_bursts + 0.37 for k in range(n_bursts)]
    x = (rng.standard_normal(gap * (n_bursts + 2)) + 1j * rng.standard_normal(gap * (n_bursts + 2))) / math.sqrt(2)
    for s in starts:
        t = np.arange(4 * N) - (s % 1)
        chips = np.where(t < N, chips_sampled(pre, spc, t), chips_sampled(data, spc, t - N))
        bits = 1.0 - 2.0 * rng.integers(0, 2, 4 * N // (L * spc) + 2)
        sym = np.floor(np.maximum(t - N, 0) / (L * spc)).astype(np.int64)
        chips = np.where(t < N, chips, chips * bits[sym])
        k = np.arange(4 * N)
        x[int(s):int(s) + 4 * N] += amp * chips * np.exp(1j * (2 * np.pi * rng.uniform(-20e3, 20e3) / fs * k
                                                               + rng.uniform(0, 2 * np.pi)))
    x = x.astype(np.complex64)
    hits = [h for i in range(0, len(x), gap) for h in e.push(x[i:i + gap])]  # fewer than 64 hits a push
    epochs = np.array([h[6] + h[1] - e.code_bins for h in hits])
    found = sum(1 for s in starts if (np.abs(epochs - s) <= 1.0).any())
    assert found >= 56 and e.pd_predicted - 0.05 <= found / n_bursts <= e.pd_predicted + 0.1


def test_tiled_one_period_search_takes_half_rows_when_they_detect_more():
    # 31 x 1 chips, spc 2, +-20 kHz (three windows 32 kHz apart) at Eb/N0 20 dB of a 109-chip
    # data code: whole windows leave a burst up to half a cycle per period off the nearest (3.9
    # dB lost there); the rows half-way between them, on the held period's linear transform,
    # take it back. The sizing takes them, on seven rows, with the gate and the prediction of
    # that grid.
    code, spc, chip_rate = lfsr([5, 3], 5, 31, seed=5), 2, 1e6
    cn0, unc = 20.0 + 10 * math.log10(chip_rate / 109), 20e3
    e = quiet(dsss.BurstAcquisition, code, reps=1, spc=spc, chip_rate=chip_rate, cn0_dbhz=cn0, doppler_uncertainty=unc)
    N, span = 31 * spc, 0.5 * chip_rate / 31
    assert e.doppler_bins == 3 and (e.noise_hi + 1) // N == 7
    a0 = math.sqrt(10 ** (cn0 / 10) / (chip_rate * spc))
    u = unc / (2 * span)
    pd = {}
    for half in (False, True):
        rows, dof = (7, 31 * 7) if half else (3, 31 * 3)
        T = spread_eta(cell_pfa(1e-3, gate_rows(1, 3, 3, half) * N), dof)
        rho = 0.5 * doppler_points(3, 2 * u, 0.0) if half else doppler_points(3, u, 0.0)
        pd[half] = burst_spread_pd(1, 1, N, a0, T, 0.0, rho, spc, 3, dof, half)
    assert e.pfa_cell == pytest.approx(cell_pfa(1e-3, 7 * N), rel=1e-9)
    assert e.pd_predicted == pytest.approx(pd[True], abs=2e-4) and pd[True] > pd[False] + 0.005


# periods per symbol, period SNR (dB), Doppler uncertainty (windows) -> frames of several periods
@pytest.mark.parametrize("pps, psnr, unc_windows, deep", [
    (2, -5.0, 0.4, False),    # a symbol of two periods: one-period frames, whatever the SNR
    (20, 3.0, 0.4, False),    # one period suffices: the design stays as it was
    (4, -4.0, 0.4, True),
    (20, -5.0, 0.4, True),
    (20, -6.0, 2.0, True),
])
def test_long_symbols_search_deep_frames(pps, psnr, unc_windows, deep):
    # Below about -3 dB per period no number of one-period looks under 256 reaches pd, while a
    # frame over part of a long symbol does (the receivers' search at -5 dB: no hit in 12 s).
    sf, spc, chip_rate = 255, 2, 1e6
    window = chip_rate / sf
    kw = dict(spc=spc, chip_rate=chip_rate, cn0_dbhz=psnr + 10 * math.log10(window),
              doppler_uncertainty=unc_windows * window)
    code = np.asarray(lfsr([8, 6, 5, 4], 8, sf), np.uint8)
    one = quiet(dsss.Acquisition, code, symbol_rate=chip_rate / sf / 2, **kw)
    e = quiet(dsss.Acquisition, code, symbol_rate=chip_rate / sf / pps, **kw)
    if not deep:
        assert (e.n_noncoh, e.doppler_res_hz, e.pd_predicted) == (one.n_noncoh, one.doppler_res_hz,
                                                                  one.pd_predicted)
        return
    assert one.underpowered is True and e.pd_predicted > one.pd_predicted + 0.2
    if pps >= 8:
        assert e.underpowered is False and e.pd_predicted >= e.pd and e.n_noncoh < 256
    if unc_windows < 1:
        # one window: the slow-time rows resolve a fraction of it, at most half a symbol deep
        J = round(window / e.doppler_res_hz)
        assert 2 <= J <= pps // 2
