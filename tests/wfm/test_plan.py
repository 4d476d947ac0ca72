"""Plan build: refusals, cached arrays and folds against the composer's own renders rendered
one by one, noise floors and their references, length, accessors, offered caches."""
import ctypes as C

import numpy as np
import pytest

from support.kn_compose import Cache, Composer, PlanOf, api, compose, gain, render, text
from support.kn_synth import fptr

BPSK = {"type": "bpsk", "sps": 4, "freq": 0.02}


def seg(*sources, **kw):
    body = {"sum": list(sources)} if len(sources) > 1 else dict(sources[0])
    return dict(body, **dict({"num_samples": 1000}, **kw))


@pytest.mark.parametrize("scene", [
    {"segments": [seg(BPSK)], "repeat": True},
    {"segments": [seg(BPSK)], "continuous": True},
    {"segments": [seg(BPSK, num_samples=[100, 200])]},
    {"segments": [seg(dict(BPSK, snr=[5, 10]))]},
    {"segments": [seg(dict(BPSK, level=[-3, 0]))]},
    {"segments": [seg(dict(BPSK, doppler=3, carrier_hz=1e6))]},
    {"segments": [seg(dict(BPSK, doppler_rate=1, carrier_hz=1e6))]},
    {"segments": [seg(BPSK, fs=2.0), seg(BPSK, fs=3.0)]},
    {"segments": [seg(BPSK, num_samples=0)]},
    {"segments": [seg(dict(BPSK, background=False), dict(BPSK, background=True))]},
    {"segments": [seg({"type": "noise"})]},
    {"segments": [seg({"type": "noise", "level": -3}), seg({"type": "noise"})]},
    {"segments": [seg({"type": "noise"}, dict(BPSK, snr=100), dict(BPSK, snr=100))]},
    {"segments": [seg(BPSK, num_samples=10, repeats=2 ** 62)]},
    {"segments": []},
], ids=["repeat", "continuous", "ranged length", "ranged snr", "ranged level", "doppler", "doppler rate",
        "two rates", "empty segment", "background after foreground", "only noise", "only noise twice",
        "noise not last", "length beyond any count", "no segment"])
def test_refused_scenes(scene):
    with PlanOf(scene) as p:
        assert not p.p


def test_null_text_and_null_plan():
    assert not api.scorvel_prepare(None)
    assert (api.scorvel_len(None), api.scorvel_n_sources(None), api.scorvel_anchor_seed(None)) == (0, 0, 0)
    api.scorvel_destroy(None)


def test_single_noisy_source_is_cached_clean_and_keeps_its_own_noise():
    scene = {"segments": [seg(dict(BPSK, snr=10, seed=21, level=-2))]}
    with PlanOf(scene) as p:
        pl = p.p.contents
        s = pl.segments[0]
        assert (pl.n_cached, s.has_floor, s.own_noise, s.no_reference) == (1, 1, 1, 0)
        assert api.scorvel_n_sources(p.p) == 1 and api.scorvel_anchor_seed(p.p) == 21
        assert s.noise_source.seed == 21 and not s.noise_source.frame
        assert pl.gains[0] == gain(-2)
        clean = compose({"segments": [seg(dict(BPSK, snr=100, seed=21, level=0))]}, 1000)
        np.testing.assert_array_equal(p.array(0), clean)


def test_shared_floor_takes_the_source_whose_seed_the_noise_carries():
    scene = {"segments": [seg(dict(BPSK, snr=10, seed=5), dict(BPSK, snr=100, seed=6, level=-3))]}
    with PlanOf(scene) as p:
        pl = p.p.contents
        s = pl.segments[0]
        assert pl.n_cached == 2 and api.scorvel_anchor_seed(p.p) == 5
        assert (s.has_floor, s.own_noise, s.no_reference) == (1, 0, 0)
        assert (s.ref_type, s.ref_sps, s.ref_level) == (3, 4, 0.0)
        with Composer(scene) as c:
            segs, _ = c.segments()
            assert s.noise_level == segs[0].sources[2].level


def test_floor_without_reference_is_the_noise_sources_own_level():
    scene = {"segments": [seg(dict(BPSK, seed=2), {"type": "noise", "level": -7, "seed": 9})]}
    with PlanOf(scene) as p:
        s = p.p.contents.segments[0]
        assert (s.has_floor, s.no_reference, s.noise_level) == (1, 1, -7.0)
        assert api.scorvel_anchor_seed(p.p) == 9


def test_clean_segment_has_no_floor():
    with PlanOf({"segments": [seg(BPSK)]}) as p:
        assert p.p.contents.segments[0].has_floor == 0 and api.scorvel_anchor_seed(p.p) == 0


def test_background_sources_fold_into_the_first_array():
    bgs = [dict(BPSK, background=True, seed=1, level=-1), dict(BPSK, background=True, seed=2, freq=0.1, level=-5)]
    fg = dict(BPSK, seed=3, freq=-0.2, level=2)
    with PlanOf({"segments": [seg(*bgs, fg)]}) as p:
        pl = p.p.contents
        assert pl.n_cached == 2 and pl.segments[0].n_cached == 2
        assert (pl.gains[0], pl.gains[1]) == (np.float32(1.0), gain(2))


