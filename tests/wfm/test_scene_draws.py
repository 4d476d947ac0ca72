import numpy as np
import pytest
from scipy import stats

from support.kn_draw_model import M64, key, model, samples_model
from support.kn_synth import draws

ARGS = [
    (1, 0, 0, 0, 0, 16, 0.0, 1.0),
    (0, 0, 0, 0, 0, 0, -5.0, 5.0),
    (0xFFFFFFFF, 0xFFFFFFFF, M64, M64, M64, 0xFFFFFFFF, 1e3, 2e3),  # every shift wraps
    (7, 3, 12345, 9, 2, 128, -1e-3, 4e-3),
    (99, 1, 1 << 20, 1 << 30, 65535, 256, 1e9, 1e9 + 1),
]


@pytest.mark.parametrize("args", ARGS)
def test_draw_is_the_hashed_key(args):
    assert draws.wfm_draw_range(*args) == model(*args)


def test_key_of_the_first_instance():
    assert key(1, 0, 0, 0, 0, 16) == 0xD1B54A32D192FD03


def test_same_arguments_same_value():
    a = [draws.wfm_draw_range(5, 1, 2, 3, 4, 8, 0.0, 1.0) for _ in range(3)]
    assert a[0] == a[1] == a[2]


@pytest.mark.parametrize("which", range(6))
def test_every_coordinate_changes_the_value(which):
    base = [5, 1, 2, 3, 4, 8]
    v0 = draws.wfm_draw_range(*base, 0.0, 1.0)
    for delta in (1, 2, 255):
        args = list(base)
        args[which] += delta
        assert draws.wfm_draw_range(*args, 0.0, 1.0) != v0


@pytest.mark.parametrize("lo", [0.0, -3.5, 1e300])
def test_equal_bounds_give_the_bound(lo):
    assert {draws.wfm_draw_range(9, 0, i, 1, 2, 4, lo, lo) for i in range(50)} == {lo}


def test_values_are_uniform_over_instances():
    v = np.array([draws.wfm_draw_range(3, 0, i, 2, 1, 1, -2.0, 6.0) for i in range(20000)])
    assert v.min() >= -2.0 and v.max() < 6.0
    assert stats.kstest((v + 2.0) / 8.0, "uniform").pvalue > 1e-3


def test_values_are_uniform_over_seeds_and_passes():
    v = np.array([draws.wfm_draw_range(s, p, 0, 0, 0, 2, 0.0, 1.0) for s in range(200) for p in range(50)])
    assert stats.kstest(v, "uniform").pvalue > 1e-3


def test_reversed_bounds_lie_between_them():
    v = np.array([draws.wfm_draw_range(1, 0, i, 0, 0, 1, 10.0, 4.0) for i in range(2000)])
    assert np.all((v > 4.0) & (v <= 10.0))
    w = np.array([draws.wfm_draw_range(1, 0, i, 0, 0, 1, 4.0, 10.0) for i in range(2000)])
    np.testing.assert_allclose(v - 10.0, -(w - 4.0), atol=1e-12)


# ---- counts ----------------------------------------------------------------------------------

@pytest.mark.parametrize("lo, hi", [(10, 11), (0, 1000), (100, 50), (1 << 40, (1 << 40) + 7)])
def test_counts_round_half_up(lo, hi):
    for i in range(300):
        assert draws.wfm_draw_samples(4, 0, i, 3, 16, lo, hi) == samples_model(4, 0, i, 3, 16, lo, hi)


def test_count_between_neighbours():
    got = {draws.wfm_draw_samples(1, 0, i, 0, 32, 10, 11): i for i in range(200)}
    assert set(got) == {10, 11}
    for value, i in got.items():
        frac = model(1, 0, i, 0, 0, 32, 10.0, 11.0) - 10.0
        assert value == (10 if frac < 0.5 else 11)


def test_count_histogram_has_half_weight_ends():
    v = np.array([draws.wfm_draw_samples(8, 0, i, 1, 64, 10, 20) for i in range(40000)])
    counts = np.bincount(v - 10, minlength=11)
    assert counts[0] + counts[10] + counts[1:10].sum() == 40000
    assert counts[1:10] == pytest.approx(np.full(9, 4000), rel=0.08)
    assert counts[[0, 10]] == pytest.approx(np.full(2, 2000), rel=0.12)


@pytest.mark.parametrize("lo, hi", [(M64, M64), (M64 - 2048, M64), (1 << 63, M64)])
def test_counts_at_the_top_of_the_range_saturate(lo, hi):
    for i in range(200):
        v = draws.wfm_draw_samples(2, 0, i, 0, 16, lo, hi)
        assert float(lo) - 2048 <= v <= M64
        assert v == min(samples_model(2, 0, i, 0, 16, lo, hi), M64)
