"""Streaming composer: the stream against its sources rendered one by one with the same draws,
block-size invariance, timing, gaps, gains, looping and seed advance, Doppler channels."""
import ctypes as C
import json

import numpy as np
import pytest

from support.kn_compose import Composer, api, compose, gain, render, timing, values
from support.kn_synth import fptr


def reference(scene, passes=1):
    """The scene played by hand: one render per source and instance, delay noise, on signal,
    off noise from the same render, gains applied and sources summed in order in float32."""
    parts = []
    with Composer(scene) as c:
        segs, count = c.segments()
        advance = api.wfm_compose_seed_advance(c.c)
        for pas in range(passes):
            for pos in range(count):
                seg = segs[pos]
                for inst in range(max(seg.repeats, 1)):
                    on, off, delay = timing(seg, pas, inst, pos)
                    if on == 0 or seg.n_sources == 0:
                        parts.append(np.zeros(off + delay, np.complex64))
                        continue
                    total = np.zeros(delay + on + off, np.complex64)
                    for i in range(seg.n_sources):
                        src = seg.sources[i]
                        v = values(src, pas, inst, pos, i)
                        freq, f_end, snr, level, dop, rate = v
                        r = api.wfm_compose_build_render(C.byref(src), on, pas, advance, inst, None, seg.fs, freq,
                                                         snr, f_end, dop, rate)
                        assert r
                        x = np.zeros(delay + on + off + 1, np.complex64)
                        for lo, hi, noise in ((0, delay, True), (delay, delay + on, False),
                                              (delay + on, delay + on + off, True)):
                            if hi > lo:
                                step = api.wfm_render_noise_steps if noise else api.wfm_render_steps
                                step(r, fptr(x[lo:]), hi - lo)
                        api.wfm_render_destroy(r)
                        x = x[:-1]
                        if seg.gap_noise_off:
                            x[:delay] = 0
                            x[delay + on:] = 0
                        g = gain(level)
                        if seg.n_sources == 1:
                            total = x if g == np.float32(1.0) else (x.view(np.float32) * g).view(np.complex64)
                        else:
                            total = (total.view(np.float32) + x.view(np.float32) * g).view(np.complex64)
                    parts.append(total)
    return np.concatenate(parts)


TWO_SOURCES = {"segments": [{
    "sum": [{"type": "tone", "freq": [0.01, 0.2], "snr": 12, "seed": 3},
            {"type": "bpsk", "freq": 0.05, "sps": 4, "snr": 100, "level": -4, "seed": 9}],
    "num_samples": [300, 900], "off_samples": 200, "delay_samples": [10, 60], "repeats": 3}]}

SCENES = {
    "two summed sources with a shared floor": TWO_SOURCES,
    "one noisy source alone": {"segments": [
        {"type": "qpsk", "sps": 2, "snr": 6, "level": 3, "num_samples": 5000, "off_samples": 700,
         "delay_samples": 33, "repeats": 2}]},
    "segments of different kinds, silent gaps": {"segments": [
        {"type": "chirp", "freq": -0.1, "f_end": 0.1, "snr": 20, "num_samples": 1500, "off_samples": 100,
         "gap_noise": "off"},
        {"sum": [{"type": "noise", "level": -10, "seed": 4}, {"type": "tone", "freq": 0.3, "level": -2},
                 {"type": "pn", "sps": 3, "level": -6, "seed": 2}],
         "num_samples": 4500, "off_samples": [0, 300], "repeats": 2}]},
}


@pytest.mark.parametrize("scene", SCENES.values(), ids=SCENES.keys())
def test_stream_is_the_sum_of_its_sources_rendered_alone(scene):
    want = reference(scene)
    got = compose(scene, len(want) + 100)
    assert len(got) == len(want)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("blocks", [[1, 2, 3], [4095, 4097], [777], [10000, 1]])
@pytest.mark.parametrize("scene", [TWO_SOURCES, SCENES["segments of different kinds, silent gaps"],
                                   {"segments": [{"type": "bpsk", "sps": 4, "snr": 10, "num_samples": 3000,
                                                  "off_samples": 500, "doppler": 40, "doppler_rate": 5,
                                                  "carrier_hz": 1e6, "fs": 1e5, "repeats": 2}]}],
                         ids=["sum", "segments", "doppler"])
