import json
import os
import random

import pytest

import ctypes as C

from support.kn_scene import Scene, Source, read, scene_api, scene_dict, source_dict, TYPES

M64 = (1 << 64) - 1


def one(src, **seg):
    """Scene of one single-source segment."""
    return {"segments": [{**src, **seg}]}


def source_of(scene, seg=0, src=0):
    rc, why, sc = read(scene)
    assert (rc, why) == (0, None), scene
    return sc["segments"][seg]["sources"][src]


def lit(bits):
    """The literal generator of a bit string; None for a generator never set."""
    return {"kind": 0, "nbits": len(bits or ""), "lit": bits}


# continuous dsss: framing options are not used there, so the verdict lets every one through
CONT = {"type": "dsss", "symbol_rate": 1.0}


def project(got, want):
    """got cut down to the keys of want, generators to the keys want gives them."""
    return {k: {kk: got[k][kk] for kk in want[k]} if isinstance(want[k], dict) else got[k] for k in want}


# ---- valid scenes and the records they yield --------------------------------------------------

VALID = {
    "snr range": (one({"type": "tone", "snr": [5, 15]}),
                  {"snr": 5.0, "snr_hi": 15.0, "range_flags": 2}),
    "one-element range is absent": (one({"type": "tone", "snr": [5]}), {"snr": 100.0, "range_flags": 0}),
    "range with a non-number is absent": (one({"type": "tone", "snr": [5, "x"]}), {"snr": 100.0, "range_flags": 0}),
    "three-element range is absent": (one({"type": "tone", "freq": [1, 2, 3]}), {"freq": 0.0, "range_flags": 0}),
    "every source range": (one({"type": "chirp", "freq": [1, 2], "snr": [3, 4], "level": [5, 6], "f_end": [7, 8],
                                "doppler": [9, 10], "doppler_rate": [11, 12]}),
                           {"range_flags": 1 | 2 | 4 | 8 | 128 | 256, "freq_hi": 2.0, "f_end": 7.0,
                            "doppler_hi": 10.0, "doppler_rate": 11.0}),
    "pattern with separators": (one({"type": "bits", "pattern": "1 0-1 1 0"}),
                                {"payload": lit("10110"), "modulation": 1}),
    "empty pattern": (one({"type": "bits", "pattern": ""}), {"payload": lit("")}),
    "pattern ignored off the bits type": (one({"type": "tone", "pattern": "101"}), {"payload": lit(None)}),
    "modulation none": (one({"type": "bits", "modulation": "none"}), {"modulation": 0}),
    "modulation qpsk": (one({"type": "bits", "modulation": "qpsk"}), {"modulation": 2}),
    "unknown modulation is bpsk": (one({"type": "bits", "modulation": "8psk"}), {"modulation": 1}),
    "crc none": (one({"type": "tone", "crc": "none"}), {"crc": 0}),
    "crc false stays on": (one({"type": "tone", "crc": False}), {"crc": 1}),
    "randomise true": (one({**CONT, "randomise": True}), {"randomise": 1}),
    "randomise legacy": (one({**CONT, "randomise": "legacy"}), {"randomise": 2}),
    "randomise unknown string": (one({"type": "tone", "randomise": "yes"}), {"randomise": 0}),
    "randomise number": (one({"type": "tone", "randomise": 2}), {"randomise": 0}),
    "symbols in pairs": (one({"type": "symbols", "symbols": [1, 0, 0, 1, 5]}),
                         {"symbols": [1 + 0j, 1j], "n_symbols": 2}),
    "non-number symbol part": (one({"type": "symbols", "symbols": [1, "x", None, 2.5]}),
                               {"symbols": [1 + 0j, 2.5j]}),
    "symbols ignored off the symbols type": (one({"type": "tone", "symbols": [1, 2]}), {"n_symbols": 0}),
    "enumerated strings": (one({"type": "pn", "snr_mode": "esno", "lfsr": "fibonacci", "background": True,
                                "doppler_lifetime": "persist"}),
                           {"type": 2, "snr_mode": 3, "lfsr": 1, "background": 1, "doppler_lifetime": 1}),
    "unknown enumerations default": (one({"type": "pn", "snr_mode": "EBNO", "lfsr": 1, "background": 1,
                                          "doppler_lifetime": "forever"}),
                                     {"snr_mode": 0, "lfsr": 0, "background": 0, "doppler_lifetime": 0}),
    "rrc pulse defaults": (one({"type": "bpsk", "pulse": "rrc"}), {"rrc": 1, "rrc_beta": 0.35, "rrc_span": 8}),
    "rrc pulse settings": (one({"type": "bpsk", "pulse": "rrc", "rrc_beta": 0.5, "rrc_span": 4}),
                           {"rrc": 1, "rrc_beta": 0.5, "rrc_span": 4}),
    "rect pulse clears the settings": (one({"type": "bpsk", "pulse": "rect", "rrc_beta": 0.5, "rrc_span": 4}),
                                       {"rrc": 0, "rrc_beta": 0.0, "rrc_span": 0}),
    "dsss keys": (one({"type": "dsss", "data_code": "1101", "payload": "01", "pattern": "111",
                       "symbol_rate": 1000, "data": "none"}),
                  {"data_code": lit("1101"), "payload": lit("01"), "symbol_rate": 1000.0, "data": 1}),
    "dsss pattern when no payload": (one({"type": "dsss", "pattern": "0110", "symbol_rate": 1}),
                                     {"payload": lit("0110"), "data": 0}),
    "dsss keys ignored elsewhere": (one({"type": "bpsk", "data_code": "1101", "symbol_rate": 5, "data": "none"}),
                                    {"data_code": lit(None), "symbol_rate": 0.0, "data": 0}),
    "pn generator, hex poly": (one({**CONT, "sync_gen": {"kind": "pn", "len": 31, "reg_bits": 5,
                                                                  "poly": "0x12", "seed": "017", "lfsr": 1}}),
                               {"sync": {"kind": 1, "nbits": 31, "lit": None, "poly": 18, "seed": 15,
                                         "reg_bits": 5, "lfsr": 1, "taps_a": 0, "seed_a": 0, "taps_b": 0,
                                         "seed_b": 0}}),
    "numeric poly reads 0": (one({**CONT, "sync_gen": {"kind": "pn", "len": 31, "reg_bits": 5,
                                                                "poly": 18, "lfsr": 2}}),
                             {"sync": {"kind": 1, "nbits": 31, "lit": None, "poly": 0, "seed": 0, "reg_bits": 5,
                                       "lfsr": 0, "taps_a": 0, "seed_a": 0, "taps_b": 0, "seed_b": 0}}),
    "gold generator": (one({**CONT, "acq_code_gen": {"kind": "gold", "len": 1023, "reg_bits": 10,
                                                             "taps_a": "0X409", "seed_a": "1", "taps_b": "01651",
                                                             "seed_b": "1023"}}),
                       {"acq_code": {"kind": 2, "nbits": 1023, "lit": None, "poly": 0, "seed": 0, "reg_bits": 10,
                                     "lfsr": 0, "taps_a": 0x409, "seed_a": 1, "taps_b": 0o1651, "seed_b": 1023}}),
    "dotted generator": (one({"type": "bits", "payload_gen": {"kind": "dotted", "len": 12}}),
                         {"payload": {"kind": 3, "nbits": 12, "lit": None, "poly": 0, "seed": 0, "reg_bits": 0,
                                      "lfsr": 0, "taps_a": 0, "seed_a": 0, "taps_b": 0, "seed_b": 0}}),
    "bits through payload_gen": (one({"type": "bpsk", "payload_gen": {"kind": "pn", "len": 8, "reg_bits": 3}}),
                                 {"payload": {"kind": 1, "nbits": 8, "lit": None, "poly": 0, "seed": 0,
                                              "reg_bits": 3, "lfsr": 0, "taps_a": 0, "seed_a": 0, "taps_b": 0,
                                              "seed_b": 0}}),
    "literal codes": (one({"type": "bpsk", "acq_code": "1110", "sync": "10 10", "acq_reps": 0,
                           "payload_gen": {"kind": "dotted", "len": 4}}),
                      {"acq_code": lit("1110"), "sync": lit("1010"), "acq_reps": 0}),
    "framing numbers": (one({"type": "bits", "pattern": "1" * 24, "crc": "none", "rs_depth": 0,
                             "interleave": 4, "interleave_unit": 2}),
                        {"interleave": 4, "interleave_unit": 2, "crc": 0}),
    "integer fields": (one({"type": "pn", "seed": 7, "sps": -3, "pn_length": 9, "pn_poly": 1e19}),
                       {"seed": 7, "sps": -3, "pn_length": 9, "pn_poly": 10 ** 19}),
    "32-bit fields keep the low bits": (one({"type": "pn", "seed": 4294967297, "sps": 4294967295, "pn_length": -1}),
                                        {"seed": 1, "sps": -1, "pn_length": -1}),
    "64-bit fields beyond range saturate": (one({"type": "pn", "pn_poly": 1e300, "acq_reps": 1.8446744073709552e19}),
                                            {"pn_poly": M64, "acq_reps": M64}),
    "values beyond any integer saturate": (one({"type": "pn", "seed": 1e300, "sps": -1e300}),
                                           {"seed": 0xFFFFFFFF, "sps": 0}),
}


