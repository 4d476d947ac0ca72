// Internal header: the continuous receivers' carrier-loop updates on code-period and block
// sums (rx_block_carrier.cpp).
#pragma once

#include "dsss/async_dsss_receiver_core.h"
#include "sync/costas.h"

#include <complex>
#include <cstdint>

// The synchronous receiver's period-end update of carrier loop `car` on one code period's k
// partials: two points on the period sum with the data removed by its in-phase sign; four
// and eight on the M-th power of the sum of block_len periods within a symbol (block_pos of
// them summed in block_acc so far), scaled by the expected block magnitude from `amp`.
void kn_rx_period_carrier_update(costas *car, int32_t m, double amp, uint64_t block_len, uint64_t &block_pos,
                                 kn_cf32 &block_acc, const kn_cf32 *p, uint64_t k);

// Loop 1's bandwidth per code period for two points over pps whole periods per symbol, from
// BLOCK_PERIODS on: a bandwidth of 0.01 per block of kn_rx_block_periods(pps); 0 below, where each
// receiver has its own.
double kn_rx_long_two_bn(uint64_t pps);

namespace adrx {

// The live loop's bandwidth per code period at one period per symbol.
inline double one_period_bn(int32_t m) { return m == 8 ? 0.001 : m == 4 ? 0.005 : 0.01; }
// Blocks held before the one retune (periods watched at one period per block); 0 without blocks.
uint64_t block_hold_count(uint64_t B, int32_t m);
// The loop's bandwidth per block of B periods once it tracks.
double block_bn(uint64_t B);
// Doubles of the block state for blocks of B periods: each offset's fields, the held blocks'
// lag sum and their powers.
uint64_t block_doubles(uint64_t B, int32_t m);
// Clears the block state (the live chain restarts).
void restart_blocks(async_dsss_receiver *r);
// Picks the offset whose blocks end on the symbols, its energy average started at `energy`
// (a symbol's mean |sum|^2), where the symbols' alignment is known at the start.
void block_align(async_dsss_receiver *r, uint64_t pick, double energy);
// One period per symbol: watches period sum q (the oscillator's phase ph and increment inc
// at its start) and retunes the loop once at the first clear peak of the M-th power.
void period_watch(async_dsss_receiver *r, kn_cf32 q, uint32_t ph, uint32_t inc);
// One period per symbol, four points: the loop's phase error from q's fourth power at its
// power, scaled by the coherent level.
double weighted_error(async_dsss_receiver *r, kn_cf32 q);
// Several periods per four- or eight-point symbol: period sum q into the blocks, the hold,
// then the loop on the picked block's sum.
void block_update(async_dsss_receiver *r, kn_cf32 q);

// The live loop's bandwidth per update at the live chain's start.
double live_loop_bn(const async_dsss_receiver *r);
// One live period of P samples at x: de-rotate, despread into raw mean correlations, carrier
// update, code aid; returns the partials written at out (room for `room`).
uint64_t adr_track_period(async_dsss_receiver *r, const kn_cf32 *x, kn_cf32 *out, uint64_t room);

} // namespace adrx
