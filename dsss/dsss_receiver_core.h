// Continuous DSSS receiver: searches a stream of cf32 samples with an embedded continuous
// acquisition engine and, from the first hit on, tracks it with a chain of a carrier
// loop (de-rotation through the sine table), a code delay-locked loop emitting partial
// correlations, a rate converter and an M-PSK receiver that returns carrier-corrected
// symbols. The receiver runs the carrier loop's period-end update itself, on partials
// whose data signs are removed one by one.
#pragma once

#include <complex>

#include "dsss/acq_core.h"
#include "resample/RateConverter.h"
#include "sync/costas.h"
#include "sync/dll_core.h"
#include "sync/mpsk_receiver_core.h"

struct dsss_receiver {
    acq *engine;              // continuous acquisition engine, owned
    dll *code_loop;           // code loop of the tracking chain, owned
    RateConverter *rc;        // partial rate to sps x symbol_rate, owned
    mpsk_receiver *rx;        // demodulator, owned
    costas car_loop;          // carrier loop of the despread stage
    uint64_t period;          // sf x spc samples per code period
    kn_cf32 *derotated;       // one de-rotated code period
    kn_cf32 *pending_buf;     // an incomplete code period carried to the next call
    uint64_t pending;         // 0..period-1 between calls
    uint8_t *code;            // owned copy
    uint64_t sf, spc;
    int32_t m;
    int32_t differential;
    uint64_t segments;        // partials per code period
    uint64_t sps;             // samples per symbol at the M-PSK receiver's input
    int32_t n;                // M-PSK receiver output samples per symbol
    double chip_rate, symbol_rate;
    int32_t tracking;         // 0 searching, 1 tracking
    double doppler_hz;        // of the winning hit
    double cn0_dbhz_est;
    uint64_t search_count;    // samples given to the engine since its count last restarted
    // Scratch of the tracking path, sized with the chain: partials of up to a fixed number
    // of code periods, and the converter's output for them.
    kn_cf32 *partials;
    uint64_t partials_cap;
    kn_cf32 *converted;
    uint64_t converted_cap;
    // Carrier refine after a hit: the carrier is held at the hand-off frequency while the
    // residual is estimated from the partials, first from their lag products within each
    // code period (data-free, unambiguous over the segment rate), then finely from the
    // M-th power of the period sums. Counts periods; the refine is over once it reaches
    // its span (or at once when `refining` is 0); for eight points at one period per
    // symbol the span grows, look by look, until the M-th power's peak is clear.
    int32_t refining;
    uint64_t refine_count;
    double refine_coarse;              // coarse residual, cycles per code period
    // Two points over long symbols: once the coarse stage ends the oscillator runs at it, 1 plus
    // the samples it has de-rotated so since (0: at the hand-off frequency).
    uint64_t refine_shifted;
    std::complex<double> *refine_lags; // lag sums 1..segments-1 of the coarse stage
    kn_cf32 *refine_sums;              // period sums of the fine stage
    kn_cf32 *refine_head;              // partials of the coarse stage's periods, replayed ahead of the sums
    double amp;                        // slow amplitude of the partials handed to the demodulator
    // Carrier loop 1 for four and eight points updates once per block of block_len code
    // periods lying within one symbol (1 where a symbol is one period or its start is not
    // known); block_pos periods of the current block are summed in block_acc.
    uint64_t block_len;
    uint64_t block_pos;
    kn_cf32 block_acc;
    // Scratch of the replay of the refine's held periods (partials of up to a chunk of
    // periods) and of the demodulator's symbols before they go out or wait.
    kn_cf32 *replay_partials;
    kn_cf32 *symbols;
    // Set when the refine ends, consumed within the same period: how many held period sums
    // to replay, and the carrier phase (turns) of the first, advancing by replay_step per period;
    // the replay starts at held sum replay_from, the first symbol start among them.
    uint64_t replay_periods, replay_from;
    double replay_phase, replay_step;
    // Symbols that did not fit a call's output, in stream order, ahead of any later ones:
    // a ring of queue_cap (the refine's record in symbols, and a margin), queued of them
    // from queue_head on.
    kn_cf32 *queue;
    uint64_t queue_cap, queue_head, queued;
};

// A receiver of a continuous M-PSK stream spread by code (sf chips, the low bit of each byte; 0
// stands for +1), sampled at spc samples per chip at chip_rate (chips/s). m: 2, 4 or 8;
// differential: non-zero for differential decoding; segments, sps: partial correlations per
// code period and converter samples per symbol of the chain; symbol_rate (symbols/s); cn0_dbhz
// (dB-Hz), pfa, pd, doppler_uncertainty (Hz): the search's design, as acq_create_continuous.
// Null for a null code, sf 0, spc 0, m not 2, 4 or 8, segments 0, sps below 2, chip_rate or
// symbol_rate not positive, parameters the engine refuses, a chain that cannot be built, or
// exhausted memory.
KN_API dsss_receiver *dsss_receiver_create(const uint8_t *code, uint64_t sf, uint64_t spc, uint64_t m,
                                           uint64_t segments, uint64_t sps, double chip_rate, double symbol_rate,
                                           double cn0_dbhz, double pfa, double pd, double doppler_uncertainty,
                                           int32_t differential);