@pytest.mark.parametrize("scene, want", VALID.values(), ids=VALID.keys())
def test_valid_source(scene, want):
    assert project(source_of(scene), want) == want


SEGMENTS = {
    "defaults": (one({"type": "tone"}),
                 {"n_sources": 1, "fs": 1.0, "num_samples": 0, "off_samples": 0, "delay_samples": 0, "repeats": 1,
                  "range_flags": 0, "gap_noise_off": 0}),
    "timing and ranges": (one({"type": "tone"}, fs=48000.0, num_samples=[10, 20], off_samples=5,
                              delay_samples=[1, 2], repeats=3, gap_noise="off"),
                          {"fs": 48000.0, "num_samples": 10, "num_samples_hi": 20, "off_samples": 5,
                           "delay_samples": 1, "delay_samples_hi": 2, "repeats": 3, "range_flags": 16 | 64,
                           "gap_noise_off": 1}),
    "off range": (one({"type": "tone"}, off_samples=[7, 3]), {"off_samples": 7, "off_samples_hi": 3,
                                                              "range_flags": 32}),
    "gap noise other string": (one({"type": "tone"}, gap_noise="on"), {"gap_noise_off": 0}),
    "zero repeats kept": (one({"type": "tone"}, repeats=0), {"repeats": 0}),
    "counts of 2^63 and more": (one({"type": "tone"}, num_samples=2.0 ** 63, off_samples=1.5 * 2 ** 63),
                                {"num_samples": 1 << 63, "off_samples": 3 << 62}),
    "sum of sources": ({"segments": [{"sum": [{"type": "tone"}, {"type": "noise", "seed": 4}], "fs": 8.0}]},
                       {"n_sources": 2, "fs": 8.0}),
    "sum wins over a non-array sum": ({"segments": [{"sum": {"type": "tone"}, "type": "noise"}]}, None),
}


