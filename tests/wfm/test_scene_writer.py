import ctypes as C
import json

import pytest

from support.kn_scene import Records, SegmentP, read, scene_api
from support.kn_sync import Api

writer = Api({
    "wfm_spec_to_json": (C.c_void_p, SegmentP, C.c_uint64, C.c_int32, C.c_int32, C.c_int32, C.c_double),
    "wfm_spec_template_json": (C.c_void_p,),
    "wfm_spec_headroom": (C.c_double, C.c_char_p),
})


def taken(p):
    """The text behind a returned pointer, freed."""
    assert p
    try:
        return C.string_at(p).decode()
    finally:
        scene_api.free(p)


def write(scene, mutate=None, **top):
    """Text the writer makes of the records a scene reads into (top-level flags from the
    records unless given)."""
    with Records(scene) as r:
        if mutate:
            mutate(r.segs)
        flags = {"repeat": r.sc.repeat, "continuous": r.sc.continuous, "seed_advance": r.sc.seed_advance,
                 "headroom": 0.0, **top}
        return taken(writer.wfm_spec_to_json(r.segs, r.n, flags["repeat"], flags["continuous"],
                                             flags["seed_advance"], flags["headroom"]))


def records(scene):
    rc, why, d = read(scene)
    assert (rc, why) == (0, None), scene
    return d


def segs(*segments, **top):
    return {"segments": list(segments), **top}


PAY1784 = "".join("1" if (i * 7) % 5 < 2 else "0" for i in range(1784))
FRAME = {"fields": [{"name": "h", "gen": {"kind": "dotted", "len": 8}, "reps": 2},
                    {"name": "p", "lit": "1011"}, {"bits": 16, "derived_by": 1}],
         "stages": [{"kind": "crc16", "first_field": 1, "n_fields": 2}]}

SCENES = {
    "tone ranged": segs({"type": "tone", "freq": [1e3, 2e3], "snr": [5, 15], "level": [-3, 2], "fs": 48000,
                         "num_samples": [100, 200], "off_samples": 7, "delay_samples": [3, 9], "repeats": 3,
                         "gap_noise": "off"}),
    "chirp": segs({"type": "chirp", "freq": -400.5, "f_end": [100, 900], "snr": 12.25, "snr_mode": "esno",
                   "lfsr": "fibonacci", "pn_poly": 0x211, "pn_length": 9, "seed": 77, "sps": 3, "background": True,
                   "doppler": [-2, 2], "doppler_rate": 0.125, "carrier_hz": 2.2e9, "doppler_lifetime": "persist",
                   "level": -6, "num_samples": 50, "delay_samples": 4}),
    "bits framed": segs({"type": "bits", "pattern": "110100111", "modulation": "none", "crc": "none",
                         "asm": True, "conv": True, "randomise": "legacy", "pulse": "rrc", "rrc_beta": 0.5,
                         "rrc_span": 5, "sync_gen": {"kind": "gold", "len": 31, "reg_bits": 5, "taps_a": "0x12",
                                                     "seed_a": "0x1f", "taps_b": "0x1e", "seed_b": "0x3"},
                         "acq_code": "1100", "acq_reps": 2}),
    "bits qpsk": segs({"type": "bits", "pattern": "0110", "modulation": "qpsk", "snr": 9, "snr_mode": "ebno"}),
    "symbols": segs({"type": "symbols", "symbols": [1, 0, 0.25, -0.5, -1e-3, 3.5], "sps": 2, "pulse": "rrc"}),
    "dsss continuous": segs({"type": "dsss", "data_code": "1110010", "payload": "101", "symbol_rate": 1234.5,
                             "data": "none", "sps": 2}),
    "dsss continuous generated": segs({"type": "dsss", "data_code_gen": {"kind": "pn", "len": 63, "reg_bits": 6,
                                                                        "poly": "0x21", "seed": "0x5", "lfsr": 1},
                                       "symbol_rate": 10.0}),
    "dsss burst": segs({"type": "dsss", "acq_code_gen": {"kind": "pn", "len": 31, "reg_bits": 5, "poly": "0x12"},
                        "acq_reps": 3, "data_code": "1110010", "sync": "1011", "payload": "0011", "crc": "none"}),
    "bpsk coded": segs({"type": "bpsk", "payload_gen": {"kind": "pn", "len": 1784, "reg_bits": 11},
                        "crc": "none", "rs_depth": 1, "interleave": 4, "interleave_unit": 2, "randomise": "ccsds"}),
    "bits rs": segs({"type": "bits", "pattern": PAY1784, "crc": "none", "rs_depth": 1}),
    "explicit frame": segs({"type": "bits", "pattern": "1", "frame": FRAME}),
    "sums and flags": segs(
        {"fs": 1e6, "num_samples": 10, "repeats": 2,
         "sum": [{"type": "noise", "level": -20, "seed": 3}, {"type": "qpsk", "snr": 10, "freq": [-5, 5]},
                 {"type": "bits", "pattern": "10", "level": [0, 4]}]},
        {"type": "pn", "pn_length": 11, "num_samples": 3, "sps": -2},
        repeat=True, continuous=True, seed_advance="all"),
}


