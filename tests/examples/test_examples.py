import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_main_example_finds_the_signal():
    r = subprocess.run([sys.executable, "-P", str(ROOT / "examples" / "main.py")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "code phase 1234 samples (true 1234)" in r.stdout
    assert "demodulated: 1198 of 1198 QPSK decisions" in r.stdout
