import ctypes as C
import math

import numpy as np
import pytest

from support.kn_bridge import Synth, bridge, scene_of
from support.kn_compose import compose
from support.kn_scene import Records, Segment, TYPES
from support.kn_synth import noise, synth

AUTO, FS, EBNO, ESNO = range(4)
T = {name: i for i, name in enumerate(TYPES)}
QPSK_DB = 10 * math.log10(2)


def db(n):
    return 10 * math.log10(n)


# ---- per-sample SNR ------------------------------------------------------------------------

@pytest.mark.parametrize("mode, type_, sps, nchips, sps_sym, want", [
    (AUTO, "bpsk", 8, 0, 0, 10 - db(8)),
    (AUTO, "qpsk", 8, 0, 0, 10 - db(8)),        # no per-bit term in auto mode
    (AUTO, "tone", 8, 0, 0, 10),
    (AUTO, "bits", 8, 0, 0, 10),
    (AUTO, "pn", 8, 0, 0, 10),
    (EBNO, "qpsk", 8, 0, 0, 10 + QPSK_DB - db(8)),
    (EBNO, "bpsk", 8, 0, 0, 10 - db(8)),
    (EBNO, "tone", 4, 0, 0, 10 - db(4)),
    (ESNO, "qpsk", 8, 0, 0, 10 - db(8)),
    (ESNO, "chirp", 2, 0, 0, 10 - db(2)),
    (FS, "qpsk", 8, 0, 0, 10),
    (7, "bpsk", 8, 0, 0, 10),                     # unknown modes convert nothing
    (AUTO, "bpsk", 0, 0, 0, 10),                  # sps below 1 counts as 1
    (AUTO, "bpsk", -5, 0, 0, 10),
    (AUTO, "dsss", 4, 31, 0, 10 - db(124)),       # N x code chips per data bit
    (AUTO, "dsss", 4, 31, 100.0, 10 - db(100)),   # the data-symbol length wins
    (AUTO, "dsss", 4, 0, 0, 10 - db(4)),
    (AUTO, "dsss", 4, 31, -3.0, 10 - db(124)),
    (AUTO, "dsss", 4, 0, float("nan"), 10 - db(4)),
    (EBNO, "dsss", 2, 5, 0, 10 - db(10)),
    (AUTO, "bpsk", 8, 1000, 50.0, 10 - db(8)),   # chips and symbol length are dsss-only
])
def test_per_sample_snr(mode, type_, sps, nchips, sps_sym, want):
    got = bridge.wfm_snr_over_fs(mode, T[type_], sps, nchips, sps_sym, 10.0)
    assert got == pytest.approx(want, abs=1e-12)


def create_snr(src, fs):
    mode = C.c_uint32(99)
    with Records(scene_of(src)) as r:
        s = r.segs[0].sources[0]
        return bridge.wfm_source_create_snr(s, C.byref(mode), fs, s.snr), mode.value


@pytest.mark.parametrize("src, fs, want", [
    ({"type": "dsss", "sps": 4, "data_code": "1" * 31, "snr": 10}, 1e5, (10 - db(124), FS)),
    ({"type": "dsss", "sps": 4, "data_code": "1" * 31, "snr": 10, "symbol_rate": 1000}, 1e5, (10 - db(100), FS)),
    ({"type": "dsss", "sps": 4, "data_code": "1" * 31, "snr": 10, "symbol_rate": 1000}, 0, (10 - db(124), FS)),
    ({"type": "dsss", "sps": 4, "snr": 10, "snr_mode": "fs"}, 1e5, (10, FS)),
    ({"type": "dsss", "sps": 4, "snr": 10, "snr_mode": "ebno"}, 1e5, (10 - db(4), FS)),
    # at 100 dB there is no noise to set: nothing is converted and the mode stays
    ({"type": "dsss", "sps": 4, "data_code": "1" * 31, "snr": 100, "snr_mode": "esno"}, 1e5, (100, ESNO)),
    # the synthesiser converts the other waveforms itself
    ({"type": "bpsk", "sps": 8, "snr": 10, "snr_mode": "ebno"}, 1e5, (10, EBNO)),
    ({"type": "tone", "snr": 10}, 1e5, (10, AUTO)),
])
def test_synthesiser_snr_of_a_source(src, fs, want):
    snr, mode = create_snr(src, fs)
    assert (snr, mode) == (pytest.approx(want[0], abs=1e-12), want[1])


