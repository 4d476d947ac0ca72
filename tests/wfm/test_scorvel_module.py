"""Module scorvel: start-up, the Plan type's surface and lifecycle, and draws from several
threads on one plan."""
import importlib
import json
import threading

import numpy as np
import pytest

from kelvane import scorvel

SCENE = json.dumps({"segments": [{
    "sum": [{"type": "tone", "freq": 0.01, "snr": 12, "seed": 3},
            {"type": "bpsk", "freq": 0.05, "sps": 4, "snr": 100, "level": -4, "seed": 9}],
    "num_samples": 900, "off_samples": 200, "delay_samples": [10, 60], "repeats": 3}]})
LONG = json.dumps({"segments": [{"type": "qpsk", "sps": 2, "snr": 6, "seed": 4, "num_samples": 400000,
                                 "repeats": 4}]})
REFUSED = json.dumps({"segments": [{"type": "tone", "num_samples": [10, 20]}]})


def test_module_loads_with_every_library_symbol_resolved():
    # The extension is opened with immediate binding, so a library object missing from the
    # module's link line fails here rather than at the first call that needs it.
    mod = importlib.import_module("kelvane.scorvel")
    assert mod.__doc__ is None
    assert mod.PlanFromBlob.__doc__ == "Construct a Plan via scorvel_restore."
    assert mod.PlanFromFile.__doc__ == "Construct a Plan via scorvel_load."


def test_type_is_final_and_named():
    assert scorvel.Plan.__name__ == "Plan"
    assert scorvel.Plan.__module__ == "kelvane.wfm"
    assert scorvel.Plan.__doc__ == "Plan — handle over `scorvel`."
    with pytest.raises(TypeError):
        type("Sub", (scorvel.Plan,), {})


FIRST_LINES = {
    "render": "General render: apply a JSON override spec, return a cf32 array.",
    "at": "Scalar fast-path for the hot Monte-Carlo/SNR loop (no JSON parse).",
    "anchor_seed": "The noise seed that reproduces a full compose.",
    "save": "Serialize a Plan into blob (scorvel_save_bytes(p) bytes).",
    "dump": "Save a Plan to a file (scorvel_save() bytes at path).",
    "close": "Release the handle and free resources.",
    "length": "Worst-case materialised length in samples, every ranged gap at its high bound: the output "
              "capacity of a draw.",
    "n_sources": "Number of cached signal sources across every segment, noise floors excluded: the length of "
                 "the gains, phases and enable arrays of render.",
}


@pytest.mark.parametrize("name,line", FIRST_LINES.items(), ids=FIRST_LINES.keys())
def test_method_docstrings(name, line):
    doc = getattr(scorvel.Plan, name).__doc__
    # the first line is the description; the signature line follows it
    first, signature = doc.split("\n\n")[:2]
    assert first == line
    assert signature.startswith(name + "(")
    assert any(s in doc for s in ("Parameters\n", "Returns\n", "Raises\n"))


def test_draws_and_accessors():
    with scorvel.Plan(spec_json=SCENE) as p:
        assert p.length() == 3 * (60 + 900 + 200) == p.length(1, "ignored")
        assert p.n_sources() == 2 == p.n_sources(None)
        assert p.anchor_seed() == 3
        base = p.render("")
        assert base.dtype == np.complex64 and base.ndim == 1
        assert 3 * (10 + 900 + 200) <= base.size <= p.length()
        np.testing.assert_array_equal(p.render(overrides_json="{}"), base)
        np.testing.assert_array_equal(p.render("{broken"), base)
        np.testing.assert_array_equal(p.at(12.0, 3), base)
        np.testing.assert_array_equal(p.at(seed=3, snr=12), base)
        assert p.at(12.0, 2 ** 64 - 1).size <= p.length()


