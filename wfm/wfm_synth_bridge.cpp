// Framing options of scene sources, their SNR conversion, and synthesisers made and loaded
// from sources.
#include "wfm/wfm_synth_bridge.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "wfm/ccsds.h"
#include "wfm/ccsds_frame.h"
#include "wfm/wfm_dsp.h"
#include "wfm/wfm_synth.h"

// 10 log10(2): the bits per QPSK symbol, in dB.
static const double QPSK_BITS_DB = 3.010299956639812;

// Subtracts 10 log10(N) for the samples in one symbol. Example: bpsk, mode 0, sps 4, snr 10 gives
// 10 - 6.02 = 3.98 dB. For dsss with sps 2, 31 code bits and no sps_sym, N is 62, so 17.92 dB is
// subtracted.
KN_API double wfm_snr_over_fs(uint32_t snr_mode, uint32_t type, int32_t sps, uint64_t nchips, double sps_sym,
                              double snr)
{
    double n = sps > 0 ? (double)sps : 1.0;
    if (type == WFM_DSSS) {
        // A positive sps_sym replaces the whole chip-based product, so fs and the symbol rate win
        // over sps and the code length.
        if (sps_sym > 0.0) n = sps_sym;
        else if (nchips) n *= (double)nchips;
        if (!(n > 0.0)) n = 1.0;
    }
    const double per_symbol = 10.0 * std::log10(n);
    switch (snr_mode) {
    case 0:
        if (type == WFM_BPSK || type == WFM_QPSK || type == WFM_DSSS) return snr - per_symbol;
        return snr;
    case 2:
        // Eb/N0 for qpsk: two bits per symbol add 3.01 dB before the spread is removed. Example:
        // 10 dB at sps 8 gives 10 + 3.01 - 9.03 = 3.98 dB.
        return (type == WFM_QPSK ? snr + QPSK_BITS_DB : snr) - per_symbol;
    case 3:
        return snr - per_symbol;
    default:
        return snr;
    }
}

// Returns early with the source's own snr and mode unless the source is DSSS and its snr is below
// 100. The synthesiser adds noise only below 100, so a higher value passes through untouched and
// still means no noise. The synthesiser's own conversion knows only samples per symbol and leaves
// DSSS unconverted in auto mode, so DSSS is converted here from the full data-symbol length and
// handed over as mode 1, which wfm_snr_over_fs leaves unchanged. Example: fs 1e6 and symbol_rate
// 1e3 give sps_sym 1000, so 30 dB becomes 0 dB per sample.
KN_API double wfm_source_create_snr(const wfm_source *src, uint32_t *mode_out, double fs, double snr)
{
    if (!src) return snr;
    if (mode_out) *mode_out = src->snr_mode;
    if (src->type != WFM_DSSS || !(snr < 100.0)) return snr;
    // Without a positive fs and symbol rate, sps_sym is 0 and the conversion falls back to sps
    // times the data-code length.
    const double sps_sym = fs > 0.0 && src->symbol_rate > 0.0 ? fs / src->symbol_rate : 0.0;
    if (mode_out) *mode_out = 1;
    return wfm_snr_over_fs(src->snr_mode, WFM_DSSS, src->sps, src->data_code.nbits, sps_sym, snr);
}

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
    // An acquisition code counts only when it is both non-empty and sent at least once (acq_reps
    // non-zero).
    return s->frame || (s->acq_code.nbits && s->acq_reps) || s->sync.nbits || s->asm_ || s->rs_depth ||
           s->interleave || s->randomise || s->conv;
}

// Built once, on first use, into static storage. Descriptions can therefore point at these marker
// bits after the call returns.
static const uint8_t *asm_bits()
{
    static const struct Marker {
        uint8_t bits[32];
        Marker() { ccsds_tm_asm_bits(bits); }
    } marker;
    return marker.bits;
}

