"""Runs every benchmark and prints one ratio table: ours against the peer a user would
pick (NumPy, SciPy, pyFFTW), measured side by side in this process.

    python -P bench/run_all.py [--quick] [--markdown] [--only NAME ...]

Modules in ROWS offer rows(quick, log) -> list of kn_bench.Row and join the table; the
scripts in SCRIPTS print their own figures and are run after it, each in a fresh process.
Add a benchmark by appending its module name to one of the lists.
"""
import argparse
import datetime
import importlib
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from kn_bench import table  # noqa: E402

ROWS = ["fft", "resample_calls", "acq_bench", "spectral_bench"]
SCRIPTS = ["bench_ber", "bench_sync", "bench_dll", "bench_decim", "bench_stream", "dll_loop_response",
           "receiver_sensitivity", "burst_sensitivity"]
# Scripts that take --quick themselves get it passed on.
QUICK = {"receiver_sensitivity", "burst_sensitivity"}


def machine():
    model, cores = platform.processor() or "unknown CPU", os.cpu_count()
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        info = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
        model = info.get("Model name", model).strip()
        cores = "%s cores" % info.get("CPU(s)", cores).strip()
    except (OSError, subprocess.CalledProcessError):
        cores = "%s CPUs" % cores
    return "%s, %s" % (model, cores)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer sizes and shorter timing")
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    ap.add_argument("--only", nargs="*", help="run only these modules")
    a = ap.parse_args()
    chosen = lambda names: [n for n in names if not a.only or n in a.only]
    print("%s UTC, %s, Python %s" % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), machine(),
                                     platform.python_version()), flush=True)
    rows = []
    for name in chosen(ROWS):
        print("running %s ..." % name, file=sys.stderr, flush=True)
        rows += importlib.import_module(name).rows(a.quick, log=lambda s: print(s, file=sys.stderr, flush=True))
    print(table(rows, markdown=a.markdown), flush=True)
    for name in chosen(SCRIPTS):
        print("\n== %s" % name, flush=True)
        argv = [sys.executable, "-P", os.path.join(HERE, name + ".py")] + (["--quick"] if a.quick and name in QUICK else [])
        r = subprocess.run(argv, capture_output=True, text=True)
        print((r.stdout + r.stderr).rstrip() if r.returncode == 0 else "failed:\n" + r.stderr.strip()[-2000:],
              flush=True)


if __name__ == "__main__":
    main()
