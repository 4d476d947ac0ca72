// Power spectrum estimator: windowed, zero-padded FFT frames whose DC-centred power
// (DC at nfft/2, the most negative frequency at 0) is folded into a trace accumulator;
// linear, dBFS and dB/Hz readouts, band powers, occupied bandwidth, noise floor, SNR and
// spurious-free dynamic range.
#pragma once

#include "spectral/acc_trace_core.h"
#include "spectral/fft_core.h"

struct psd {
    fft *eng;          // nfft points, forward
    acc_trace *trace;  // nfft bins
    float *win;        // n
    kn_cf32 *frame;    // nfft (zero beyond n)
    kn_cf32 *spec;     // nfft
    float *power;      // nfft
    float *dbs;        // nfft, dB scratch
    double s1, s2;     // sum of the window and of its squares
    double enbw;       // n * s2 / s1^2, in bins
    uint64_t n, nfft;
    double fs;         // Hz
    double full_scale; // amplitude that reads 0 dBFS
    uint64_t bits;     // converter depth that set full_scale, else 0
};

// An estimator over frames of n >= 2 samples at fs (Hz, > 0): window 0 Hann, 1 Kaiser (shape
// beta), 2 Blackman-Harris; zero-padded to nfft, the smallest power of two >= n max(pad, 1);
// trace mode 0 mean, 1 exponential (weight alpha), 2 maximum hold, 3 minimum hold; full_scale
// the amplitude that reads 0 dBFS (> 0), replaced by 2^(bits - 1) when bits is non-zero. Null
// for another value, an nfft beyond the FFT layer, or exhausted memory.
KN_API psd *psd_create(uint64_t n, unsigned window, uint64_t pad, uint64_t bits, unsigned mode, double fs, float beta,
                       double full_scale, double alpha);
// Frees the engine, the trace and the buffers; null is accepted. psd_reset clears the trace (no
// frame folded).
KN_API void psd_destroy(psd *p);
KN_API void psd_reset(psd *p);
// Folds floor(len / n) whole frames of x (cf32, or real binary32 for _real) into the trace and
// returns that count; a trailing partial frame is dropped, not carried over.
KN_API uint64_t psd_accumulate(psd *p, const kn_cf32 *x, uint64_t len);
KN_API uint64_t psd_accumulate_real(psd *p, const float *x, uint64_t len);
// Readouts of the trace (count is not used), each writing min(size, cap) values and returning
// that count, 0 before any frame: linear power P / S1^2, two-sided (nfft bins, DC at nfft / 2)
// or one-sided (nfft / 2 + 1 bins, DC first, the Nyquist bin not doubled); dBFS, 10 log10(max(P
// / (S1 full_scale)^2, 1e-20)); dB/Hz, dBFS less 10 log10(fs S2 / S1^2). S1 and S2 are the sums
// of the window and of its squares.
KN_API uint64_t psd_power_twosided(psd *p, uint64_t count, float *out, uint64_t cap);
KN_API uint64_t psd_power_onesided(psd *p, uint64_t count, float *out, uint64_t cap);
KN_API uint64_t psd_psd_db(psd *p, uint64_t count, float *out, uint64_t cap);
KN_API uint64_t psd_psd_dbhz(psd *p, uint64_t count, float *out, uint64_t cap);
// Power in dBFS of each of the floor(nvals / 2) bands (pairs of edges in Hz, either order,
// clamped to the spectrum), min(cap, floor(nvals / 2)) values; -200 for a band off the spectrum
// or a NaN edge; 0 returned before any frame. total_band_power: the bands' linear sum in dB
// (overlaps count twice; -200 before any frame or for nvals < 2).
KN_API uint64_t psd_band_power(psd *p, const double *bands, uint64_t nvals, float *out, uint64_t cap);
KN_API double psd_total_band_power(psd *p, const double *bands, uint64_t nvals);
// Occupied bandwidth in Hz holding fraction (clamped to [0, 1]) of the power; 0 before any
// frame or without power.
KN_API double psd_occupied_bw(psd *p, double fraction);
// Median of the dBFS trace; 0 before any frame. psd_snr: the largest dBFS value within [lo_hz,
// hi_hz] (Hz, either order) less that floor, 0 before any frame or for a band off the spectrum.
// psd_sfdr: the highest peak above min_db (dBFS) less the next highest, 0 before any frame or
// with fewer than two peaks.
KN_API double psd_noise_floor(psd *p);
KN_API double psd_snr(psd *p, double lo_hz, double hi_hz);
KN_API double psd_sfdr(psd *p, float min_db);
// Output bounds: nfft for the two-sided, dBFS and dB/Hz readouts, nfft / 2 + 1 one-sided, 0 for
// band_power (size by the number of bands).
KN_API uint64_t psd_power_twosided_max_out(const psd *p);
KN_API uint64_t psd_power_onesided_max_out(const psd *p);
KN_API uint64_t psd_psd_db_max_out(const psd *p);
KN_API uint64_t psd_psd_dbhz_max_out(const psd *p);
KN_API uint64_t psd_band_power_max_out(const psd *p);
// "PSD " state blob: the nested "ATRC" trace blob. set_state returns 0, or -4 (KN_EREJECT) for
// a wrong header or a refused trace blob.
KN_API uint64_t psd_state_bytes(const psd *p);
KN_API void psd_get_state(const psd *p, uint8_t *out);
KN_API int psd_set_state(psd *p, const uint8_t *blob);
