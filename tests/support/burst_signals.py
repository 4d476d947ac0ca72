"""Burst streams built with NumPy: a preamble of repeated code periods, random data chips,
noise and a carrier offset, at known stream positions."""
import struct

import numpy as np

CODE7 = np.array([1, 1, 1, 0, 1, 0, 0], np.uint8)


def chips(code, spc):
    return np.repeat(1.0 - 2.0 * (np.asarray(code) & 1), spc)


def burst(code, reps, spc, length, rng, data_code=None):
    """One burst of `length` samples: reps code periods, then random spread data."""
    pre = np.tile(chips(code, spc), reps)
    rest = length - len(pre)
    if data_code is None:
        data = np.repeat(rng.choice([-1.0, 1.0], -(-rest // spc)), spc)[:rest]
    else:
        per = chips(data_code, spc)
        syms = rng.choice([-1.0, 1.0], -(-rest // len(per)))
        data = np.concatenate([s * per for s in syms])[:rest]
    return np.concatenate([pre, data]).astype(np.complex64)


def stream(n, starts, b, sigma, rng, freq=0.0):
    """n samples of complex noise (sigma per component) with burst b added at each start,
    rotated by freq cycles per sample from the burst's first sample."""
    x = sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    rot = np.exp(2j * np.pi * freq * np.arange(len(b)))
    for s in starts:
        x[s:s + len(b)] += b * rot
    return x.astype(np.complex64)


def as_untaken_version(blob, q_cap):
    """A current "BCAP" blob as version 3 wrote it: without the claims' taken hits (328 bytes
    per claim slot, the blob's end); q_cap is the claim queue's capacity."""
    old = bytearray(blob[:len(blob) - 328 * q_cap])
    struct.pack_into("<HBBI", old, 4, 3, 1, 0, len(old))
    return bytes(old)


def as_retained_version(blob, q_cap, retain, room):
    """A memory capture's "BCAP" blob as version 2 wrote it: no taken hits and at most
    retain_span samples of history (the most recent), in room for retain_span; q_cap is the
    claim queue's capacity and room the history room of the blob given."""
    blob = as_untaken_version(blob, q_cap)
    h_off = 96 + 56 * q_cap
    H = struct.unpack_from("<I", blob, h_off)[0]
    hist = np.frombuffer(blob, np.complex64, H, h_off + 4)
    kept = min(H, retain)
    area = np.zeros(retain, np.complex64)
    area[:kept] = hist[H - kept:]
    old = bytearray(blob[:h_off]) + struct.pack("<I", kept) + area.tobytes() + blob[h_off + 4 + 8 * room:]
    struct.pack_into("<HBBI", old, 4, 2, 1, 0, len(old))
    return bytes(old)
