"""Objects whose calls run without the interpreter lock, used from several threads.

A second call while one runs raises RuntimeError "object is in use by another thread";
destroy() during a running call kills the handle at once and frees the object only when
that call returns. Nothing else may come out: no crash, no hang, no other exception.
"""
import threading
import time

import numpy as np
import pytest

from kelvane import dsss, resample, spectral
from support.kn_planner import hold_planners

BUSY = "object is in use by another thread"

_rng = np.random.default_rng(12)
CODE = _rng.integers(0, 2, 31).astype(np.uint8)
X = ((_rng.standard_normal(1 << 15) + 1j * _rng.standard_normal(1 << 15)) / 4).astype(np.complex64)


SYNC = np.zeros(13, np.uint8)
PUSH, STEPS, BITS = (lambda o, x: o.push(x)), (lambda o, x: o.steps(x)), (lambda o, x: o.bits(x))

# type -> (type, constructor arguments given a file path, the lock-free call on an input)
CASES = {
    "Acquisition": (dsss.Acquisition, lambda p: ((CODE,), dict(spc=4, cn0_dbhz=45.0)), PUSH),
    "BurstAcquisition": (dsss.BurstAcquisition, lambda p: ((CODE,), dict(reps=8, spc=4, cn0_dbhz=60.0)), PUSH),
    "DsssReceiver": (dsss.DsssReceiver, lambda p: ((CODE,), {}), STEPS),
    "AsyncDsssReceiver": (dsss.AsyncDsssReceiver, lambda p: ((CODE,), {}), STEPS),
    "Despreader.steps": (dsss.Despreader, lambda p: ((CODE,), {}), STEPS),
    "Despreader.bits": (dsss.Despreader, lambda p: ((CODE,), {}), BITS),
    "BurstDespreader": (dsss.BurstDespreader, lambda p: ((CODE,), dict(sf=31, sps=4)), BITS),
    "BurstCapture": (dsss.BurstCapture, lambda p: ((CODE,), dict(burst_len=512, reps=4, spc=2)), PUSH),
    "PersistentBurstCapture": (dsss.PersistentBurstCapture,
                               lambda p: ((p, CODE), dict(burst_len=512, reps=4, spc=2)), PUSH),
    "DsssBurstReceiver": (dsss.DsssBurstReceiver,
                          lambda p: ((CODE, CODE[:8], SYNC), dict(reps=4, spc=4, frame_syms=32)), PUSH),
    "BurstDemod": (dsss.BurstDemod, lambda p: ((CODE[:8],), dict(spc=4, frame_syms=32)),
                   lambda o, x: o.demod(x)),
    "PolynomialPhaseEstimator": (dsss.PolynomialPhaseEstimator, lambda p: ((), dict(max_len=1 << 15)),
                                 lambda o, x: o.estimate(x)),
    "Farrow": (resample.Farrow, lambda p: ((), {}), lambda o, x: o.delay(x, 0.25)),
}


@pytest.fixture(params=list(CASES))
def case(request, tmp_path):
    """(object, its constructor arguments for a file name, the lock-free call)."""
    kind, args, run = CASES[request.param]
    a, kw = args(str(tmp_path / "history.bin"))
    return kind(*a, **kw), (lambda name: args(str(tmp_path / name))), run


class HeldInput:
    """An input whose conversion, inside the call, waits until the test lets it go."""

    def __init__(self):
        self.entered, self.go = threading.Event(), threading.Event()

    def __array__(self, dtype=None, copy=None):
        self.entered.set()
        assert self.go.wait(10)
        return X


def in_thread(fn):
    box = {}

    def body():
        try:
            box["result"] = fn()
        except BaseException as e:  # reported by the test thread
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, box


def test_destroy_during_a_call_takes_effect_when_it_returns(case):
    o, _, run = case
    held = HeldInput()
    t, box = in_thread(lambda: run(o, held))
    assert held.entered.wait(10)
    with pytest.raises(RuntimeError, match=BUSY):
        run(o, X)
    with pytest.raises(RuntimeError, match=BUSY):
        o.reset()
    o.destroy()  # the handle dies now; the running call keeps its object
    with pytest.raises(RuntimeError, match="destroyed"):
        run(o, X)
    o.destroy()
    held.go.set()
    t.join(10)
    assert not t.is_alive()
    assert "error" not in box, box.get("error")
    assert box["result"] is not None
    with pytest.raises(RuntimeError, match="destroyed"):
        o.reset()


def test_reinit_during_a_call_keeps_the_running_object(case):
    o, remake, run = case
    a, kw = remake("second.bin")  # the running capture still holds its own file
    held = HeldInput()
    t, box = in_thread(lambda: run(o, held))
    assert held.entered.wait(10)
    o.__init__(*a, **kw)  # the old object is freed when the running call returns
    with pytest.raises(RuntimeError, match=BUSY):
        run(o, X)
    held.go.set()
    t.join(10)
    assert "error" not in box, box.get("error")
    assert run(o, X[:4096]) is not None
    o.destroy()


def test_four_threads_pushing_while_one_destroys(case):
    o, _, run = case
    seen, stop = [], threading.Event()

    def worker():
        while not stop.is_set():
            try:
                run(o, X)
                seen.append("ok")
            except RuntimeError as e:
                msg = str(e)
                assert msg in (BUSY, "destroyed"), msg
                seen.append(msg)
                if msg == "destroyed":
                    return

    threads = [in_thread(worker) for _ in range(4)]
    while len(seen) < 40 and all(t.is_alive() for t, _ in threads):
        threading.Event().wait(0.001)
    o.destroy()
    stop.set()
    for t, box in threads:
        t.join(10)
        assert not t.is_alive()
        assert "error" not in box, box.get("error")
    assert "ok" in seen


