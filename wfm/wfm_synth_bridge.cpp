// Framing options of scene sources.
#include "wfm/wfm_synth_bridge.h"

#include <cstring>

#include "wfm/ccsds.h"

static const char *const R_NO_BITSTREAM =
    "acquisition-code and sync options frame a waveform's bit stream, and this waveform type carries no bit "
    "stream to frame: the bits, bpsk, qpsk and pn types can be framed, and the dsss type spreads its frame";
static const char *const R_NO_PAYLOAD =
    "a frame needs a payload: literal bits, a payload generator, or a bounded payload length that the "
    "waveform's own PN fills";
static const char *const R_NO_DATA_CODE =
    "a DSSS burst spreads its frame, so a data code is required whenever there are frame bits (sync or "
    "payload) to spread";
static const char *const R_RS_DEPTH =
    "the Reed-Solomon interleaving depth must be 1, 2, 3, 4, 5 or 8 (CCSDS 131.0-B-3 section 4.3.5.1)";
static const char *const R_RS_LENGTH =
    "the Reed-Solomon code needs the payload (plus its CRC, if any) to be exactly 223 x depth octets; virtual "
    "fill is not implemented, so a short frame is refused rather than padded";
static const char *const R_INTERLEAVE =
    "interleaving needs the data group (payload, its CRC if any, and the outer code's check symbols) to be a "
    "whole number of depth x unit units; the column count follows from the span, and a remainder has nowhere "
    "to go, so it is refused rather than padded";
static const char *const R_LAYOUT =
    "this frame description does not lay out: a field that declares a length but supplies no bits is DERIVED "
    "and must name the stage that fills it (`derived_by` = the stage's index plus one), a derived field must "
    "be the last field its stage covers, and an emitting stage must be the only one and must cover the whole "
    "frame";

KN_API int wfm_source_has_frame(const wfm_source *s)
{
    if (!s) return 0;
    return s->frame || (s->acq_code.nbits && s->acq_reps) || s->sync.nbits || s->asm_ || s->rs_depth ||
           s->interleave || s->randomise || s->conv;
}

static const uint8_t *asm_bits()
{
    static const struct Marker {
        uint8_t bits[32];
        Marker() { ccsds_tm_asm_bits(bits); }
    } marker;
    return marker.bits;
}

KN_API int wfm_source_describe_frame(const wfm_source *s, wfm_frame_desc *desc)
{
    if (!s || !desc) return -1;
    if (s->frame) {
        *desc = *s->frame;
        return 0;
    }
    *desc = wfm_frame_desc{};
    const char *first = nullptr;
    if (s->asm_) {
        wfm_seq_gen g{};
        g.kind = WFM_SEQ_LITERAL;
        g.nbits = CCSDS_TM_ASM_BITS;
        g.bits = asm_bits();
        if (wfm_frame_add_field(desc, "asm", &g, 0) < 0) return -1;
        first = "asm";
    }
    if (s->type != WFM_DSSS && s->acq_code.nbits && s->acq_reps) {
        if (wfm_frame_add_field(desc, "preamble", &s->acq_code, s->acq_reps) < 0) return -1;
        if (!first) first = "preamble";
    }
    if (s->sync.nbits) {
        if (wfm_frame_add_field(desc, "sync", &s->sync, 0) < 0) return -1;
        if (!first) first = "sync";
    }
    if (wfm_frame_add_field(desc, "payload", &s->payload, 0) < 0) return -1;
    if (!first) first = "payload";
    const char *last = "payload";
    if (s->crc) {
        if (wfm_frame_add_derived(desc, "crc", 16) < 0) return -1;
        last = "crc";
    }
    if (s->rs_depth) {
        if (wfm_frame_add_derived(desc, "rs_parity", (uint64_t)s->rs_depth * 256) < 0) return -1;
        last = "rs_parity";
    }
    int k;
    if (s->crc && wfm_frame_add_stage(desc, WFM_STAGE_CRC16, "payload", "crc") < 0) return -1;
    if (s->rs_depth) {
        if ((k = wfm_frame_add_stage(desc, WFM_STAGE_RS, "payload", "rs_parity")) < 0) return -1;
        desc->stages[k].depth = s->rs_depth;
    }
    if (s->randomise) {
        if ((k = wfm_frame_add_stage(desc, WFM_STAGE_RANDOMISE, "payload", last)) < 0) return -1;
        desc->stages[k].depth = s->randomise;
    }
    if (s->interleave) {
        if ((k = wfm_frame_add_stage(desc, WFM_STAGE_INTERLEAVE, "payload", last)) < 0) return -1;
        desc->stages[k].depth = s->interleave;
        desc->stages[k].unit_bits = s->interleave_unit;
    }
    if (s->conv) {
        if ((k = wfm_frame_add_stage(desc, WFM_STAGE_CONV, first, last)) < 0) return -1;
        desc->stages[k].emit_num = 2;
        desc->stages[k].emit_den = 1;
    }
    return 0;
}

// The data group must split into whole depth x unit interleaver units.
static bool interleaves(uint64_t group, uint32_t depth, uint32_t unit)
{
    const uint64_t u = (uint64_t)depth * (unit ? unit : 1);
    return group % u == 0;
}

KN_API const char *wfm_source_frame_error(const wfm_source *s)
{
    if (!wfm_source_has_frame(s)) return nullptr;
    switch (s->type) {
    case WFM_DSSS:
        if (s->symbol_rate > 0.0) return nullptr;
        if ((s->sync.nbits || s->payload.nbits) && s->data_code.nbits == 0) return R_NO_DATA_CODE;
        break;
    case WFM_PN: case WFM_BPSK: case WFM_QPSK: case WFM_BITS:
        if (s->payload.nbits == 0) return R_NO_PAYLOAD;
        break;
    default:
        return R_NO_BITSTREAM;
    }
    const uint32_t d = s->rs_depth, il = s->interleave;
    if (d > 5 && d != 8) return R_RS_DEPTH;
    // Payload lengths come from the scene: sums that wrap cannot match any real frame.
    uint64_t group = s->payload.nbits;
    if (s->crc && !kn_add_ok(group, 16, &group)) return d ? R_RS_LENGTH : R_INTERLEAVE;
    if (d) {
        if (group != (uint64_t)d * 1784) return R_RS_LENGTH;
        group += (uint64_t)d * 256;
        if (il && !interleaves(group, il, s->interleave_unit)) return R_INTERLEAVE;
    } else if (il && (group == 0 || !interleaves(group, il, s->interleave_unit))) {
        return R_INTERLEAVE;
    }
    wfm_frame_desc desc;
    wfm_frame_lay lay;
    if (wfm_source_describe_frame(s, &desc) != 0 || wfm_frame_desc_layout(&desc, &lay) != 0) return R_LAYOUT;
    return nullptr;
}
