// Internal header: named constants shared across the library (phase-accumulator scale and
// loop defaults).
#pragma once

// One turn of a 32-bit phase accumulator, and its inverse (phase word <-> cycles).
inline constexpr double kn_turn = 4294967296.0;    // 2^32
inline constexpr double kn_inv_turn = 0x1p-32;     // 2^-32

// Damping of every second-order loop filter the receivers build (critically damped
// enough to settle in about one loop time constant, with ~4 % overshoot).
inline constexpr double kn_loop_damping = 0.707;
