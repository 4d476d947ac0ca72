"""The producer/consumer exchange, built natively from the sources (optionally under TSAN)."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = [ROOT / "tests/cpp/tlm_spsc.cpp", ROOT / "kn_tlm/kn_tlm_core.cpp", ROOT / "common/kn_ring.cpp"]

# The native builds and runs take nothing from a sanitizer run of the suite (its preloaded
# runtime would come first in a ThreadSanitizer binary).
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}

pytestmark = pytest.mark.skipif(shutil.which("g++") is None or not all(p.exists() for p in SRC),
                                reason="needs g++ and the source tree")


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    out = {}

    def make(flags):
        key = tuple(flags)
        if key not in out:
            exe = tmp_path_factory.mktemp("spsc") / "tlm_spsc"
            cmd = ["g++", "-std=c++20", "-O2", "-pthread", "-ffp-contract=off", "-I", str(ROOT), *flags,
                   *map(str, SRC), "-o", str(exe)]
            r = subprocess.run(cmd, capture_output=True, text=True, env=ENV)
            if r.returncode != 0:
                pytest.fail(r.stderr)
            out[key] = exe
        return out[key]

    return make


@pytest.mark.parametrize("flags,records,capacity", [
    ([], 1_000_000, 1024),      # small ring: drops happen and must all be counted
    ([], 1_000_000, 1 << 21),   # large ring: nothing to drop
    (["-fsanitize=thread", "-g"], 200_000, 256),
])
def test_producer_and_consumer_threads(build, flags, records, capacity):
    exe = build(flags)
    r = subprocess.run([str(exe), str(records), str(capacity)], capture_output=True, text=True, timeout=300, env=ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "ThreadSanitizer" not in r.stderr, r.stderr
    status, total, dropped = r.stdout.split()
    assert status == "ok"
    if capacity >= 2 * records:
        assert int(dropped) == 0 and int(total) == records + records // 7