// Without an explicit frame, the fields are laid out in the order asm, preamble, sync, payload,
// crc, rs_parity, and stages are then added over them. Example: crc plus rs_depth 2 gives crc (16
// bits) and rs_parity (512 bits), a CRC16 stage over payload..crc and an RS stage over
// payload..rs_parity.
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
    // DSSS is left out here because its acquisition code is passed separately when the frame is
    // spread, as wfm_dsss_desc_nchips shows.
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
        // 256 check bits (32 octets) per interleaved codeword. Example: depth 2 gives a 512-bit
        // derived field.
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
        // The convolutional stage alone spans from the first field (asm, preamble or sync) to the
        // last. Its emit ratio is set to 2/1.
        if ((k = wfm_frame_add_stage(desc, WFM_STAGE_CONV, first, last)) < 0) return -1;
        desc->stages[k].emit_num = 2;
        desc->stages[k].emit_den = 1;
    }
    return 0;
}

// The data group must split into whole depth x unit interleaver units.
static bool interleaves(uint64_t group, uint32_t depth, uint32_t unit)
{
    // A unit of 0 counts as 1. Example: group 2040, depth 2 and unit 8 give u = 16. 2040 is not a
    // multiple of 16, so the group is refused.
    const uint64_t u = (uint64_t)depth * (unit ? unit : 1);
    return group % u == 0;
}

