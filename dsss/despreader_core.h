// Despreader: continuous code-and-carrier tracking of an acquired BPSK DSSS signal. Every
// sample is de-rotated by an embedded Costas loop's oscillator and correlated by an
// embedded one-segment delay-locked loop; each code period end updates the code loop from
// its early and late envelopes and the carrier loop from the same prompt, takes one
// code-lock look and emits the prompt. `despreader_bits` adds bit synchronisation over
// several code periods per data bit from a histogram of prompt sign flips.
#pragma once

#include "sync/costas.h"
#include "sync/dll_core.h"

struct despreader {
    costas car_loop;           // period = spc * code_len
    dll code_loop;             // one segment over `code`
    uint8_t *code;             // owned copy after despreader_create, null after despreader_init
    uint64_t periods_per_bit;  // at least 1
    uint64_t *hist;            // periods_per_bit flip counters (only when periods_per_bit >= 2)
    uint64_t period_count;     // code periods seen by despreader_bits
    uint64_t bit_phase;        // period phase at which bits start
    uint64_t bit_periods;      // prompts summed into the current bit
    double bit_sum;            // their real parts
    int32_t prev_sign;         // sign of the previous prompt's real part
    int32_t have_prev;
    kn_tlm *tlm;               // borrowed; non-null while telemetry is attached
};

// A despreader of a spread BPSK stream at sps samples per chip of code (code_len chips, the low
// bit of each byte; copied): a Costas carrier loop on the code period's prompt, starting at
// init_norm_freq (cycles per sample) with bandwidth bn_carrier and frequency aid bn_fll, and a
// code loop starting at init_chip (chips) with bandwidth bn_code and early-late spacing spacing
// (chips); bandwidths normalised to the code-period rate, zeta the damping of both.
// periods_per_bit: code periods per data bit (0 becomes 1; 2 or more synchronise bits by a
// histogram of sign flips). Null for a missing or empty code, spc * code_len beyond 64 bits, a
// histogram beyond the addressable size, or exhausted memory.
KN_API despreader *despreader_create(const uint8_t *code, uint64_t code_len, uint64_t sps, uint64_t periods_per_bit,
                                     double init_norm_freq, double init_chip, double bn_carrier, double bn_code,
                                     double bn_fll, double zeta, double spacing);
// Builds a despreader in the caller's memory over a borrowed code (which must outlive it);
// 0, or -4 for the refusals of despreader_create. The caller frees `hist` of such an
// instance (std::free) when it is done with it.
KN_API int32_t despreader_init(despreader *d, const uint8_t *code, uint64_t code_len, uint64_t sps,
                               uint64_t periods_per_bit, double init_norm_freq, double init_chip, double bn_carrier,
                               double bn_code, double bn_fll, double zeta, double spacing);
// Frees the histogram, the code copy and the despreader; null is accepted. despreader_reset
// restarts both loops and clears the bit synchronisation; configuration and telemetry are kept.
KN_API void despreader_destroy(despreader *d);
KN_API void despreader_reset(despreader *d);
// One prompt per completed code period, at most cap; the whole input is consumed.
KN_API uint64_t despreader_steps(despreader *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap);
// One hard bit (0 or 1) per completed data bit, at most cap; the whole input is consumed.
KN_API uint64_t despreader_bits(despreader *d, const kn_cf32 *x, uint64_t n, uint8_t *out, uint64_t cap);
// 0 for both forms: size out by the input length.
KN_API uint64_t despreader_steps_max_out(const despreader *d);
KN_API uint64_t despreader_bits_max_out(const despreader *d);
// Attaches the carrier loop under "<prefix>.car" and the code loop under "<prefix>.code"
// (null prefix: "ch"); a null context detaches both. When the code loop's registration
// fails the carrier loop is detached again and -4 returned.
KN_API int32_t despreader_set_telemetry(despreader *d, kn_tlm *tlm, const char *prefix, int32_t decim);
// Re-tunes the carrier loop's lock detector (costas_configure_lock).
// despreader_configure_code_lock designs the code loop's lock test (dll_configure_lock): 0, or
// -4 (KN_EREJECT) unless 0 < pfa < 1.
KN_API void despreader_configure_carrier_lock(despreader *d, double up_thresh, double down_thresh, uint32_t n_up,
                                              uint32_t n_down);
KN_API int32_t despreader_configure_code_lock(despreader *d, double pfa, uint64_t n_looks, double ref_snr_db);
// Carrier frequency (cycles per sample); set_norm_freq restarts the carrier loop at f.
KN_API double despreader_get_norm_freq(const despreader *d);
KN_API void despreader_set_norm_freq(despreader *d, double f);
// Read-backs: the code position (chips) and rate, the carrier lock metric, the carrier and code
// lock flags (0 or 1), and the period phase at which bits start (0 .. periods_per_bit - 1).
KN_API double despreader_get_code_phase(const despreader *d);
KN_API double despreader_get_code_rate(const despreader *d);
KN_API double despreader_get_lock_metric(const despreader *d);
KN_API int32_t despreader_get_carrier_locked(const despreader *d);
KN_API int32_t despreader_get_code_locked(const despreader *d);
KN_API uint64_t despreader_get_bit_phase(const despreader *d);
// The loops' bandwidths (normalised to the code-period rate); the setters redesign a loop
// keeping its damping and integrator.
KN_API double despreader_get_bn_carrier(const despreader *d);
KN_API void despreader_set_bn_carrier(despreader *d, double bn);
KN_API double despreader_get_bn_code(const despreader *d);
KN_API void despreader_set_bn_code(despreader *d, double bn);
// "DSPR" state blob (version 4): the bit state and the nested "CSTS" carrier-loop and "DLL "
// code-loop blobs, then the histogram of periods_per_bit counters. set_state returns 0, or -4
// (KN_EREJECT) for a wrong header or length with nothing changed, or for a refused nested blob,
// the parts before it restored.
KN_API uint64_t despreader_state_bytes(const despreader *d);
KN_API void despreader_get_state(const despreader *d, uint8_t *out);
KN_API int32_t despreader_set_state(despreader *d, const uint8_t *blob);
