"""Find a spread signal: a BPSK data stream spread by a 1023-chip Gold code, delayed,
shifted in Doppler and buried in noise, is fed in blocks of arbitrary size to the
streaming acquisition engine, which reports its code phase, Doppler and C/N0; the
spectrum of the received stream is measured with the PSD estimator on the way.

Then the search continues into demodulation: a QPSK stream spread by a 31-chip Gold code
(eight code periods per symbol) goes to a DsssReceiver, which finds it, hands off to its
tracking chain and returns symbols; their decisions are checked against the transmitted
data once the constellation's rotation is resolved. (The 1 ms code above hands over a
Doppler up to half a 1 kHz bin off, beyond what the receiver's per-period carrier loop
pulls in, so the demodulation uses a short code, whose periods come 32 times faster.)"""
import numpy as np

from kelvane import dsss, spectral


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


def main():
    rng = np.random.default_rng(7)
    chip_rate, spc, symbol_rate = 1.023e6, 2, 1000.0
    fs = chip_rate * spc
    cn0_dbhz = 48.0
    true_doppler, true_delay = 2350.0, 1234  # Hz, samples
    code = gold1023(3)

    # Transmitted baseband: 1 ms code periods, one data symbol per period.
    periods = 40
    chips = 1.0 - 2.0 * code.astype(np.float64)
    data = 1.0 - 2.0 * rng.integers(0, 2, periods)
    tx = (np.repeat(chips, spc)[None, :] * data[:, None]).ravel()
    n = tx.size
    t = np.arange(n) / fs
    rx = np.roll(tx, true_delay) * np.exp(2j * np.pi * true_doppler * t)
    n0 = 10 ** (-cn0_dbhz / 10) * fs  # unit signal power, noise power over fs
    rx = rx + np.sqrt(n0 / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    rx = rx.astype(np.complex64)

    with spectral.PSD(n=1024, fs=fs) as psd:
        psd.accumulate(rx)
        print("PSD: %d frames, noise floor %.1f dB/bin, occupied 99%% bandwidth %.0f kHz"
              % (psd.count, psd.noise_floor(), psd.occupied_bw(0.99) / 1e3))

    acq = dsss.Acquisition(code, spc=spc, chip_rate=chip_rate, symbol_rate=symbol_rate,
                           cn0_dbhz=cn0_dbhz - 3, doppler_uncertainty=5000.0, pfa=1e-3, pd=0.9)
    print("search: %d code-phase cells x %d Doppler hypotheses of %.0f Hz, %d look(s), "
          "predicted Pd %.2f" % (acq.code_bins, acq.doppler_bins, acq.doppler_res_hz, acq.n_noncoh,
                                 acq.pd_predicted))
    hits, pos = [], 0
    while pos < n and not hits:
        block = int(rng.integers(500, 5000))
        hits = acq.push(rx[pos:pos + block])
        pos += block
    res = acq.doppler_res_hz
    acq.destroy()
    if not hits:
        print("no detection")
        return 1
    d_bin, phase, peak, noise, stat, cn0_est, idx = hits[0]
    print("detected at sample %d: code phase %d samples (true %d), Doppler %+.0f Hz (true %+.0f), "
          "statistic %.1f, C/N0 estimate %.1f dB-Hz (true %.1f)"
          % (idx, phase, true_delay % (code.size * spc), d_bin * res, true_doppler, stat, cn0_est, cn0_dbhz))
    return demodulate(rng)


def demodulate(rng):
    chip_rate, spc, m, per_symbol = 1e6, 2, 4, 8
    code = mseq([5, 2], 5) ^ np.roll(mseq([5, 4, 3, 2], 5), 3)
    sf = code.size
    symbol_rate = chip_rate / (sf * per_symbol)
    fs = chip_rate * spc
    cn0_dbhz, doppler, delay = 60.0, 1500.0, 777
    n_sym = 1500
    data = rng.integers(0, m, n_sym)
    chips = 1.0 - 2.0 * code.astype(np.float64)
    tx = np.repeat(np.exp(2j * np.pi * data / m), sf * per_symbol * spc) * np.tile(np.repeat(chips, spc),
                                                                                   n_sym * per_symbol)
    tx = np.concatenate([np.zeros(delay), tx])
    n = tx.size
    rx = tx * np.exp(2j * np.pi * doppler * np.arange(n) / fs)
    n0 = 10 ** (-cn0_dbhz / 10) * fs
    rx = (rx + np.sqrt(n0 / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)

    with dsss.DsssReceiver(code, chip_rate=chip_rate, symbol_rate=symbol_rate, spc=spc, m=m,
                           cn0_dbhz=cn0_dbhz - 3, doppler_uncertainty=5000.0) as r:
        out, pos = [], 0
        while pos < n:
            block = int(rng.integers(500, 20000))
            out.append(r.steps(rx[pos:pos + block]))
            pos += block
        y = np.concatenate(out)
        print("receiver: tracking %d, code phase %.2f chips (true %.2f), %d symbols, carrier lock %.2f"
              % (r.tracking, r.chip_phase, (-delay / spc) % sf, y.size, r.lock))
    # Decisions on the grid the symbols sit on; skip the loops' settling, then find the
    # symbol offset and the rotation (the phase ambiguity) that fit best.
    settle = 300
    grid = np.angle(np.mean(y.astype(np.complex128) ** m)) / m
    d = np.round((np.angle(y) - grid) * m / (2 * np.pi)).astype(np.int64)[settle:] % m
    best = min((int(np.count_nonzero((d + rot) % m != data[lo:lo + d.size])), lo, rot)
               for lo in range(n_sym - d.size + 1) for rot in range(m))
    print("demodulated: %d of %d QPSK decisions after the first %d symbols match the data (rotation %d x 90 deg)"
          % (d.size - best[0], d.size, settle, best[2]))
    return 0 if best[0] == 0 else 1


if __name__ == "__main__":
    raise SystemExit(main())