def test_block_size_does_not_change_the_stream(scene, blocks):
    whole = compose(scene, 10 ** 6)
    with Composer(scene) as c:
        parts, k = [], 0
        while True:
            x = c.pull(blocks[k % len(blocks)])
            k += 1
            if len(x) == 0:
                break
            parts.append(x)
    np.testing.assert_array_equal(np.concatenate(parts), whole)


def test_level_scales_both_parts_and_level_zero_leaves_samples_alone():
    base = {"type": "bpsk", "sps": 4, "snr": 15, "seed": 7, "num_samples": 2000}
    plain = compose({"segments": [base]}, 2000)
    loud = compose({"segments": [dict(base, level=6)]}, 2000)
    with Composer({"segments": [base]}) as c:
        segs, _ = c.segments()
        alone = render(segs[0].sources[0], 2000, segs[0].fs, values(segs[0].sources[0], 0, 0, 0, 0), 2000)
    np.testing.assert_array_equal(plain, alone)
    np.testing.assert_array_equal(loud.view(np.float32), plain.view(np.float32) * np.float32(10 ** (6 / 20)))


def test_instances_play_on_and_off_then_the_scene_ends():
    scene = {"segments": [{"type": "tone", "freq": 0.1, "num_samples": 1000, "off_samples": 500, "repeats": 2}]}
    with Composer(scene) as c:
        x = c.pull(10 ** 5)
        assert len(x) == 3000
        assert len(c.pull(100)) == 0
    assert np.all(x[1000:1500] == 0) and np.all(x[2500:] == 0) and np.all(x[:1000] != 0)


@pytest.mark.parametrize("gap", ["off", "noise"])
def test_on_zero_plays_silence_even_with_noisy_gaps(gap):
    scene = {"segments": [{"type": "bpsk", "snr": 0, "num_samples": 0, "off_samples": 400, "delay_samples": 50,
                           "gap_noise": gap}]}
    x = compose(scene, 1000)
    assert len(x) == 450 and np.all(x == 0)


@pytest.mark.parametrize("gap,silent", [("off", True), ("on", False)])
def test_gaps_hold_the_scaled_noise_unless_switched_off(gap, silent):
    scene = {"segments": [{"type": "tone", "freq": 0.2, "snr": 10, "level": -3, "num_samples": 800,
                           "off_samples": 300, "delay_samples": 100, "gap_noise": gap}]}
    x = compose(scene, 2000)
    gaps = np.concatenate([x[:100], x[900:]])
    assert np.all(gaps == 0) == silent
    if not silent:
        with Composer(scene) as c:
            segs, _ = c.segments()
            s = segs[0].sources[0]
            noise = render(s, 800, segs[0].fs, values(s, 0, 0, 0, 0), 100, noise_only=True)
        np.testing.assert_array_equal(x[:100].view(np.float32), noise.view(np.float32) * gain(-3))


LOOPED = {"type": "pn", "sps": 2, "snr": 5, "seed": 11, "num_samples": 600}


def two_passes(source, advance):
    with Composer({"segments": [source], "repeat": True, "seed_advance": advance}) as c:
        return c.pull(600), c.pull(600)


@pytest.mark.parametrize("advance,same_signal,same_noise", [
    ("none", True, True), ("noise", True, False), ("all", False, False)])
def test_seed_advance_decides_what_changes_on_the_next_pass(advance, same_signal, same_noise):
    one, two = two_passes(LOOPED, advance)
    s_one, s_two = two_passes(dict(LOOPED, snr=100), advance)
    assert np.array_equal(s_one, s_two) == same_signal
    n_one, n_two = one - s_one, two - s_two
    assert np.array_equal(n_one, n_two) == same_noise
    assert np.array_equal(one, two) == (same_signal and same_noise)


@pytest.mark.parametrize("flags", [{"repeat": True}, {"continuous": True}])
def test_looping_scenes_never_finish(flags):
    scene = dict({"segments": [{"type": "tone", "freq": 0.1, "num_samples": 100, "off_samples": 50}]}, **flags)
    x = compose(scene, 1000)
    assert len(x) == 1000
    np.testing.assert_array_equal(x[:150], x[150:300])


def doppler_scene(lifetime):
    return {"segments": [{"type": "tone", "freq": 0.05, "num_samples": 2000, "repeats": 2, "fs": 1e6,
                          "doppler": 30, "carrier_hz": 1e9, "doppler_lifetime": lifetime}]}


