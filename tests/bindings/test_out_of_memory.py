"""Construction under an address-space limit: MemoryError, never an abort.

Each case runs in a forked child that takes every free block of its C heap and then
constructs the object again and again under RLIMIT_AS set a growing step above its size,
until one construction succeeds.
Every failed attempt must raise MemoryError, and the child must then exit normally.

Recovery: in another child, under a fixed limit, objects of the type are built until memory
runs out and all freed again; the next constructions at that limit must all succeed.
"""
import ctypes
import gc
import itertools
import json
import os
import resource
import subprocess
import sys
import warnings

import numpy as np
import pytest

from kelvane import ber, dsss, resample, scorvel, spectral, telemetry

_rng = np.random.default_rng(5)
CODE = _rng.integers(0, 2, 31).astype(np.uint8)
SYNC = np.zeros(13, np.uint8)
REF = np.ones(4096, np.complex64)
REF2 = np.ones((64, 64), np.complex64)
TAPS = np.ones(19, np.float32)
SCENE = json.dumps({"segments": [{"type": "bpsk", "sps": 4, "snr": 10, "seed": 9, "num_samples": 900}]})

# type -> constructor given a file path for the history-backed capture
CASES = {
    "FFT": lambda p: spectral.FFT(4096),
    "FFT2D": lambda p: spectral.FFT2D(64, 100),
    "Corr": lambda p: spectral.Corr(REF),
    "Corr2D": lambda p: spectral.Corr2D(REF2),
    "CorrDetector": lambda p: spectral.CorrDetector(REF),
    "CorrDetector2D": lambda p: spectral.CorrDetector2D(REF2),
    "PSD": lambda p: spectral.PSD(4096),
    "BerMeter": lambda p: ber.BerMeter(),
    "FrameMeter": lambda p: ber.FrameMeter(),
    "Resampler": lambda p: resample.Resampler(0.75),
    "HalfbandDecimator": lambda p: resample.HalfbandDecimator(TAPS),
    "CIC": lambda p: resample.CIC(8),
    "RateConverter": lambda p: resample.RateConverter(0.37),
    "MatchedRateConverter": lambda p: resample.MatchedRateConverter(0.4),
    "Farrow": lambda p: resample.Farrow(),
    "HalfbandDecimatorQ15": lambda p: resample.HalfbandDecimatorQ15(TAPS),
    "HalfbandDecimatorKn": lambda p: resample.HalfbandDecimatorKn(TAPS),
    "HalfbandDecimatorR2C": lambda p: resample.HalfbandDecimatorR2C(TAPS),
    "Telemetry": lambda p: telemetry.Telemetry(4096),
    "Acquisition": lambda p: dsss.Acquisition(CODE, spc=4, cn0_dbhz=50.0, doppler_uncertainty=40e3),
    "BurstAcquisition": lambda p: dsss.BurstAcquisition(CODE, reps=8, spc=4, cn0_dbhz=60.0),
    "DsssReceiver": lambda p: dsss.DsssReceiver(CODE),
    "AsyncDsssReceiver": lambda p: dsss.AsyncDsssReceiver(CODE),
    "Despreader": lambda p: dsss.Despreader(CODE),
    "BurstDespreader": lambda p: dsss.BurstDespreader(CODE, sf=31, sps=4),
    "PolynomialPhaseEstimator": lambda p: dsss.PolynomialPhaseEstimator(max_len=4096, max_rate=1e-5),
    "BurstDemod": lambda p: dsss.BurstDemod(CODE[:8], spc=4, frame_syms=32, max_rate=1e-6),
    "BurstCapture": lambda p: dsss.BurstCapture(CODE, burst_len=8192, reps=4, spc=2),
    "PersistentBurstCapture": lambda p: dsss.PersistentBurstCapture(p, CODE, burst_len=8192, reps=4, spc=2),
    "DsssBurstReceiver": lambda p: dsss.DsssBurstReceiver(CODE, CODE[:8], SYNC, reps=4, spc=4, frame_syms=32),
    "Plan": lambda p: scorvel.Plan(SCENE),
}

STEP = 8192      # bytes of address space added per attempt
ATTEMPTS = 2000  # 16 MB above the child's size: far more than any case needs


def _vm_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()


