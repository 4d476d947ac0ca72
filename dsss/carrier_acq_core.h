// Carrier acquisition: the residual carrier of a despread, still-modulated BPSK stream,
// finer than the code search resolves it. Power spectra of fixed blocks are averaged,
// the average is correlated against the expected spectral shape of the modulation, and a
// correlation peak above a threshold set by the false-alarm probability and the number of
// averaged blocks is refined by a parabola into a frequency in Hz.
//
// The asynchronous receiver reads the result fields (`ready`, `freq_hz`, `blocks`,
// `sequential`, `blocks_needed`, `max_n_blocks`) directly.
#pragma once

#include "spectral/detector_core.h"
#include "spectral/psd_core.h"

struct carrier_acq {
    psd *spec_avg;           // averaging PSD over blocks of `block_len` samples, nfft bins
    detector *det;           // correlation against the template over nfft bins
    float *power;            // averaged two-sided power, DC at nfft/2
    kn_cf32 *spectrum;       // the power as real parts (the detector's input)
    kn_cf32 *block;          // an incomplete block carried between calls
    uint64_t fill;           // samples in `block`, below block_len between calls
    double fs;               // input sample rate, Hz
    double pfa;
    uint8_t sequential;      // 1: test after every block; 0: once, after blocks_needed
    double tsum, tsum2;      // sum of the template values and of their squares
    uint8_t ready;           // 1 once a detection has been made
    double freq_hz;          // refined carrier offset (valid when ready)
    uint64_t blocks;         // blocks averaged so far
    uint64_t blocks_needed;  // blocks before the single test of the non-sequential mode
    uint64_t max_n_blocks;   // most blocks the sequential mode averages
    uint64_t nfft;
    uint64_t block_len;      // samples per block
    uint64_t test_at;        // non-sequential: a further, earlier test at this block count (0: none)
};

// Carrier acquisition of a despread, still-modulated BPSK stream: power spectra of blocks of fs
// / resolution_hz samples (0.1 symbol_rate when resolution_hz is not positive), zero-padded by
// pad with window (as psd_create, Kaiser shape beta), are averaged and correlated with the
// modulation's spectral shape templ (templ_len values, or null and 0 for the rectangular-pulse
// default). sequential non-zero tests after every block up to max_n_blocks (0: 1); otherwise
// one test once the designed block count is reached. fs, symbol_rate: Hz; pfa, pd: the test's
// design; amp: the per-sample signal amplitude against unit noise (>= 0). Null unless fs > 0,
// symbol_rate > 0, pad != 0, 0 < pfa < 1, 0 < pd < 1 and amp >= 0; for a block length the PSD
// cannot take; for a window that sums to 0 or is not finite at that length (Hann of two
// samples; errno EDOM); for a template whose length is neither 0 nor nfft; or when memory runs
// out. The low byte of `sequential` is kept.
KN_API carrier_acq *carrier_acq_create(uint64_t pad, int32_t window, const float *templ, uint64_t templ_len,
                                       int32_t sequential, uint64_t max_n_blocks, double fs, double symbol_rate,
                                       double resolution_hz, float beta, double pfa, double pd, double amp);
// Raises the single test's block count (non-sequential mode) so that the data's own
// spectral noise leaves the frequency estimate of a strong signal with the default
// template's shape (symbol_rate Hz) a standard deviation of at most spread_hz, to at most
// `most` blocks and never below the detection design. Returns the block count; call before
// the first block.
uint64_t carrier_acq_design_spread(carrier_acq *c, double symbol_rate, double spread_hz, uint64_t most);
// Destroys the PSD and the detector and frees the buffers; null is accepted. carrier_acq_reset
// clears the spectra, the block count and the decision.
KN_API void carrier_acq_destroy(carrier_acq *c);
KN_API void carrier_acq_reset(carrier_acq *c);
// Feeds n samples; ignored once ready or once the block limit is reached. The caller
// reads `ready`, `freq_hz` and `blocks`.
KN_API void carrier_acq_steps(carrier_acq *c, const kn_cf32 *x, uint64_t n);
// "CAQR" state blob: the block fill, counts, decision and the nested PSD and detector blobs.
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header, another transform length, block
// count or limit, or a fill beyond a block, with nothing changed, or for a refused nested blob,
// the parts before it restored.
KN_API uint64_t carrier_acq_state_bytes(const carrier_acq *c);
KN_API void carrier_acq_get_state(const carrier_acq *c, uint8_t *out);
KN_API int32_t carrier_acq_set_state(carrier_acq *c, const uint8_t *blob);
