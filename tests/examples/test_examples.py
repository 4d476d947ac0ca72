import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_main_example_demodulates_near_the_threshold():
    r = subprocess.run([sys.executable, "-P", str(ROOT / "examples" / "main.py")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = re.findall(r"^  DsssReceiver +hand-off .* symbols scored, +(\d+) errors", r.stdout, re.M)
    assert len(lines) == 3  # every C/N0 tracked and scored
    assert int(lines[0]) == 0  # 10 dB above the threshold: clean
