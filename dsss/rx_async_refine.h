// Internal header: the asynchronous receiver's refine stage (rx_async_refine.cpp): the refine
// chain, the fine stage on the kept samples and the kept stretch's symbols.
#pragma once

#include "dsss/async_dsss_receiver_core.h"
#include "dsss/kn_rx_period.h"
#include "dsss/rx_fine_look.h"
#include "dsss/rx_queue.h"

#include <cstdint>

namespace adrx {

// The fine stage's looks, from kFineLook symbols on (kn_rx_fine_look), up to fine_long_symbols(m)
// where it holds.
inline constexpr uint64_t kFineLook = KN_RX_FINE_FIRST;
inline uint64_t fine_long_symbols(int32_t m) { return (m == 8 ? 16 : 4) * kFineLook; }
// Eight points: the reach, as a fraction of the symbol rate, of the fine stage's second
// search around the symbols' energy estimate.
inline constexpr double kFineNear = 0.005;

// Code periods per data symbol, unrounded, and whether that is one.
double periods_per_symbol(const async_dsss_receiver *r);
bool one_period(const async_dsss_receiver *r);
// Whether the refine holds its fine stage over a long record (four and eight points at one
// period per symbol, eight at two).
bool holds_long_fine(const async_dsss_receiver *r);
// Whether a hold that ends with carrier acquisition takes the fine tone's highest peak, clear or
// not, and gives the kept stretch (several periods per symbol, no long fine stage).
bool takes_highest_peak(const async_dsss_receiver *r);
// Whole-number factor on the refine rate refine_samples_per_symbol * symbol_rate.
double refine_factor(const async_dsss_receiver *r);
// Builds and installs a refine chain at chip phase phi and Doppler fd (Hz), restarting the
// refine's count, the pending period and the amplitude; false leaves the receiver untouched.
bool adr_rebuild_refine_chain(async_dsss_receiver *r, double phi, double fd);
// Carrier acquisition's block counts from the hit's own C/N0 estimate `est` (dB-Hz; none before a
// hit, where the chain holds the weakest signal the design admits): the last test's and an earlier
// one's (0: none). 0 needed when memory runs out. adr_refine_measured sets them from cn0_dbhz_est.
void adr_refine_counts(const async_dsss_receiver *r, double est, uint64_t *needed, uint64_t *test_at);
void adr_refine_measured(async_dsss_receiver *r);
// Releases the refine chain's parts and buffers (the pointers are left dangling).
void free_refine_chain(async_dsss_receiver *r);
// Whether carrier acquisition has ended (detected, or out of blocks).
bool refine_finished(const carrier_acq *ca);
// Appends the refine stage's j rate-converted samples to the fine stage's ring.
void fine_record(async_dsss_receiver *r, const kn_cf32 *y, uint64_t j);
// The fine stage's tone residual around f0 (kn_rx_kept_fine_residual on the kept samples).
double fine_residual(const async_dsss_receiver *r, double f0, double gate = -1.0, bool *clear = nullptr,
                     double near = 0.0);
// The estimate that picks the fine stage's branch (Hz against the frozen carrier), NaN without one.
double branch_estimate(const async_dsss_receiver *r);
// Whether the refine ends where carrier acquisition's early test, just reached from `before`
// blocks, did not pass, or at a later block: at one period per symbol, when the fine stage's tone
// stands clear.
// Past the hand-off check's periods (from block look_blocks on) it looks at every block.
bool early_clear(const async_dsss_receiver *r, uint64_t before);
uint64_t look_blocks(const async_dsss_receiver *r);
bool fine_tone_clear(const async_dsss_receiver *r, double gate = -1.0);
// Symbols the output queue holds: the kept stretch's and room for what a few calls miss.
uint64_t queue_capacity(const async_dsss_receiver *r);
// Demodulates the kept samples once the refine has ended at input sample c_end with residual
// fr (Hz against the frozen carrier) and the live chain starts at `start`; delays the fresh
// demodulator's input onto the symbols, queues the kept symbols before its first one and
// returns the live oscillator's starting phase (cycles), or NaN when no symbol was given.
double replay_kept(async_dsss_receiver *r, double fr, uint64_t c_end, uint64_t start);

// The long fine stage's look once carrier acquisition has ended (`ready`: it had before this
// period; `before`: the kept samples' count before it): on the period it ended, then each time
// the kept samples pass a further KN_RX_FINE_STEP symbols, the last once the ring is full. True
// when the look ends the stage: its residual, whether it stood clear and whether a peak passed its
// gate (held, held_clear, held_sure).
bool long_fine_look(const async_dsss_receiver *r, bool ready, uint64_t before, double &held, bool &held_clear,
                    bool &held_sure);
// The live code loop's chip phase at input sample `start`: the refine's loop position at `from`
// (the end of the period that ended the stage) moved on at its relative rate rho (0: nominal),
// which the live loop takes over.
double live_code_phase(const async_dsss_receiver *r, uint64_t from, uint64_t start, double &rho);
// The refine span in input samples (carrier acquisition's blocks, in whole code periods), and
// the samples still to pass over before the live chain's first, counted from refine_count.
uint64_t refine_span(const async_dsss_receiver *r);
uint64_t track_skip(const async_dsss_receiver *r);
// Whether carrier acquisition's detection at an earlier test stands unconfirmed by the fine
// stage (its blocks then go on to the next test).
bool early_unconfirmed(async_dsss_receiver *r);
// The seam symbols from the live chain's first k raw partials at p, queued once whole; `close`
// queues the one in progress as it stands.
void seam_take(async_dsss_receiver *r, const kn_cf32 *p, uint64_t k, bool close = false);

} // namespace adrx
