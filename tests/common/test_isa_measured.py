"""The measured choice of a kernel's variant, built natively from the sources with probes
that report made-up times (plainly and under AddressSanitizer)."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = [ROOT / "tests/cpp/isa_measured.cpp", ROOT / "common/kn_isa.cpp"]
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}

pytestmark = pytest.mark.skipif(shutil.which("g++") is None or not all(p.exists() for p in SRC),
                                reason="needs g++ and the source tree")


@pytest.mark.parametrize("flags", [["-O2"], ["-O1", "-fsanitize=address,undefined", "-g"]], ids=["plain", "asan"])
def test_measured_choice(tmp_path, flags):
    exe = tmp_path / "isa_measured"
    cmd = ["g++", "-std=c++20", "-I", str(ROOT), *flags, *map(str, SRC), "-o", str(exe)]
    r = subprocess.run(cmd, capture_output=True, text=True, env=ENV)
    if r.returncode != 0:
        pytest.fail(r.stderr)
    r = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60, env=ENV)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stdout + r.stderr
    assert "runtime error" not in r.stderr, r.stderr