# ---- a telemetry context and the objects attached to it -------------------------------------

def attached_despreader():
    from kelvane.telemetry import Telemetry
    t, d = Telemetry(1 << 12), dsss.Despreader(CODE)
    d.set_telemetry(t, "ch0")
    return t, d


def close_telemetry(t, d):
    cap = t._capsule
    t.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        t.read()
    with pytest.raises(ValueError):
        dsss.Despreader(CODE).set_telemetry(cap, "again")  # a capsule kept past close() no longer hands out the context


def resize_telemetry(t, d):
    with pytest.raises(RuntimeError, match="object is in use: 1 attached"):
        t.resize(1 << 16)
    assert t.capacity == 1 << 12


@pytest.mark.parametrize("misuse", [close_telemetry, resize_telemetry])
@pytest.mark.parametrize("while_running", [False, True])
def test_telemetry_misuse_while_attached(misuse, while_running):
    """Closing or resizing the context under an attached despreader, idle or inside steps():
    the despreader keeps a live context until it lets go, and the ring is never replaced
    under it."""
    t, d = attached_despreader()
    if while_running:
        held = HeldInput()
        th, box = in_thread(lambda: d.steps(held))
        assert held.entered.wait(10)
        misuse(t, d)
        held.go.set()
        th.join(10)
        assert "error" not in box, box.get("error")
        assert len(box["result"]) > 0
    else:
        misuse(t, d)
    assert len(d.steps(X)) > 0  # still emitting into the context it holds
    d.set_telemetry(None, "ch0")
    if misuse is resize_telemetry:
        t.resize(1 << 16)  # nobody holds it now
        assert t.capacity == 1 << 16
    d.destroy()
    t.destroy()


def test_telemetry_closed_while_a_reader_and_a_producer_run():
    t, d = attached_despreader()
    stop, reads, errors = threading.Event(), [], []

    def reader():
        while True:
            try:
                reads.append(len(t.read()))
                t.avail, t.stats()
            except RuntimeError as e:
                errors.append(str(e))
                return

    def producer():
        while not stop.is_set():
            d.steps(X[:4096])

    threads = [in_thread(reader), in_thread(producer)]
    while len(reads) < 50:
        threading.Event().wait(0.001)
    t.destroy()
    threading.Event().wait(0.05)  # the producer goes on emitting into the context it holds
    stop.set()
    for th, box in threads:
        th.join(10)
        assert not th.is_alive() and "error" not in box, box.get("error")
    assert errors == ["destroyed"]
    d.destroy()


# Every constructor that makes FFT plans, given a file path: it takes the planner, and lets
# the other Python threads run while it waits for it (a BurstDemod plans nothing until it
# has a preamble).
PLANNING = {
    "FFT": lambda p: spectral.FFT(1000),
    "FFT2D": lambda p: spectral.FFT2D(32, 48),
    "Corr": lambda p: spectral.Corr(np.ones(1000, np.complex64)),
    "Corr2D": lambda p: spectral.Corr2D(np.ones((32, 48), np.complex64)),
    "CorrDetector": lambda p: spectral.CorrDetector(np.ones(1000, np.complex64)),
    "CorrDetector2D": lambda p: spectral.CorrDetector2D(np.ones((32, 48), np.complex64)),
    "PSD": lambda p: spectral.PSD(1000),
    **{name: (lambda p, kind=kind, args=args: kind(*args(p)[0], **args(p)[1]))
       for name, (kind, args, _) in CASES.items()
       if kind not in (resample.Farrow, dsss.BurstDespreader, dsss.BurstDemod) and "." not in name},
}


def _construct_while_the_planner_is_held(make):
    """(seconds the constructor took, the longest another thread waited meanwhile)."""
    span = {}

    def construct():
        span["enter"] = time.perf_counter()
        obj = make()
        span["exit"] = time.perf_counter()
        obj.destroy()

    holders = hold_planners()
    time.sleep(0.05)
    th, box = in_thread(construct)
    ticks = []
    while th.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    th.join()
    for h in holders:
        h.join()
    if "error" in box:
        raise box["error"]
    inside = [span["enter"]] + [t for t in ticks if span["enter"] < t < span["exit"]] + [span["exit"]]
    return span["exit"] - span["enter"], max(np.diff(inside))


@pytest.mark.parametrize("name", list(PLANNING))
def test_a_constructor_waiting_for_the_planner_lets_other_threads_run(name, tmp_path):
    # The hold lasts about half a second, less on a fast machine and when the constructor gets
    # the planner between the two precisions' holds (on a loaded machine a run may find the hold
    # all but over: it is run again); a constructor holding the interpreter lock stops the
    # ticking thread for the whole of its wait, whatever that is.
    for _ in range(3):
        wait, gap = _construct_while_the_planner_is_held(lambda: PLANNING[name](str(tmp_path / "history.bin")))
        if wait > 0.04:
            break
    assert wait > 0.04, "the constructor did not wait for the planner"
    assert gap < 0.5 * wait, "the other thread stopped while the constructor waited"
