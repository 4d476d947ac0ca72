// Test-signal synthesiser: one waveform of nine kinds (tone, noise, PN symbols, BPSK,
// QPSK, linear chirp, framed bits, a symbol list, DSSS chips) as cf32 samples, with an
// optional pulse-shaping filter, carrier oscillator and noise at a requested SNR.
#pragma once

#include "common/clib_common.h"
#include "resample/fir.h"
#include "resample/resamp.h"
#include "sync/lo.h"
#include "wfm/awgn.h"
#include "wfm/pn.h"

#include <complex>

typedef std::complex<float> kn_cf32;

enum : uint32_t {
    WFM_TONE = 0,
    WFM_NOISE = 1,
    WFM_PN = 2,
    WFM_BPSK = 3,
    WFM_QPSK = 4,
    WFM_CHIRP = 5,
    WFM_BITS = 6,
    WFM_SYMBOLS = 7,
    WFM_DSSS = 8,
};

// Names the scenes use, indexed by waveform type and by SNR mode.
inline constexpr const char *TYPE_NAMES[9] = {"tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols",
                                              "dsss"};
inline constexpr const char *MODE_NAMES[4] = {"auto", "fs", "ebno", "esno"};

enum : int32_t { WFM_SNR_AUTO = 0, WFM_SNR_FS = 1, WFM_SNR_EBNO = 2, WFM_SNR_ESNO = 3 };

struct wfm_synth {
    uint32_t wtype;
    int32_t nsps;            // samples per symbol (per chip for DSSS), at least 1
    int32_t sym_pos;         // samples of the current symbol produced; 0 starts a new one
    float cur_re, cur_im;    // held symbol
    double freq_norm;        // oscillator frequency, chirp start (cycles per sample)
    double f_end_norm;       // chirp end frequency
    double chirp_step;       // chirp frequency increase per sample
    double chirp_phase;      // cycles, in [0, 1)
    uint64_t chirp_count;    // chirp samples produced
    uint64_t chirp_span;     // samples the chirp sweeps over; 0 until fixed
    uint8_t *data;           // bits, burst chips or continuous data bits, one per byte
    uint64_t data_len;
    uint64_t data_pos;
    uint32_t bits_per_symbol;  // 0 (on-off) to 3
    kn_cf32 *symbols;        // symbol list, cycled
    uint64_t num_symbols;
    uint64_t symbol_index;
    double chips_per_symbol; // continuous DSSS; 0 plays the burst chips
    uint8_t *code;           // continuous DSSS spreading code, low bits
    uint64_t code_len;
    uint32_t data_mode;      // continuous DSSS data: 0 zeros, 1 the data array, 2 PN bits
    uint64_t chip_count;
    uint64_t cached_data_index;
    uint8_t cached_data_bit;
    fir *filter;             // owned pulse-shaping filter, or null
    resamp *interp;          // owned polyphase interpolator, or null
    uint8_t primed;          // the interpolator's start-up outputs have been dropped
    lo *osc;                 // owned carrier oscillator, or null
    struct awgn *noise;      // owned noise generator, or null
    pn *pngen;               // owned PN generator, or null
};

// A synthesiser of waveform type wtype (0 tone, 1 noise, 2 pn, 3 bpsk, 4 qpsk, 5 chirp, 6 bits,
// 7 symbols, 8 dsss) at nsps samples per symbol (per chip for dsss; below 1: 1). fs: sample
// rate (Hz); freq: carrier (Hz, 0 for none), the chirp's start and f_end its end (Hz). snr (dB)
// read by snr_mode (0 auto, 1 fs, 2 ebno, 3 esno; other values as fs); 100 or more, or NaN,
// gives no noise. seed: noise and PN seed (0: PN seed 1); pn_length, pn_poly (0: the default
// polynomial of that length), lfsr: the PN register of pn, bpsk, qpsk (and dsss data mode 2).
// Null for a noise generator, oscillator or (pn, bpsk, qpsk) PN generator that cannot be made,
// for pn, bpsk and qpsk without a polynomial, or when memory runs out. lfsr 1 selects the
// Fibonacci form of the PN register, anything else the Galois form.
KN_API wfm_synth *wfm_synth_create(uint32_t wtype, int32_t snr_mode, uint32_t seed, int32_t nsps,
                                   uint32_t pn_length, uint64_t pn_poly, double fs, double freq, double snr,
                                   double f_end, int32_t lfsr);
// Frees the arrays, the children and the synthesiser; null is accepted.
KN_API void wfm_synth_destroy(wfm_synth *s);

