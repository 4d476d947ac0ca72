"""Saved plans: blob layout and size, round trips through bytes and files, and restores of
truncated, mutated and foreign blobs (refused, or rebuilt from the scene text)."""
import ctypes as C
import json
import struct

import numpy as np
import pytest

from support.kn_compose import api as plan_api
from support.kn_plan import LibPlan, api
from kelvane import scorvel

SCENE = {"segments": [
    {"sum": [{"type": "tone", "freq": 0.2, "level": -3, "background": True},
             {"type": "bpsk", "sps": 4, "snr": 15, "seed": 11}],
     "num_samples": 700, "off_samples": [0, 50]},
    {"type": "qpsk", "sps": 2, "snr": 8, "seed": 5, "num_samples": 300, "repeats": 2}]}
TEXT = json.dumps(SCENE)
STAMP = 0x44C5F52AA709E7B4


@pytest.fixture(scope="module")
def plan():
    return scorvel.Plan(TEXT)


@pytest.fixture(scope="module")
def blob(plan):
    return plan.save()


def draws(p):
    return [p.render(""), p.render('{"seed": 3, "snr": 2}'), p.at(5.0, 99)]


def same_draws(a, b):
    for x, y in zip(draws(a), draws(b)):
        np.testing.assert_array_equal(x, y)


def entries(blob):
    """(offset, n) of every cache entry of a well-formed blob."""
    L = struct.unpack_from("<Q", blob, 16)[0]
    at = 24 + L
    count = struct.unpack_from("<Q", blob, at)[0]
    at += 8
    out = []
    for _ in range(count):
        n = struct.unpack_from("<Q", blob, at)[0]
        out.append((at, n))
        at += 8 + 8 * n
    assert at == len(blob)
    return out


def test_layout_carries_the_text_and_every_slot_in_order(plan, blob):
    assert blob[:4] == b"PLN0"
    assert struct.unpack_from("<HBBQQ", blob, 4) == (1, 1, 0, STAMP, len(TEXT))
    assert blob[24:24 + len(TEXT)].decode() == TEXT
    assert struct.unpack_from("<Q", blob, 24 + len(TEXT))[0] == plan.n_sources() == 3
    # Segment 0: the folded background, then its foreground source; segment 1: its source.
    assert [n for _, n in entries(blob)] == [700, 700, 300]


def test_size_of_one_segment_one_array():
    text = json.dumps({"segments": [{"type": "tone", "freq": 0.1, "num_samples": 1000}]})
    with LibPlan(text) as p:
        size = api.scorvel_save_bytes(p.p)
        assert size == 32 + len(text) + 8 + 8000
        out = C.create_string_buffer(size)
        assert api.scorvel_save(p.p, out) == size


def test_round_trip_through_bytes_gives_the_same_blob_and_draws(plan, blob):
    again = scorvel.PlanFromBlob(blob)
    assert again.save() == blob
    same_draws(again, plan)
    # Any bytes-like object is accepted.
    assert scorvel.PlanFromBlob(bytearray(blob)).save() == blob
    assert scorvel.PlanFromBlob(memoryview(blob)).save() == blob


@pytest.mark.parametrize("form", [str, lambda p: p, lambda p: str(p).encode()], ids=["str", "path", "bytes"])
def test_round_trip_through_a_file(plan, blob, tmp_path, form):
    path = tmp_path / "plan.pln"
    assert plan.dump(form(path)) is None
    assert path.read_bytes() == blob
    restored = scorvel.PlanFromFile(form(path))
    same_draws(restored, plan)


def mutate(blob, offset, data):
    b = bytearray(blob)
    b[offset:offset + len(data)] = data
    return bytes(b)


def count_at(blob):
    return 24 + struct.unpack_from("<Q", blob, 16)[0]


