// Burst demodulator: feed-forward demodulation of one DSSS BPSK burst (an unmodulated
// preamble of a repeated acquisition code, then a frame of data-code-spread symbols that
// begins with a known sync word). Frequency and chirp rate come from the preamble (its reading
// overruled by the leading data symbols' energy spectrum where the two disagree beyond the
// squares' pull range) and are refined on the squared data symbols (with a rate search: over
// growing leading windows while the rate left unknown would fade the symbols before the frame
// ends, then over the whole frame, from lag products when the grid is large, then polished
// without a window).
// The chips are followed to a fraction of a sample, samples that are not finite or stand far
// above the burst count as 0, and the whole frame gives the carrier phase, on the side the
// sync word points to; the sync word fixes the frame.
#pragma once

#include "dsss/ppe_core.h"

struct burst_demod {
    uint8_t *data_code;   // chip bytes, low bit the chip (1 meaning -1)
    uint64_t code_len;    // L, chips per data symbol
    uint8_t *acq_code;    // preamble code (null until set)
    uint64_t acq_len;     // Lp
    uint64_t reps;        // preamble repetitions
    int8_t *sync;         // +1 for bit 0, -1 for bit 1 (null until set)
    uint64_t sync_len;
    uint64_t spc;         // samples per chip
    double chip_rate;     // Hz
    double carrier_hz;    // Hz; 0 disables code-Doppler scaling
    double max_rate;      // rate half-span, cycles/sample^2; 0 disables the rate search
    uint64_t frame_syms;  // symbols of the frame, sync word included
    uint64_t est_segments;// partial correlations per preamble code period
    double f0_coarse;     // prior frequency, cycles/sample
    uint64_t start;       // index of the preamble's first sample
    ppe *pre_est;         // preamble estimator (null until a preamble is set)
    kn_cf32 *partials;    // reps * est_segments
    uint64_t n_partials;
    float *llrs;          // frame_syms, allocated on the first frame
    uint64_t n_llrs;
    kn_cf32 *symbols;     // frame_syms, allocated on the first frame
    uint64_t n_syms;
    double est_n0;
    uint64_t frame_offset;
    uint64_t n_symbols;
    double est_freq_hz;
    double est_rate_hz;
    double est_snr_db;
    float clip2;          // power above which a sample counts as 0 (the current demodulation's)
    double tau;           // the data chips' start after the sample grid, samples (the current one's)
    kn_cf32 *chip_sums;   // reps * Lp signed chip sums of the preamble's first pass (null if not allocated)
    kn_cf32 *data_chips;  // signed chip sums of the data section at (dc_f, dc_r), the current demodulation's
    uint64_t data_chips_cap;  // chips data_chips holds room for
    kn_cf32 *data_edges;  // per chip start, its sample blended with its neighbours at the chips' offset (beside data_chips)
    kn_cf32 *data_starts; // per chip, the sample its start shares with the chip before (beside data_chips)
    uint64_t dc_syms;     // whole symbols in data_chips (0: none kept)
    uint64_t dc_tail;     // samples of the cut-short symbol after them
    uint64_t dc_edges;    // chip starts in data_edges
    uint64_t dc_chips;    // chip sums in data_chips, and samples in data_starts
    double dc_f, dc_r;    // the frequency and rate data_chips were despread at
    fft *fft_pool[64];    // transforms by log2 of the length, shared by the estimators and the
                          // leading symbols' energy spectrum, each made on first use
    ppe *sq_est[4];       // squared-symbol estimators kept between demodulations, most recent first
    // While set, a demodulation calls poll(poll_ctx) between its stages and every few thousand
    // symbols; a nonzero answer stops it with no frame (the binding's check for signals).
    int (*poll)(void *);
    void *poll_ctx;
};

// A demodulator of bursts whose frame symbols are spread by data_code (code_len chips, low bit
// of each byte, 1 meaning -1), at spc samples per chip and chip_rate (Hz, > 0). carrier_hz: the
// carrier (Hz; 0 disables code-Doppler scaling); max_rate: half-span of the chirp-rate search
// (cycles/sample^2, >= 0; 0 disables it); frame_syms: frame symbols, sync word included (0
// finds no frame); est_segments: partial correlations per preamble code period (>= 1). Null for
// a null or empty code, spc 0, another value, sizes that overflow or exhausted memory.
// burst_demod_destroy frees it (null accepted).
KN_API burst_demod *burst_demod_create(const uint8_t *data_code, uint64_t code_len, uint64_t spc, double chip_rate,
                                       double carrier_hz, double max_rate, uint64_t frame_syms,
                                       uint64_t est_segments);
KN_API void burst_demod_destroy(burst_demod *d);
// Replaces the preamble: reps periods of acq_code (code_len chips, copied) and its estimator;
// ignored (the previous preamble stays) for a null or empty code or reps 0.
// burst_demod_set_sync stores the sync word's len bits (low bit of each byte) as +-1; ignored
// for a null or empty word. burst_demod_set_prior sets the coarse frequency f0_coarse (cycles
// per sample) and the index start of the preamble's first sample for the next demodulation.
KN_API void burst_demod_set_preamble(burst_demod *d, const uint8_t *acq_code, uint64_t code_len, uint64_t reps);
KN_API void burst_demod_set_sync(burst_demod *d, const uint8_t *sync, uint64_t len);
KN_API void burst_demod_set_prior(burst_demod *d, double f0_coarse, uint64_t start);
// Zeroes frame offset, symbol count and the frequency, rate and SNR estimates; codes, sync
// word, prior, noise estimate and the last frame's LLRs and symbols stay.
KN_API void burst_demod_reset(burst_demod *d);
// Hard bits of the frame (sync word first): min(frame_syms, cap) when a frame was found,
// else 0.
KN_API uint64_t burst_demod_demod(burst_demod *d, const kn_cf32 *x, uint64_t n, uint8_t *out, uint64_t cap);
// frame_syms for each (n ignored; the llrs and symbols bounds are 0 for a null demodulator).
KN_API uint64_t burst_demod_demod_max_out(const burst_demod *d);
KN_API uint64_t burst_demod_llrs_max_out(const burst_demod *d, uint64_t n);
KN_API uint64_t burst_demod_symbols_max_out(const burst_demod *d, uint64_t n);
// The last frame's LLRs (positive for bit 0) or derotated symbols, min(count, cap) copied and
// that count returned: 0 when the last demodulation found no frame, or for a null demodulator
// or output (n is ignored).
KN_API uint64_t burst_demod_llrs(const burst_demod *d, uint64_t n, float *out, uint64_t cap);
KN_API uint64_t burst_demod_symbols(const burst_demod *d, uint64_t n, kn_cf32 *out, uint64_t cap);
// Read-backs of the last frame: the noise estimate behind the LLRs (LLR = 4 Re z / n0), the
// frame's first symbol, the symbols demodulated, the frequency (Hz) and chirp rate (Hz/s)
// estimates, the SNR estimate (dB); and frame_syms.
KN_API double burst_demod_get_est_n0(const burst_demod *d);
KN_API uint64_t burst_demod_get_frame_offset(const burst_demod *d);
KN_API uint64_t burst_demod_get_n_symbols(const burst_demod *d);
KN_API double burst_demod_get_est_freq_hz(const burst_demod *d);
KN_API double burst_demod_get_est_rate_hz(const burst_demod *d);
KN_API double burst_demod_get_est_snr_db(const burst_demod *d);
KN_API uint64_t burst_demod_get_frame_syms(const burst_demod *d);