CALLS = {
    "at": lambda p: p.at(1.0, 2),
    "render": lambda p: p.render("{}"),
    "length": lambda p: p.length(),
    "n_sources": lambda p: p.n_sources(),
    "anchor_seed": lambda p: p.anchor_seed(),
    "save": lambda p: p.save(),
    "dump": lambda p: p.dump("/nonexistent/never/written"),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_every_method_of_a_closed_plan_says_so(call):
    p = scorvel.Plan(SCENE)
    with p as entered:
        assert entered is p
    with pytest.raises(RuntimeError, match="^Plan is closed$"):
        call(p)
    p.close()
    p.close()
    assert p.__exit__(None, None, None) is None


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_plan_whose_constructor_failed_is_closed(call):
    p = scorvel.Plan(SCENE)
    with pytest.raises(RuntimeError, match="^scorvel_prepare failed: "):
        p.__init__(REFUSED)
    with pytest.raises(RuntimeError, match="^Plan is closed$"):
        call(p)
    # Constructing again opens it on the new scene.
    p.__init__(SCENE)
    assert p.n_sources() == 2


def test_never_constructed_plan_is_closed():
    p = scorvel.Plan.__new__(scorvel.Plan)
    with pytest.raises(RuntimeError, match="^Plan is closed$"):
        p.length()
    p.close()


# The Part's message leads; the reader's or the plan's reason follows it. A refused scene is
# both the RuntimeError callers catch and a ValueError.
@pytest.mark.parametrize("text, reason", [
    (REFUSED, 'a plan caches fixed lengths: "num_samples" of segment 0 is a range'),
    ("", "invalid JSON at line 1, column 1"),
    ("not json", "invalid JSON at line 1, column 1"),
    ("{}", 'a scene needs a "segments" array'),
    (json.dumps({"segments": [{"type": "noise", "level": 0, "num_samples": 100}]}),
     "the scene has no signal source to cache (only noise)"),
    (json.dumps({"segments": [{"type": "tone", "num_sample": 100}]}), 'unknown key "num_sample" in segment 0'),
    (json.dumps({"segments": [{"type": "chirpp", "num_samples": 100}]}),
     'unknown type "chirpp" (one of tone, noise, pn, bpsk, qpsk, chirp, bits, symbols, dsss) in segment 0'),
    (json.dumps({"segments": [{"type": "tone", "num_samples": 100},
                              {"sum": [{"type": "tone"}, {"type": "bpsk", "doppler": 2.0}], "num_samples": 100}]}),
     'a plan caches sources without Doppler: source 1 of segment 1 has "doppler" or "doppler_rate"'),
    (json.dumps({"segments": [{"type": "tone", "num_samples": 100, "repeat": True}]}),
     'unknown key "repeat" in segment 0'),
    (json.dumps({"segments": [{"type": "tone", "num_samples": 100}], "repeat": True}),
     'a plan cannot loop: "repeat" and "continuous" must be false'),
])
def test_refused_scenes(text, reason):
    with pytest.raises(RuntimeError) as e:
        scorvel.Plan(text)
    assert str(e.value) == "scorvel_prepare failed: " + reason
    assert isinstance(e.value, ValueError)


@pytest.mark.parametrize("overrides, reason", [
    ('{"gains": [1e308, 0]}', "gains[0] of 1e+308 dB overflows a float32 sample (at most 770 dB)"),
    ('{"gains": [0, NaN]}', None),                 # not JSON: the baseline
    ('{"gains": [0, 771]}', "gains[1] of 771 dB overflows a float32 sample (at most 770 dB)"),
    ('{"snr": -1e308}', '"snr" of -1e+308 dB puts the noise beyond a float32 sample (at least -770 dB)'),
])
def test_render_refuses_what_float32_cannot_hold(overrides, reason):
    p = scorvel.Plan(SCENE)
    if reason is None:
        assert np.isfinite(p.render(overrides)).all()
        return
    with pytest.raises(ValueError) as e:
        p.render(overrides)
    assert str(e.value) == "Plan.render: " + reason
    assert np.isfinite(p.render('{"gains": [770, 0]}').view(np.float32)).all()


BAD_ARGS = {
    "constructor without text": lambda: scorvel.Plan(),
    "constructor bytes": lambda: scorvel.Plan(SCENE.encode()),
    "at snr text": lambda: scorvel.Plan(SCENE).at("1", 2),
    "at seed float": lambda: scorvel.Plan(SCENE).at(1.0, 2.5),
    "render number": lambda: scorvel.Plan(SCENE).render(3),
    "dump number": lambda: scorvel.Plan(SCENE).dump(3),
    "blob from text": lambda: scorvel.PlanFromBlob("PLN0"),
    "file from number": lambda: scorvel.PlanFromFile(3),
}


@pytest.mark.parametrize("call", BAD_ARGS.values(), ids=BAD_ARGS.keys())
def test_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("seed", [-1, 2 ** 64])
def test_seed_outside_an_unsigned_64_bit_integer_is_refused(seed):
    with pytest.raises(OverflowError):
        scorvel.Plan(SCENE).at(1.0, seed)


def test_dump_failure_message(tmp_path):
    with pytest.raises(OSError) as e:
        scorvel.Plan(SCENE).dump(path=tmp_path / "missing" / "plan.pln")
    assert str(e.value) == "scorvel_dump failed (rc=-1)"


def test_restore_failures():
    with pytest.raises(ValueError, match="^PlanFromBlob failed$"):
        scorvel.PlanFromBlob(b"PLN0")
    with pytest.raises(ValueError, match="^PlanFromFile failed$"):
        scorvel.PlanFromFile("/nonexistent/plan.pln")


def test_draws_from_several_threads_match_serial_draws():
    p = scorvel.Plan(SCENE)
    jobs = [("at", 5.0, s) for s in range(12)] + [("render", '{"seed": %d, "snr": 1}' % s) for s in range(12)]

    def run(job):
        return p.at(job[1], job[2]) if job[0] == "at" else p.render(job[1])

    serial = [run(j) for j in jobs]
    results = [None] * len(jobs)
    start = threading.Barrier(8)

    def worker(k):
        start.wait()
        for i in range(k, len(jobs), 8):
            results[i] = run(jobs[i])

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(serial, results):
        np.testing.assert_array_equal(a, b)


def test_interpreter_runs_other_threads_during_a_draw():
    p = scorvel.Plan(LONG)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)

    seen = []
    t = threading.Thread(target=ticker)
    t.start()
    try:
        for _ in range(3):
            before = len(ticks)
            p.at(3.0, 1)
            seen.append(len(ticks) - before)
    finally:
        stop.set()
        t.join()
    assert max(seen) > 0


def test_close_while_drawing_leaves_the_plan_to_the_draws():
    p = scorvel.Plan(LONG)
    ref = p.at(3.0, 8)
    out = []
    started = threading.Event()

    def draw():
        started.set()
        try:
            out.append(p.at(3.0, 8))
        except RuntimeError:
            pass

    t = threading.Thread(target=draw)
    t.start()
    started.wait()
    p.close()
    t.join()
    with pytest.raises(RuntimeError, match="^Plan is closed$"):
        p.length()
    # The draw either ran on the open plan to its end or found it closed.
    assert not out or np.array_equal(out[0], ref)
