"""Codes, test signals and a brute-force NumPy model of the acquisition search.

The model forms every Doppler hypothesis by wiping the carrier in time (or by a plain DFT
across the code periods) and correlating circularly with the replica, in double precision;
it shares no arithmetic with the engine's spectrum rotation or batched transforms. Tiled
continuous searches on a code whose period runs on the padded window transform (see
window_length) take every lag's period from the previous frame and this one, and may test
half-window rows.
"""
import math

import numpy as np


def lfsr(taps, degree, length, seed=1):
    """Fibonacci LFSR bits; taps are the exponents of the feedback polynomial."""
    state = [(seed >> i) & 1 for i in range(degree)]
    out = []
    for _ in range(length):
        out.append(state[-1])
        fb = 0
        for t in taps:
            fb ^= state[t - 1]
        state = [fb] + state[:-1]
    return np.array(out, dtype=np.uint8)


def m_sequence_127():
    return lfsr([7, 6], 7, 127)


def gold_1023(shift=5):
    """A Gold code of length 1023 from a preferred pair of degree-10 m-sequences."""
    a = lfsr([10, 3], 10, 1023, seed=0x3FF)
    b = lfsr([10, 9, 8, 6, 3, 2], 10, 1023, seed=0x3FF)
    return (a ^ np.roll(b, shift)).astype(np.uint8)


def replica(code, spc):
    return np.repeat(1.0 - 2.0 * (np.asarray(code) & 1), spc)


def chips_sampled(code, spc, ka):
    """Rectangular chips of `spc` samples, integrated over each sample interval
    [ka, ka + 1) (in samples from the code's start): a sample that straddles a chip edge
    holds the time-weighted mix of both chips, so a fractional delay loses correlation
    amplitude as a band-limited receiver would (1 - offset / spc at the nearest lag)."""
    code = 1.0 - 2.0 * (np.asarray(code) & 1)
    sf = len(code)
    ca = np.floor(ka / spc).astype(np.int64)
    cb = np.floor((ka + 1) / spc).astype(np.int64)
    after = np.where(cb > ca, 1.0 - (cb * spc - ka), 0.0)
    return (1.0 - after) * code[ca % sf] + after * code[cb % sf]


def spread(code, spc, n, delay=0.0, doppler_cyc=0.0, amp=1.0, phase=0.0):
    """n samples of the code starting `delay` samples late, with a carrier offset of
    doppler_cyc cycles per sample."""
    k = np.arange(n)
    return amp * chips_sampled(code, spc, k - delay) * np.exp(1j * (2 * np.pi * doppler_cyc * k + phase))


def noise(rng, n, sigma=1.0):
    """Complex Gaussian noise of total variance sigma**2."""
    return sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / math.sqrt(2.0)


def transform_cost(n):
    """The plan layer's estimated cost of one transform of length n: a cost per point for each
    prime factor."""
    table = {2: 0.28, 3: 0.88, 5: 1.4, 7: 1.65, 11: 3.0, 13: 2.5}
    per_point, m, f = 0.0, n, 2
    while f * f <= m:
        while m % f == 0:
            per_point += table.get(f, 2.6 + 2.4 * math.log2(f))
            m //= f
        f += 1
    if m > 1:
        per_point += table.get(m, 2.6 + 2.4 * math.log2(m))
    return n * per_point


def window_length(N):
    """Length of the engine's period transforms: N, or the cheapest length L >= 2 N - 1 with
    factors 2, 3, 5 and 7 only, up to the power of two, when a window (its transform and its
    products) costs less on it (the first of equal costs in the engine's order)."""
    cost = lambda L: transform_cost(L) + 0.5 * L
    lo, hi = 2 * N - 1, 1
    while hi < lo:
        hi *= 2
    best, best_cost = N, cost(N)
    a = 1
    while a <= hi:
        b = a
        while b <= hi:
            c = b
            while c <= hi:
                L = c
                while L <= hi:
                    if L >= lo and L > N and cost(L) < best_cost:
                        best, best_cost = L, cost(L)
                    L *= 2
                c *= 3
            b *= 5
        a *= 7
    return best


def two_period_frames(kind, N, W):
    """Whether a tiled continuous search correlates each lag over the period ending at it
    (on the linear, padded transform)."""
    return kind == "continuous" and W >= 2 and window_length(N) > N


