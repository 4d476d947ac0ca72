// Scene records: a scene is a list of segments played one after another; a segment holds
// one source or the sum of several, a sample rate and the timing of its instances (delay
// gap, on part, off gap), repeated. Values given as [lo, hi] are ranged: every instance
// draws its own value (wfm/wfm_draw.h), and the value's bit in the record's range flags
// (equal to its draw salt) marks it. The JSON reader and writer are in wfm/wfm_json.h.
#pragma once

#include "common/clib_common.h"
#include "wfm/wfm_frame.h"
#include "wfm/wfm_synth.h"  // waveform types WFM_TONE ... WFM_DSSS and their names

// Range-flag bits (the same values serve as draw salts).
enum : uint32_t {
    WFM_RANGE_FREQ = 1, WFM_RANGE_SNR = 2, WFM_RANGE_LEVEL = 4, WFM_RANGE_F_END = 8,
    WFM_RANGE_NUM_SAMPLES = 16, WFM_RANGE_OFF_SAMPLES = 32, WFM_RANGE_DELAY_SAMPLES = 64,
    WFM_RANGE_DOPPLER = 128, WFM_RANGE_DOPPLER_RATE = 256,
};

// One source. It owns the bit arrays of its literal generators (payload, acq_code,
// data_code, sync), its symbols, its frame description and that description's literal
// field bits; wfm_source_free releases exactly these.
struct wfm_source {
    uint32_t type;        // WFM_TONE ... WFM_DSSS
    double freq;          // carrier (chirp start) frequency, in the segment's fs unit
    double snr;           // dB; 100 or more means no noise
    uint32_t snr_mode;    // 0 auto, 1 fs, 2 ebno, 3 esno
    uint32_t seed;
    int32_t sps;          // samples per symbol or chip
    int32_t pn_length;    // PN register width when no polynomial is given
    uint64_t pn_poly;     // 0 = default polynomial for pn_length
    uint32_t lfsr;        // 0 Galois, 1 Fibonacci
    double level;         // dB gain
    uint32_t background;
    double f_end;         // chirp end frequency
    wfm_seq_gen payload;
    uint32_t modulation;  // bits waveform: 0 on-off, 1 BPSK, 2 QPSK
    float *symbols;       // interleaved cf32
    uint64_t n_symbols;
    uint32_t rrc;
    double rrc_beta;
    int32_t rrc_span;
    uint32_t range_flags;  // WFM_RANGE_FREQ | SNR | LEVEL | F_END | DOPPLER | DOPPLER_RATE
    double freq_hi, snr_hi, level_hi, f_end_hi;
    double doppler;        // ppm time-scale offset
    double doppler_rate;   // ppm per second
    double carrier_hz;
    double doppler_hi, doppler_rate_hi;
    uint32_t doppler_lifetime;  // 0 per instance, 1 persist
    wfm_frame_desc *frame;      // explicit frame description, or null
    wfm_seq_gen acq_code;
    uint64_t acq_reps;
    wfm_seq_gen data_code;
    wfm_seq_gen sync;
    uint32_t crc;
    double symbol_rate;    // dsss: 0 burst form, > 0 continuous at this data symbol rate
    uint32_t data;         // continuous dsss: 0 PRBS data, 1 none
    uint32_t rs_depth;
    uint32_t randomise;    // 0 off, 1 CCSDS, 2 legacy
    uint32_t asm_;         // CCSDS attached sync marker
    uint32_t conv;
    uint32_t interleave;
    uint32_t interleave_unit;
};

// One segment; it owns its source array.
struct wfm_segment {
    wfm_source *sources;
    uint64_t n_sources;
    double fs;
    uint64_t num_samples;    // on part (low bound when ranged)
    uint64_t off_samples;    // gap after the on part
    uint32_t range_flags;    // WFM_RANGE_NUM_SAMPLES | OFF_SAMPLES | DELAY_SAMPLES
    uint64_t num_samples_hi, off_samples_hi;
    uint64_t repeats;        // instances; 0 counts as 1
    uint64_t delay_samples;  // gap before the on part
    uint64_t delay_samples_hi;
    uint32_t gap_noise_off;  // 1 silent gaps, 0 gaps carry the segment's noise
};

// A whole scene as read: the segments and the top-level flags.
struct wfm_scene {
    wfm_segment *segments;
    uint64_t n_segments;
    uint32_t repeat;        // 1 when "repeat" is true
    uint32_t continuous;    // 1 when "continuous" is true
    uint32_t seed_advance;  // 0 none, 1 noise, 2 all
};

// Releases what the source owns and clears it.
KN_API void wfm_source_free(wfm_source *src);
// Deep copy of src into dst (its own bit arrays, symbols and frame description): 0, or -1
// with dst cleared when memory runs out. dst is overwritten, not freed first.
KN_API int wfm_source_copy(wfm_source *dst, const wfm_source *src);
// Releases n segments with their sources, then the array itself.
KN_API void wfm_segments_free(wfm_segment *segs, uint64_t n);
// Releases the scene's segments and clears it.
KN_API void wfm_scene_free(wfm_scene *scene);
