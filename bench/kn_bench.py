"""Timing helper shared by the benchmarks."""
import time


def best(f, repeat=5):
    """Shortest wall time of repeat calls of f()."""
    t = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)
