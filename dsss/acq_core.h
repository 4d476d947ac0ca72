// Acquisition engine: a two-dimensional (Doppler x code phase) search for a spreading
// code in a stream of cf32 samples fed in blocks of any size.
//
// Continuous form (acq_create_continuous): one code period is integrated coherently and
// sensitivity is added by non-coherent looks. Burst form (acq_create_burst): up to `reps`
// repeated code periods of a preamble are integrated coherently: each period is correlated
// with the replica along code phase, then a slow-time FFT across the periods forms the
// Doppler rows.
//
// Every period is correlated through one forward transform and, per Doppler window, one
// product with the window's conjugate replica spectrum and one inverse transform, of
// code_bins points when its prime factors are at most 13, else of the power of two that
// holds the period twice (a linear correlation then gives the circular one). When the
// requested Doppler uncertainty exceeds the native span (+-chip_rate/(2 sf)), the search
// is tiled into window_bins windows, each one native span wide and centred on a multiple of
// chip_rate/sf (the replica rotated by the window's whole cycles per period). In the
// continuous form on the linear window transform, each lag is correlated over the one code
// period that starts there, taken from the previous frame and this one, and the sizing may
// add rows half-way between the windows. On the circular window transform (one-period frames)
// every other round of decisions turns its frames by half a window instead, so that a Doppler
// fixed between two windows is searched exact on those dwells.
//
// Sizing picks the coherent depth, window count and number of looks from pfa, pd and
// C/N0 with the detection-theory functions, and derives the per-cell false-alarm
// probability, the gates, the straddle loss and the predicted (prior-mean) detection
// probability. Gates and the C/N0 back-out are designed for noise_mode 0 (the mean of the
// reference amplitudes); the median, min and max modes use the same gate arithmetic and
// do not meet the design false-alarm and detection rates.
#pragma once

#include "common/clib_common.h"
#include "spectral/fft_core.h"

// Most non-coherent looks a decision may combine.
constexpr uint64_t ACQ_N_NONCOH_SAFETY_CEILING = 256;

