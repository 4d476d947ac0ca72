// Integer phase generator: the oscillator's accumulator without the table, handing out
// raw, scaled or overflow-flagged phases.
#pragma once

#include "sync/lo.h"

struct nco {
    uint32_t phase;
    uint32_t phase_inc;
    double norm_freq;
    uint32_t scale;  // output range of the scaled forms; 0 gives raw phases
};

KN_API nco *nco_create(double norm_freq, uint32_t scale);
KN_API void nco_destroy(nco *o);
KN_API void nco_reset(nco *o);
KN_API double nco_get_norm_freq(const nco *o);
KN_API void nco_set_norm_freq(nco *o, double f);
KN_API uint32_t nco_get_phase(const nco *o);
KN_API void nco_set_phase(nco *o, uint32_t phase);
KN_API uint32_t nco_get_phase_inc(const nco *o);

KN_API uint64_t nco_steps_u32(nco *o, uint64_t n, uint32_t *out, uint64_t cap);
KN_API uint64_t nco_steps_u32_scaled(nco *o, uint64_t n, uint32_t *out, uint64_t cap);
KN_API uint64_t nco_steps_u32_ovf(nco *o, uint64_t n, uint32_t *out, uint8_t *flags, uint64_t cap);
KN_API uint64_t nco_steps_u32_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint64_t cap);
KN_API uint64_t nco_steps_u32_scaled_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint64_t cap);
KN_API uint64_t nco_steps_u32_ovf_ctrl(nco *o, const double *ctrl, uint64_t n, uint32_t *out, uint8_t *flags,
                                       uint64_t cap);
KN_API uint64_t nco_steps_u32_max_out(void);
KN_API uint64_t nco_steps_u32_scaled_max_out(void);
KN_API uint64_t nco_steps_u32_ovf_max_out(void);
KN_API uint64_t nco_steps_u32_ctrl_max_out(void);
KN_API uint64_t nco_steps_u32_scaled_ctrl_max_out(void);
KN_API uint64_t nco_steps_u32_ovf_ctrl_max_out(void);

KN_API uint64_t nco_state_bytes(const nco *o);
KN_API void nco_get_state(const nco *o, uint8_t *out);
KN_API int nco_set_state(nco *o, const uint8_t *blob);