@pytest.mark.parametrize("scene, want", SEGMENTS.values(), ids=SEGMENTS.keys())
def test_valid_segment(scene, want):
    rc, why, sc = read(scene)
    if want is None:  # a segment holding both keys is refused whatever "sum" holds
        assert (rc, why, sc) == (-1, 'a segment holds either "sum" or "type", not both in segment 0', None)
        return
    assert (rc, why) == (0, None)
    seg = sc["segments"][0]
    assert {k: seg[k] for k in want} == want


def test_defaults_of_a_bare_source():
    s = source_of(one({"type": "noise"}))
    defaults = {"type": 1, "freq": 0.0, "snr": 100.0, "level": 0.0, "f_end": 0.0, "snr_mode": 0, "seed": 1,
                "sps": 8, "pn_length": 7, "pn_poly": 0, "lfsr": 0, "background": 0, "range_flags": 0,
                "doppler": 0.0, "doppler_rate": 0.0, "carrier_hz": 0.0, "doppler_lifetime": 0, "frame": None,
                "acq_reps": 1, "crc": 1, "rs_depth": 0, "randomise": 0, "asm": 0, "conv": 0, "interleave": 0,
                "interleave_unit": 0, "symbol_rate": 0.0, "data": 0, "modulation": 0, "n_symbols": 0, "rrc": 0,
                "rrc_beta": 0.0, "rrc_span": 0}
    assert {k: s[k] for k in defaults} == defaults
    for g in ("payload", "acq_code", "data_code", "sync"):
        assert s[g]["nbits"] == 0 and s[g]["lit"] is None


def test_top_level_flags_and_order():
    rc, _, sc = read({"segments": [{"type": t} for t in TYPES], "repeat": True, "continuous": True,
                      "seed_advance": "all", "version": "x", "headroom": 3})
    assert rc == 0
    assert [s["sources"][0]["type"] for s in sc["segments"]] == list(range(9))
    assert (sc["repeat"], sc["continuous"], sc["seed_advance"]) == (1, 1, 2)