struct acq {
    kn_ring *ring;           // input samples
    kn_cf32 *replica;        // code_bins: the chip replica, +-1 per sample
    kn_cf32 *surface_in;     // doppler_bins * zero_pad rows of code_bins (doppler_bins >= 2): one
                             // window's correlation rows, then zero rows, transformed along
                             // code-phase columns into its slow-time Doppler rows
    float *magnitudes;       // surface_cells: the surface's magnitudes, row-major (one look)
    float *median_scratch;   // surface_cells, only for the median noise estimate
    float *power;            // surface_cells, only when n_noncoh >= 2
    float *power_zero;       // surface_cells, only under the drift search: the looks added along
                             // no drift, beside power's rotating hypothesis
    kn_cf32 *replica_spec;   // rows of M: conjugate spectra of the replica rotated to each
                             // window's Doppler (and half row's)
    kn_cf32 *period_spec;    // doppler_bins + 2 rows of M: the spectra of the frame's code periods,
                             // one window's product, and the transforms' other side (padded
                             // period, inverse output); then the previous code period and
                             // each surface row's largest magnitude
    uint64_t doppler_bins, window_bins, code_bins, frame_cells, surface_cells, zero_pad, hop;
    uint64_t sf, spc, reps, search_rows, n_noncoh, looks, ring_cap, noise_lo, noise_hi;
    int32_t noise_mode;
    double chip_rate, fs, cn0_dbhz, doppler_span_hz, doppler_res_hz, pfa, doppler_uncertainty;
    double symbol_rate, epochs_per_symbol;
    float threshold, eta, eta_nc;
    double pfa_cell, pd, pd_predicted, straddle_loss;
    uint8_t underpowered;
    uint8_t burst_form;      // 1 for the burst form: sizing and prediction per burst
    uint64_t samples_consumed, last_bin, last_code_phase;
    // Slow-time offset of the last decision's peak row within its window, in cycles per code
    // period (on one-period frames 0, or the peak row's Doppler from the window it names where
    // the frames are turned); read by the hand-off right after the hit, not kept.
    double last_slow_cycles;
    // Samples still to pass over before the next frame: after a decision without a hit on
    // a stream whose data may change every code period or two, the frames move on by a
    // quarter period (see acq_push).
    uint64_t skip_pending;
    float last_peak, last_noise, last_stat;
    // Slow-time transform over all code-phase columns of surface_in at once, in place
    // (doppler_bins >= 2).
    void *slow_batch;
    // Period transforms in single precision, out of place, one row each, of length M
    // (window_len): code_bins, or the power of two at least 2 code_bins - 1 (the period
    // repeated twice, correlated linearly) where that costs a window less. Both run within
    // period_spec: the forward one once per code period, the inverse one once per period
    // and window.
    void *win_fwd_batch, *win_inv_batch;
    // Tiled continuous form on the linear window transform (M > code_bins): every lag is
    // correlated over the one code period that ends at it, taken from the previous period
    // and this one, so a data symbol aligned with the code never changes sign inside it.
    // The previous period is kept within period_spec; prev_valid is 1 once it is filled.
    uint64_t prev_valid;
    // 1 when the tiled search also tests the Doppler half-way between windows (and beyond
    // the outer two), 2 window_bins + 1 rows in all: chosen by the sizing when it needs
    // fewer looks than whole windows alone.
    uint8_t half_rows;
    // Length M of the period transforms, fixed at creation (linear for a burst depth of 1).
    uint64_t window_len;
    // Early looks (acq_enable_early_looks): the accumulator is also tested after n_noncoh / 2,
    // / 4, .. looks (at least ACQ_EARLY_MIN), under the gates eta_early; 0 = only after all.
    uint8_t early_looks;
    float eta_early[8];
    // Looks per decision the sizing (or acq_configure_search_raw) set. With early looks on,
    // n_noncoh is the count of the decision under way, from the stream count (see deepens).
    uint64_t design_looks;
    // Deepest decision whose drift hypotheses span ACQ_CLOCK_PPM (see drift_span_ppm).
    uint64_t wide_clock_looks;
};

// Fewest looks an early test combines; the chip clock offset (ppm) the early-look search allows for.
constexpr uint64_t ACQ_EARLY_MIN = 8;
constexpr double ACQ_CLOCK_PPM = 10.0;
// The clock offset (ppm) the drift hypotheses of a decision deeper than a signal at
// ACQ_WIDE_CLOCK_SNR_DB per code period needs allow for (see drift_span_ppm).
constexpr double ACQ_CLOCK_PPM_WEAK = 3.0;
constexpr double ACQ_WIDE_CLOCK_SNR_DB = 0.0;
// Most a receiver's design may stand above the true C/N0 (see acq_enable_early_looks).
constexpr double ACQ_DESIGN_ABOVE_TRUTH_DB = 3.0;

// One hit, written into the caller's array (40 bytes, no padding).
struct acq_result_t {
    uint64_t doppler_bin;   // window index when tiling, else slow-time bin
    uint64_t code_phase;    // correlation lag of the peak in samples
    float peak_mag;
    float noise_est;
    float test_stat;
    float cn0_dbhz;
    uint64_t sample_index;  // one past the deciding frame's hop (a held period not counted)
};
static_assert(sizeof(acq_result_t) == 40, "acq_result_t is 40 bytes");

// Tracking seed built from one result.
struct acq_handoff_t {
    uint64_t sample_index;
    double chip_phase;      // chips, code phase of sample sample_index
    double doppler_hz;      // signed window (or bin) times doppler_res_hz (and the row's offset in it)
    double doppler_res_hz;
    double cn0_dbhz;
    float peak_mag, noise_est, test_stat;
};

