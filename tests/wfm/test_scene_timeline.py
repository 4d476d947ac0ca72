import ctypes as C
import json
import time

import pytest

from support.kn_scene import DrawRec, Records, Segment, Source, SpanRec, scene_api
from support.kn_draw_model import model, samples_model

M64 = (1 << 64) - 1
SOURCE_SALTS = [("freq", 1), ("f_end", 8), ("snr", 2), ("level", 4), ("doppler", 128), ("doppler_rate", 256)]
TIMING_SALTS = [("num_samples", 16), ("off_samples", 32), ("delay_samples", 64)]


def value_range(v):
    return v if isinstance(v, list) else [v, v]


def timing_model(seg, pas, instance, s):
    """{on, off, delay} of one instance of a scene segment (a dict as written in the scene)."""
    seed = seg["sources"][0].get("seed", 1) if seg.get("sources") else 1
    out = []
    for key, salt in TIMING_SALTS:
        v = seg.get(key, 0)
        out.append(samples_model(seed, pas, instance, s, salt, *v) if isinstance(v, list) else v)
    return out


def values_model(src, pas, instance, s, j):
    defaults = {"snr": 100.0}
    out = []
    for key, salt in SOURCE_SALTS:
        v = src.get(key, defaults.get(key, 0.0))
        out.append(model(src.get("seed", 1), pas, instance, s, j, salt, *v) if isinstance(v, list) else float(v))
    return out


def segments_of(scene):
    """The scene's segments with their sources as lists (single-source segments too)."""
    return [{**g, "sources": g.get("sum", [g])} for g in scene["segments"]]


def timeline_model(scene):
    spans, draws, start = [], [], 0
    for s, seg in enumerate(segments_of(scene)):
        for i in range(max(seg.get("repeats", 1), 1)):
            on, off, delay = timing_model(seg, 0, i, s)
            spans.append((s, i, start, delay, on, off))
            for j, src in enumerate(seg["sources"]):
                draws.append((s, i, j, start, delay, on, off, *values_model(src, 0, i, s, j)))
            start += delay + on + off
    return spans, draws


SCENES = {
    "fixed timing": {"segments": [
        {"type": "tone", "repeats": 3, "delay_samples": 5, "num_samples": 100, "off_samples": 20},
        {"type": "noise", "num_samples": 7}]},
    "ranged timing and values": {"segments": [
        {"sum": [{"type": "tone", "seed": 11, "freq": [0.1, 0.2], "snr": [5, 15]},
                 {"type": "chirp", "seed": 12, "f_end": [0.3, 0.1], "level": [-6, 0],
                  "doppler": [-2, 2], "doppler_rate": [0, 0.5]}],
         "repeats": 4, "num_samples": [100, 200], "off_samples": [0, 50], "delay_samples": [3, 9]},
        {"type": "bpsk", "seed": 13, "repeats": 2, "num_samples": [1000, 1000], "freq": [1e3, 2e3]}]},
    "zero repeats count once": {"segments": [
        {"type": "tone", "repeats": 0, "num_samples": 10, "freq": [0, 1]},
        {"type": "tone", "num_samples": 1}]},
    "seed 0 and wide counts": {"segments": [
        {"type": "tone", "seed": 0, "repeats": 3, "num_samples": [1 << 40, (1 << 40) + 9],
         "snr": [-1e300, 1e300]}]},
}


@pytest.mark.parametrize("scene", SCENES.values(), ids=SCENES.keys())
def test_timeline_matches_the_model(scene):
    spans, draws = timeline_model(scene)
    with Records(scene) as r:
        assert r.spans() == (len(spans), spans)
        n, got = r.draws()
        assert (n, got[:n]) == (len(draws), draws)
        assert [tuple(d.values()) for d in json.loads(r.draws_json())] == draws


def test_fixed_timing_starts():
    with Records(SCENES["fixed timing"]) as r:
        assert [s[2] for s in r.spans()[1]] == [0, 125, 250, 375]


def test_two_sources_are_ordered_instance_first():
    scene = {"segments": [{"sum": [{"type": "tone"}, {"type": "noise"}], "repeats": 2}]}
    with Records(scene) as r:
        assert [(d[1], d[2]) for d in r.draws()[1][:4]] == [(0, 0), (0, 1), (1, 0), (1, 1)]


def test_draws_json_keys_and_form():
    with Records(SCENES["ranged timing and values"]) as r:
        text = r.draws_json()
    assert not any(c in text for c in " \n\t")
    first = json.loads(text)[0]
    assert list(first) == ["seg", "instance", "src", "start", "delay", "on", "off", "freq", "f_end", "snr",
                           "level", "doppler", "doppler_rate"]
    assert all(isinstance(first[k], int) for k in list(first)[:7])