@pytest.mark.parametrize("scene", SCENES.values(), ids=SCENES.keys())
def test_written_text_reads_back_into_the_same_records(scene):
    text = write(scene)
    assert records(text) == records(scene)
    # and it is plain JSON that reads back to itself
    assert json.loads(json.dumps(json.loads(text))) == json.loads(text)


def test_text_is_formatted():
    text = write(SCENES["tone ranged"])
    assert "\n" in text and "\t" in text


def test_top_level_keys_in_order():
    obj = json.loads(write(SCENES["tone ranged"], repeat=1, continuous=0, seed_advance=1, headroom=-1.5))
    assert list(obj) == ["version", "repeat", "continuous", "seed_advance", "headroom", "segments"]
    assert obj["version"] == 1 and obj["repeat"] is True and obj["continuous"] is False
    assert (obj["seed_advance"], obj["headroom"]) == ("noise", -1.5)


@pytest.mark.parametrize("seed_advance, headroom, keys", [
    (0, 0.0, set()),
    (2, 0.0, {"seed_advance"}),
    (3, 2.0, {"headroom"}),
    (-1, 0.0, set()),
])
def test_seed_advance_and_headroom_only_when_set(seed_advance, headroom, keys):
    obj = json.loads(write(SCENES["tone ranged"], seed_advance=seed_advance, headroom=headroom))
    assert set(obj) & {"seed_advance", "headroom"} == keys


def test_nan_headroom_counts_as_set():
    text = write(SCENES["tone ranged"], headroom=float("nan"))
    assert '"headroom"' in text


def flat(scene, **kw):
    return json.loads(write(scene, **kw))["segments"][0]


@pytest.mark.parametrize("src, present, absent", [
    ({"type": "tone"}, {"type": "tone", "freq": 0, "snr": 100, "num_samples": 0, "off_samples": 0},
     {"level", "delay_samples", "repeats", "f_end", "crc", "acq_reps", "pulse", "sum", "gap_noise"}),
    ({"type": "tone", "level": [0, 3]}, {"level": [0, 3]}, set()),
    ({"type": "tone", "level": 0}, {}, {"level"}),
    ({"type": "bpsk", "sps": 4}, {"type": "bpsk", "sps": 4}, {"crc", "acq_reps", "modulation", "pattern"}),
    ({"type": "dsss", "data_code": "101", "payload": "1"}, {"crc": "crc16", "acq_reps": 1, "payload": "1"},
     {"symbol_rate"}),
    ({"type": "dsss", "data_code": "101", "payload": "1", "crc": "none"}, {"crc": "none"}, set()),
    ({"type": "dsss", "data_code": "101", "symbol_rate": 5},
     {"data_code": "101", "symbol_rate": 5}, {"crc", "acq_reps", "data"}),
    ({"type": "bpsk", "payload_gen": {"kind": "pn", "len": 31, "reg_bits": 5, "poly": "0x12"}},
     {"payload_gen": {"kind": "pn", "len": 31, "reg_bits": 5, "poly": "0x12", "seed": "0x0", "lfsr": 0}}, set()),
    ({"type": "bpsk", "payload_gen": {"kind": "dotted", "len": 6}, "interleave": 2},
     {"interleave": 2, "interleave_unit": 1, "crc": "crc16", "acq_reps": 1}, set()),
    ({"type": "tone", "delay_samples": 5, "repeats": 2}, {"delay_samples": 5, "repeats": 2}, set()),
    ({"type": "chirp", "f_end": 4}, {"f_end": 4}, set()),
    ({"type": "bits", "pattern": "01", "modulation": "bpsk"}, {"modulation": "bpsk", "pattern": "01"}, set()),
])
def test_keys_of_a_flat_source(src, present, absent):
    obj = flat(segs(src))
    assert {k: obj.get(k) for k in present} == present
    assert not absent & set(obj)


def test_one_source_is_flat_and_several_a_sum():
    one = flat(segs({"type": "tone"}))
    two = flat(segs({"sum": [{"type": "tone"}, {"type": "bpsk", "snr": 3}], "fs": 8}))
    assert "sum" not in one and one["type"] == "tone"
    assert list(two)[:3] == ["fs", "num_samples", "off_samples"] and "type" not in two
    assert [(s["type"], s["snr"]) for s in two["sum"]] == [("tone", 100), ("bpsk", 3)]
    assert all("num_samples" not in s and "fs" not in s for s in two["sum"])


