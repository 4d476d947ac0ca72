"""Carrier acquisition: residual carrier of a BPSK stream against a NumPy oracle of the
averaged spectrum and its template correlation, the block schedule, the false-alarm
design and the state blob, through the library interface."""
import ctypes as C
import math
import struct

import numpy as np
import pytest

from support.kn_ctypes import fn

U64, D, P, F, I32 = C.c_uint64, C.c_double, C.c_void_p, C.c_float, C.c_int32
c64 = np.ctypeslib.ndpointer(np.complex64, flags="C_CONTIGUOUS")


class CarrierAcq(C.Structure):
    _fields_ = [("spec_avg", P), ("det", P), ("power", P), ("spectrum", P), ("block", P), ("fill", U64),
                ("fs", D), ("pfa", D), ("sequential", C.c_uint8), ("tsum", D), ("tsum2", D),
                ("ready", C.c_uint8), ("freq_hz", D), ("blocks", U64), ("blocks_needed", U64),
                ("max_n_blocks", U64), ("nfft", U64), ("block_len", U64)]


CAP = C.POINTER(CarrierAcq)
_create = fn("dsss", "carrier_acq_create", CAP, U64, I32, P, U64, I32, U64, D, D, D, F, D, D, D)
_destroy = fn("dsss", "carrier_acq_destroy", None, CAP)
_reset = fn("dsss", "carrier_acq_reset", None, CAP)
_steps = fn("dsss", "carrier_acq_steps", None, CAP, c64, U64)
_state_bytes = fn("dsss", "carrier_acq_state_bytes", U64, CAP)
_get_state = fn("dsss", "carrier_acq_get_state", None, CAP, C.c_char_p)
_set_state = fn("dsss", "carrier_acq_set_state", I32, CAP, C.c_char_p)
_det_n_noncoh = fn("dsss", "det_n_noncoh", C.c_int, C.c_int, C.c_int, D, D, D)
_det_threshold = fn("dsss", "det_threshold", D, D)


class Detector(C.Structure):
    """The leading fields of the streaming correlation detector."""
    _fields_ = [("corr", P), ("ring", P), ("corr_out", P), ("mag", P), ("med", P), ("n", U64),
                ("ring_cap", U64), ("noise_lo", U64), ("noise_hi", U64), ("noise_mode", I32), ("threshold", F)]

FS, SR = 4000.0, 1000.0   # four samples per symbol


def make_args(pad=8, window=0, templ=None, sequential=0, max_n_blocks=0, fs=FS, symbol_rate=SR,
              resolution_hz=FS / 64, beta=0.0, pfa=1e-3, pd=0.9, amp=1.0):
    t = None if templ is None else np.ascontiguousarray(templ, np.float32)
    return (pad, window, None if t is None else t.ctypes.data, 0 if t is None else len(t), sequential,
            max_n_blocks, fs, symbol_rate, resolution_hz, beta, pfa, pd, amp), t


@pytest.fixture
def make():
    made = []

    def mk(**kw):
        args, keep = make_args(**kw)
        c = _create(*args)
        assert c, "create returned null"
        made.append((c, keep))
        return c

    yield mk
    for c, _ in made:
        _destroy(c)


