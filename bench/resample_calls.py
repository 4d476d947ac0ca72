"""Per-call cost of the resampling types' streaming methods, `out` by position and by keyword.

    python -P bench/resample_calls.py [--quick]

Short blocks (16 complex64 samples, about 12 outputs at rate 0.75), so the figure is mostly
the binding: argument parsing, the `out` checks and the result view. The keyword form is
compared with the positional form of the same call in the same process (the ratio is
keyword / positional); target within 40 ns.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kn_bench import Row, interleaved, main_of, table  # noqa: E402

from kelvane import resample  # noqa: E402

L = 16


def cases():
    """name -> (positional call, keyword call)."""
    x = (np.arange(L) * (1 + 1j)).astype(np.complex64)
    r = resample.Resampler(0.75)
    o = np.empty(r.execute_max_out(), np.complex64)
    c = np.zeros(L)
    oc = np.empty(r.execute_ctrl_max_out(), np.complex64)
    rc = resample.RateConverter(0.75)
    orc = np.empty(max(rc.execute_max_out(), L), np.complex64)
    f = resample.Farrow()
    of = np.empty(max(f.delay_max_out(), L), np.complex64)
    cic = resample.CIC(4)
    oi = np.empty(max(cic.decimate_max_out(), L), np.complex64)
    # Each method is bound once, as in the FFT rows, so that both forms time the binding's own
    # argument handling rather than the interpreter's attribute lookup.
    ex, exc, rce, fd, cd = r.execute, r.execute_ctrl, rc.execute, f.delay, cic.decimate
    return {
        "Resampler.execute": (lambda: ex(x, o), lambda: ex(x, out=o)),
        "Resampler.execute_ctrl": (lambda: exc(x, c, oc), lambda: exc(x, c, out=oc)),
        "RateConverter.execute": (lambda: rce(x, orc), lambda: rce(x, out=orc)),
        "Farrow.delay": (lambda: fd(x, 0.25, of), lambda: fd(x, 0.25, out=of)),
        "CIC.decimate": (lambda: cd(x, oi), lambda: cd(x, out=oi)),
    }


def rows(quick=False, log=print):
    rounds, budget = (3, 0.03) if quick else (7, 0.1)
    out = []
    for name, (pos, kw) in cases().items():
        t = interleaved({"kw": kw, "pos": pos}, rounds, budget)
        out.append(Row("resample call", name + " L=%d, out= keyword" % L, t["kw"], "out by position", t["pos"],
                       (t["pos"] + 4e-8) / t["pos"], "%+.0f ns" % ((t["kw"] - t["pos"]) * 1e9)))
    log(table(out))
    return out


if __name__ == "__main__":
    main_of(rows)