@pytest.mark.parametrize("top, want", [
    ({"repeat": 1, "continuous": "true"}, (0, 0, 0)),
    ({"seed_advance": "noise"}, (0, 0, 1)),
    ({"seed_advance": "none"}, (0, 0, 0)),
    ({"seed_advance": 2}, (0, 0, 0)),
    ({"seed_advance": "everything"}, (0, 0, 0)),
])
def test_top_level_flag_forms(top, want):
    rc, _, sc = read({"segments": [{"type": "tone"}], **top})
    assert rc == 0 and (sc["repeat"], sc["continuous"], sc["seed_advance"]) == want


def test_sources_of_a_sum_keep_their_own_values():
    rc, _, sc = read({"segments": [{"sum": [{"type": "bits", "pattern": "11"},
                                            {"type": "symbols", "symbols": [0, 2]},
                                            {"type": "tone", "freq": [0.1, 0.2], "seed": 9}]}]})
    srcs = sc["segments"][0]["sources"]
    assert srcs[0]["payload"]["lit"] == "11" and srcs[1]["symbols"] == [2j]
    assert (srcs[2]["freq"], srcs[2]["freq_hi"], srcs[2]["seed"]) == (0.1, 0.2, 9)


# ---- frame objects --------------------------------------------------------------------------------

def framed(frame):
    # a continuous dsss source is not framed, so any description it carries passes the verdict
    return one({"type": "dsss", "symbol_rate": 1.0, "frame": frame})


def test_frame_fields_and_stages_are_read():
    frame = {"fields": [{"name": "sync", "lit": "1 1 0", "reps": 2},
                        {"name": "payload", "gen": {"kind": "pn", "len": 9, "reg_bits": 4, "seed": "0x3"}},
                        {"name": "crc", "bits": 16, "derived_by": 1},
                        {}],
             "stages": [{"kind": "crc16", "first_field": 1, "n_fields": 2},
                        {"kind": 7, "depth": 3, "unit_bits": 4, "emit_num": 2, "emit_den": 1},
                        {"kind": 2.9}]}
    d = source_of(framed(frame))["frame"]
    assert [f["name"] for f in d["fields"]] == ["sync", "payload", "crc", ""]
    assert d["fields"][0]["gen"]["lit"] == "110" and d["fields"][0]["reps"] == 2
    assert d["fields"][1]["gen"]["kind"] == 1 and d["fields"][1]["gen"]["seed"] == 3
    assert d["fields"][1]["gen"]["lit"] is None
    assert (d["fields"][2]["bits"], d["fields"][2]["derived_by"]) == (16, 1)
    assert [s["kind"] for s in d["stages"]] == [0, 7, 2]
    assert d["stages"][1] == {"kind": 7, "first_field": 0, "n_fields": 0, "depth": 3, "unit_bits": 4,
                              "emit_num": 2, "emit_den": 1}


def test_empty_frame_object():
    d = source_of(framed({}))["frame"]
    assert d == {"fields": [], "stages": []}


@pytest.mark.parametrize("n, ok", [(16, True), (17, False)])
def test_at_most_sixteen_fields(n, ok):
    frame = {"fields": [{"name": f"f{i}", "lit": "1"} for i in range(n)]}
    assert (read(framed(frame))[0] == 0) == ok


@pytest.mark.parametrize("n, ok", [(8, True), (9, False)])
def test_at_most_eight_stages(n, ok):
    frame = {"stages": [{"kind": "crc16"}] * n}
    assert (read(framed(frame))[0] == 0) == ok


@pytest.mark.parametrize("name, ok", [("a" * 15, True), ("a" * 16, False), (5, True)])
def test_field_name_length(name, ok):
    frame = {"fields": [{"name": name, "lit": "1"}]}
    assert (read(framed(frame))[0] == 0) == ok


# ---- refused scenes ------------------------------------------------------------------------------

def gen(**kw):
    return {"kind": "pn", "len": 31, "reg_bits": 5, **kw}


