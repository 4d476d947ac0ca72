"""Seeded fuzz pass over what the package reads from outside: every type's state blob, scene
texts and saved plans. Meant to run under the sanitizers (scripts/sanitize.sh): a refused
input must raise a Python exception, an accepted one must leave an object that still runs.
A crash, a sanitizer report or a hang fails the run; the exit code is 0 otherwise.

    python -P scripts/fuzz_inputs.py [--seconds 60] [--seed N]

The time is shared among the targets; each target draws from its own generator seeded from
--seed and its name, so a run is reproducible up to where its time ends. On disk it writes
one history file of a fixed 16 KiB ring, in a temporary folder removed at exit, and no file
it writes can pass 16 MiB, so no input can make it fill a disk.
"""
import argparse
import atexit
import ctypes as C
import faulthandler
import json
import pathlib
import resource
import shutil
import signal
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
from support.kn_ctypes import fn  # noqa: E402
from support.kn_scene import Scene, scene_api  # noqa: E402

MSEQ = m_sequence_127()
CODE7 = np.array([1, 1, 1, 0, 1, 0, 0], np.uint8)
HB = np.array([0.0, 0.25, 0.5, 0.25, 0.0], np.float32)
REF = (np.exp(2j * np.pi * np.arange(16) / 7)).astype(np.complex64)
TMP = pathlib.Path(tempfile.mkdtemp(prefix="kn_fuzz_"))
atexit.register(shutil.rmtree, TMP, True)
# What the pass writes to disk stays small whatever an input says: the only file is one
# capture's history, whose ring is fixed by the parameters below (checked at every
# creation), and main() caps every file the process writes.
HISTORY_BYTES = 2048 * 8
FILE_LIMIT = 16 << 20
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
    c = quiet(lambda: dsss.PersistentBurstCapture(str(TMP / "h.cf32"), CODE7, burst_len=512, reps=4, spc=2))
    size = (TMP / "h.cf32").stat().st_size
    if size != HISTORY_BYTES:
        raise SystemExit(f"fuzz: the history file has {size} bytes, not {HISTORY_BYTES}")
    return c