KN_API const char *wfm_source_frame_error(const wfm_source *s)
{
    if (!wfm_source_has_frame(s)) return nullptr;
    switch (s->type) {
    case WFM_DSSS:
        // A continuous DSSS source (positive symbol rate) is accepted as it stands, and none of
        // the checks below apply to it.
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
    // Depth 0 means no Reed-Solomon code. Of the other values, only 1 to 5 and 8 pass.
    if (d > 5 && d != 8) return R_RS_DEPTH;
    // Payload lengths come from the scene: sums that wrap cannot match any real frame.
    uint64_t group = s->payload.nbits;
    // When the CRC addition wraps, the reason reported is the one for whichever length check would
    // have followed.
    if (s->crc && !kn_add_ok(group, 16, &group)) return d ? R_RS_LENGTH : R_INTERLEAVE;
    if (d) {
        // 1784 bits is 223 octets. Example: depth 1 with a CRC needs a 1768-bit payload, and the
        // group then grows to 1784 + 256 = 2040.
        if (group != (uint64_t)d * 1784) return R_RS_LENGTH;
        group += (uint64_t)d * 256;
        // Example: a group of 2040 interleaves at depth 5 with unit 8 (51 units of 40 bits) but
        // not at depth 2 with unit 8.
        if (il && !interleaves(group, il, s->interleave_unit)) return R_INTERLEAVE;
    } else if (il && (group == 0 || !interleaves(group, il, s->interleave_unit))) {
        return R_INTERLEAVE;
    }
    wfm_frame_desc desc;
    wfm_frame_lay lay;
    // The layout is checked last. It is the only check that covers an explicit frame description's
    // fields and stages.
    if (wfm_source_describe_frame(s, &desc) != 0 || wfm_frame_desc_layout(&desc, &lay) != 0) return R_LAYOUT;
    return nullptr;
}

// ---- bridge: synthesisers made from sources ------------------------------------------------

namespace {

// Bytes owned for the length of one call.
struct Bytes {
    // Freed on every return path of the calling function. Each object here is allocated at most
    // once.
    uint8_t *p = nullptr;
    ~Bytes() { free(p); }
    bool alloc(uint64_t n) { return (p = (uint8_t *)kn_calloc(n, 1)) != nullptr; }
};

bool has_literal(const wfm_seq_gen &g) { return g.kind == WFM_SEQ_LITERAL && g.bits && g.nbits; }

// Exactly the generator's nbits bits, expanded into out.
bool expand(const wfm_seq_gen &g, Bytes &out)
{
    // One byte per bit. The expansion fails if the generator yields fewer than nbits bits.
    return out.alloc(g.nbits) && wfm_seq_bits(&g, out.p, g.nbits) == g.nbits;
}

wfm_frame_ops tm_ops()
{
    wfm_frame_ops ops;
    ccsds_tm_frame_ops(&ops, nullptr);
    return ops;
}

// A symbol rate that is not positive (NaN included) marks a burst source.
bool is_burst_dsss(const wfm_source *s) { return s->type == WFM_DSSS && !(s->symbol_rate > 0.0); }

}  // namespace

KN_API int32_t wfm_source_attach_frame(wfm_synth *synth, const wfm_source *s)
{
    if (!s) return 0;
    const uint32_t t = s->type;
    if ((t != WFM_PN && t != WFM_BPSK && t != WFM_QPSK && t != WFM_BITS) || s->payload.nbits == 0) return 0;
    // A bits source's modulation is passed as bits per symbol, and wfm_synth_set_bits refuses
    // values above 3.
    const uint32_t per_symbol = t == WFM_BITS ? s->modulation : t == WFM_QPSK ? 2 : 1;
    Bytes bits;
    uint64_t n;
    if (wfm_source_has_frame(s)) {
        wfm_frame_desc desc;
        wfm_frame_lay lay;
        // The layout is repeated here because this function can be called without
        // wfm_source_frame_error having run first.
        if (wfm_source_describe_frame(s, &desc) != 0 || wfm_frame_desc_layout(&desc, &lay) != 0) return -1;
        n = lay.total_bits;
        if (n == 0 || !bits.alloc(n)) return -1;
        const wfm_frame_ops ops = tm_ops();
        if (wfm_frame_assemble(&desc, &ops, bits.p, n) != n) return -1;
    } else {
        // An unframed non-bits source has nothing to load, so its synthesiser keeps running from
        // its own generator.
        if (t != WFM_BITS) return 0;
        n = s->payload.nbits;
        if (!expand(s->payload, bits)) return -1;
    }
    return wfm_synth_set_bits(synth, bits.p, n, per_symbol);
}

KN_API int32_t wfm_source_attach_dsss(wfm_synth *synth, const wfm_source *s, double fs)
{
    if (!s || s->type != WFM_DSSS) return 0;
    if (!is_burst_dsss(s)) {
        // Chips per data symbol. Example: fs 1e6, symbol_rate 1e3 and sps 10 give 100. With sps 0,
        // k is 0, which wfm_synth_set_dsss_cont refuses.
        const double k = s->sps > 0 ? fs / (s->symbol_rate * s->sps) : 0.0;
        // Data mode 0 when data is 1, mode 1 for a literal payload (its bits passed as they
        // stand), otherwise mode 2 (data bits drawn from the PN generator).
        const uint32_t mode = s->data == 1 ? 0 : has_literal(s->payload) ? 1 : 2;
        Bytes code;
        if (s->data_code.nbits == 0 || !expand(s->data_code, code)) return -1;
        return wfm_synth_set_dsss_cont(synth, code.p, s->data_code.nbits, mode, s->payload.bits, s->payload.nbits,
                                       k);
    }
    wfm_frame_desc desc;
    if (wfm_source_describe_frame(s, &desc) != 0) return -1;
    const uint64_t acq_len = s->acq_code.nbits, code_len = s->data_code.nbits;
    // Zero chips means the burst does not describe, so it is refused before anything is allocated.
    const uint64_t n = wfm_dsss_desc_nchips(&desc, acq_len, s->acq_reps, code_len);
    Bytes chips, acq, code;
    if (n == 0 || !chips.alloc(n)) return -1;
    if ((acq_len && !expand(s->acq_code, acq)) || (code_len && !expand(s->data_code, code))) return -1;
    const wfm_frame_ops ops = tm_ops();
    if (wfm_dsss_desc_chips(&desc, &ops, acq.p, acq_len, s->acq_reps, code.p, code_len, chips.p, n) != n)
        return -1;
    return wfm_synth_set_dsss_chips(synth, chips.p, n);
}

KN_API uint64_t wfm_source_dsss_nchips(const wfm_source *s)
{
    if (!s || !is_burst_dsss(s)) return 0;
    wfm_frame_desc desc;
    if (wfm_source_describe_frame(s, &desc) != 0) return 0;
    return wfm_dsss_desc_nchips(&desc, s->acq_code.nbits, s->acq_reps, s->data_code.nbits);
}

// The source's checks before anything is made: a bits source must carry a pattern, a
// symbols source its symbols, a burst its chips and a continuous DSSS stream its code.
static bool complete(const wfm_source *s)
{
    switch (s->type) {
    case WFM_BITS: return has_literal(s->payload);
    case WFM_SYMBOLS: return s->symbols && s->n_symbols;
    case WFM_DSSS:
        if (!is_burst_dsss(s)) return s->data_code.nbits != 0;
        // A burst counts as complete when the flat DSSS chip count from sync, payload and CRC is
        // non-zero.
        return wfm_frame_dsss_nchips(s->acq_code.nbits, s->acq_reps, s->data_code.nbits, s->sync.nbits,
                                     s->payload.nbits, (int)s->crc) != 0;
    default: return true;
    }
}

static bool shaped_type(uint32_t t)
{
    return t == WFM_PN || t == WFM_BPSK || t == WFM_QPSK || t == WFM_BITS || t == WFM_SYMBOLS || t == WFM_DSSS;
}

// RRC pulse at the synthesiser's own samples per symbol (the source's sps may be below 1,
// which the synthesiser counts as 1). A negative span has no pulse, and taps that cannot be
// allocated leave the synthesiser rectangular.
static void shape(wfm_synth *synth, const wfm_source *s)
{
    // The synthesiser clamps its sps to at least 1, so the tap count never collapses.
    const int32_t sps = wfm_synth_get_nsps(synth);
    if (s->rrc_span < 0) return;
    // Example: span 4 at 8 samples per symbol gives 2·4·8+1 = 65 taps. The result of
    // wfm_synth_set_rrc is ignored, so a refusal leaves the pulse rectangular.
    const uint64_t n = 2 * (uint64_t)s->rrc_span * (uint64_t)sps + 1;
    float *taps = (float *)kn_calloc(n, sizeof(float));
    if (!taps) return;
    wfm_rrc_taps(sps, s->rrc_span, taps, s->rrc_beta);
    wfm_synth_set_rrc(synth, taps, n);
    free(taps);
}

// Order matters here. Checks run before creation; the frame bits, symbols and DSSS load follow in
// turn, each returning 0 when it does not apply. The pulse is shaped last, after loading
// succeeded, and a failed load destroys the synthesiser.
KN_API wfm_synth *wfm_source_to_synth(const wfm_source *s, double fs)
{
    if (!s || !complete(s) || wfm_source_frame_error(s)) return nullptr;
    uint32_t mode = s->snr_mode;
    const double snr = wfm_source_create_snr(s, &mode, fs, s->snr);
    wfm_synth *synth = wfm_synth_create(s->type, (int32_t)mode, s->seed, s->sps, (uint32_t)s->pn_length, s->pn_poly,
                                        fs, s->freq, snr, s->f_end, (int32_t)s->lfsr);
    if (!synth) return nullptr;
    int32_t rc = wfm_source_attach_frame(synth, s);
    if (rc == 0 && s->type == WFM_SYMBOLS) rc = wfm_synth_set_symbols(synth, (const kn_cf32 *)s->symbols, s->n_symbols);
    if (rc == 0) rc = wfm_source_attach_dsss(synth, s, fs);
    if (rc != 0) {
        wfm_synth_destroy(synth);
        return nullptr;
    }
    if (s->rrc == 1 && shaped_type(s->type)) shape(synth, s);
    return synth;
}