// Continuous form: one code period per frame (doppler_bins 1; where a symbol spans 4 or more
// periods and one period falls short of pd, up to half a symbol, see continuous_depth), tiled when
// doppler_uncertainty exceeds the native span; the number of non-coherent looks is the
// least (up to ACQ_N_NONCOH_SAFETY_CEILING) whose detection probability, averaged over the
// Doppler and code-phase straddles, reaches pd at cn0_dbhz (> 0) with the frame's pfa split
// over code_bins x window_bins cells. A tiled search on two-period frames also tests the
// Doppler half-way between the windows and half a window beyond the outer two when that
// needs fewer looks (2 window_bins + 1 rows in all, the pfa split over every one, the
// straddle a quarter window at most); a hit on such a row is handed off on the
// neighbouring window whose cell at its code phase is larger. A tiled search on one-period
// circular frames turns every other round of decisions by half a window (window s's row then
// tests s + 1/2, with one more row for -F - 1/2 where the uncertainty reaches a quarter window
// past the outer windows, the pfa split over it too); a hit there names a neighbouring window and
// the hand-off seeds the row's own Doppler. code: sf chips (sf >= 1; the low bit of each byte, 0
// standing for +1), copied; spc: samples per chip, >= 1; noise_mode: the noise estimate of
// the gate, 0 mean, 1 median, 2 min, 3 max; chip_rate: chips/s, > 0; symbol_rate: data
// symbols/s (negative or NaN kept as 0); cn0_dbhz: dB-Hz, > 0 and finite;
// doppler_uncertainty: Hz, >= 0 and finite; pfa, pd in (0, 1). Null for invalid parameters
// and for sizes that overflow or cannot be allocated.
KN_API acq *acq_create_continuous(const uint8_t *code, uint64_t sf, uint64_t spc, int32_t noise_mode,
                                  double chip_rate, double symbol_rate, double cn0_dbhz,
                                  double doppler_uncertainty, double pfa, double pd);
// Burst form: up to `reps` repeated code periods of a preamble are combined coherently by
// a slow-time FFT across the periods (zero-padded by 2, so half-bin rows are searched too),
// after each period has been correlated along code phase; an uncertainty beyond the native
// span tiles the search into windows as the continuous form does, each window with its own
// slow-time rows (a hit then names its window, and doppler_res_hz is one window). The depth
// is the one of 1..reps (those whose frames can be built) with the highest per-burst
// detection probability at cn0_dbhz, the least within 0.005 of it. Per burst: the preamble
// lies anywhere on the grid of J-period frames, each frame overlapping it holds its share of
// it, and any of them may hit; the Doppler is uniform over the uncertainty, and the burst's
// own energy in the mean reference is counted; pd_predicted is the same figure for the grid
// in force (one look). The frame's pfa is split over every searched cell, half-bin rows
// included, and the gate allows for the spread of a reference that averages few cells; the
// reference leaves out the code-phase columns within spc samples of the peak's. cn0_dbhz 0
// means unknown: all reps periods are combined (one per window when tiled) and
// pd_predicted is NaN. One look unless pinned by acq_configure_search_raw. Null for invalid
// parameters and for sizes that overflow or cannot be allocated. code, sf, spc,
// noise_mode, chip_rate, doppler_uncertainty, pfa and pd as for acq_create_continuous;
// reps >= 1; cn0_dbhz >= 0 and finite.
KN_API acq *acq_create_burst(const uint8_t *code, uint64_t sf, uint64_t reps, uint64_t spc, int32_t noise_mode,
                             double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa,
                             double pd);