def amplitude(s_db):
    """Per-component noise amplitude for a per-sample SNR, as the synthesiser computes it."""
    p = np.exp(np.float32(s_db) * np.float32(0.1) * np.float32(-2.3025851))
    return np.sqrt(np.float32(p) * np.float32(0.5), dtype=np.float32)


def awgn_samples(seed, a, n):
    g = noise.awgn_create(seed, a)
    out = np.zeros(n, np.complex64)
    noise.awgn_generate(g, n, out.ctypes.data_as(C.POINTER(C.c_float)), n)
    noise.awgn_destroy(g)
    return out


@pytest.mark.parametrize("src, fs, s_db", [
    ({"type": "dsss", "sps": 4, "data_code": "1011001", "payload": "01", "snr": 12, "seed": 5}, 1e5, 12 - db(28)),
    ({"type": "dsss", "sps": 2, "data_code": "1011001", "snr": 3, "seed": 9, "symbol_rate": 500}, 1e5,
     3 - db(200)),
    ({"type": "qpsk", "sps": 8, "snr": 10, "snr_mode": "ebno", "seed": 3}, 1e5, 10 + QPSK_DB - db(8)),
])
def test_bridged_noise_is_set_by_the_converted_snr(src, fs, s_db):
    with Synth(src, fs) as s:
        assert s
        got = s.render(300, noise_only=True)
    np.testing.assert_array_equal(got, awgn_samples(src["seed"], amplitude(s_db), 300))


@pytest.mark.parametrize("snr, noisy", [(100, False), (250, False), (99.9, True)])
def test_snr_of_100_db_or_more_means_no_noise(snr, noisy):
    with Synth({"type": "dsss", "sps": 2, "data_code": "101", "payload": "1", "snr": snr}, 1e5) as s:
        assert s
        assert s.render(64, noise_only=True).any() == noisy


# ---- shared noise floor ----------------------------------------------------------------------

def resolve(*sources, **seg):
    """(status, [(type, level, snr, seed) per source]) of a one-segment scene."""
    with Records(scene_of(*sources, **seg)) as r:
        rc = bridge.wfm_resolve_noise(r.segs, r.n)
        g = r.segs[0]
        return rc, [(TYPES[s.type], s.level, s.snr, s.seed) for s in g.sources[:g.n_sources]]


def test_first_signal_is_the_reference_and_a_floor_source_is_appended():
    rc, got = resolve({"type": "bpsk", "snr": 10, "sps": 1, "seed": 7}, {"type": "bpsk", "snr": 20, "sps": 1})
    assert rc == 0
    assert got == [("bpsk", 0, 100, 7), ("bpsk", 10, 100, 1), ("noise", -10, 0, 7)]


@pytest.mark.parametrize("first, floor", [
    ({"type": "bpsk", "snr": 10, "sps": 8, "level": 2}, 2 - (10 - db(8))),
    ({"type": "qpsk", "snr": 10, "sps": 8, "snr_mode": "ebno"}, -(10 + QPSK_DB - db(8))),
    ({"type": "tone", "snr": 10, "sps": 8}, -10),
    ({"type": "dsss", "snr": 10, "sps": 4, "data_code": "1" * 31}, -(10 - db(124))),
    ({"type": "dsss", "snr": 10, "sps": 4, "data_code": "1" * 31, "symbol_rate": 1000}, -(10 - db(100))),
])
def test_reference_floor_is_its_level_less_its_per_sample_snr(first, floor):
    rc, got = resolve(first, {"type": "tone", "snr": 6}, fs=1e5)
    assert rc == 0
    assert got[0][1:3] == (first.get("level", 0), 100)
    # the other source's snr is already per sample over the floor: its mode is not applied
    assert got[1][1:3] == (pytest.approx(6 + floor, abs=1e-12), 100)
    assert got[2][:2] == ("noise", pytest.approx(floor, abs=1e-12))