REFUSED = {
    "not json": "{\"segments\": [",
    "json but not an object": "[1, 2]",
    "no segments": {"repeat": True},
    "empty segments": {"segments": []},
    "segments not an array": {"segments": {"type": "tone"}},
    "sum and type": {"segments": [{"sum": [{"type": "tone"}], "type": "tone"}]},
    "empty sum": {"segments": [{"sum": []}]},
    "segment without a type": {"segments": [{"fs": 2}]},
    "segment not an object": {"segments": [5]},
    "unknown type": one({"type": "square"}),
    "type not a string": one({"type": 0}),
    "bad source in a sum": {"segments": [{"sum": [{"type": "tone", "pattern": "1"}, {"type": "x"}]}]},
    "bad second segment": {"segments": [{"type": "bits", "pattern": "1"}, {"type": "y"}]},
    "reg_bits 0": one({"type": "bpsk", "sync_gen": gen(reg_bits=0)}),
    "reg_bits 65": one({"type": "bpsk", "sync_gen": gen(reg_bits=65)}),
    "reg_bits absent": one({"type": "bpsk", "sync_gen": {"kind": "gold", "len": 3}}),
    "len 0": one({"type": "bpsk", "sync_gen": gen(len=0)}),
    "len absent": one({"type": "bpsk", "sync_gen": {"kind": "dotted"}}),
    "kind literal": one({"type": "bpsk", "sync_gen": gen(kind="literal")}),
    "kind absent": one({"type": "bpsk", "sync_gen": {"len": 3, "reg_bits": 3}}),
    "generator not an object": one({"type": "bpsk", "sync_gen": "pn"}),
    "sync beside sync_gen": one({"type": "bpsk", "sync": "1010", "sync_gen": gen()}),
    "acq_code beside acq_code_gen": one({"type": "bpsk", "acq_code": 5, "acq_code_gen": gen()}),
    "data_code beside data_code_gen": one({"type": "dsss", "data_code": "1", "data_code_gen": gen()}),
    "payload beside payload_gen": one({"type": "dsss", "payload": "1", "payload_gen": gen()}),
    "pattern beside payload_gen": one({"type": "bits", "pattern": "1", "payload_gen": gen()}),
    "frame not an object": one({"type": "bits", "pattern": "1", "frame": []}),
    "fields not an array": one({"type": "bits", "pattern": "1", "frame": {"fields": {}}}),
    "field not an object": one({"type": "bits", "pattern": "1", "frame": {"fields": ["1"]}}),
    "lit beside gen": one({"type": "bits", "pattern": "1",
                           "frame": {"fields": [{"lit": "1", "gen": gen()}]}}),
    "bad field generator": one({"type": "bits", "pattern": "1", "frame": {"fields": [{"gen": gen(len=-1)}]}}),
    "stages not an array": one({"type": "bits", "pattern": "1", "frame": {"stages": 1}}),
    "stage without kind": one({"type": "bits", "pattern": "1", "frame": {"stages": [{}]}}),
    "stage kind -1": one({"type": "bits", "pattern": "1", "frame": {"stages": [{"kind": -1}]}}),
    "unknown stage kind name": one({"type": "bits", "pattern": "1", "frame": {"stages": [{"kind": "crc32"}]}}),
    "stage kind true": one({"type": "bits", "pattern": "1", "frame": {"stages": [{"kind": True}]}}),
}


@pytest.mark.parametrize("scene", REFUSED.values(), ids=REFUSED.keys())
def test_refused_with_a_reason(scene):
    rc, why, sc = read(scene)
    assert rc == -1 and sc is None and why


# What the reasons say and where: the first refusal found, with its segment and source.
REASONS = {
    "bad JSON": ('{"segments": [\n  {"type": "tone",, }]}', "invalid JSON at line 2, column 20"),
    "unknown type": (one({"type": "tonne"}), 'unknown type "tonne" (one of tone, noise, pn, bpsk, qpsk, chirp, '
                                            'bits, symbols, dsss) in segment 0'),
    "no type": ({"segments": [{"type": "tone"}, {"freq": 1}]}, 'a source needs a "type" in segment 1'),
    "misspelt segment key": (one({"type": "tone", "num_sample": 100}), 'unknown key "num_sample" in segment 0'),
    "misspelt key in a sum": ({"segments": [{"sum": [{"type": "tone"}, {"type": "bpsk", "levl": 3}]}]},
                              'unknown key "levl" in segment 0, source 1'),
    "timing key inside a summed source": ({"segments": [{"sum": [{"type": "tone", "num_samples": 5}]}]},
                                          'unknown key "num_samples" in segment 0, source 0'),
    "misspelt top-level key": ({"segments": [{"type": "tone"}], "repeats": True}, 'unknown key "repeats"'),
    "misspelt generator key": (one({"type": "bpsk", "sync_gen": {"kind": "pn", "len": 7, "reg_bit": 3}}),
                               'unknown key "reg_bit" in segment 0'),
    "fractional num_samples": (one({"type": "tone", "num_samples": 500.9}),
                               '"num_samples" must be a whole number, got 500.89999999999998 in segment 0'),
    "fractional range bound": (one({"type": "tone", "off_samples": [10, 20.5]}),
                               '"off_samples" must be a whole number, got 20.5 in segment 0'),
    "fractional sps": (one({"type": "bpsk", "sps": 2.5}), '"sps" must be a whole number, got 2.5 in segment 0'),
    "fractional seed": (one({"type": "pn", "seed": 7.9}), '"seed" must be a whole number, got 7.9000000000000004 '
                                                          'in segment 0'),
    "fractional generator length": (one({"type": "bits", "payload_gen": {"kind": "dotted", "len": 12.9}}),
                                    '"len" must be a whole number, got 12.9 in segment 0'),
    "fractional field bits": (one({"type": "bits", "pattern": "1", "frame": {"fields": [{"bits": 1.5}]}}),
                              '"bits" must be a whole number, got 1.5 in segment 0'),
    "duplicate key": ('{"segments": [{"type": "tone", "sps": 4, "sps": 2}]}', 'key "sps" given twice in segment 0'),
    "duplicate top-level key": ('{"segments": [{"type": "tone"}], "segments": []}', 'key "segments" given twice'),
    "level beyond float32": (one({"type": "tone", "level": 1e308}),
                             '"level" of 1e+308 dB overflows a float32 sample (at most 770 dB) in segment 0'),
    "ranged level beyond float32": (one({"type": "tone", "level": [0, 800]}),
                                    '"level" of 800 dB overflows a float32 sample (at most 770 dB) in segment 0'),
}