_malloc = ctypes.CDLL(None).malloc
_malloc.restype, _malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]


def _fill_heap():
    """Takes every free block of the C heap, so that what the first attempts may use is
    only the address space the limit adds."""
    size = 1 << 20
    while size >= 16:
        while _malloc(size):
            pass
        size //= 2


def _attempts(make):
    """Runs in the child: the outcomes of the attempts, the last one 'built' when one was."""
    inf = resource.RLIM_INFINITY
    seen = []
    base = _vm_bytes()
    resource.setrlimit(resource.RLIMIT_AS, (base, inf))
    _fill_heap()
    for i in range(ATTEMPTS):
        resource.setrlimit(resource.RLIMIT_AS, (base + i * STEP, inf))
        try:
            obj = make()
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as e:  # reported to the parent
            outcome = "%s: %s" % (type(e).__name__, e)
        else:
            outcome = "built"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (inf, inf))
        seen.append(outcome)
        if outcome != "MemoryError":
            return seen
    return seen


HEADROOMS = (8 << 20, 64 << 20)  # address space above the child's size during an episode
REBUILDS = 3


def _recovery(make):
    """Runs in the child: for each headroom, one episode (objects built until MemoryError, then
    all freed) and the outcomes of the constructions that follow it at the same limit."""
    inf = resource.RLIM_INFINITY
    seen = []
    for headroom in HEADROOMS:
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (_vm_bytes() + headroom, inf))
        try:
            held = []
            try:
                while True:
                    held.append(make())
            except MemoryError:
                pass
            seen.append("episode after %d" % len(held))
            if not held:
                continue  # not even one fits at this limit: nothing to recover to
            del held
            gc.collect()
            for _ in range(REBUILDS):
                try:
                    make()
                    seen.append("built")
                except BaseException as e:  # reported to the parent
                    seen.append(type(e).__name__)
                gc.collect()
        except BaseException as e:
            seen.append("%s: %s" % (type(e).__name__, e))
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (inf, inf))
    return seen


def _in_child(make, run=_attempts):
    """(wait status, outcomes) of run(make) (_attempts by default) in a forked child."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 3
        try:
            os.close(r)
            os.write(w, json.dumps(run(make)).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(w)
    with os.fdopen(r) as f:
        report = f.read()
    _, status = os.waitpid(pid, 0)
    return status, json.loads(report) if report else []


def _run_all(folder):
    """Every case, each in its own child of this process: {"attempts": ..., "recovery": ...}."""
    warnings.simplefilter("ignore")
    path = os.path.join(folder, "history.bin")
    fresh = itertools.count()  # every capture of an episode has a history file of its own
    return {"attempts": {name: _in_child(lambda: make(path)) for name, make in CASES.items()},
            "recovery": {name: _in_child(lambda: make(os.path.join(folder, "h%d.bin" % next(fresh))), _recovery)
                         for name, make in CASES.items()}}


def _under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    if _under_address_sanitizer():
        pytest.skip("the sanitizer's shadow memory cannot live under an address-space limit")
    # The children are forked from a fresh interpreter rather than from the test process,
    # whose heap and allocator settings depend on every test that ran before.
    folder = str(tmp_path_factory.mktemp("oom"))
    done = subprocess.run([sys.executable, "-P", __file__, folder], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", list(CASES))
def test_construction_out_of_memory_raises_memory_error(name, outcomes):
    status, seen = outcomes["attempts"][name]
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "child ended with status %#x" % status
    assert seen[-1] == "built", seen[-3:]
    assert seen[0] == "MemoryError" and set(seen[:-1]) == {"MemoryError"}, sorted(set(seen))


@pytest.mark.parametrize("name", list(CASES))
def test_constructions_succeed_again_after_memory_ran_out(name, outcomes):
    status, seen = outcomes["recovery"][name]
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "child ended with status %#x" % status
    episodes = [s for s in seen if s.startswith("episode")]
    assert len(episodes) == len(HEADROOMS) and episodes[-1] != "episode after 0", seen
    fitted = sum(s != "episode after 0" for s in episodes)
    assert [s for s in seen if s not in episodes] == ["built"] * (REBUILDS * fitted), seen


if __name__ == "__main__":
    print(json.dumps(_run_all(sys.argv[1])))