SENTINEL = tuple([0xABABABABABABABAB] * 7) + (DrawRec.from_buffer_copy(b"\xab" * C.sizeof(DrawRec)).freq,) * 6


@pytest.mark.parametrize("cap", [0, 1, 5])
def test_draw_capacity_fills_only_the_first_records(cap):
    scene = SCENES["ranged timing and values"]
    _, draws = timeline_model(scene)
    with Records(scene) as r:
        n, got = r.draws(cap)
    assert n == len(draws)
    assert got[:cap] == draws[:cap]
    assert got[cap][:7] == SENTINEL[:7]


@pytest.mark.parametrize("cap", [0, 2])
def test_span_capacity_and_null_output(cap):
    with Records(SCENES["fixed timing"]) as r:
        n, got = r.spans(cap)
        assert n == 4 and got == timeline_model(SCENES["fixed timing"])[0][:cap]
        assert r.spans(3, with_out=False) == (4, [(0,) * 6] * 3)


# ---- records built by hand ------------------------------------------------------------------------

def segment_array(*segs):
    arr = (Segment * len(segs))(*segs)
    return arr, len(segs)


def test_segments_without_sources_still_take_time():
    src = (Source * 1)(Source(type=0, seed=1))
    arr, n = segment_array(Segment(repeats=3, num_samples=10, off_samples=2),
                           Segment(repeats=2, num_samples=5, num_samples_hi=9, range_flags=16),
                           Segment(sources=src, n_sources=1, num_samples=1))
    spans_n = scene_api.wfm_compose_spans(arr, n, None, 0)
    out = (SpanRec * spans_n)()
    assert scene_api.wfm_compose_spans(arr, n, out, spans_n) == 6
    ranged = [samples_model(1, 0, i, 1, 16, 5, 9) for i in range(2)]
    assert [r.start for r in out] == [0, 12, 24, 36, 36 + ranged[0], 36 + sum(ranged)]
    d = (DrawRec * 2)()
    assert scene_api.wfm_compose_draws(arr, n, d, 2) == 1
    assert (d[0].seg, d[0].start) == (2, 36 + sum(ranged))
    p = scene_api.wfm_draws_json(arr, 2)
    assert C.string_at(p) == b"[]"
    scene_api.free(p)


def test_no_segments():
    arr, _ = segment_array(Segment())
    assert scene_api.wfm_compose_spans(arr, 0, None, 0) == 0
    assert scene_api.wfm_compose_draws(arr, 0, None, 0) == 0
    p = scene_api.wfm_draws_json(arr, 0)
    assert C.string_at(p) == b"[]"
    scene_api.free(p)


def test_huge_repeat_counts_return_at_once():
    src = (Source * 3)(*[Source(seed=k) for k in range(3)])
    arr, n = segment_array(Segment(sources=src, n_sources=3, repeats=1 << 62, num_samples=4),
                           Segment(repeats=M64, num_samples=1),
                           Segment(sources=src, n_sources=3, repeats=M64))
    t0 = time.monotonic()
    assert scene_api.wfm_compose_spans(arr, n, None, 0) == M64  # the sum saturates
    assert scene_api.wfm_compose_draws(arr, 1, None, 0) == 3 << 62
    assert scene_api.wfm_compose_draws(arr, n, None, 0) == M64
    d = (DrawRec * 4)()
    assert scene_api.wfm_compose_draws(arr, n, d, 4) == M64
    assert [(r.instance, r.src, r.start) for r in d] == [(0, 0, 0), (0, 1, 0), (0, 2, 0), (1, 0, 4)]
    assert not scene_api.wfm_draws_json(arr, n)
    assert time.monotonic() - t0 < 5


def test_draw_functions_follow_the_pass():
    scene = SCENES["ranged timing and values"]
    seg = segments_of(scene)[0]
    with Records(scene) as r:
        for pas in (0, 1, 7):
            t = (C.c_uint64 * 3)()
            scene_api.wfm_draw_segment(r.segs, pas, 2, 0, t)
            assert list(t) == timing_model(seg, pas, 2, 0)
            v = (C.c_double * 6)()
            scene_api.wfm_draw_source(C.byref(r.segs[0].sources[1]), pas, 3, 5, 1, v)
            assert list(v) == values_model(seg["sources"][1], pas, 3, 5, 1)


def test_non_finite_draws_write_null():
    scene = {"segments": [{"type": "tone", "snr": [-1.7e308, 1.7e308], "level": 700}]}
    with Records(scene) as r:
        d = json.loads(r.draws_json())[0]
    assert d["snr"] is None and d["level"] == 700
