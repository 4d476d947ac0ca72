"""Seeded fuzz pass over what the package reads from outside: every type's state blob, scene
texts and saved plans. Meant to run under the sanitizers (scripts/sanitize.sh): a refused
input must raise a Python exception, an accepted one must leave an object that still runs.
A crash, a sanitizer report or a hang fails the run; the exit code is 0 otherwise.

    python -P scripts/fuzz_inputs.py [--seconds 60] [--seed N]

The time is shared among the targets; each target draws from its own generator seeded from
--seed and its name, so a run is reproducible up to where its time ends.
"""
import argparse
import ctypes as C
import faulthandler
import json
import pathlib
import sys
import tempfile
import time
import warnings
import zlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from kelvane import ber, dsss, resample, scorvel, spectral  # noqa: E402
from support.acq_oracle import m_sequence_127  # noqa: E402
from support.kn_scene import Scene, scene_api  # noqa: E402

MSEQ = m_sequence_127()
CODE7 = np.array([1, 1, 1, 0, 1, 0, 0], np.uint8)
HB = np.array([0.0, 0.25, 0.5, 0.25, 0.0], np.float32)
REF = (np.exp(2j * np.pi * np.arange(16) / 7)).astype(np.complex64)
TMP = pathlib.Path(tempfile.mkdtemp(prefix="kn_fuzz_"))
REFUSED = (ValueError, TypeError, RuntimeError, MemoryError, OverflowError, OSError)


def cf32(rng, n):
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def quiet(make):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make()


def ber_meter():
    m = ber.BerMeter(m=4)
    m.set_truth(np.arange(256, dtype=np.uint8) % 4)
    return m


def ber_feed(m, rng):
    rx = np.exp(1j * np.pi / 2 * (np.arange(256) % 4)).astype(np.complex64) + 0.1 * cf32(rng, 256)
    m.align(rx)
    m.score(rx, 0, 256)


def pcapture():
    # one file: each capture reopens the last one's (which keeps its history for the blobs)
    return quiet(lambda: dsss.PersistentBurstCapture(str(TMP / "h.cf32"), CODE7, burst_len=512, reps=4, spc=2))


# Every Python type with state methods: (factory, feed(obj, rng)), the feed moving the state
# on with a little input.
TYPES = {
    "spectral.Corr": (lambda: spectral.Corr(REF, dwell=2), lambda o, r: o.execute(cf32(r, 16))),
    "spectral.Corr2D": (lambda: spectral.Corr2D(REF.reshape(4, 4), dwell=2), lambda o, r: o.execute(cf32(r, 16))),
    "spectral.CorrDetector": (lambda: spectral.CorrDetector(REF, dwell=2, noise_lo=1, noise_hi=9, threshold=0.5),
                              lambda o, r: o.push(cf32(r, 40))),
    "spectral.CorrDetector2D": (lambda: spectral.CorrDetector2D(REF.reshape(4, 4), noise_lo=1, noise_hi=9),
                                lambda o, r: o.push(cf32(r, 40))),
    "spectral.PSD": (lambda: spectral.PSD(64, mode="exp"), lambda o, r: (o.accumulate(cf32(r, 130)), o.psd_db())),
    "resample.CIC": (lambda: resample.CIC(4), lambda o, r: o.decimate(cf32(r, 64))),
    "resample.Farrow": (lambda: resample.Farrow(), lambda o, r: o.delay(cf32(r, 64), 0.3)),
    "resample.HalfbandDecimator": (lambda: resample.HalfbandDecimator(HB), lambda o, r: o.execute(cf32(r, 64))),
    "resample.HalfbandDecimatorQ15": (lambda: resample.HalfbandDecimatorQ15(HB),
                                      lambda o, r: o.execute(r.integers(-2000, 2000, 128).astype(np.int16))),
    "resample.MatchedRateConverter": (lambda: resample.MatchedRateConverter(0.37),
                                      lambda o, r: o.execute(cf32(r, 300))),
    "resample.RateConverter": (lambda: resample.RateConverter(0.23), lambda o, r: o.execute(cf32(r, 300))),
    "resample.Resampler": (lambda: resample.Resampler(1.7),
                           lambda o, r: (o.execute(cf32(r, 64)), o.execute_ctrl(cf32(r, 16), np.full(16, 1e-3)))),
    "dsss.Despreader": (lambda: dsss.Despreader(MSEQ), lambda o, r: o.steps(cf32(r, 2048))),
    "dsss.BurstDespreader": (lambda: dsss.BurstDespreader(MSEQ), lambda o, r: o.steps(cf32(r, 1024))),
    "dsss.Acquisition": (lambda: quiet(lambda: dsss.Acquisition(MSEQ, spc=2, chip_rate=1.27e5, cn0_dbhz=60.0)),
                         lambda o, r: o.push(cf32(r, 1024))),
    "dsss.BurstAcquisition": (lambda: quiet(lambda: dsss.BurstAcquisition(MSEQ, reps=2, spc=2, chip_rate=1.27e5,
                                                                          cn0_dbhz=60.0)),
                              lambda o, r: o.push(cf32(r, 1024))),
    "dsss.BurstCapture": (lambda: quiet(lambda: dsss.BurstCapture(CODE7, burst_len=512, reps=4, spc=2)),
                          lambda o, r: o.push(cf32(r, 3000))),
    "dsss.PersistentBurstCapture": (pcapture, lambda o, r: o.push(cf32(r, 3000))),
    "dsss.DsssReceiver": (lambda: quiet(lambda: dsss.DsssReceiver(MSEQ, chip_rate=1.27e5, symbol_rate=500.0)),
                          lambda o, r: o.steps(cf32(r, 2048))),
    "dsss.AsyncDsssReceiver": (lambda: quiet(lambda: dsss.AsyncDsssReceiver(MSEQ, chip_rate=1.27e5,
                                                                             symbol_rate=500.0)),
                               lambda o, r: o.steps(cf32(r, 2048))),
    "dsss.DsssBurstReceiver": (lambda: quiet(lambda: dsss.DsssBurstReceiver(CODE7, MSEQ[:31], [1, 0, 1, 1], reps=4,
                                                                             frame_syms=8)),
                               lambda o, r: o.push(cf32(r, 4096))),
    "ber.BerMeter": (ber_meter, ber_feed),
    "ber.FrameMeter": (lambda: ber.FrameMeter(), lambda o, r: o.add(int(r.integers(2)), int(r.integers(2)))),
}