// Setters: 0 on success, 0 without change for a type that does not take the setting, -1 for a
// bad argument or exhausted memory (the previous setting stays). set_rrc: n pulse taps (scaled
// by sqrt(nsps); a polyphase interpolator when nsps is a power of two, else a FIR filter).
// set_bits (bits type): n bits, non-zero counting as 1, 0 .. 3 per symbol. set_dsss_chips
// (dsss): n burst chips. set_dsss: the chips of a burst of reps acquisition codes, then the
// sync word, payload and optional CRC-16 bits spread by code. set_dsss_cont: a continuous code
// of code_len chips spreading data of data_mode 0 (none), 1 (data_len bits) or 2 (the PN
// generator) at chips_per_symbol (>= 1). set_symbols (symbols type): n complex symbols, cycled.
KN_API int32_t wfm_synth_set_rrc(wfm_synth *s, const float *taps, uint64_t n);
KN_API int32_t wfm_synth_set_bits(wfm_synth *s, const uint8_t *bits, uint64_t n, uint32_t bits_per_symbol);
KN_API int32_t wfm_synth_set_dsss_chips(wfm_synth *s, const uint8_t *chips, uint64_t n);
KN_API int32_t wfm_synth_set_dsss(wfm_synth *s, const uint8_t *acq, uint64_t acq_len, uint64_t reps,
                                  const uint8_t *code, uint64_t code_len, const uint8_t *sync, uint64_t sync_nbits,
                                  const uint8_t *payload, uint64_t payload_nbits, int32_t crc);
KN_API int32_t wfm_synth_set_dsss_cont(wfm_synth *s, const uint8_t *code, uint64_t code_len, uint32_t data_mode,
                                       const uint8_t *data, uint64_t data_len, double chips_per_symbol);
KN_API int32_t wfm_synth_set_symbols(wfm_synth *s, const kn_cf32 *symbols, uint64_t n);
// Chirp only, once, and only for a non-zero span.
KN_API void wfm_synth_set_chirp_span(wfm_synth *s, uint64_t span);

// Returns every position, phase and child to its start (current symbol (1, 0) for tone and
// chirp, (0, 0) otherwise; filter, resampler, oscillator, noise and PN generators reset, the
// noise back to its seed); settings, arrays, chirp span and step stay. Nothing for null.
// wfm_synth_reseed_noise reseeds the noise generator with seed; nothing for null or without
// noise.
KN_API void wfm_synth_reset(wfm_synth *s);
KN_API void wfm_synth_reseed_noise(wfm_synth *s, uint32_t seed);

// Plain accessors of the waveform type, samples per symbol (per chip for DSSS), the position in
// the current symbol (0: the next sample starts a new one) and the current held symbol; a
// setter stores the value and rebuilds no child.
KN_API int32_t wfm_synth_get_wtype(const wfm_synth *s);
KN_API void wfm_synth_set_wtype(wfm_synth *s, int32_t v);
KN_API int32_t wfm_synth_get_nsps(const wfm_synth *s);
// Values below 1 store 1, as at creation.
KN_API void wfm_synth_set_nsps(wfm_synth *s, int32_t v);
// Samples of the current symbol produced so far, and the held symbol's parts.
KN_API int32_t wfm_synth_get_sym_pos(const wfm_synth *s);
KN_API void wfm_synth_set_sym_pos(wfm_synth *s, int32_t v);
KN_API float wfm_synth_get_cur_re(const wfm_synth *s);
KN_API void wfm_synth_set_cur_re(wfm_synth *s, float v);
KN_API float wfm_synth_get_cur_im(const wfm_synth *s);
KN_API void wfm_synth_set_cur_im(wfm_synth *s, float v);

// "WFMS" version 2: positions and phases, presence bytes, then the present children's
// blobs (FIR filter, resampler, oscillator, noise generator, PN generator); settings are not
// in it, so it restores into a synthesiser created and configured the same way. set_state
// returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed, or, after the
// positions were set, for children present otherwise than in the blob or a refused child blob.
KN_API uint64_t wfm_synth_state_bytes(const wfm_synth *s);
KN_API void wfm_synth_get_state(const wfm_synth *s, uint8_t *out);
KN_API int32_t wfm_synth_set_state(wfm_synth *s, const uint8_t *blob);

// Exactly n samples into out; nothing for n = 0.
KN_API void wfm_synth_steps(wfm_synth *s, kn_cf32 *out, uint64_t n);
// n noise samples (zeros without a noise generator); symbols, carrier and chirp stay.
KN_API void wfm_synth_noise_steps(wfm_synth *s, kn_cf32 *out, uint64_t n);
