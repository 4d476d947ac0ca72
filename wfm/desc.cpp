/*
 * Describes telemetry frames as ordered bit fields with processing stages laid over them, and
 * supplies the handler table the frame engine calls for each stage kind. ccsds_tm_frame_describe
 * builds a fixed three-field layout from frame options, while ccsds_tm_frame_desc_of builds a
 * variable layout from a configuration and adds fields and stages only for enabled features.
 * Stages refer to fields by first index and count, so both builders track the payload index and
 * the check fields after it. The outer code and randomiser handlers work in place on one bit per
 * byte, and the inner code handler only emits.
 */
#include "wfm/ccsds_frame.h"

#include <pthread.h>

namespace {

// Bits in one codeword of the outer code; an outer stage spans depth times this.
constexpr uint64_t CODEWORD_BITS = 8 * CCSDS_TM_RS_N;
constexpr uint32_t MAX_DEPTH = 8;

// Shared marker bits, filled on first use; pthread_once makes concurrent first callers wait for a
// single fill.
uint8_t g_marker[CCSDS_TM_ASM_BITS];
pthread_once_t g_marker_once = PTHREAD_ONCE_INIT;

void fill_marker() { ccsds_tm_asm_bits(g_marker); }

const uint8_t *marker_bits()
{
    pthread_once(&g_marker_once, fill_marker);
    return g_marker;
}

// The outer code covers exactly depth codewords of bits; the block codec refuses depths
// 6 and 7 itself.
bool outer_span_ok(const wfm_frame_stage *st, const uint8_t *bits, uint64_t nbits)
{
    return st && bits && st->depth >= 1 && st->depth <= MAX_DEPTH && nbits == st->depth * CODEWORD_BITS;
}

int outer_in_unit(const wfm_frame_stage *st, uint8_t *bits, uint64_t nbits, void *)
{
    if (!outer_span_ok(st, bits, nbits)) return -1;
    // Both buffers are sized for the largest depth, which outer_span_ok has already enforced. The
    // first depth times RS_K octets of bits are packed as data and encoded, and the n octets of
    // the block are unpacked back over the whole span, parity included.
    uint8_t data[MAX_DEPTH * CCSDS_TM_RS_K], block[MAX_DEPTH * CCSDS_TM_RS_N];
    ccsds_tm_pack(bits, st->depth * CCSDS_TM_RS_K, data);
    const uint64_t n = ccsds_tm_rs_encode_block(data, st->depth, block);
    if (n == 0) return -1;
    ccsds_tm_unpack(block, n, bits);
    return 0;
}

int outer_undo(const wfm_frame_stage *st, uint8_t *bits, uint64_t nbits, wfm_frame_verdict *v, void *)
{
    if (!outer_span_ok(st, bits, nbits)) return -1;
    uint8_t block[MAX_DEPTH * CCSDS_TM_RS_N];
    const uint64_t n = st->depth * CCSDS_TM_RS_N;
    ccsds_tm_pack(bits, n, block);
    ccsds_tm_rs_stats s;
    // A decode result of 0 is a failure. Otherwise the corrected block replaces the bits, and the
    // verdict counts the codewords, those that did not fail, and the corrections taken from the
    // stats.
    if (ccsds_tm_rs_decode_block(block, st->depth, &s) == 0) return -1;
    ccsds_tm_unpack(block, n, bits);
    if (v) *v = wfm_frame_verdict{st->depth, st->depth - s.failed, s.corrected, s.symbols_corrected, 1};
    return 0;
}

const ccsds_tm_rand_table *rand_table(const wfm_frame_stage *st)
{
    // Depth 2 on the randomiser stage selects the legacy table; any other depth, or a null stage,
    // selects the standard one.
    return st && st->depth == 2 ? &CCSDS_TM_RAND_LEGACY : &CCSDS_TM_RAND;
}

int rand_in_unit(const wfm_frame_stage *st, uint8_t *bits, uint64_t nbits, void *)
{
    // Randomising is an XOR with the sequence, so this same call both applies and removes it.
    ccsds_tm_randomise_with(rand_table(st), bits, nbits);
    return 0;
}

int rand_undo(const wfm_frame_stage *st, uint8_t *bits, uint64_t nbits, wfm_frame_verdict *v, void *)
{
    ccsds_tm_randomise_with(rand_table(st), bits, nbits);
    if (v) *v = wfm_frame_verdict{1, 1, 0, 0, 1};
    return 0;
}

// The frame may lie in the last frame_bits bits of out: the encoder reads each bit before
// its outputs reach it.
uint64_t inner_emit(const wfm_frame_stage *, const uint8_t *frame, uint64_t frame_bits, uint8_t *out,
                    uint64_t cap, void *ctx)
{
    // With no context each call starts from state 0; a context pointing to a uint32_t carries the
    // encoder state between frames.
    uint32_t fresh = 0;
    return conv_encode(ctx ? static_cast<uint32_t *>(ctx) : &fresh, &CCSDS_TM_CONV, frame, frame_bits, out, cap);
}

// The outer code and randomiser transform bits in place and can be undone, while the inner code
// only emits, because its output is longer than its input.
const wfm_frame_op OPS[3] = {
    {WFM_STAGE_RS, outer_in_unit, nullptr, outer_undo},
    {WFM_STAGE_RANDOMISE, rand_in_unit, nullptr, rand_undo},
    {WFM_STAGE_CONV, nullptr, inner_emit, nullptr},
};

// Unnamed fields and stages, appended without the name-based builders.
uint32_t literal(wfm_frame_desc *d, const uint8_t *bits, uint64_t nbits, uint64_t reps)
{
    // Writes at index n_fields and returns that index. Members not set here keep the zero of the
    // descriptor reset that both builders do first.
    wfm_frame_field &f = d->fields[d->n_fields];
    f.gen.kind = WFM_SEQ_LITERAL;
    f.gen.bits = bits;
    f.gen.nbits = nbits;
    f.reps = reps;
    return d->n_fields++;
}

// Callers pass derived_by 1 for a field right after the payload, and 2 for parity that follows a
// CRC field.
uint32_t derived(wfm_frame_desc *d, uint64_t bits, uint32_t derived_by)
{
    wfm_frame_field &f = d->fields[d->n_fields];
    f.bits = bits;
    f.derived_by = derived_by;
    return d->n_fields++;
}

wfm_frame_stage &stage(wfm_frame_desc *d, uint32_t kind, uint32_t first, uint32_t n_fields, uint32_t depth)
{
    // Returns the new stage by reference so a caller can then set its emit ratio or unit size.
    wfm_frame_stage &s = d->stages[d->n_stages++];
    s.kind = kind;
    s.first_field = first;
    s.n_fields = n_fields;
    s.depth = depth;
    return s;
}

} // namespace

