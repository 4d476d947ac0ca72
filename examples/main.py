"""Find, track and demodulate a spread BPSK link near its noise threshold.

The package's own synthesiser (a `kelvane.scorvel` scene) renders one data symbol per 1 ms
period of a 1023-chip Gold code at 1.023 Mchip/s, two samples per chip. NumPy then delays
it, shifts it in Doppler (the scene's source holds neither) and adds complex noise at a
stated C/N0. At three C/N0 values down to near the threshold (a period SNR of 0 dB is
30 dB-Hz here) the stream is fed, in blocks of random size, to a DsssReceiver and to an
AsyncDsssReceiver, which search it, hand off to their tracking chains and return symbols.
Their decisions are scored against the transmitted data once the symbol offset and the
BPSK phase ambiguity are resolved, and the symbol error rate is printed with its BerMeter
confidence interval next to coherent theory."""
import json
import math

import numpy as np

from kelvane import ber, dsss, scorvel, spectral

CHIP_RATE, SPC, SYMBOL_RATE = 1.023e6, 2, 1000.0
FS = CHIP_RATE * SPC
N_SYM = 2600
SETTLE = 300  # symbols the loops are given after the first symbol out


def mseq(taps, n):
    """Maximal-length sequence of a Fibonacci register with feedback taps (1-based)."""
    reg = [1] * n
    out = []
    for _ in range(2**n - 1):
        out.append(reg[-1])
        fb = 0
        for t in taps:
            fb ^= reg[t - 1]
        reg = [fb] + reg[:-1]
    return np.array(out, dtype=np.uint8)


def gold1023(shift):
    a = mseq([3, 10], 10)
    b = mseq([2, 3, 6, 8, 9, 10], 10)
    return a ^ np.roll(b, shift)


def render(code, bits):
    """The noise-free spread stream from a scene: unit power, chips from sample 0, data
    bit b sent as the symbol 1 - 2b, one symbol per code period."""
    scene = {"segments": [{"type": "dsss", "fs": FS, "num_samples": len(bits) * len(code) * SPC, "sps": SPC,
                           "symbol_rate": SYMBOL_RATE, "data_code": "".join(map(str, code)),
                           "payload": "".join(map(str, bits)), "snr": 100}]}
    with scorvel.Plan(json.dumps(scene)) as plan:
        return plan.render("")


def channel(s, cn0_dbhz, doppler, delay, rng):
    """Delay (noise only before the signal), Doppler and complex noise at cn0_dbhz."""
    x = np.concatenate([np.zeros(delay, np.complex64), s]).astype(np.complex128)
    x *= np.exp(2j * np.pi * doppler / FS * np.arange(x.size) + 0.4j)
    sigma = math.sqrt(FS * 10 ** (-cn0_dbhz / 10) / 2)
    x += sigma * (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size))
    return x.astype(np.complex64)


def symbol_errors(y, data):
    """(errors, scored) of the BPSK decisions after SETTLE symbols, at the symbol offset
    and polarity that fit best."""
    d = (y[SETTLE:].real < 0).astype(np.int64)
    if d.size == 0:
        return 0, 0
    best = min(min(np.count_nonzero(d != data[lo:lo + d.size]), np.count_nonzero(d == data[lo:lo + d.size]))
               for lo in range(len(data) - d.size + 1))
    return int(best), int(d.size)


def demodulate(kind, code, x, design_cn0, rng):
    with kind(code, chip_rate=CHIP_RATE, symbol_rate=SYMBOL_RATE, spc=SPC, m=2, cn0_dbhz=design_cn0,
              pfa=1e-6, doppler_uncertainty=5000.0) as r:
        out, pos = [], 0
        while pos < x.size:
            block = int(rng.integers(2000, 60000))
            out.append(r.steps(x[pos:pos + block]))
            pos += block
        return np.concatenate(out), r.doppler_hz, r.tracking


def main():
    rng = np.random.default_rng(7)
    code = gold1023(3)
    bits = rng.integers(0, 2, N_SYM).astype(np.uint8)
    s = render(code, bits)
    doppler, delay = 2350.0, 1234
    meter = ber.BerMeter(m=2)
    print("link: %d-chip Gold code at %.3f Mchip/s, %d samples per chip, one BPSK symbol per %.0f ms "
          "period, Doppler %+.0f Hz, delay %d samples, %d symbols"
          % (len(code), CHIP_RATE / 1e6, SPC, 1e3 * len(code) / CHIP_RATE, doppler, delay, N_SYM))
    failed = 0
    for cn0 in (40.0, 34.0, 31.0):
        x = channel(s, cn0, doppler, delay, rng)
        esn0 = 10 ** (cn0 / 10) / SYMBOL_RATE
        if cn0 == 40.0:
            with spectral.PSD(n=1024, fs=FS) as psd:
                psd.accumulate(x[:1 << 18])
                print("PSD: noise floor %.1f dB/bin, occupied 99%% bandwidth %.0f kHz"
                      % (psd.noise_floor(), psd.occupied_bw(0.99) / 1e3))
        print("C/N0 %.0f dB-Hz (period SNR %.1f dB, Es/N0 %.1f dB), coherent BPSK theory SER %.2e"
              % (cn0, cn0 - 30.0 + 10 * math.log10(len(code) / 1023), 10 * math.log10(esn0),
                 ber.ber_theory_ser(2, esn0)))
        for kind in (dsss.DsssReceiver, dsss.AsyncDsssReceiver):
            y, hand_hz, tracking = demodulate(kind, code, x, min(cn0, 33.0) - 1.0, rng)
            errors, scored = symbol_errors(y, bits)
            if not tracking or scored == 0:
                print("  %-17s no symbols" % kind.__name__)
                failed += kind is dsss.DsssReceiver
                continue
            iv = meter.interval(errors, scored)
            print("  %-17s hand-off %+6.0f Hz, %4d symbols scored, %4d errors, SER %.2e [%.2e, %.2e]"
                  % (kind.__name__, hand_hz, scored, errors, errors / scored, iv.lo, iv.hi))
            if kind is dsss.DsssReceiver and iv.lo > 3 * ber.ber_theory_ser(2, esn0) + 1e-3:
                failed += 1
    meter.destroy()
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
