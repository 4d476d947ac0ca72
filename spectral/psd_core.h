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

// window: 0 Hann, 1 Kaiser (beta), 2 Blackman-Harris; mode as acc_trace. nfft is the
// smallest power of two >= n * max(pad, 1); null when that is beyond the FFT layer.
KN_API psd *psd_create(uint64_t n, unsigned window, uint64_t pad, uint64_t bits, unsigned mode, double fs, float beta,
                       double full_scale, double alpha);
KN_API void psd_destroy(psd *p);
KN_API void psd_reset(psd *p);
// Whole frames folded (a trailing partial frame is dropped, not carried over).
KN_API uint64_t psd_accumulate(psd *p, const kn_cf32 *x, uint64_t len);
KN_API uint64_t psd_accumulate_real(psd *p, const float *x, uint64_t len);
KN_API uint64_t psd_power_twosided(psd *p, uint64_t count, float *out, uint64_t cap);
KN_API uint64_t psd_power_onesided(psd *p, uint64_t count, float *out, uint64_t cap);
KN_API uint64_t psd_psd_db(psd *p, uint64_t count, float *out, uint64_t cap);
KN_API uint64_t psd_psd_dbhz(psd *p, uint64_t count, float *out, uint64_t cap);
KN_API uint64_t psd_band_power(psd *p, const double *bands, uint64_t nvals, float *out, uint64_t cap);
KN_API double psd_total_band_power(psd *p, const double *bands, uint64_t nvals);
KN_API double psd_occupied_bw(psd *p, double fraction);
KN_API double psd_noise_floor(psd *p);
KN_API double psd_snr(psd *p, double lo_hz, double hi_hz);
KN_API double psd_sfdr(psd *p, float min_db);
KN_API uint64_t psd_power_twosided_max_out(const psd *p);
KN_API uint64_t psd_power_onesided_max_out(const psd *p);
KN_API uint64_t psd_psd_db_max_out(const psd *p);
KN_API uint64_t psd_psd_dbhz_max_out(const psd *p);
KN_API uint64_t psd_band_power_max_out(const psd *p);
KN_API uint64_t psd_state_bytes(const psd *p);
KN_API void psd_get_state(const psd *p, uint8_t *out);
KN_API int psd_set_state(psd *p, const uint8_t *blob);
