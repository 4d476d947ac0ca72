"""Plan draws: the baseline against the composer, the scalar path, SNR, seeds, per-source
gains, phases and enable flags, gaps and the output bound."""
import json
import math

import numpy as np
import pytest

from support.kn_compose import compose
from support.kn_plan import LibPlan

SHARED_FLOOR = {"segments": [{
    "sum": [{"type": "tone", "freq": 0.01, "snr": 12, "seed": 3},
            {"type": "bpsk", "freq": 0.05, "sps": 4, "snr": 100, "level": -4, "seed": 9}],
    "num_samples": 900, "off_samples": 200, "delay_samples": [10, 60], "repeats": 3}]}
OWN_NOISE = {"segments": [{"type": "qpsk", "sps": 2, "snr": 6, "level": 3, "seed": 21, "num_samples": 5000,
                           "off_samples": 700, "delay_samples": 33, "repeats": 2}]}
SILENT_GAPS = {"segments": [{"type": "chirp", "freq": -0.1, "f_end": 0.1, "snr": 20, "seed": 8,
                             "num_samples": 1500, "off_samples": 100, "delay_samples": 40, "gap_noise": "off"}]}
BACKGROUND = {"segments": [{
    "sum": [{"type": "tone", "freq": 0.2, "level": -3, "background": True},
            {"type": "pn", "sps": 3, "level": -6, "seed": 2, "background": True},
            {"type": "bpsk", "sps": 4, "snr": 15, "seed": 11}],
    "num_samples": 4500, "off_samples": [0, 300], "repeats": 2}]}
TWO_SEGMENTS = {"segments": [OWN_NOISE["segments"][0], {
    "sum": [{"type": "tone", "freq": 0.3, "level": -2}, {"type": "pn", "sps": 3, "level": -6, "seed": 2},
            {"type": "noise", "level": -10, "seed": 4}],
    "num_samples": 4500, "off_samples": [0, 300], "repeats": 2}]}
NO_NOISE = {"segments": [{
    "sum": [{"type": "tone", "freq": 0.02, "snr": 100, "seed": 1},
            {"type": "qpsk", "sps": 2, "snr": 100, "level": -6, "seed": 2}],
    "num_samples": 2000}]}

SCENES = {"shared floor": SHARED_FLOOR, "own noise": OWN_NOISE, "silent gaps": SILENT_GAPS,
          "folded background": BACKGROUND, "two segments": TWO_SEGMENTS, "no noise": NO_NOISE}


def pct(x):
    return float(np.sqrt(np.mean(np.abs(x) ** 2)))


@pytest.fixture(params=SCENES.values(), ids=SCENES.keys())
def scene(request):
    return request.param


@pytest.mark.parametrize("overrides", [None, "", "{}", "not json", "[1, 2]", '{"unknown": 3}'])
def test_baseline_is_one_pass_of_the_composer(scene, overrides):
    with LibPlan(scene) as p:
        n, out = p.render(overrides)
        assert 0 < n <= p.length
        np.testing.assert_array_equal(out[:n], compose(scene, p.length))
        assert not out[n:].any()


# The timing draws take the first source's seed and the scalar path takes the anchor (noise)
# seed for both, so the folded scene, whose first source is not the noise reference, is
# drawn at fixed timing here.
@pytest.mark.parametrize("scene", [SHARED_FLOOR, OWN_NOISE, SILENT_GAPS,
                                   {"segments": [dict(BACKGROUND["segments"][0], off_samples=100)]}],
                         ids=["shared floor", "own noise", "silent gaps", "folded background"])
def test_scalar_path_with_the_anchor_seed_and_scene_snr_is_the_baseline(scene):
    from support.kn_compose import api
    snr = next(s.get("snr") for s in scene["segments"][0].get("sum", scene["segments"][:1]) if "snr" in s and
               s["snr"] < 100)
    with LibPlan(scene) as p:
        n, out = p.at(snr, api.scorvel_anchor_seed(p.p))
        m, base = p.render()
        assert n == m
        np.testing.assert_array_equal(out, base)


def test_seed_changes_the_noise_and_never_the_signals():
    with LibPlan(NO_NOISE) as quiet, LibPlan(SHARED_FLOOR) as p:
        # Without noise every seed gives the same samples.
        np.testing.assert_array_equal(quiet.at(10, 1)[1], quiet.at(10, 2)[1])
        first, again, other = p.at(10, 77), p.at(10, 77), p.at(10, 78)
        np.testing.assert_array_equal(first[1], again[1])
        assert not np.array_equal(first[1], other[1])
        # Only the low 32 bits of the seed count.
        np.testing.assert_array_equal(p.at(10, 77 + (5 << 32))[1], first[1])