def setattr_all(path, value):
    def mutate(segments):
        obj = segments[0].sources[0]
        *head, last = path
        for k in head:
            obj = getattr(obj, k)
            obj = obj.contents if hasattr(obj, "contents") else obj
        setattr(obj, last, value)
    return mutate


@pytest.mark.parametrize("scene, path, value, key, want", [
    (segs({"type": "tone"}), ("type",), 12, "type", "tone"),
    (segs({"type": "tone"}), ("snr_mode",), 9, "snr_mode", "auto"),
    (segs({"type": "bits", "pattern": "1"}), ("modulation",), 7, "modulation", "bpsk"),
    (segs({"type": "tone"}), ("lfsr",), 5, "lfsr", "galois"),
    (segs({"type": "bits", "pattern": "1", "asm": True}), ("randomise",), 9, "randomise", "ccsds"),
])
def test_values_outside_the_name_tables(scene, path, value, key, want):
    assert flat(scene, mutate=setattr_all(path, value))[key] == want


def test_stage_kinds_without_a_name_are_written_as_numbers():
    def mutate(segments):
        segments[0].sources[0].frame.contents.stages[0].kind = 7
    frame = flat(segs({"type": "bits", "pattern": "1", "frame": FRAME}), mutate=mutate)["frame"]
    assert frame["stages"] == [{"kind": 7, "first_field": 1, "n_fields": 2}]
    assert frame["fields"] == [{"name": "h", "gen": {"kind": "dotted", "len": 8}, "reps": 2},
                               {"name": "p", "lit": "1011"}, {"bits": 16, "derived_by": 1}]


def test_generator_kind_without_a_name_is_written_as_a_number():
    def mutate(segments):
        segments[0].sources[0].payload.kind = 9
    obj = flat(segs({"type": "bpsk", "payload_gen": {"kind": "dotted", "len": 6}}), mutate=mutate)
    assert obj["payload_gen"] == {"kind": 9, "len": 6}


def test_unframed_values_read_back_as_defaults():
    # acq_reps and crc of a source without a framing request are not written
    scene = segs({"type": "bpsk", "acq_reps": 5, "crc": "none"})
    got = records(write(scene))["segments"][0]["sources"][0]
    assert (got["acq_reps"], got["crc"]) == (1, 1)


def test_null_segment_list_writes_no_segments():
    obj = json.loads(taken(writer.wfm_spec_to_json(None, 4, 0, 0, 0, 0.0)))
    assert obj == {"version": 1, "repeat": False, "continuous": False, "segments": []}


# ---- template and headroom ---------------------------------------------------------------------

def test_template_reads_back():
    text = taken(writer.wfm_spec_template_json())
    obj = json.loads(text)
    assert list(obj) == ["version", "repeat", "continuous", "segments"]
    d = records(text)
    tone, bits, sum_ = d["segments"]
    assert [g["fs"] for g in d["segments"]] == [1e6] * 3
    assert [(g["num_samples"], g["off_samples"]) for g in d["segments"]] == [(10000, 0), (8000, 2000), (10000, 0)]
    t = tone["sources"][0]
    assert (t["type"], t["freq"], t["snr"]) == (0, 100000, 20)
    b = bits["sources"][0]
    assert (b["type"], b["snr"], b["modulation"], b["payload"]["lit"]) == (6, 30, 2, "1011000110")
    assert (b["rrc"], b["rrc_beta"], b["rrc_span"]) == (1, 0.35, 8)
    s0, s1 = sum_["sources"]
    assert (s0["type"], s0["freq"], s0["snr"], s0["rrc"], s0["rrc_beta"], s0["rrc_span"]) == (3, 0, 20, 1, 0.35, 8)
    assert (s1["type"], s1["freq"], s1["snr"], s1["seed"], s1["rrc"]) == (0, 200000, 10, 2, 0)
    for s in (t, b, s0, s1):
        assert (s["sps"], s["pn_length"], s["pn_poly"], s["lfsr"], s["snr_mode"], s["level"]) == (8, 7, 0, 0, 0, 0)
    assert (t["seed"], b["seed"], s0["seed"]) == (1, 1, 1)
    assert (d["repeat"], d["continuous"], d["seed_advance"]) == (0, 0, 0)


@pytest.mark.parametrize("text, want", [
    (b'{"headroom": 3.5, "segments": []}', 3.5),
    (b'{"headroom": -2}', -2),
    (b'{"segments": []}', 0),
    (b'{"headroom": "3.5"}', 0),
    (b'{"headroom": [1]}', 0),
    (b'[{"headroom": 3.5}]', 0),
    (b'{"headroom": 3.5', 0),
    (b'', 0),
    (None, 0),
])
def test_headroom(text, want):
    assert writer.wfm_spec_headroom(text) == want