@pytest.mark.parametrize("scene, reason", REASONS.values(), ids=REASONS.keys())
def test_refusal_reasons(scene, reason):
    assert read(scene) == (-1, reason, None)


@pytest.mark.parametrize("scene", [one({"type": "tone", "level": 770, "num_samples": 1e12}),
                                   {"segments": [{"type": "tone"}], "version": 1, "headroom": 3.5},
                                   one({"type": "tone", "snr": [5.5, 7.25], "fs": 2.5e6})])
def test_whole_numbers_and_known_keys_pass(scene):
    assert read(scene)[:2] == (0, None)


LAYOUT = ("this frame description does not lay out: a field that declares a length but supplies no bits is "
          "DERIVED and must name the stage that fills it (`derived_by` = the stage's index plus one), a derived "
          "field must be the last field its stage covers, and an emitting stage must be the only one and must "
          "cover the whole frame")


def pay(n):
    return {"kind": "dotted", "len": n}


# (scene, words the reason must hold, which refusal)
FRAMING = {
    "tone with a sync word": (one({"type": "tone", "sync": "1010"}), ["no bit stream", "dsss"], "R1"),
    "symbols with asm": (one({"type": "symbols", "asm": True}), ["no bit stream"], "R1"),
    "bpsk framed without payload": (one({"type": "bpsk", "conv": True}), ["needs a payload"], "R2"),
    "burst dsss without data code": (one({"type": "dsss", "payload": "1101", "asm": True}), ["data code"], "R3"),
    "rs depth 6": (one({"type": "bits", "pattern": "1", "rs_depth": 6}), ["1, 2, 3, 4, 5 or 8", "131.0-B-3"], "R4"),
    "rs depth with crc over 1784 bits": (one({"type": "bpsk", "rs_depth": 1, "payload_gen": pay(1784)}),
                                         ["223", "padded"], "R5"),
    "rs depth 8 with a short payload": (one({"type": "bpsk", "rs_depth": 8, "crc": "none", "payload_gen": pay(8)}),
                                        ["223"], "R5"),
    "interleave 3 over 16 bits": (one({"type": "bpsk", "crc": "none", "interleave": 3, "payload_gen": pay(16)}),
                                  ["depth x unit"], "R6"),
    "interleave over rs group": (one({"type": "bpsk", "crc": "none", "rs_depth": 1, "interleave": 7,
                                      "payload_gen": pay(1784)}), ["depth x unit"], "R6"),
    "derived field without its stage": (one({"type": "bits", "pattern": "1",
                                             "frame": {"fields": [{"name": "p", "lit": "1"},
                                                                  {"name": "c", "bits": 16}]}}), [LAYOUT], "R7"),
    "payload length near 2^64 with a crc": (one({"type": "bpsk", "rs_depth": 1, "payload_gen": pay(2.0 ** 64)}),
                                            ["223"], "R5"),
}


@pytest.mark.parametrize("scene, words, which", FRAMING.values(), ids=FRAMING.keys())
def test_framing_refusal_reason(scene, words, which):
    rc, why, sc = read(scene)
    assert rc == -1 and sc is None
    for w in words:
        assert w in why
    if which == "R7":
        assert why == LAYOUT