def test_floor_gain_follows_the_snr_and_signals_keep_their_level():
    scene = {"segments": [dict(SHARED_FLOOR["segments"][0], delay_samples=0, off_samples=0, repeats=1)]}
    with LibPlan(scene) as p:
        signal = p.at(1000, 5)[1]  # the floor gain underflows to zero
        np.testing.assert_array_equal(signal, p.cached(0) * p.gain(0) + p.cached(1) * p.gain(1))
        noise = {snr: p.at(snr, 5)[1] - signal for snr in (10, 20)}
        ratio = noise[20] / noise[10]
        np.testing.assert_allclose(np.abs(ratio), 10 ** -0.5, rtol=1e-5)


def test_own_noise_snr_lowers_the_noise_against_the_signal():
    scene = {"segments": [dict(OWN_NOISE["segments"][0], delay_samples=0, off_samples=0, repeats=1)]}
    with LibPlan(scene) as p:
        signal = p.cached(0) * p.gain(0)
        resid = {snr: pct(p.at(snr, 9)[1] - signal) for snr in (0, 10, 20)}
        assert resid[0] / resid[10] == pytest.approx(10 ** 0.5, rel=1e-3)
        assert resid[10] / resid[20] == pytest.approx(10 ** 0.5, rel=1e-3)
        assert pct(p.at(100, 9)[1] - signal) < 1e-6


def test_render_snr_and_seed_keys_give_the_scalar_draw(scene):
    with LibPlan(scene) as p:
        for snr, seed in ((3.0, 12), (25.0, 2 ** 32 + 40)):
            # The override seed is taken modulo 2^32 like the scalar path's low 32 bits.
            n, out = p.render(json.dumps({"snr": snr, "seed": seed}))
            m, ref = p.at(snr, seed)
            assert n == m
            np.testing.assert_array_equal(out, ref)


def test_enable_removes_exactly_one_source():
    scene = {"segments": [dict(SHARED_FLOOR["segments"][0], delay_samples=0, off_samples=0, repeats=1)]}
    with LibPlan(scene) as p:
        _, floor_only = p.render('{"enable": [false, 0]}')
        for enable, slot in (('[true, "no"]', 0), ("[null, 2.5]", 1)):
            _, out = p.render('{"enable": %s}' % enable)
            np.testing.assert_array_equal(out, p.cached(slot) * p.gain(slot) + floor_only)


def test_enable_false_silences_an_own_noise_segment_noise_included():
    with LibPlan(TWO_SEGMENTS) as p:
        n, out = p.render('{"enable": [0, 1, 1]}')
        _, base = p.render()
        first = (5000 + 700 + 33) * 2
        assert not out[:first].any()
        np.testing.assert_array_equal(out[first:], base[first:])


def test_phase_turns_a_source_by_a_quarter_turn():
    with LibPlan(NO_NOISE) as p:
        _, alone = p.render('{"enable": [1, 0]}')
        np.testing.assert_array_equal(alone, p.cached(0) * p.gain(0))
        _, turned = p.render(json.dumps({"enable": [1, 0], "phases": [math.pi / 2, 0]}))
        np.testing.assert_allclose(turned, 1j * alone, atol=1e-6)


@pytest.mark.parametrize("gains,same", [
    ([0.0, -6.0], True),          # the scene's own levels
    ([0.0], True),                # one element short: ignored
    ([0.0, "x"], True),           # a non-number: ignored whole
    ([20.0, -6.0], False),
])
def test_gain_overrides(gains, same):
    with LibPlan(NO_NOISE) as p:
        _, base = p.render()
        _, out = p.render(json.dumps({"gains": gains}))
        if same:
            np.testing.assert_array_equal(out, base)
        else:
            np.testing.assert_allclose(out, p.cached(0) * np.float32(10.0) + p.cached(1) * p.gain(1), rtol=1e-5,
                                       atol=1e-6)


def test_phases_with_a_non_number_are_ignored_whole():
    with LibPlan(NO_NOISE) as p:
        np.testing.assert_array_equal(p.render('{"phases": [1.0, null]}')[1], p.render()[1])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_silent_gaps_are_exactly_zero_for_every_draw(seed):
    with LibPlan(SILENT_GAPS) as p:
        n, out = p.at(0.0, seed)
        assert n == 40 + 1500 + 100
        assert not out[:40].any() and not out[40 + 1500:].any()
        assert np.all(out[40:40 + 1500] != 0)


def test_count_is_the_drawn_timeline_and_never_the_bound():
    with LibPlan(SHARED_FLOOR) as p:
        counts = {p.at(10, s)[0] for s in range(20)}
        assert all(3 * (10 + 900 + 200) <= c <= 3 * (60 + 900 + 200) for c in counts)
        assert len(counts) > 1
        for s in range(5):
            n, out = p.at(10, s)
            assert not out[n:].any()


def test_a_gap_range_given_high_bound_first_never_overruns_the_buffer():
    scene = {"segments": [{"type": "tone", "freq": 0.1, "snr": 10, "seed": 1, "num_samples": 100,
                           "off_samples": [400, 10], "repeats": 4}]}
    with LibPlan(scene) as p:
        for s in range(10):
            n, out = p.at(10, s)
            assert n <= p.length
