// Run-time choice of the streaming kernels' instruction set. The build's baseline is plain
// x86-64; kernels built for AVX2 and AVX-512 sit beside the generic ones, in translation
// units of their own, and the variant in force is the best one the CPU runs, detected at
// first use. Every variant gives the same output bits: lanes hold different outputs, and
// each lane keeps the generic kernel's order of operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/clib_common.h"

enum : int32_t {
    KN_ISA_GENERIC = 0,
    KN_ISA_AVX2 = 1,     // AVX2 (256-bit)
    KN_ISA_AVX512 = 2,   // AVX-512 F, BW, DQ and VL (512-bit)
};

// Variant in force.
int32_t kn_isa(void);

// One of three implementations by the variant in force.
template <class F> inline F kn_isa_pick(F generic, F avx2, F avx512)
{
    const int32_t v = kn_isa();
    return v >= KN_ISA_AVX512 ? avx512 : v == KN_ISA_AVX2 ? avx2 : generic;
}

// The variant a kernel runs where the widest variant is not known to be the fastest on every
// CPU that runs it: the variant in force when one is forced; else the fastest of the variants
// the CPU runs, measured once per kernel at its first use. `choice` holds the kernel's
// measured variant (-1 until measured); probe(v) returns the seconds of a short run of
// variant v, timed in a few interleaved rounds, the best of each kept. Every variant gives
// the same bits, so the choice changes speed only.
int32_t kn_isa_measured(std::atomic<int32_t> &choice, double (*probe)(int32_t variant));
template <class F>
inline F kn_isa_pick_measured(std::atomic<int32_t> &choice, double (*probe)(int32_t), F generic, F avx2, F avx512)
{
    const int32_t v = kn_isa_measured(choice, probe);
    return v >= KN_ISA_AVX512 ? avx512 : v == KN_ISA_AVX2 ? avx2 : generic;
}

// Forces a variant (KN_ISA_GENERIC, KN_ISA_AVX2, KN_ISA_AVX512) for this module, or -1 to
// return to the detected one; -4 for a variant the CPU cannot run (nothing changes).
// Returns the variant in force. Meant for comparisons of the variants, in tests and
// benchmarks; streams keep their state across a change.
KN_API int32_t kn_simd_force(int32_t variant);
// The variant in force, and the best one the CPU runs.
KN_API int32_t kn_simd_variant(void);
KN_API int32_t kn_simd_detected(void);
