"""Independent models of the codes: shift registers, GF(2^m) arithmetic and Reed-Solomon
encoding, the CCSDS randomiser sequence and attached sync marker."""
import ctypes

import numpy as np

from .kn_codes import L, RandTable, const, ptr


def shift_register_model(K, gens, invert, bits):
    """Each output is the input convolved (mod 2) with its generator's taps, delay 0 first."""
    x = np.asarray(bits, dtype=np.int64)
    outs = []
    for j, g in enumerate(gens):
        taps = np.array([(g >> (K - 1 - d)) & 1 for d in range(K)], dtype=np.int64)
        y = np.convolve(x, taps)[: len(x)] % 2
        outs.append(y ^ ((invert >> j) & 1))
    return np.stack(outs, axis=1).reshape(-1).astype(np.uint8)


class GF:
    """Field arithmetic by shift and reduce, no tables."""

    def __init__(self, m, poly):
        self.m, self.full, self.nn = m, (1 << m) | poly, (1 << m) - 1

    def mul(self, a, b):
        r = 0
        while b:
            if b & 1:
                r ^= a
            b >>= 1
            a <<= 1
            if a >> self.m:
                a ^= self.full
        return r

    def pow(self, a, e):
        r = 1
        for _ in range(e % self.nn):
            r = self.mul(r, a)
        return r


class RsModel:
    def __init__(self, m, poly, nroots, fcr, prim):
        self.f = GF(m, poly)
        self.nroots, self.nn = nroots, (1 << m) - 1
        self.kk = self.nn - nroots
        self.roots = [self.f.pow(2, prim * (fcr + j)) for j in range(nroots)]
        g = [1]  # highest power first
        for r in self.roots:
            g = [a ^ self.f.mul(b, r) for a, b in zip(g + [0], [0] + g)]
        self.g = g

    def encode(self, data):
        rem = list(data) + [0] * self.nroots
        for i in range(self.kk):
            c = rem[i]
            if c:
                for k, gk in enumerate(self.g):
                    rem[i + k] ^= self.f.mul(c, gk)
        return list(data) + rem[self.kk:]

    def syndromes(self, word):
        out = []
        for r in self.roots:
            acc = 0
            for c in word:
                acc = self.f.mul(acc, r) ^ c
            out.append(acc)
        return out


def seq(table, n):
    out = np.full(n, 9, dtype=np.uint8)
    if table is None:
        L.ccsds_tm_rand_seq(ptr(out), n)
    else:
        L.ccsds_tm_rand_seq_with(ctypes.byref(table), ptr(out), n)
    return out


MARKER = [(0x1ACFFC1D >> (31 - i)) & 1 for i in range(32)]


# The randomiser tables the library exports: the 17-stage sequence and the legacy 8-stage one.
RAND = const("CCSDS_TM_RAND", RandTable)
LEGACY = const("CCSDS_TM_RAND_LEGACY", RandTable)