// Largest doppler_uncertainty (Hz) the creates accept for this chip rate, code length and
// samples per chip: the windows it tiles must stay within what the sample rate tells apart
// (fs / 2 for an odd code_bins, one span less for an even one). 0 for invalid parameters.
KN_API double acq_max_doppler_uncertainty(double chip_rate, uint64_t sf, uint64_t spc);
// Pins the grid: doppler_bins slow-time rows (1 .. reps) and n_noncoh looks (1 .. 256), tiling
// dropped; the gates are re-derived from the create-time design and the engine is reset. 0, or
// -1 (KN_ERANGE) for another value or a regrid that cannot be allocated, the old grid then
// kept.
KN_API int acq_configure_search_raw(acq *e, uint64_t doppler_bins, uint64_t n_noncoh);
// Continuous form, for the receivers: where a code on a clock ACQ_CLOCK_PPM off could move more
// than a chip over a decision, it also tests its accumulator after half, a
// quarter, .. of its looks (down to ACQ_EARLY_MIN), the per-cell false-alarm probability shared
// out among those early tests, so that a signal stronger than the design is taken before a
// chip clock off nominal has smeared its code over the later looks; and the decisions add their
// looks along drift hypotheses in turn and along no drift besides, in a second accumulator (a
// hit then reports the lag at its last look). A hit reports the looks it used in its C/N0. The
// looks per decision then start at a quarter of the sized count where the drift is searched (else
// at it) and double after every round of decisions without a hit, up to the ceiling, as a
// function of the stream count. Kept through acq_configure_search_raw; not part of the blob.
// 0, or -1 (KN_ERANGE) when the second accumulator cannot be allocated (early looks then stay off).
int acq_enable_early_looks(acq *e);
// Destroys the correlator, the transforms and the ring and frees the engine; null is accepted.
// acq_reset empties the ring, the correlator and the look accumulator, drops the previous
// period of two-period frames and restarts the sample count and the last decision.
KN_API void acq_destroy(acq *e);
KN_API void acq_reset(acq *e);
// Feeds n samples of x (any block size) and writes a result for every decision that passes the
// gate, at most max_results into results; returns the number written. Once max_results are
// written the push stops: the input not yet copied into the ring is not read (samples_consumed
// and a result's sample_index tell where the search stands), and samples already in the ring
// wait for the next push.
KN_API uint64_t acq_push(acq *e, const kn_cf32 *x, uint64_t n, acq_result_t *results, uint64_t max_results);
// Fills out with the tracking seed of result r: its sample index, the chip phase (sf -
// code_phase / spc, folded into [0, sf)), the signed Doppler window (or bin) times
// doppler_res_hz, the C/N0 estimate and the peak, noise and statistic. sf, spc: the code length
// and samples per chip the engine was made with.
KN_API void acq_build_handoff(const acq *e, const acq_result_t *r, uint64_t sf, uint64_t spc, acq_handoff_t *out);
// "ACQR" state blob: the ring's pending samples, the look accumulators, counters and the last
// decision (version 4; version 3, without the accumulator along no drift, still read).
// set_state returns 0, or -4 (KN_EREJECT) for a wrong header, another grid (frame cells, looks)
// or more pending samples than the ring holds, all checked before anything changes.
KN_API uint64_t acq_state_bytes(const acq *e);
KN_API void acq_get_state(const acq *e, uint8_t *blob);
KN_API int acq_set_state(acq *e, const uint8_t *blob);
// Whether acq_set_state reads a blob of len bytes: its own size at the version the blob names (4
// or 3), or that of a burst search from before one-period frames held a period back (a smaller
// sample area).
bool acq_blob_fits(const acq *e, const uint8_t *blob, uint64_t len);
// Size of the blob before the accumulator along no drift (version 3), which set_state still
// reads: the receivers' blobs of their versions before it nest one.
uint64_t acq_state_bytes_one_sum(const acq *e);
// Restores blob_in (acq_set_state; a refusal returns 0 without pushing) or, when null, resets;
// pushes as acq_push; writes the state after the push into blob_out when given (acq_state_bytes
// bytes). Returns the push's result count.
KN_API uint64_t acq_run(acq *e, const uint8_t *blob_in, uint8_t *blob_out, const kn_cf32 *x, uint64_t n,
                        acq_result_t *results, uint64_t max_results);
// Signed index of FFT bin (of n): bin - n when bin > (n - 1) / 2, else bin (an even grid's
// Nyquist bin is -n / 2).
KN_API int64_t bin_to_signed(uint64_t bin, uint64_t n);