def test_noise_source_sets_the_floor_and_nothing_is_appended():
    rc, got = resolve({"type": "noise", "level": -20}, {"type": "bpsk", "snr": 10}, {"type": "qpsk", "snr": 15})
    assert rc == 0
    assert got == [("noise", -20, 100, 1), ("bpsk", -10, 100, 1), ("qpsk", -5, 100, 1)]


@pytest.mark.parametrize("sources", [
    [{"type": "bpsk", "snr": 10}, {"type": "bpsk", "snr": 20, "level": 3}],
    [{"type": "noise", "level": -20}, {"type": "bpsk", "snr": 10, "level": -1}],
])
def test_a_set_level_where_the_floor_decides_is_refused(sources):
    assert resolve(*sources)[0] == -1


def test_quiet_sources_and_further_noise_sources_are_left_alone():
    rc, got = resolve({"type": "tone", "level": 4}, {"type": "noise", "level": -30}, {"type": "bpsk", "snr": 5},
                      {"type": "noise", "level": 1, "seed": 4})
    assert rc == 0
    assert got == [("tone", 4, 100, 1), ("noise", -30, 100, 1), ("bpsk", -25, 100, 1), ("noise", 1, 100, 4)]


@pytest.mark.parametrize("sources", [
    [{"type": "bpsk", "snr": 10, "level": 3}],                     # one source: nothing shared
    [{"type": "tone", "level": 3}, {"type": "bpsk", "level": -2}],  # no noise anywhere
])
def test_segments_without_a_floor_are_unchanged(sources):
    rc, got = resolve(*sources)
    assert rc == 0
    assert got == [(s["type"], s.get("level", 0), s.get("snr", 100), 1) for s in sources]


def test_every_segment_is_resolved():
    text = ('{"segments": [{"sum": [{"type": "tone", "snr": 10}, {"type": "tone", "snr": 20}]},'
            ' {"type": "bpsk", "snr": 5},'
            ' {"sum": [{"type": "noise", "level": -3}, {"type": "tone", "snr": 4}]}]}')
    with Records(text) as r:
        assert bridge.wfm_resolve_noise(r.segs, r.n) == 0
        counts = [r.segs[i].n_sources for i in range(r.n)]
        levels = [r.segs[2].sources[i].level for i in range(2)]
    assert counts == [3, 1, 2]
    assert levels == [-3, 1]


def test_null_segments():
    assert bridge.wfm_resolve_noise(None, 0) == 0
    assert bridge.wfm_resolve_noise(None, 3) == -1


@pytest.mark.parametrize("snr", [[5, 5], [5, 20]])
def test_a_ranged_reference_snr_adds_no_noise_of_its_own_in_any_instance(snr):
    # the floor comes from the low bound; the reference itself is silent in every instance
    n = 20000
    scene = {"segments": [{"sum": [{"type": "tone", "freq": 0.1, "snr": snr, "seed": 3},
                                   {"type": "tone", "freq": -0.2, "level": -200}],
                           "num_samples": n, "off_samples": 0, "repeats": 3}]}
    with Records(scene_of(*scene["segments"][0]["sum"])) as r:
        assert bridge.wfm_resolve_noise(r.segs, r.n) == 0
        ref = r.segs[0].sources[0]
        assert (ref.snr, ref.snr_hi, ref.range_flags & 2) == (100, 100, 0)
    x = compose(scene, 3 * n).reshape(3, n).astype(complex)
    tone = np.exp(2j * np.pi * 0.1 * np.arange(n))
    measured = []
    for inst in x:
        a = np.mean(inst * tone.conj())
        measured.append(10 * math.log10(abs(a) ** 2 / np.mean(np.abs(inst - a * tone) ** 2)))
    assert measured == pytest.approx([5.0] * 3, abs=0.1)