// Destroys the chain, the search, the buffers and the code copy; null is accepted.
// dsss_receiver_reset returns to searching with an idle chain (segments, sps and n kept).
KN_API void dsss_receiver_destroy(dsss_receiver *r);
KN_API void dsss_receiver_reset(dsss_receiver *r);
// Symbols written (at most cap). Symbols that do not fit wait, up to a bound set by the
// configuration, and go out first in the next calls; past that bound they are lost. The
// whole input is always consumed.
KN_API uint64_t dsss_receiver_steps(dsss_receiver *r, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
// 0: the output bound is not fixed; size out by the symbols the block can hold.
KN_API uint64_t dsss_receiver_steps_max_out(const dsss_receiver *r);
// Pins the search's Doppler rows and looks (acq_configure_search_raw) and restarts the search
// count: 0, or -1 (KN_ERANGE) when the engine refuses, nothing changed.
KN_API int32_t dsss_receiver_configure_search_raw(dsss_receiver *r, uint64_t doppler_bins, uint64_t n_noncoh);
// Sets the code loop's lock test directly (dll_configure_lock_raw); lost when a hit, a reset or
// a re-pin builds a new chain.
KN_API void dsss_receiver_configure_lock_raw(dsss_receiver *r, double up_thresh, double down_thresh,
                                             uint64_t n_looks, double alpha, uint32_t n_up, uint32_t n_down);
// Re-pins the chain to segments partials per period, sps converter samples per symbol and n
// samples per symbol at the M-PSK receiver: 0, or -1 (KN_ERANGE; chain untouched) for sps below
// 2, n not positive, segments 0, sps not a multiple of n, values the chain's parts refuse, or
// no memory for the new chain.
KN_API int32_t dsss_receiver_configure_chain_raw(dsss_receiver *r, uint64_t segments, uint64_t sps, int32_t n);
// Read-backs: the tracking flag (0 or 1), the hand-off Doppler (Hz) and C/N0 estimate (dB-Hz),
// the chain shape (segments, sps, n), the code position (chips) and rate (1.0 nominal), the
// M-PSK receiver's lock average and carrier estimate (cycles per sample at its input); an idle
// chain reads 0, 1, 0 and 0.
KN_API int32_t dsss_receiver_get_tracking(const dsss_receiver *r);
KN_API double dsss_receiver_get_doppler_hz(const dsss_receiver *r);
KN_API double dsss_receiver_get_cn0_dbhz_est(const dsss_receiver *r);
KN_API uint64_t dsss_receiver_get_segments(const dsss_receiver *r);
KN_API uint64_t dsss_receiver_get_sps(const dsss_receiver *r);
KN_API int32_t dsss_receiver_get_n(const dsss_receiver *r);
KN_API double dsss_receiver_get_chip_phase(const dsss_receiver *r);
KN_API double dsss_receiver_get_code_rate(const dsss_receiver *r);
KN_API double dsss_receiver_get_lock(const dsss_receiver *r);
KN_API double dsss_receiver_get_norm_freq(const dsss_receiver *r);
// "DSRX" state blob (version 7): the receiver's state, hand-off values and pending samples,
// then the blobs of the search and the chain, the carrier refine, loop 1's block, the
// symbols waiting to go out and the refine's count of samples at its coarse shift. Version 6 blobs (a two-point fine stage of 256 periods at any
// symbol length) and version 5 blobs (no partials of the refine's coarse stage either, a
// shorter queue) are read too; the fine stage they hold goes on to the current length, and a
// version 5 blob's coarse stage is not replayed. set_state returns 0, or -4 (KN_EREJECT) for a wrong header,
// another chain shape, too many pending samples, invalid refine values, a loop-1 block that
// does not fit the link or more waiting symbols than the receiver holds, with nothing
// changed, or for a refused nested blob, the parts before it restored.
KN_API uint64_t dsss_receiver_state_bytes(const dsss_receiver *r);
// The size of a blob of that version (5, 6 or 7) for this receiver; 0 for a version not read.
KN_API uint64_t dsss_receiver_state_bytes_of_version(const dsss_receiver *r, uint16_t version);
KN_API void dsss_receiver_get_state(const dsss_receiver *r, uint8_t *blob);
KN_API int32_t dsss_receiver_set_state(dsss_receiver *r, const uint8_t *blob);