EXTREMES = [b"\x00" * 8, b"\xff" * 8, b"\x01" + b"\x00" * 7, b"\x00" * 7 + b"\x80", b"\x00" * 6 + b"\xf0\x7f",
            b"\x00" * 6 + b"\xf8\x7f", b"\x00\x00\x80\x7f" * 2, b"\xff\xff\xff\x7f" * 2]


def mutate_blob(blob, rng):
    """A damaged copy: mostly the payload (the header checks refuse the rest at once), now
    and then the header, by random bytes or by extreme 4- and 8-byte values."""
    b = bytearray(blob)
    lo = 0 if rng.random() < 0.1 else 16
    if len(b) <= lo:
        return bytes(b)
    for _ in range(int(rng.integers(1, 6))):
        at = int(rng.integers(lo, len(b)))
        if rng.random() < 0.5:
            b[at] = int(rng.integers(256))
        else:
            v = EXTREMES[int(rng.integers(len(EXTREMES)))][: int(rng.choice([4, 8]))]
            at -= at % len(v)
            at = max(at, lo)
            b[at:at + len(v)] = v[: len(b) - at]
    return bytes(b)


def fuzz_state(name, rng, until):
    make, feed = TYPES[name]
    tries = accepted = 0
    twin = make()
    feed(twin, rng)
    good = twin.get_state()
    twin.destroy()
    o = make()
    while time.monotonic() < until:
        tries += 1
        blob = mutate_blob(good, rng)
        try:
            o.set_state(blob)
        except REFUSED:
            continue
        accepted += 1
        try:
            feed(o, rng)
            o.get_state()
        except REFUSED:
            pass
        if accepted % 50 == 0:  # a fresh object now and then, so one bad state does not stick
            o.destroy()
            o = make()
    o.destroy()
    return tries, accepted


SCENES = [
    {"segments": [{"type": "tone", "freq": 0.1, "snr": 10, "num_samples": 200, "off_samples": 50}]},
    {"segments": [{"sum": [{"type": "bpsk", "freq": [0.01, 0.2], "sps": 4, "snr": [5, 15], "seed": 3},
                           {"type": "qpsk", "sps": 8, "snr": 12, "level": [-3, 0], "pulse": "rrc"}],
                   "num_samples": [100, 300], "off_samples": 40, "delay_samples": [0, 20], "repeats": 2,
                   "fs": 1e5}], "repeat": False, "seed_advance": "noise"},
    {"segments": [{"type": "dsss", "sps": 2, "data_code": "1110100", "acq_code": "1011", "acq_reps": 2,
                   "payload": "10110011", "asm": True, "crc": "none", "snr": 20, "num_samples": 400}]},
    {"segments": [{"type": "bits", "pattern": "1 0 1 1", "modulation": "qpsk", "sps": 4,
                   "frame": {"fields": [{"name": "p", "lit": "1011"}, {"name": "c", "bits": 16, "derived_by": 1}],
                             "stages": [{"kind": "crc16", "first_field": 0, "n_fields": 1}]}, "num_samples": 300}]},
    {"segments": [{"type": "chirp", "freq": -0.2, "f_end": 0.2, "doppler": [1, 5], "doppler_rate": 0.5,
                   "carrier_hz": 1e9, "num_samples": 256},
                  {"type": "symbols", "symbols": [1, 0, 0, 1, -1, 0], "sps": 2, "num_samples": 64},
                  {"type": "pn", "pn_length": 9, "lfsr": "fibonacci", "num_samples": 128,
                   "sync_gen": {"kind": "gold", "len": 31, "reg_bits": 5, "taps_a": "0x12", "seed_a": "1",
                                "taps_b": "0x1e", "seed_b": "1"}}]},
]
# Scenes a plan takes (fixed values, one rate, no Doppler).
PLANNED = [SCENES[0], SCENES[2],
           {"segments": [{"sum": [{"type": "bpsk", "freq": 0.05, "sps": 4, "snr": 9, "seed": 3},
                                  {"type": "tone", "freq": -0.1, "snr": 15}], "num_samples": 300, "off_samples": 20,
                          "repeats": 2},
                         {"type": "qpsk", "sps": 2, "snr": 100, "level": -6, "num_samples": 100}]}]