def held_period(kind, J):
    """Whether a burst search built with one period per frame holds that period back: a frame
    reads two periods and correlates every lag over the period starting there."""
    return kind == "burst" and J == 1


def searched_rows(e, pfa):
    """Doppler rows an engine searches, read back from its per-cell false-alarm probability."""
    return round(math.log1p(-pfa) / math.log1p(-e.pfa_cell) / e.code_bins)


def rows_for_depth(J, unc, span):
    if unc <= 0 or unc >= span:
        return J
    return min(J, 2 * math.ceil(0.5 * J * unc / span) + 1)


class Search:
    """Decisions of the engine's search rules on a stream, computed by brute force."""

    def __init__(self, code, spc, J=1, W=1, L=1, search_rows=None, noise_mode="mean", two_period=False,
                 half_rows=False, burst=False, held=False, turn=False, extra_row=False):
        self.noise_mode = noise_mode
        # turn: every other decision's frames turned by half a window (e^{-j pi n / N}); extra_row:
        # one more row, rotated by -F - 1 cycles
        self.turn, self.extra_row, self.turned = turn, extra_row, False
        self.two_period, self.half_rows, self.burst, self.held = two_period, half_rows, burst, held
        self.rep = replica(code, spc)
        self.N, self.spc = len(self.rep), spc
        self.J, self.W, self.L = J, W, L
        self.p = 2 if J >= 2 else 1
        self.search_rows = (W if W >= 2 else J) if search_rows is None else search_rows
        self.hop = self.N if (W >= 2 and J == 1) else J * self.N
        # surface rows per reported Doppler bin: a window's slow-time rows when deep and tiled
        self.per_bin = (J * self.p if J >= 2 else 1) if W >= 2 else self.p
        self.Rf = np.fft.fft(self.rep)

    def correlate(self, y):
        return np.fft.ifft(np.fft.fft(y) * np.conj(self.Rf))

    def row_dopplers(self):
        """Cycles per code period of each tiled row: the windows, then the half rows."""
        W, F = self.W, (self.W - 1) // 2
        full = [k if k <= F else k - W for k in range(W)]
        return full + ([i - F - 0.5 for i in range(W + 1)] if self.half_rows else []) + (
            [-F - 1] if self.extra_row else [])

    def held_surface(self, seg):
        """Rows of a frame of two periods whose lag c correlates seg[c:c + N] (one window's
        rows the correlation itself, tiled rows N times it)."""
        N, n = self.N, np.arange(self.N)
        rows = []
        for s in (self.row_dopplers() if self.W >= 2 else [0]):
            q = np.zeros(2 * N, complex)
            q[:N] = self.rep * np.exp(2j * np.pi * s * n / N)
            rows.append((N if self.W >= 2 else 1) * np.fft.ifft(np.fft.fft(seg) * np.conj(np.fft.fft(q)))[:N])
        return np.array(rows)

    def surface(self, frame, prev=None):
        N = self.N
        if self.W >= 2 and self.J >= 2:
            # each period wiped by the window's whole cycles, correlated, then a zero-padded
            # DFT across the periods
            n, P = np.arange(N), self.J * self.p
            periods = frame.reshape(self.J, N)
            rows = []
            for s in self.row_dopplers():
                c = np.array([N * self.correlate(q * np.exp(-2j * np.pi * s * n / N)) for q in periods])
                q = np.arange(self.J)
                rows += [(c * np.exp(-2j * np.pi * r * q / P)[:, None]).sum(axis=0) for r in range(P)]
            return np.array(rows)
        if self.W >= 2:
            n = np.arange(N)
            rows = []
            seg = np.concatenate([frame if prev is None else prev, frame])
            for s in self.row_dopplers():
                # the window's unnormalised inverse transform is N times numpy's ifft
                if not self.two_period:
                    turned = frame * np.exp(-1j * np.pi * n / N) if self.turned else frame
                    rows.append(N * self.correlate(turned * np.exp(-2j * np.pi * s * n / N)))
                    continue
                # lag c: the period seg[c:c + N] against the replica carrying the row's Doppler
                q = np.zeros(2 * N, complex)
                q[:N] = self.rep * np.exp(2j * np.pi * s * n / N)
                rows.append(N * np.fft.ifft(np.fft.fft(seg) * np.conj(np.fft.fft(q)))[:N])
            return np.array(rows)
        J, P = self.J, self.J * self.p
        periods = frame.reshape(J, N)
        j = np.arange(J)
        rows = []
        for r in range(P):
            rows.append(self.correlate((periods * np.exp(-2j * np.pi * r * j / P)[:, None]).sum(axis=0)))
        return np.array(rows)

    def eligible_rows(self):
        P = self.J * self.p
        if self.W >= 2:
            return np.arange(self.W * P if self.J >= 2 else len(self.row_dopplers()))
        rows = np.arange(P)
        if self.search_rows >= self.J:
            return rows
        limit = self.p * ((self.search_rows - 1) // 2)
        return rows[np.minimum(rows, P - rows) <= limit]

    def locate(self, vals):
        if self.turn:
            # row s of a turned decision tests s + 1/2: it names window s or s + 1, on the side of
            # its larger neighbouring row at the same code phase; the extra row names window -F
            r, c = np.unravel_index(np.argmax(vals), vals.shape)
            d, F = self.row_dopplers(), (self.W - 1) // 2
            s = d[r]
            t = max(s, -F)
            if self.turned:
                lo, hi = (d.index(s - 1) if s - 1 in d else None), (d.index(s + 1) if s + 1 in d else None)
                up = s + 1 <= F and (s < -F or lo is None or vals[hi, c] > vals[lo, c])
                t = s + 1 if up else s
            return vals.max(), (t % self.W, c)
        if self.half_rows:
            # a half row's peak goes to its larger neighbouring window at the same code phase
            r, c = np.unravel_index(np.argmax(vals), vals.shape)
            d = self.row_dopplers()[r]
            if r >= self.W:
                near = [s for s in (d - 0.5, d + 0.5) if abs(s) <= (self.W - 1) // 2]
                rows = [int(s) % self.W for s in near]
                r = rows[int(np.argmax([vals[k, c] for k in rows]))]
            return vals.max(), (r, c)
        rows = self.eligible_rows()
        masked = np.full(vals.shape, -np.inf)
        masked[rows] = vals[rows]
        peak = masked.max()
        even = masked.copy()
        if self.p == 2 and self.W == 1:
            even[1::2] = -np.inf
        loc = np.unravel_index(np.argmax(even), vals.shape)
        return peak, loc

    def reference(self, vals):
        if self.burst and self.noise_mode == "mean" and 2 * (2 * self.spc + 1) <= self.N:
            # without the columns within spc samples of the peak's
            masked = np.full(vals.shape, -np.inf)
            rows = self.eligible_rows()
            masked[rows] = vals[rows]
            col = np.unravel_index(np.argmax(masked), vals.shape)[1]
            keep = np.ones(self.N, bool)
            keep[(col + np.arange(-self.spc, self.spc + 1)) % self.N] = False
            return vals[:, keep].mean()
        v = np.sort(vals.ravel())
        return {"mean": v.mean(), "median": v[len(v) // 2], "min": v[0], "max": v[-1]}[self.noise_mode]

    def decisions(self, x):
        """Every decision: (doppler_bin, code_phase, peak, noise, stat, sample_index)."""
        out, acc, looks, prev = [], 0.0, 0, None
        for f in range(len(x) // self.hop - (1 if self.held else 0)):
            self.turned = self.turn and (f // max(self.L, 1)) % 2 == 1
            frame = x[f * self.hop:(f + 1) * self.hop]
            z = self.held_surface(x[f * self.hop:(f + 2) * self.hop]) if self.held else self.surface(frame, prev)
            prev = frame if self.two_period else None
            end = (f + 1) * self.hop
            if self.L <= 1:
                mag = np.abs(z)
                peak, loc = self.locate(mag)
                noise = self.reference(mag)
                out.append((loc[0] // self.per_bin, loc[1], peak, noise, peak / noise, end))
                continue
            acc = acc + np.abs(z) ** 2
            looks += 1
            if looks < self.L:
                continue
            P, loc = self.locate(acc)
            Pn = self.reference(acc)
            out.append((loc[0] // self.per_bin, loc[1], math.sqrt(P), math.sqrt(Pn), math.sqrt(P * 2 * self.L / Pn),
                        end))
            acc, looks = 0.0, 0
        return out
