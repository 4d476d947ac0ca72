// Internal header: included by the library's own sources only, nothing in it is exported.
// The delay-locked loop's per-sample correlation, built per instruction-set variant: the
// replica values of eight samples at a time are formed across lanes (each lane the scalar
// step's arithmetic), then the samples are accumulated one after another in their order,
// so the sums equal the scalar loop's bit for bit.
#pragma once

#include <cstdint>

#include "common/kn_isa.h"

// The per-sample fields of a loop between two events.
struct kn_dll_run {
    uint32_t phase, phase_inc;
    const uint8_t *code;
    uint64_t code_len;         // below 2^30 (lane indices are 32-bit)
    double spacing, noise_offset;
    double boundary;           // stop after the sample whose code position reaches it
    float acc[8];              // noise, prompt, early, late sums, each (re, im)
};

// Runs samples from x (interleaved cf32) until one wraps the phase (*wrapped set), one
// ends at or past the boundary, the block ends, or a block of eight holds a position the
// lanes do not take (a replica argument outside (-2L, 2L) after doubling, or not finite);
// returns the samples consumed. On return phase and acc hold the state after them.
using kn_dll_fn = uint64_t (*)(kn_dll_run &r, const float *x, uint64_t n, bool *wrapped);
uint64_t kn_dll_run_avx2(kn_dll_run &r, const float *x, uint64_t n, bool *wrapped);
uint64_t kn_dll_run_avx512(kn_dll_run &r, const float *x, uint64_t n, bool *wrapped);