def limit_files():
    """No file this process writes grows past FILE_LIMIT: a write beyond fails (EFBIG) instead
    of raising SIGXFSZ, so a runaway input fails its call, not the disk."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    cap = FILE_LIMIT if hard == resource.RLIM_INFINITY else min(FILE_LIMIT, hard)
    if soft == resource.RLIM_INFINITY or soft > cap:
        resource.setrlimit(resource.RLIMIT_FSIZE, (cap, hard))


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

# Library objects that no Python type wraps, through ctypes on the dsss module (which
# carries every subsystem): (create function, its argument types and values, feed(handle,
# rng)). Pointers go as addresses; the arrays a create reads are kept alive in KEEP.
U64, I32, U32, D, F, P = C.c_uint64, C.c_int32, C.c_uint32, C.c_double, C.c_float, C.c_void_p
KEEP = {"code": MSEQ.copy(), "taps": np.array([0.5, 1.0, 0.5], np.float32),
        "hb": np.array([0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
                       np.float32)}
_fns = {}


def lib_fn(name, restype, *argtypes):
    if name not in _fns:
        _fns[name] = fn("dsss", name, restype, *argtypes)
    return _fns[name]


def adr(a):
    return a.ctypes.data


def steps(name):
    """feed for name(h, x, n, out, cap) over complex samples."""
    def feed(h, rng):
        x, y = cf32(rng, 512), np.zeros(4096, np.complex64)
        lib_fn(name, U64, P, P, U64, P, U64)(h, adr(x), len(x), adr(y), len(y))
    return feed


def real_steps(name):
    def feed(h, rng):
        x, y = rng.standard_normal(512).astype(np.float32), np.zeros(4096, np.complex64)
        lib_fn(name, U64, P, P, U64, P, U64)(h, adr(x), len(x), adr(y), len(y))
    return feed


def generate(name, dtype):
    def feed(h, rng):
        y = np.zeros(256, dtype)
        lib_fn(name, U64, P, U64, P, U64)(h, len(y), adr(y), len(y))
    return feed


def agc_feed(h, rng):
    x = cf32(rng, 256)
    y = np.zeros_like(x)
    lib_fn("agc_steps", None, P, P, P, U64)(h, adr(x), adr(y), len(x))


def fir_feed(h, rng):
    x = cf32(rng, 256)
    y = np.zeros_like(x)
    lib_fn("fir_execute", U64, P, P, U64, P)(h, adr(x), len(x), adr(y))


def vector_feed(name, dtype_in, dtype_out):
    def feed(h, rng):
        e = rng.standard_normal(64).astype(dtype_in)
        y = np.zeros(64, dtype_out)
        lib_fn(name, None if dtype_out is np.float64 else U64, P, P, P, U64)(h, adr(e), adr(y), len(e))
    return feed


LIBRARY = {
    "costas": ("costas_create", [(U64, 32), (D, 0.01), (D, 0.707), (D, 0.01), (D, 0.001)], steps("costas_steps")),
    "dll": ("dll_create", [(P, adr(KEEP["code"])), (U64, 127), (U64, 2), (U64, 3), (D, 0.0), (D, 0.01), (D, 0.707),
                           (D, 0.5)], steps("dll_steps")),
    "symsync": ("symsync_create", [(U64, 4), (I32, 2), (I32, 0), (D, 0.01), (D, 0.707)], steps("symsync_steps")),
    "ratesync": ("ratesync_create", [(U32, 1), (U64, 8), (U64, 4), (U64, 64), (I32, 0), (D, 8.0), (D, 0.35),
                                     (D, 0.01), (D, 0.7071)], steps("ratesync_steps")),
    "mpsk_receiver": ("mpsk_receiver_create_bpsk", [(I32, 1), (U64, 8), (U32, 0), (I32, 1), (D, 48000.0),
                                                    (D, 12000.0), (D, 3000.0), (D, 0.35), (D, 0.01), (D, 0.005)],
                      steps("mpsk_receiver_steps")),
    "ddc": ("ddc_create", [(D, 0.1), (D, 0.5)], steps("ddc_execute")),
    "ddcr": ("ddcr_create", [(D, 0.1), (D, 0.25)], real_steps("ddcr_execute")),
    "agc": ("agc_create", [(D, -10.0), (D, 0.01), (D, 0.1)], agc_feed),
    "fir": ("fir_create_real", [(P, adr(KEEP["taps"])), (U64, 3)], fir_feed),
    "hbdecim_r2c": ("hbdecim_r2c_create", [(U64, 19), (P, adr(KEEP["hb"]))], real_steps("hbdecim_r2c_execute")),
    "awgn": ("awgn_create", [(U64, 7), (F, 1.0)], generate("awgn_generate", np.complex64)),
    "pn": ("pn_create", [(U64, 0), (U64, 1), (U32, 9), (I32, 0)], generate("pn_generate", np.uint8)),
    "gold": ("gold_create", [(U64, 0x12), (U64, 1), (U64, 0x1E), (U64, 1), (U32, 5)],
             generate("gold_generate", np.uint8)),
    "doppler_channel": ("doppler_channel_create", [(D, 1e5), (D, 1e9), (D, 2.0), (D, 0.1)],
                        steps("doppler_channel_execute")),
    "carrier_acq": ("carrier_acq_create", [(U64, 8), (I32, 0), (P, None), (U64, 0), (I32, 0), (U64, 0), (D, 4000.0),
                                           (D, 1000.0), (D, 62.5), (F, 0.0), (D, 1e-3), (D, 0.9), (D, 1.0)],
                    lambda h, r: lib_fn("carrier_acq_steps", None, P, P, U64)(
                        h, adr(KEEP.setdefault("carrier_in", cf32(r, 512))), 512)),
    "acc_trace": ("acc_trace_create", [(U64, 64), (U32, 1), (D, 0.1)],
                  lambda h, r: lib_fn("acc_trace_accumulate", None, P, P, U64)(
                      h, adr(KEEP.setdefault("trace", r.standard_normal(64).astype(np.float32))), 64)),
    "wfm_synth": ("wfm_synth_create", [(U32, 4), (I32, 0), (U32, 5), (I32, 4), (U32, 7), (U64, 0), (D, 1e5),
                                       (D, 0.1), (D, 10.0), (D, 0.0), (I32, 0)],
                  lambda h, r: lib_fn("wfm_synth_steps", None, P, P, U64)(
                      h, adr(KEEP.setdefault("synth_out", np.zeros(256, np.complex64))), 256)),
    "lo": ("lo_create", [(D, 0.1)], generate("lo_steps", np.complex64)),
    "nco": ("nco_create", [(D, 0.1), (U32, 3)], generate("nco_steps_u32", np.uint32)),
    "loop_filter": ("loop_filter_create", [(D, 0.01), (D, 0.707), (D, 1.0)],
                    vector_feed("loop_filter_steps", np.float64, np.float64)),
    "lockdet": ("lockdet_create", [(D, 0.5), (D, 0.3), (U32, 3), (U32, 2)],
                vector_feed("lockdet_steps", np.float64, np.int32)),
}


class LibObj:
    """A library object behind the Python state-method names the blob fuzzer calls."""

    def __init__(self, prefix):
        create, args, self.feed_fn = LIBRARY[prefix]
        self.prefix = prefix
        self.h = lib_fn(create, P, *[t for t, _ in args])(*[v for _, v in args])
        if not self.h:
            raise RuntimeError(f"{create} returned NULL")
        self.n = lib_fn(prefix + "_state_bytes", U64, P)(self.h)

    def get_state(self):
        buf = C.create_string_buffer(self.n)
        lib_fn(self.prefix + "_get_state", None, P, C.c_char_p)(self.h, buf)
        return buf.raw

    def set_state(self, blob):
        if len(blob) != self.n:
            raise ValueError("state blob size mismatch")
        if lib_fn(self.prefix + "_set_state", C.c_int32, P, C.c_char_p)(self.h, blob) != 0:
            raise ValueError("set_state rejected the blob")

    def destroy(self):
        lib_fn(self.prefix + "_destroy", None, P)(self.h)
        self.h = None


for _prefix in LIBRARY:
    TYPES["lib." + _prefix] = (lambda p=_prefix: LibObj(p), lambda o, r: o.feed_fn(o.h, r))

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
    limit_files()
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