TOKENS = [b"[", b"]", b"{", b"}", b",", b":", b'"', b"1e308", b"-1", b"0", b"null", b"true", b"\\u0000", b"1e-320",
          b"18446744073709551615", b'"x"', b"[1, 2]", b"  "]


def mutate_text(text, rng):
    t = bytearray(text)
    for _ in range(int(rng.integers(1, 5))):
        at = int(rng.integers(0, len(t) + 1))
        k = rng.random()
        if k < 0.35:
            tok = TOKENS[int(rng.integers(len(TOKENS)))]
            t[at:at] = tok
        elif k < 0.6 and len(t) > 1:
            del t[at:at + int(rng.integers(1, 8))]
        elif k < 0.85 and at < len(t):
            t[at] = int(rng.integers(32, 127))
        else:
            t = t[:at]
    return bytes(t).replace(b"\x00", b" ")


def fuzz_scenes(rng, until):
    texts = [json.dumps(s).encode() for s in SCENES]
    tries = accepted = 0
    why = C.c_char_p()
    while time.monotonic() < until:
        tries += 1
        text = mutate_text(texts[int(rng.integers(len(texts)))], rng)
        sc = Scene()
        rc = scene_api.wfm_scene_read(text, C.byref(sc), C.byref(why))
        scene_api.wfm_scene_free(C.byref(sc))
        if rc != 0:
            continue
        accepted += 1
        # an accepted scene is planned too when it stays small (long renders are not the point)
        if len(text) < 2000 and b"e3" not in text and tries % 4 == 0:
            try:
                with scorvel.Plan(text.decode("utf-8", "replace")) as p:
                    if p.length() <= 1 << 16:
                        p.at(8.0, tries)
            except REFUSED:
                pass
    return tries, accepted


def fuzz_plans(rng, until):
    blobs = []
    for s in PLANNED:
        with scorvel.Plan(json.dumps(s)) as p:
            blobs.append(p.save())
    tries = accepted = 0
    while time.monotonic() < until:
        tries += 1
        good = blobs[int(rng.integers(len(blobs)))]
        b = bytearray(mutate_blob(good, rng))
        if rng.random() < 0.1:
            b = b[: int(rng.integers(0, len(b)))]
        try:
            p = scorvel.PlanFromBlob(bytes(b))
        except REFUSED:
            continue
        accepted += 1
        try:
            if p.length() <= 1 << 16:
                p.at(8.0, tries)
                p.render('{"snr": 3}')
        except REFUSED:
            pass
        p.close()
    return tries, accepted


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    # every module type with state methods must have a target here
    have = {f"{m.__name__.split('.')[-1]}.{n}" for m in (spectral, resample, dsss, ber)
            for n in dir(m) if hasattr(getattr(m, n), "set_state")}
    missing = sorted(have - set(TYPES))
    if missing:
        print("fuzz: no target for " + ", ".join(missing), file=sys.stderr)
        return 1
    targets = [(n, lambda r, u, n=n: fuzz_state(n, r, u)) for n in TYPES]
    targets += [("scene reader", fuzz_scenes), ("saved plans", fuzz_plans)]
    share = {n: 1.0 for n, _ in targets}
    share["scene reader"] = share["saved plans"] = len(TYPES) / 4  # a quarter of the blob time each
    total = sum(share.values())
    faulthandler.dump_traceback_later(a.seconds * 3 + 60, exit=True)  # a hang fails the run
    print(f"fuzz: seed {a.seed}, {a.seconds:g} s")
    for name, run in targets:
        rng = np.random.default_rng([a.seed, zlib.crc32(name.encode())])
        tries, accepted = run(rng, time.monotonic() + a.seconds * share[name] / total)
        print(f"  {name:32s} {tries:8d} inputs, {accepted:7d} accepted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