def test_each_refusal_has_its_own_text():
    texts = {}
    for scene, _, which in FRAMING.values():
        texts.setdefault(which, set()).add(read(scene)[1])
    assert all(len(v) == 1 for v in texts.values())
    assert len({next(iter(v)) for v in texts.values()}) == len(texts)


FRAMING_PASSES = {
    "rs depth 1 with crc none over 1784 bits": one({"type": "bpsk", "rs_depth": 1, "crc": "none",
                                                    "payload_gen": pay(1784)}),
    "rs depth 8 over 223*8 octets with crc": one({"type": "bpsk", "rs_depth": 8, "payload_gen": pay(8 * 1784 - 16)}),
    "interleave 4 unit 2 over 24 bits": one({"type": "bpsk", "crc": "none", "interleave": 4, "interleave_unit": 2,
                                             "payload_gen": pay(24)}),
    "continuous dsss ignores framing": one({"type": "dsss", "symbol_rate": 1000, "sync": "1", "rs_depth": 6}),
    "burst dsss with a data code": one({"type": "dsss", "payload": "1101", "data_code": "1011", "asm": True}),
    "tone without framing": one({"type": "tone", "acq_code": "1010", "acq_reps": 0}),
    "asm sync payload crc conv": one({"type": "bits", "pattern": "10110", "asm": True, "sync": "1111",
                                      "conv": True}),
    "randomised qpsk": one({"type": "qpsk", "randomise": "ccsds", "payload_gen": pay(64)}),
}


@pytest.mark.parametrize("scene", FRAMING_PASSES.values(), ids=FRAMING_PASSES.keys())
def test_framing_accepted(scene):
    assert read(scene)[:2] == (0, None)


# A number given as a string refuses the scene (it used to read as the default), naming the key.
STRING_NUMBERS = {
    "sps": one({"type": "bpsk", "sps": "2"}),
    "snr": one({"type": "bpsk", "snr": "5"}),
    "fs": one({"type": "tone", "fs": "1e5"}),
    "num_samples": one({"type": "tone", "num_samples": "100"}),
    "len": one({"type": "bpsk", "sync_gen": {"kind": "pn", "len": "31", "reg_bits": 5}}),
    "bits": one({"type": "bits", "pattern": "1", "frame": {"fields": [{"name": "c", "bits": "16"}]}}),
}


@pytest.mark.parametrize("key, scene", STRING_NUMBERS.items(), ids=STRING_NUMBERS.keys())
def test_number_given_as_a_string_is_refused_with_a_reason(key, scene):
    assert read(scene) == (-1, f'"{key}" must be a number, not a string in segment 0', None)


BASE = json.dumps(one({"type": "tone"}))


@pytest.mark.parametrize("tail, ok", [("xyz", False), ("}]]", False), ("{}", False), ("\n \t", True), ("", True)])
def test_text_after_the_document_is_a_parse_error(tail, ok):
    rc, why, _ = read(BASE + tail)
    assert (rc, why) == (0, None) if ok else (rc == -1 and why.startswith("invalid JSON at line 1, column "))


def test_reason_is_cleared_on_other_failures():
    why = C.c_char_p(b"stale")
    sc = Scene()
    assert scene_api.wfm_scene_read(b"{", C.byref(sc), C.byref(why)) == -1
    assert why.value == b"invalid JSON at line 1, column 2" and not sc.segments


# ---- files ---------------------------------------------------------------------------------------

def read_file(path):
    sc, why = Scene(), C.c_char_p(b"x")
    rc = scene_api.wfm_scene_read_file(os.fsencode(path), C.byref(sc), C.byref(why))
    try:
        return rc, why.value and why.value.decode(), (scene_dict(sc) if rc == 0 else None)
    finally:
        scene_api.wfm_scene_free(C.byref(sc))


def test_file_reads_like_text(tmp_path):
    scene = {"segments": [{"sum": [{"type": "bits", "pattern": "1100"}, {"type": "tone", "freq": [1, 2]}],
                           "repeats": 4}], "seed_advance": "noise"}
    p = tmp_path / "scene.json"
    p.write_text(json.dumps(scene, indent=2))
    assert read_file(p) == read(scene)
    p.write_text(json.dumps(one({"type": "tone", "sync": "1"})))
    assert read_file(p) == read(one({"type": "tone", "sync": "1"}))


@pytest.mark.parametrize("make, reason", [("missing", None), ("directory", None),
                                          ("empty", "invalid JSON at line 1, column 1")])