KN_API void ccsds_tm_frame_ops(wfm_frame_ops *ops, void *context)
{
    if (!ops) return;
    ops->entries = OPS;
    ops->count = 3;
    ops->context = context;
}

KN_API int ccsds_tm_frame_describe(const ccsds_tm_opts *opts, uint64_t payload_octets, const uint8_t *payload_bits,
                                   wfm_frame_desc *desc)
{
    // A layout call with a null layout only validates. It refuses null options and payload 0, and
    // with the outer code it also refuses a bad depth or a payload other than depth times RS_K
    // octets.
    if (!desc || ccsds_tm_frame_layout(opts, payload_octets, nullptr) == 0) return -1;
    *desc = wfm_frame_desc{};
    const uint32_t I = opts->rs_depth;
    // The marker field is added even when absent, as 0 bits, so the indices stay fixed: 0 marker,
    // 1 payload, 2 parity.
    literal(desc, marker_bits(), opts->asm_ ? CCSDS_TM_ASM_BITS : 0, 0);
    literal(desc, payload_bits, payload_octets * 8, 0);
    derived(desc, (uint64_t)I * 8 * CCSDS_TM_RS_PARITY, 1);
    // A field count of 0 keeps a stage in place but disabled. The outer code spans payload and
    // parity; the randomiser spans the same two fields, or the payload alone when there is no
    // parity.
    stage(desc, WFM_STAGE_RS, 1, I ? 2 : 0, I);
    stage(desc, WFM_STAGE_RANDOMISE, 1, opts->randomise ? (I ? 2 : 1) : 0, 0);
    // The inner code spans all three fields, marker included, and emits two bits per input bit.
    wfm_frame_stage &conv = stage(desc, WFM_STAGE_CONV, 0, opts->conv ? 3 : 0, 0);
    conv.emit_num = 2;
    conv.emit_den = 1;
    return 0;
}

KN_API int ccsds_tm_frame_desc_of(const ccsds_tm_desc_cfg *cfg, wfm_frame_desc *desc)
{
    if (!cfg || !desc) return -1;
    *desc = wfm_frame_desc{};
    // Fields are added only for enabled features, so the payload index depends on what precedes it
    // and is kept for the stages.
    if (cfg->asm_) literal(desc, marker_bits(), CCSDS_TM_ASM_BITS, 0);
    if (cfg->preamble_nbits && cfg->preamble_reps)
        literal(desc, cfg->preamble_bits, cfg->preamble_nbits, cfg->preamble_reps);
    if (cfg->sync_nbits) literal(desc, cfg->sync_bits, cfg->sync_nbits, 0);
    const uint32_t payload = literal(desc, cfg->payload_bits, cfg->payload_nbits, 0);
    if (cfg->crc) derived(desc, 16, 1);
    if (cfg->rs_depth) derived(desc, (uint64_t)cfg->rs_depth * 8 * CCSDS_TM_RS_PARITY, cfg->crc ? 2 : 1);
    // For example, with CRC and outer code both on, the payload, CRC and parity fields give 3.
    const uint32_t data_fields = desc->n_fields - payload; // payload and its check fields

    // The CRC stage covers the payload and its own check field.
    if (cfg->crc) stage(desc, WFM_STAGE_CRC16, payload, 2, 0);
    if (cfg->rs_depth) stage(desc, WFM_STAGE_RS, payload, data_fields, cfg->rs_depth);
    // The randomiser stage's depth is cfg->randomise itself, so a value of 2 selects the legacy
    // table in rand_table.
    if (cfg->randomise) stage(desc, WFM_STAGE_RANDOMISE, payload, data_fields, cfg->randomise);
    if (cfg->interleave_depth)
        stage(desc, WFM_STAGE_INTERLEAVE, payload, data_fields, cfg->interleave_depth).unit_bits = cfg->interleave_unit;
    if (cfg->conv) {
        // The inner code covers every field, including preamble, sync and marker.
        wfm_frame_stage &conv = stage(desc, WFM_STAGE_CONV, 0, desc->n_fields, 0);
        conv.emit_num = 2;
        conv.emit_den = 1;
    }
    return 0;
}