def bpsk(n, f_hz, snr_db=None, seed=0, fs=FS, sps=4, amp=1.0):
    """Rectangular BPSK at fs / sps symbols per second on a carrier of f_hz."""
    rng = np.random.default_rng(seed)
    sym = 1.0 - 2.0 * rng.integers(0, 2, n // sps + 1)
    t = np.arange(n)
    x = amp * np.repeat(sym, sps)[:n] * np.exp(2j * np.pi * f_hz * t / fs + 1j * rng.uniform(0, 2 * np.pi))
    if snr_db is not None:
        s = amp * np.sqrt(10 ** (-snr_db / 10) / 2)
        x = x + s * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


def hann(n):
    k = np.arange(n)
    return (0.5 * (1.0 - np.cos(2 * np.pi * k / (n - 1)).astype(np.float32))).astype(np.float32)


def sinc2_template(nfft, fs=FS, sr=SR):
    x = (np.arange(nfft) - nfft // 2) * fs / (sr * nfft)
    return (np.sinc(x) ** 2).astype(np.float32)


def oracle(x, n, nfft, blocks, templ, fs=FS):
    """Mean of the DC-centred windowed power spectra of `blocks` blocks, circular
    correlation with the template, parabolic refinement on the real parts. Returns the
    frequency and the test statistic (peak over the median correlation magnitude)."""
    w = hann(n)
    spectra = [np.abs(np.fft.fftshift(np.fft.fft(x[b * n:(b + 1) * n] * w, nfft))) ** 2 for b in range(blocks)]
    Pw = np.mean(spectra, axis=0)
    c = np.fft.ifft(np.fft.fft(Pw) * np.conj(np.fft.fft(templ.astype(np.float64)))).real
    mag = np.abs(c)
    k = int(np.argmax(mag))
    ym, y0, yp = c[(k - 1) % nfft], c[k], c[(k + 1) % nfft]
    b = ym - 2 * y0 + yp
    p = k + (0.5 * (ym - yp) / b if b != 0 else 0.0)
    if p > nfft // 2:
        p -= nfft
    return p * fs / nfft, mag[k] / np.sort(mag)[nfft // 2]


def oracle_run(x, limit, sequential, pfa, templ, n=64, nfft=512):
    """The block schedule: (ready, blocks averaged, frequency, margin of the deciding test)."""
    t = templ.astype(np.float64)
    tests = range(1, limit + 1) if sequential else [limit]
    for b in tests:
        T = 1 + 7.9 * math.sqrt(-2 * math.log(pfa)) * math.sqrt(np.sum(t * t) / b) / np.sum(t)
        f, stat = oracle(x, n, nfft, b, templ)
        if stat > T:
            return True, b, f, stat - T
    return False, limit, None, stat - T


# ---- creation --------------------------------------------------------------------------

@pytest.mark.parametrize("kw", [
    dict(fs=0.0), dict(fs=math.nan), dict(symbol_rate=0.0), dict(symbol_rate=-1.0), dict(pad=0),
    dict(pfa=0.0), dict(pfa=1.0), dict(pfa=math.nan), dict(pd=0.0), dict(pd=1.0), dict(amp=-0.1),
    dict(amp=math.nan), dict(window=3), dict(window=-1),
    dict(templ=np.ones(511)), dict(templ=np.ones(64)),     # template of neither 0 nor nfft values
    dict(resolution_hz=1e-300), dict(fs=1e300, resolution_hz=1e-300), dict(fs=math.inf),
])
def test_create_refuses(kw):
    args, _ = make_args(**kw)
    assert not _create(*args)


@pytest.mark.parametrize("kw, n, nfft", [
    (dict(resolution_hz=FS / 64), 64, 512),
    (dict(resolution_hz=FS / 64, pad=1), 64, 64),
    (dict(resolution_hz=0.0), 40, 512),                 # 0.1 x symbol rate
    (dict(resolution_hz=-5.0, pad=2), 40, 128),
    (dict(resolution_hz=FS / 2.5, pad=1), 3, 4),        # a half rounds away from zero
    (dict(resolution_hz=FS * 10, pad=1, window=2), 2, 2),  # at least two samples (Hann's two are 0)
])
def test_block_length_and_transform(make, kw, n, nfft):
    c = make(**kw)
    assert (c[0].block_len, c[0].nfft) == (n, nfft)
    S = fn("dsss", "psd_state_bytes", U64, P)(c[0].spec_avg)
    Dl = fn("dsss", "detector_state_bytes", U64, P)(c[0].det)
    assert _state_bytes(c) == 72 + S + Dl + 8 * n


# Two-sample blocks, the shortest, with each window: one that sums to 0 or is not finite would
# leave every averaged spectrum NaN and is refused; the others average finite spectra.
@pytest.mark.parametrize("window, beta, usable", [
    (0, 0.0, False),   # Hann: both samples 0
    (1, 0.0, True),    # Kaiser, flat
    (1, 6.0, True),
    (1, 1e30, False),  # Kaiser whose I0(beta) overflows: both samples 0
    (2, 0.0, True),    # Blackman-Harris: 6e-5 at both ends
])
def test_two_sample_blocks_take_only_a_window_that_weighs_them(window, beta, usable):
    args, _ = make_args(window=window, beta=beta, resolution_hz=FS * 10, pad=1, sequential=1, max_n_blocks=50)
    c = _create(*args)
    assert bool(c) == usable
    if not c:
        return
    try:
        assert c[0].block_len == 2
        rng = np.random.default_rng(3)
        _steps(c, (rng.standard_normal(100) + 1j * rng.standard_normal(100)).astype(np.complex64), 100)
        power = np.ctypeslib.as_array(C.cast(c[0].power, C.POINTER(C.c_float)), (c[0].nfft,))
        assert c[0].blocks > 0 and np.all(np.isfinite(power))
        assert not c[0].ready or math.isfinite(c[0].freq_hz)
    finally:
        _destroy(c)


def test_template_sums_and_default_limit(make):
    c = make()
    assert c[0].max_n_blocks == 1                    # 0 given
    t = sinc2_template(512)
    assert c[0].tsum == pytest.approx(float(np.sum(t.astype(np.float64))), rel=1e-12)
    assert c[0].tsum2 == pytest.approx(float(np.sum(t.astype(np.float64) ** 2)), rel=1e-12)


def test_blocks_needed_follow_the_design(make):
    """Fewer blocks for a stronger signal, a looser pd or pfa; no signal: the cap."""
    need = [make(amp=a)[0].blocks_needed for a in (0.2, 0.3, 0.5, 1.0)]
    assert need == sorted(need, reverse=True) and need[-1] >= 1 and need[0] > 100
    assert make(amp=0.3, pd=0.5)[0].blocks_needed < need[1]
    assert make(amp=0.3, pfa=1e-2)[0].blocks_needed < need[1]
    assert make(amp=0.0)[0].blocks_needed == 100000


@pytest.mark.parametrize("amp", [0.3, 1.0])
def test_detects_at_the_design_amplitude(amp):
    """A BPSK stream at exactly the design amplitude, one test after blocks_needed
    blocks: the detection rate reaches pd (0.9) within the trials' binomial spread."""
    trials, hits = 80, 0
    args, _ = make_args(amp=amp, pd=0.9, pfa=1e-3)
    c = _create(*args)
    rng = np.random.default_rng(11)
    try:
        K = c[0].blocks_needed
        for s in range(trials):
            _reset(c)
            x = bpsk(64 * K, rng.uniform(-0.3, 0.3) * FS, seed=200 + s, amp=amp) + noise(64 * K, 500 + s)
            _steps(c, x, len(x))
            hits += c[0].ready
    finally:
        _destroy(c)
    assert hits >= trials * 0.9 - 3 * math.sqrt(trials * 0.09)


# ---- measurement ---------------------------------------------------------------------

@pytest.mark.parametrize("bins", [3.0, -3.0, 7.4, -11.6, 0.0, 0.5])
def test_finds_the_residual_carrier(make, bins):
    c = make(sequential=1, max_n_blocks=50, pfa=1e-3)
    f = bins * FS / 512
    x = bpsk(64 * 50, f, seed=int(10 * bins) % 7)
    _steps(c, x, len(x))
    a = c[0]
    assert a.ready == 1
    want, _ = oracle(x, 64, 512, a.blocks, sinc2_template(512))
    assert a.freq_hz == pytest.approx(want, abs=1e-3 * FS / 512)
    assert abs(a.freq_hz - f) < 0.5 * FS / 512


@pytest.mark.parametrize("sequential, snr_db, bins, seed", [
    (1, 0.0, 5.0, 3), (1, -3.0, -9.25, 4), (1, 0.0, 12.5, 5), (0, 6.0, 5.0, 3), (0, 6.0, -2.75, 6), (0, 0.0, 5.0, 7),
])
def test_noisy_carrier_against_the_oracle(make, sequential, snr_db, bins, seed):
    amp = math.sqrt(10 ** (snr_db / 10))
    c = make(amp=amp, pd=0.9, pfa=1e-3, sequential=sequential, max_n_blocks=60)
    a = c[0]
    limit = a.max_n_blocks if sequential else a.blocks_needed
    f = bins * FS / 512
    x = bpsk(64 * (limit + 10), f, snr_db=snr_db, seed=seed)
    _steps(c, x, len(x))
    ready, blocks, want, margin = oracle_run(x, limit, sequential, 1e-3, sinc2_template(512))
    assert abs(margin) > 1e-3, "too close to the threshold to decide"
    assert (a.ready, a.blocks) == (ready, blocks)
    if ready:
        assert a.freq_hz == pytest.approx(want, abs=2e-3 * FS / 512)
        # a test passed near its threshold on few blocks spreads by about a tenth of the
        # symbol rate
        assert abs(a.freq_hz - f) < 0.25 * SR


def test_given_template_is_used(make):
    """A template of nfft values replaces the default: a narrow line finds a tone."""
    t = np.zeros(512, np.float32)
    t[255:258] = [0.5, 1.0, 0.5]
    c = make(templ=t, sequential=1, max_n_blocks=4)
    f = 20.3 * FS / 512
    x = np.exp(2j * np.pi * f * np.arange(256) / FS).astype(np.complex64)
    _steps(c, x, len(x))
    assert c[0].ready == 1
    assert c[0].freq_hz == pytest.approx(oracle(x, 64, 512, c[0].blocks, t)[0], abs=1e-3 * FS / 512)


@pytest.mark.parametrize("piece", [1, 7, 63, 64, 65, 200])
def test_pieces_give_the_whole_block_result(make, piece):
    x = bpsk(64 * 30 + 17, 4.2 * FS / 512, snr_db=3.0, seed=8)
    whole, parts = make(sequential=1, max_n_blocks=30), make(sequential=1, max_n_blocks=30)
    _steps(whole, x, len(x))
    for k in range(0, len(x), piece):
        seg = np.ascontiguousarray(x[k:k + piece])
        _steps(parts, seg, len(seg))
    for f in ("ready", "freq_hz", "blocks", "fill"):
        assert getattr(parts[0], f) == getattr(whole[0], f), f


# ---- schedule and false alarms -----------------------------------------------------------

def noise(n, seed):
    rng = np.random.default_rng(seed)
    return ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) / math.sqrt(2)).astype(np.complex64)


def test_non_sequential_tests_once(make):
    c = make(amp=1.0, pfa=1e-3)
    need = c[0].blocks_needed
    assert need >= 1
    x = noise(64 * (need + 5), 1)
    _steps(c, x, len(x))
    a = c[0]
    assert a.blocks == need and a.fill == 0
    if not a.ready:   # exhausted: further input changes nothing
        before = bytes(_blob(c))
        _steps(c, x, len(x))
        assert bytes(_blob(c)) == before


def test_sequential_with_zero_limit_averages_one_block(make):
    c = make(sequential=1, max_n_blocks=0)
    x = noise(64 * 5, 2)
    _steps(c, x, len(x))
    assert c[0].blocks == 1


def test_threshold_follows_the_block_count(make):
    """Each test sets 1 + 7.9 * det_threshold(pfa) * sqrt(sum t^2 / blocks) / sum t."""
    c = make(sequential=1, max_n_blocks=6, pfa=1e-4)
    a = c[0]
    x = noise(64, 3)
    for b in range(1, 4):
        _steps(c, x, len(x))
        assert a.blocks == b
        T = 1 + 7.9 * _det_threshold(1e-4) * math.sqrt(a.tsum2 / b) / a.tsum
        det = C.cast(a.det, C.POINTER(Detector))[0]
        assert np.float32(det.threshold) == np.float32(T)
        assert (det.n, det.noise_lo, det.noise_hi, det.noise_mode) == (512, 0, 511, 1)


@pytest.mark.parametrize("pfa", [1e-2, 1e-3])
def test_false_alarm_rate_on_noise_within_design(pfa):
    """Noise alone, one test after K blocks: the detection rate stays within the pfa the
    threshold is designed for."""
    trials, hits = 300, 0
    args, _ = make_args(amp=0.5, pd=0.9, pfa=pfa)
    c = _create(*args)
    try:
        K = c[0].blocks_needed
        for s in range(trials):
            _reset(c)
            x = noise(64 * K, 100 + s)
            _steps(c, x, len(x))
            assert c[0].blocks == K
            hits += c[0].ready
    finally:
        _destroy(c)
    # binomial upper bound at about four standard deviations
    assert hits <= trials * pfa + 4 * math.sqrt(trials * pfa) + 1


# ---- state ---------------------------------------------------------------------------

def _blob(c):
    buf = C.create_string_buffer(_state_bytes(c))
    _get_state(c, buf)
    return buf.raw


def test_blob_layout_and_twin_restore(make):
    x = bpsk(64 * 40 + 21, 5.5 * FS / 512, snr_db=0.0, seed=9)
    a, b = make(sequential=1, max_n_blocks=40, pfa=1e-12), make(sequential=1, max_n_blocks=40, pfa=1e-12)
    cut = 64 * 3 + 21
    _steps(a, x[:cut], cut)
    blob = _blob(a)
    assert blob[:4] == b"CAQR" and struct.unpack_from("<HBBI", blob, 4) == (1, 1, 0, len(blob))
    nfft, need, maxb, blocks, ready, freq, fill = struct.unpack_from("<QQQQQdQ", blob, 16)
    assert (nfft, maxb, blocks, fill) == (512, 40, 3, 21)
    assert blob[72:76] == b"PSD "
    S = struct.unpack_from("<I", blob, 80)[0]
    assert blob[72 + S:76 + S] == b"DET1"
    np.testing.assert_array_equal(np.frombuffer(blob[-8 * 64:], np.complex64)[:21], x[64 * 3:cut])
    assert _set_state(b, blob) == 0
    assert _blob(b) == blob
    rest = np.ascontiguousarray(x[cut:])
    _steps(a, rest, len(rest))
    _steps(b, rest, len(rest))
    assert _blob(a) == _blob(b)
    assert a[0].ready == b[0].ready and a[0].freq_hz == b[0].freq_hz


def patched(blob, at, data):
    bb = bytearray(blob)
    bb[at:at + len(data)] = data
    return bytes(bb)


@pytest.mark.parametrize("at, data", [
    (0, b"CAQX"), (4, b"\x02"), (6, b"\x00"), (8, b"\x00\x00"),
    (16, struct.pack("<Q", 256)),             # nfft
    (24, struct.pack("<Q", 7)),               # blocks_needed
    (32, struct.pack("<Q", 2)),               # max_n_blocks
    (64, struct.pack("<Q", 65)),              # fill beyond the block
    (72, b"XSD "),                            # nested PSD
])
def test_restore_refuses(make, at, data):
    a = make(sequential=1, max_n_blocks=9)
    x = noise(64 * 2 + 5, 4)
    _steps(a, x, len(x))
    blob = _blob(a)
    _reset(a)
    before = _blob(a)
    assert _set_state(a, patched(blob, at, data)) == -4
    assert _blob(a) == before


def test_restore_reads_ready_from_its_low_byte(make):
    a = make(sequential=1, max_n_blocks=9)
    blob = _blob(a)
    assert _set_state(a, patched(blob, 48, struct.pack("<Q", 0x100))) == 0
    assert a[0].ready == 0
    assert _set_state(a, patched(blob, 48, struct.pack("<Q", 0x102))) == 0
    assert a[0].ready == 1
    x = noise(640, 5)
    _steps(a, x, len(x))             # ready is final: input ignored
    assert a[0].blocks == 0


def test_reset_starts_a_new_measurement(make):
    a, fresh = make(sequential=1, max_n_blocks=20), make(sequential=1, max_n_blocks=20)
    x = bpsk(64 * 20 + 9, 3 * FS / 512, seed=1)
    _steps(a, x, len(x))
    assert a[0].ready
    _reset(a)
    assert (a[0].ready, a[0].freq_hz, a[0].blocks, a[0].fill) == (0, 0.0, 0, 0)
    y = bpsk(64 * 20 + 9, -4 * FS / 512, seed=2)
    _steps(a, y, len(y))
    _steps(fresh, y, len(y))
    assert (a[0].ready, a[0].freq_hz, a[0].blocks) == (fresh[0].ready, fresh[0].freq_hz, fresh[0].blocks)
