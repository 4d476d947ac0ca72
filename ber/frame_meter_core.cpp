// Frame meter.
#include "ber/frame_meter.h"

#include <cmath>
#include <cstdlib>

namespace {
// Four tag bytes with no terminator; they mark a blob as frame meter state in both the header
// write and the header check.
constexpr char TAG[4] = {'F', 'R', 'M', 'M'};
// The blob header followed by the four 8-byte counters.
constexpr uint64_t STATE_BYTES = KN_BLOB_HDR + 4 * 8;
} // namespace

frame_meter *frame_meter_create(uint64_t target_errors, double conf)
{
    // 0 and NaN are swapped for 0.99 before the range test, so NaN never reaches it; 1 and any
    // negative value are still rejected.
    if (conf == 0 || std::isnan(conf)) conf = 0.99;
    if (!(conf > 0 && conf < 1)) return nullptr;
    // calloc zeroes all four counters.
    frame_meter *fm = (frame_meter *)std::calloc(1, sizeof(frame_meter));
    if (!fm) return nullptr;
    // A target of 0 selects 200.
    fm->target_errors = target_errors ? target_errors : 200;
    fm->conf = conf;
    return fm;
}

void frame_meter_destroy(frame_meter *fm) { std::free(fm); }

void frame_meter_reset(frame_meter *fm)
{
    if (!fm) return;
    fm->frames = fm->sync_detected = fm->crc_passed = fm->errors = 0;
}

void frame_meter_add(frame_meter *fm, int sync_ok, int crc)
{
    if (!fm) return;
    fm->frames += 1;
    // A missed sync is an error whatever crc says, and it is not counted in sync_detected.
    if (!sync_ok) {
        fm->errors += 1;
        return;
    }
    fm->sync_detected += 1;
    // A crc below 0 counts as neither passed nor error, so add(1, -1) leaves only frames and
    // sync_detected raised.
    if (crc > 0)
        fm->crc_passed += 1;
    else if (crc == 0)
        fm->errors += 1;
}

uint64_t frame_meter_get_frames(const frame_meter *fm) { return fm->frames; }
uint64_t frame_meter_get_sync_detected(const frame_meter *fm) { return fm->sync_detected; }
uint64_t frame_meter_get_crc_passed(const frame_meter *fm) { return fm->crc_passed; }
uint64_t frame_meter_get_errors(const frame_meter *fm) { return fm->errors; }
int frame_meter_get_enough(const frame_meter *fm) { return fm->errors >= fm->target_errors; }

BerInterval *frame_meter_fer(BerInterval *out, const frame_meter *fm)
{
    return ber_confidence(out, fm->errors, fm->frames, fm->conf);
}

BerInterval *frame_meter_sync_miss(BerInterval *out, const frame_meter *fm)
{
    // Every add raises frames whenever it raises sync_detected, so this difference is the count of
    // missed syncs.
    return ber_confidence(out, fm->frames - fm->sync_detected, fm->frames, fm->conf);
}

uint64_t frame_meter_state_bytes(const frame_meter *) { return STATE_BYTES; }

void frame_meter_get_state(const frame_meter *fm, uint8_t *blob)
{
    // The counters are written in the same order that set_state reads them back.
    kn_wr w{kn_blob_write_header(blob, TAG, 1, STATE_BYTES)};
    w.put(fm->frames).put(fm->sync_detected).put(fm->crc_passed).put(fm->errors);
}

int frame_meter_set_state(frame_meter *fm, const uint8_t *blob)
{
    // Both checks run before any field is written, so a rejected blob leaves the meter unchanged.
    if (!fm || kn_blob_check_header(blob, TAG, 1, STATE_BYTES) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(fm->frames).get(fm->sync_detected).get(fm->crc_passed).get(fm->errors);
    return KN_OK;
}
