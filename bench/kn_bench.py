"""Timing helpers and the ratio table shared by the benchmarks.

A benchmark module that offers `rows(quick) -> list[Row]` joins the table printed by
bench/run_all.py; each Row compares our time with the peer a user would pick, measured side
by side in one process (the ratio is ours / peer: below 1 is faster).

Times are CPU time of the calling thread (every contender runs single-threaded), so other
load on a shared machine does not count as ours or the peer's.
"""
import statistics
import time
from typing import NamedTuple, Optional


class Row(NamedTuple):
    bench: str            # benchmark group, e.g. "fft cf32"
    case: str             # what was timed, e.g. "n=4096"
    ours: float           # seconds per unit of work
    peer_name: str        # e.g. "pyFFTW MEASURE"
    peer: float           # seconds per the same unit
    target: Optional[float] = None  # the ratio to stay at or below, when there is one
    note: str = ""

    @property
    def ratio(self):
        return self.ours / self.peer


clock = time.thread_time
clock_ns = time.thread_time_ns


def best(f, repeat=5):
    """Shortest time of repeat calls of f()."""
    t = []
    for _ in range(repeat):
        t0 = clock()
        f()
        t.append(clock() - t0)
    return min(t)


def per_call(fn, budget):
    """Median per-call seconds of fn() over batches of ~1 ms within about `budget` seconds."""
    fn()
    t0 = clock()
    k = 0
    while clock() - t0 < 1e-3:
        fn()
        k += 1
    batch = max(1, k)
    samples = []
    end = clock() + budget
    while len(samples) < 5 or (clock() < end and len(samples) < 200):
        t0 = clock_ns()
        for _ in range(batch):
            fn()
        samples.append((clock_ns() - t0) / batch * 1e-9)
    return statistics.median(samples)


def interleaved(fns, rounds, budget):
    """name -> median over `rounds` interleaved rounds of per_call(fn, budget), plus the
    median per-round ratio of every name to the first one ("<name>/<first>")."""
    names = list(fns)
    per = {n: [] for n in names}
    for _ in range(rounds):
        for n in names:
            per[n].append(per_call(fns[n], budget))
    out = {n: statistics.median(v) for n, v in per.items()}
    for n in names[1:]:
        out[names[0] + "/" + n] = statistics.median(a / b for a, b in zip(per[names[0]], per[n]))
    return out


def fmt_time(s):
    if s < 1e-7:
        return "%.2f ns" % (s * 1e9)
    if s < 1e-6:
        return "%.3f us" % (s * 1e6)
    if s < 1e-3:
        return "%.2f us" % (s * 1e6)
    if s < 1:
        return "%.2f ms" % (s * 1e3)
    return "%.2f s" % s


def table(rows, markdown=False):
    """The ratio table as text (Markdown with markdown=True)."""
    head = ["benchmark", "case", "ours", "peer", "peer time", "ours/peer", "target"]
    body = []
    for r in rows:
        tgt = "" if r.target is None else ("<= %.2f %s" % (r.target, "met" if r.ratio <= r.target else "MISSED"))
        body.append([r.bench, r.case + (" (%s)" % r.note if r.note else ""), fmt_time(r.ours), r.peer_name,
                     fmt_time(r.peer), "%.2f" % r.ratio, tgt])
    if markdown:
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(b) + " |" for b in body]
        return "\n".join(lines)
    w = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
    lines = ["  ".join(h.ljust(w[i]) for i, h in enumerate(head))]
    lines += ["  ".join(c.ljust(w[i]) for i, c in enumerate(b)) for b in body]
    return "\n".join(lines)


def main_of(rows, quick_help="shorter timing"):
    """Command line of a row module run on its own: its table, --quick for a shorter run."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help=quick_help)
    print(table(rows(ap.parse_args().quick, log=lambda s: None)))