def test_unreadable_files_fail(tmp_path, make, reason):
    p = tmp_path / "f"
    if make == "directory":
        p.mkdir()
    elif make == "empty":
        p.write_bytes(b"")
    assert read_file(p) == (-1, reason, None)


# ---- hostile text --------------------------------------------------------------------------------

RICH = {"segments": [
    {"sum": [{"type": "bits", "pattern": "1011 0010", "modulation": "qpsk", "sync": "1111", "asm": True,
              "conv": True, "doppler": [1, 2], "pulse": "rrc"},
             {"type": "symbols", "symbols": [1, 0, 0.5, -0.5, 0, 1], "level": [-3, 3]},
             {"type": "dsss", "data_code_gen": {"kind": "gold", "len": 63, "reg_bits": 6, "taps_a": "0x43"},
              "payload": "1100", "acq_code": "1010", "acq_reps": 2},
             {"type": "bpsk", "payload_gen": pay(8), "frame": {"fields": [{"name": "a", "lit": "11"}, {"name": "p", "gen": gen()}],
                                        "stages": [{"kind": "interleave", "first_field": 0, "n_fields": 2,
                                                    "depth": 1}]}}],
     "num_samples": [100, 200], "repeats": 3, "gap_noise": "off"},
    {"type": "chirp", "freq": 0.1, "f_end": [0.2, 0.3], "delay_samples": 7}],
    "repeat": True, "seed_advance": "all"}


def test_rich_scene_reads():
    rc, why, sc = read(RICH)
    assert (rc, why) == (0, None)
    assert [s["type"] for s in sc["segments"][0]["sources"]] == [6, 7, 8, 3]


def owned_pointers(src):
    ptrs = [C.cast(getattr(src, g).bits, C.c_void_p).value for g in ("payload", "acq_code", "data_code", "sync")]
    ptrs.append(C.cast(src.symbols, C.c_void_p).value)
    if src.frame:
        ptrs.append(C.cast(src.frame, C.c_void_p).value)
        ptrs += [C.cast(f.gen.bits, C.c_void_p).value for f in src.frame.contents.fields]
    return {p for p in ptrs if p}


def test_source_copy_is_deep():
    text = json.dumps(RICH).encode()
    sc = Scene()
    assert scene_api.wfm_scene_read(text, C.byref(sc), None) == 0
    try:
        seg = sc.segments[0]
        for j in range(seg.n_sources):
            orig = seg.sources[j]
            before = source_dict(orig)
            copy = Source()
            assert scene_api.wfm_source_copy(C.byref(copy), C.byref(orig)) == 0
            assert source_dict(copy) == before
            assert not owned_pointers(copy) & owned_pointers(orig)
            scene_api.wfm_source_free(C.byref(copy))
            assert source_dict(copy) == source_dict(Source())
            assert source_dict(orig) == before
    finally:
        scene_api.wfm_scene_free(C.byref(sc))


def test_truncated_scenes_never_crash():
    text = json.dumps(RICH).encode()
    for n in range(len(text)):
        rc, why, sc = read(text[:n])
        assert rc == -1 and why.startswith("invalid JSON at line 1, column ")


def test_mutated_scenes_never_crash():
    rng = random.Random(7)
    text = bytearray(json.dumps(RICH).encode())
    alphabet = b'{}[]",:01-x9e.tn \x00\xff'
    for _ in range(3000):
        t = bytearray(text)
        for _ in range(rng.randint(1, 4)):
            op, i = rng.randint(0, 2), rng.randrange(len(t))
            if op == 0:
                t[i] = rng.choice(alphabet)
            elif op == 1:
                del t[i]
            else:
                t.insert(i, rng.choice(alphabet))
        t = bytes(t).split(b"\x00")[0]
        rc, why, sc = read(t)
        assert rc in (0, -1)


def test_deep_nesting_is_refused():
    assert read("[" * 200000 + "]" * 200000)[0] == -1
    assert read('{"segments": [' + '{"sum": [' * 5000 + "]}" * 5000 + "]}")[0] == -1


@pytest.mark.parametrize("number, u64, u32", [("1e999", M64, 0xFFFFFFFF), ("-1e999", 1 << 63, 0),
                                              ("-1", M64, 0xFFFFFFFF), ("-0.0", 0, 0)])
def test_numbers_no_integer_holds(number, u64, u32):
    rc, _, sc = read('{"segments": [{"type": "pn", "repeats": %s, "seed": %s}]}' % (number, number))
    assert rc == 0
    assert (sc["segments"][0]["repeats"], sc["segments"][0]["sources"][0]["seed"]) == (u64, u32)