def test_instance_without_doppler_uses_no_channel_and_any_other_value_builds_one():
    flat = compose({"segments": [{"type": "tone", "freq": 0.05, "num_samples": 2000, "fs": 1e6}]}, 2000)
    bent = compose(doppler_scene("per_instance"), 2000)
    with Composer({"segments": [{"type": "tone", "freq": 0.05, "num_samples": 2000, "fs": 1e6}]}) as c:
        segs, _ = c.segments()
        s = segs[0].sources[0]
        np.testing.assert_array_equal(flat, render(s, 2000, 1e6, values(s, 0, 0, 0, 0), 2000))
    assert not np.array_equal(flat, bent)


def test_persistent_channel_keeps_running_across_instances():
    per = compose(doppler_scene("per_instance"), 4000)
    kept = compose(doppler_scene("persist"), 4000)
    # Both start alike; the second instance restarts the channel only when it is per instance.
    np.testing.assert_array_equal(per[:2000], kept[:2000])
    np.testing.assert_array_equal(per[2000:], per[:2000])
    assert not np.array_equal(kept[2000:], kept[:2000])


def test_burst_dsss_segment_takes_its_length_from_the_chips():
    src = {"type": "dsss", "sps": 4, "payload": "1011001110001111", "acq_code": "1101" * 16, "acq_reps": 1,
           "data_code": "1110010", "num_samples": 5}
    with Composer({"segments": [src]}) as c:
        segs, _ = c.segments()
        chips = segs[0].num_samples // 4
        assert segs[0].num_samples == 4 * chips and chips > 64
        assert len(c.pull(10 ** 6)) == segs[0].num_samples


@pytest.mark.parametrize("scene", [
    {"segments": [{"type": "tone", "num_samples": 0, "repeats": 1e15}]},
    {"segments": [{"type": "tone", "num_samples": 0}], "repeat": True},
    {"segments": [{"type": "tone", "num_samples": [0, 0], "off_samples": [0, 0]}], "continuous": True},
], ids=["many empty instances", "empty looping scene", "empty ranged looping scene"])
def test_scene_without_samples_finishes_at_once(scene):
    assert len(compose(scene, 100)) == 0


def test_empty_segments_are_passed_over():
    scene = {"segments": [{"type": "tone", "num_samples": 0, "repeats": 1e12},
                          {"type": "tone", "freq": 0.1, "num_samples": 100}], "repeat": True}
    x = compose(scene, 300)
    assert len(x) == 300
    np.testing.assert_array_equal(x[:100], x[100:200])


def test_creation_refusals_and_null_handling():
    assert not api.wfm_compose_create(None, 1, 0, 0)
    for bad, reason in ((b"{}", b'a scene needs a "segments" array'),
                        (b'{"segments": []}', b'"segments" must hold at least one segment'),
                        (b"not json", b"invalid JSON at line 1, column 1")):
        why = C.c_char_p(b"sentinel")
        assert not api.wfm_compose_from_json_why(bad, C.byref(why))
        assert why.value == reason
    assert api.wfm_compose_execute(None, None, 5) == 0
    assert api.wfm_compose_seed_advance(None) == 0
    assert not api.wfm_compose_segments(None, None, None, None)
    api.wfm_compose_destroy(None)
    api.wfm_render_destroy(None)


@pytest.mark.parametrize("mode,kept", [(0, 0), (2, 2), (3, 1), (7, 1)])
def test_seed_advance_setter_keeps_only_known_modes(mode, kept):
    with Composer({"segments": [{"type": "tone", "num_samples": 10}], "seed_advance": "noise"}) as c:
        api.wfm_compose_set_seed_advance(c.c, mode)
        assert api.wfm_compose_seed_advance(c.c) == kept


def test_composer_keeps_its_own_copy_of_the_records(tmp_path):
    scene = {"segments": [{"type": "bits", "pattern": "1101", "sps": 2, "num_samples": 64}]}
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(scene))
    c = api.wfm_compose_from_file(str(path).encode())
    assert c
    try:
        out = np.zeros(64, np.complex64)
        assert api.wfm_compose_execute(c, fptr(out), 64) == 64
    finally:
        api.wfm_compose_destroy(c)
    np.testing.assert_array_equal(out, compose(scene, 64))
    assert not api.wfm_compose_from_file(str(tmp_path / "missing.json").encode())
