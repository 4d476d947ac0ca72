"""The switch to measured plans with several threads planning, executing and destroying at
once, built natively from the sources (plainly, under ThreadSanitizer and under
AddressSanitizer with its leak check)."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = [ROOT / "tests/cpp/fft_switch.cpp", ROOT / "spectral/pocketfft.cpp"]
LIBS = ["-lfftw3", "-lfftw3f", "-lfftw3_threads", "-lfftw3f_threads"]
# The native builds and runs take nothing from a sanitizer run of the suite.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}

pytestmark = pytest.mark.skipif(shutil.which("g++") is None or not all(p.exists() for p in SRC),
                                reason="needs g++ and the source tree")


@pytest.mark.parametrize("flags", [["-O2"], ["-O2", "-fsanitize=thread", "-g"],
                                   ["-O1", "-fsanitize=address,undefined", "-g"]], ids=["plain", "tsan", "asan"])
def test_engines_switch_while_other_threads_plan_and_destroy(tmp_path, flags):
    exe = tmp_path / "fft_switch"
    cmd = ["g++", "-std=c++20", "-pthread", "-ffp-contract=off", "-I", str(ROOT), *flags, *map(str, SRC), *LIBS,
           "-o", str(exe)]
    r = subprocess.run(cmd, capture_output=True, text=True, env=ENV)
    if r.returncode != 0:
        pytest.fail(r.stderr)
    r = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300,
                       env=dict(ENV, ASAN_OPTIONS="detect_leaks=1"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Sanitizer" not in r.stderr and "runtime error" not in r.stderr, r.stderr
    status, swaps, abandoned = r.stdout.split()
    assert status == "ok" and int(swaps) >= 2 and int(abandoned) >= 1