REFUSED = {
    "empty": lambda b: b"",
    "header cut": lambda b: b[:23],
    "no text length room": lambda b: b[:24],
    "cut inside the text": lambda b: b[:24 + len(TEXT) // 2],
    "cut before the count": lambda b: b[:count_at(b) + 7],
    "magic": lambda b: mutate(b, 0, b"PLN1"),
    "version 2": lambda b: mutate(b, 4, struct.pack("<H", 2)),
    "marker 0": lambda b: mutate(b, 6, b"\x00"),
    "text length past the end": lambda b: mutate(b, 16, struct.pack("<Q", len(b))),
    "text length wraps": lambda b: mutate(b, 16, struct.pack("<Q", 2 ** 64 - 8)),
    "text is not a scene": lambda b: mutate(b, 24, b"[" * 5),
}


@pytest.mark.parametrize("damage", REFUSED.values(), ids=REFUSED.keys())
def test_header_and_text_damage_refuses_the_blob(blob, damage):
    with pytest.raises(ValueError, match="^PlanFromBlob failed$"):
        scorvel.PlanFromBlob(damage(blob))


def last_entry(b):
    return entries(b)[-1][0]


REBUILT = {
    "reserved byte set": lambda b: mutate(b, 7, b"\xff"),
    "foreign stamp": lambda b: mutate(b, 8, struct.pack("<Q", STAMP ^ 1)),
    "cut inside the last entry": lambda b: b[:-8],
    "cut at the last entry's length": lambda b: b[:last_entry(b) + 4],
    "count 0": lambda b: mutate(b, count_at(b), struct.pack("<Q", 0)),
    "count beyond the blob": lambda b: mutate(b, count_at(b), struct.pack("<Q", 2 ** 61)),
    "count at the top": lambda b: mutate(b, count_at(b), struct.pack("<Q", 2 ** 64 - 1)),
    "count one short": lambda b: mutate(b, count_at(b), struct.pack("<Q", 2)),
    "entry length wraps": lambda b: mutate(b, entries(b)[0][0], struct.pack("<Q", 2 ** 61 + 1)),
    "entry length past the end": lambda b: mutate(b, entries(b)[1][0], struct.pack("<Q", 10 ** 6)),
    "nothing after the count": lambda b: b[:count_at(b) + 8],
}


@pytest.mark.parametrize("damage", REBUILT.values(), ids=REBUILT.keys())
def test_cache_damage_rebuilds_the_plan_from_its_text(plan, blob, damage):
    restored = scorvel.PlanFromBlob(damage(blob))
    assert restored.save() == blob
    same_draws(restored, plan)


def test_offered_arrays_are_used_only_where_their_length_fits(plan, blob):
    # With the stamp intact the offered samples are taken as they are: a marked sample in a
    # slot of the right length shows in the draws, while a slot offered at another length
    # is rendered anew.
    first = entries(blob)[0][0] + 8
    marked = mutate(blob, first, struct.pack("<ff", 1000.0, 0.0))
    p = scorvel.PlanFromBlob(marked)
    assert p.save() == marked
    shortened = bytearray(blob)
    off, n = entries(blob)[2]
    shortened[off:off + 8 + 8 * n] = struct.pack("<Q", n - 1) + blob[off + 8:off + 8 + 8 * (n - 1)]
    q = scorvel.PlanFromBlob(bytes(shortened))
    assert q.save() == blob


def test_every_cut_of_a_blob_restores_or_is_refused(blob):
    # A coarse sweep over cut points of the whole blob: never a crash, and the header is
    # the only thing that decides a refusal.
    for cut in list(range(0, 64)) + list(range(64, len(blob), 997)):
        b = blob[:cut]
        if cut < 32 + len(TEXT):
            with pytest.raises(ValueError):
                scorvel.PlanFromBlob(b)
        else:
            assert scorvel.PlanFromBlob(b).save() == blob


def test_library_null_and_missing_paths(tmp_path):
    assert api.scorvel_save_bytes(None) == 0
    assert api.scorvel_save(None, C.create_string_buffer(8)) == 0
    assert not api.scorvel_restore(None, 100)
    assert not api.scorvel_load(None)
    assert not api.scorvel_load(str(tmp_path / "missing.pln").encode())
    with LibPlan(TEXT) as p:
        assert api.scorvel_save(p.p, None) == 0
        assert api.scorvel_dump(p.p, None) == -1
        assert api.scorvel_dump(None, str(tmp_path / "x").encode()) == -1
        assert api.scorvel_dump(p.p, str(tmp_path / "no" / "such" / "dir").encode()) == -1
        path = tmp_path / "ok.pln"
        assert api.scorvel_dump(p.p, str(path).encode()) == 0
        q = api.scorvel_load(str(path).encode())
        assert q
        plan_api.scorvel_destroy(q)


@pytest.mark.parametrize("content", [b"", b"PLN0", b"\x00" * 40])
def test_short_or_foreign_files_are_refused(tmp_path, content):
    path = tmp_path / "bad.pln"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="^PlanFromFile failed$"):
        scorvel.PlanFromFile(path)


def test_a_directory_is_not_a_plan_file(tmp_path):
    with pytest.raises(ValueError, match="^PlanFromFile failed$"):
        scorvel.PlanFromFile(tmp_path)
