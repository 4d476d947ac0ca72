// Stateless pulse-shaping and spreading functions: unit-energy root-raised-cosine taps,
// polyphase splits of a tap set, spreading of symbols by a chip code, and continuous
// DSSS chips from a code and data bits.
#pragma once

#include "common/clib_common.h"

#include <complex>

typedef std::complex<float> kn_cf32;

// 2 * span * sps + 1 taps of unit energy at 1/sps symbol spacing, roll-off beta; nothing
// is written unless sps >= 1 and span >= 0.
KN_API void wfm_rrc_taps(int32_t sps, int32_t span, float *out, double beta);
// out[p * per_branch + j] = taps[p + j * branches], 0 past the last tap.
KN_API void wfm_polyphase_bank(const float *taps, uint64_t n_taps, uint64_t branches, uint64_t per_branch,
                               float *out);
// The RRC taps scaled by sqrt(sps) and split into sps branches of 2 * span + 1 taps;
// nothing is written for sps < 1 or when the scratch taps cannot be allocated.
KN_API void wfm_rrc_polyphase_bank(int32_t sps, uint32_t span, float *out, double beta);
// code_len samples per symbol: the symbol for a 0 chip, both sign bits flipped for a 1.
KN_API void wfm_dsss_spread(const kn_cf32 *symbols, uint64_t n_symbols, const uint8_t *code, uint64_t code_len,
                            kn_cf32 *out);
// n chips code[i mod code_len] XOR data[floor(i / chips_per_bit) mod data_len]; returns n,
// or 0 (nothing written) for a null or empty code or data, n of 0, or a chips_per_bit that
// is not positive or whose reciprocal is not finite.
KN_API uint64_t wfm_cont_dsss_chips(const uint8_t *code, uint64_t code_len, const uint8_t *data, uint64_t data_len,
                                    uint64_t n, uint8_t *out, double chips_per_bit);
