// Internal header: DsssReceiver's carrier refine on code-period sums (rx_period_refine.cpp),
// the sizes of its records as each blob version holds them, and the chain's loop bandwidths.
#pragma once

#include "dsss/dsss_receiver_core.h"
#include "dsss/kn_rx_period.h"
#include "dsss/rx_fine_look.h"

#include <cstdint>

namespace dsrx {

// The "DSRX" blob's version, and the older ones still read: without the coarse stage's partials
// and with the queue one record long (5); a two-point fine stage of refine_fine(2) periods at any
// symbol length (6); a search engine without its accumulator along no drift, "ACQR" 3 (7).
inline constexpr uint16_t DSRX_VERSION = 8;
inline constexpr uint16_t DSRX_VERSION_NO_HEAD = 5;
inline constexpr uint16_t DSRX_VERSION_SHORT_FINE = 6;
inline constexpr uint16_t DSRX_VERSION_ONE_SUM = 7;

// Carrier refine after a hit: the first period is skipped, REFINE_COARSE give the coarse residual.
inline constexpr uint64_t REFINE_COARSE = 128;
// Damping of carrier loop 1.
inline constexpr double CARRIER_ZETA = kn_loop_damping;

// Code periods per symbol, rounded to a whole number (1 below one).
uint64_t whole_periods_per_symbol(const dsss_receiver *r);
// Two points over long symbols: the fine stage takes whole symbols, the carrier shifted.
bool long_two(const dsss_receiver *r);
// Period sums the fine stage keeps (in a blob of that version), and the refine's longest span.
uint64_t refine_sums_cap(const dsss_receiver *r, uint16_t version = DSRX_VERSION);
uint64_t refine_max_periods(const dsss_receiver *r);
// The hand-off check's record in the fine stage's first slots; null where they do not hold it.
float *hand_record(dsss_receiver *r);
// Symbols the output queue holds (in a blob of that version): a whole refine's replay and a margin.
uint64_t queue_capacity(const dsss_receiver *r, uint16_t version = DSRX_VERSION);
// Periods per block of loop 1's updates (1: every period).
uint64_t loop1_block(const dsss_receiver *r);
// Loop 1's bandwidth per code period, and the demodulator's carrier and timing loops per symbol.
double carrier_bn(const dsss_receiver *r);
double demod_bn(const dsss_receiver *r);
double timing_bn(const dsss_receiver *r);

// One code period's g partials into the refine, the oscillator `late` samples past the period's
// end (block_start: samples since the coarse shift, where there is one); at the refine's end
// loop 1 restarts at the refined carrier and the held periods are set up for the replay.
void refine_take(dsss_receiver *r, const kn_cf32 *p, uint64_t g, double late, uint64_t block_start);
// Samples of the block just despread that lie past the end of a code period whose partials are
// followed by `later` more periods' in the block.
double late_samples(const dll *d, uint64_t P, uint64_t later);
// The replay of the held periods the refine set up: false when there is none (or no amplitude to
// scale it by), else the periods [from, end) to replay, counted from the coarse stage's first.
bool replay_span(dsss_receiver *r, uint64_t &from, uint64_t &end);
// Periods k0 .. k0 + c - 1 of the replay into r->replay_partials, `segments` equal partials each,
// de-rotated by the refined carrier and scaled by the amplitude the live partials start at.
void replay_fill(dsss_receiver *r, uint64_t k0, uint64_t c);

} // namespace dsrx