def rendered_alone(scene):
    """Every cached array of a scene rendered on this thread, one source after another, the
    background sources of a segment summed at their gains in source order."""
    arrays = []
    with Composer(scene) as c:
        segs, count = c.segments()
        for i in range(count):
            g = segs[i]
            srcs = [g.sources[j] for j in range(g.n_sources) if g.sources[j].type != 1]
            lone = g.n_sources == 1 and srcs and srcs[0].snr < 100
            bg = [] if lone else [s for s in srcs if s.background]
            fg = srcs if not bg else [s for s in srcs if not s.background]

            def one(s):
                snr = 100.0 if lone else s.snr
                return render(s, g.num_samples, g.fs, (s.freq, s.f_end, snr, s.level, 0.0, 0.0), g.num_samples)

            if bg:
                fold = np.zeros(2 * g.num_samples, np.float32)
                for s in bg:
                    fold = fold + one(s).view(np.float32) * gain(s.level)
                arrays.append(fold.view(np.complex64))
            arrays.extend(one(s) for s in fg)
    return arrays


PARALLEL = {"segments": [
    seg(*[dict(BPSK, background=True, seed=k, freq=0.01 * k, level=-k) for k in range(1, 6)],
        *[dict(BPSK, seed=10 + k, freq=-0.03 * k, level=k - 2) for k in range(4)], {"type": "noise", "level": -20},
        num_samples=40000, off_samples=[100, 300], repeats=2),
    seg(dict(BPSK, snr=8, seed=40), num_samples=3000, delay_samples=7),
    seg(*[{"type": "tone", "freq": 0.1 * k, "seed": k} for k in range(1, 4)], num_samples=70001),
]}


def test_cache_equals_each_source_rendered_alone_bit_for_bit():
    want = rendered_alone(PARALLEL)
    with PlanOf(PARALLEL) as p:
        assert p.p.contents.n_cached == len(want)
        for slot, w in enumerate(want):
            np.testing.assert_array_equal(p.array(slot), w)


def test_parallel_builds_agree_with_each_other():
    with PlanOf(PARALLEL) as a, PlanOf(PARALLEL) as b:
        for slot in range(a.p.contents.n_cached):
            np.testing.assert_array_equal(a.array(slot), b.array(slot))


@pytest.mark.parametrize("segment,length", [
    (seg(BPSK, off_samples=[100, 200], delay_samples=10, repeats=3), 3630),
    (seg(BPSK, off_samples=[200, 100]), 1200),
    (seg(BPSK, off_samples=5, delay_samples=[4, 9], repeats=2), 2028),
])
def test_length_counts_the_longest_instances(segment, length):
    with PlanOf({"segments": [segment, seg(BPSK, num_samples=50)]}) as p:
        assert api.scorvel_len(p.p) == length + 50
        s = p.p.contents.segments[0]
        assert s.repeats == segment.get("repeats", 1) and s.seed == 1


def test_plan_keeps_the_scene_text_and_segment_records():
    scene = {"segments": [seg(dict(BPSK, seed=12), off_samples=[3, 8], gap_noise="off", fs=4.0),
                          seg(dict(BPSK, seed=13), num_samples=20, fs=4.0)]}
    with PlanOf(scene) as p:
        pl = p.p.contents
        assert pl.spec == text(scene) and pl.fs == 4.0 and pl.n_segments == 2
        s0, s1 = pl.segments[0], pl.segments[1]
        assert (s0.first_slot, s1.first_slot, s0.gap_noise_off, s0.range_flags) == (0, 1, 1, 32)
        assert (s0.off_samples, s0.off_samples_hi, s0.seed, s1.seed) == (3, 8, 12, 13)


def offer(arrays):
    keep = [np.ascontiguousarray(a) for a in arrays]
    ptrs = (C.POINTER(C.c_float) * len(keep))(*[fptr(a) for a in keep])
    lengths = (C.c_uint64 * len(keep))(*[len(a) for a in keep])
    return Cache(len(keep), lengths, ptrs), keep


def test_offered_arrays_of_matching_length_are_copied_instead_of_rendered():
    scene = {"segments": [seg(dict(BPSK, background=True), dict(BPSK, background=True, seed=2), dict(BPSK, seed=3),
                              dict(BPSK, seed=4))]}
    marks = [np.full(1000, k + 1j, np.complex64) for k in range(3)]
    marks[2] = np.ones(999, np.complex64)  # wrong length: rendered again
    cache, keep = offer(marks)
    with PlanOf(scene) as fresh, PlanOf(scene, C.byref(cache)) as reused:
        np.testing.assert_array_equal(reused.array(0), marks[0])
        np.testing.assert_array_equal(reused.array(1), marks[1])
        np.testing.assert_array_equal(reused.array(2), fresh.array(2))
        assert reused.p.contents.gains[1] == fresh.p.contents.gains[1]
