// Frame meter: frame error and sync-miss rates, one call per frame, with a target count
// of frame errors.
#pragma once

#include "ber/ber_theory.h"

struct frame_meter {
    uint64_t target_errors;
    double conf;
    uint64_t frames, sync_detected, crc_passed, errors;
};

// A meter with zero counters. target_errors: frame errors after which get_enough reports 1, 0
// selects 200. conf: two-sided confidence level of the intervals, in (0, 1); 0 or NaN selects 0.99.
// Null for a conf outside [0, 1) or exhausted memory.
KN_API frame_meter *frame_meter_create(uint64_t target_errors, double conf);
// Frees the meter; null is accepted.
KN_API void frame_meter_destroy(frame_meter *fm);
// Zeroes the four counters; target_errors and conf are kept. Null is accepted.
KN_API void frame_meter_reset(frame_meter *fm);
// crc: > 0 passed, 0 failed, < 0 no CRC carried. A frame without sync is an error.
KN_API void frame_meter_add(frame_meter *fm, int sync_ok, int crc);
// The counters, and 1 once errors >= target_errors (else 0) from get_enough.
KN_API uint64_t frame_meter_get_frames(const frame_meter *fm);
KN_API uint64_t frame_meter_get_sync_detected(const frame_meter *fm);
KN_API uint64_t frame_meter_get_crc_passed(const frame_meter *fm);
KN_API uint64_t frame_meter_get_errors(const frame_meter *fm);
KN_API int frame_meter_get_enough(const frame_meter *fm);
// Frame error rate interval, ber_confidence(errors, frames, conf), written into out; sync_miss
// gives that of the frames - sync_detected missed syncs. Both return out.
KN_API BerInterval *frame_meter_fer(BerInterval *out, const frame_meter *fm);
KN_API BerInterval *frame_meter_sync_miss(BerInterval *out, const frame_meter *fm);
// "FRMM" state blob (48 bytes): the four counters; target and conf are not in it. set_state returns
// 0, or -4 (KN_EREJECT) for a null meter or a wrong header, with nothing changed.
KN_API uint64_t frame_meter_state_bytes(const frame_meter *fm);
KN_API void frame_meter_get_state(const frame_meter *fm, uint8_t *blob);
KN_API int frame_meter_set_state(frame_meter *fm, const uint8_t *blob);
