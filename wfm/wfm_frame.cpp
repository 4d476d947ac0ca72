/*
 * Builds bit frames from a description of fields and stages, and checks received ones. Builders
 * fill a wfm_frame_desc with generated fields (a sequence generator repeated reps times), derived
 * fields that a stage fills, and stages that each cover a run of consecutive fields.
 * wfm_frame_desc_layout turns the description into offsets, lengths, stage spans and an output
 * length. assemble writes the generated bits, zeroes the derived ones and runs the stages in
 * order: each either works in place over its span or is the single stage that emits the whole
 * output. wfm_frame_check undoes the stages in reverse; a caller's op table is searched before the
 * built-in CRC-16 and interleave ops.
 */
#include "wfm/wfm_frame.h"
#include "wfm/gold.h"
#include "wfm/pn.h"

#include <cstring>

KN_API const char *const SEQ_KIND_NAMES[4] = {"literal", "pn", "gold", "dotted"};
KN_API const char *const STAGE_KIND_NAMES[5] = {"crc16", "rs", "randomise", "conv", "interleave"};

// ---- sequence generators ----------------------------------------------------------------

KN_API uint64_t wfm_seq_bits(const wfm_seq_gen *gen, uint8_t *out, uint64_t cap)
{
    // Returns 0 without writing when nbits is zero or exceeds cap; every kind that succeeds
    // returns exactly nbits.
    if (!gen || !out || gen->nbits == 0 || gen->nbits > cap) return 0;
    const uint64_t n = gen->nbits;
    switch (gen->kind) {
    case WFM_SEQ_LITERAL:
        if (!gen->bits) return 0;
        for (uint64_t i = 0; i < n; ++i) out[i] = gen->bits[i] & 1;
        return n;
    case WFM_SEQ_PN: {
        // A zero seed is replaced by 1, and any lfsr value other than 1 is passed as 0.
        pn *g = pn_create(pn_poly_or_default(gen->poly, gen->reg_bits), gen->seed ? gen->seed : 1,
                          gen->reg_bits, gen->lfsr == 1 ? 1 : 0);
        if (!g) return 0;
        pn_generate(g, n, out, n);
        pn_destroy(g);
        return n;
    }
    case WFM_SEQ_GOLD: {
        gold *g = gold_create(gen->taps_a, gen->seed_a ? gen->seed_a : 1, gen->taps_b,
                              gen->seed_b ? gen->seed_b : 1, gen->reg_bits);
        if (!g) return 0;
        gold_generate(g, n, out, n);
        gold_destroy(g);
        return n;
    }
    case WFM_SEQ_DOTTED:
        // Alternating bits starting with 1: 1, 0, 1, 0 and so on.
        for (uint64_t i = 0; i < n; ++i) out[i] = (uint8_t)((i & 1) ^ 1);
        return n;
    default:
        return 0;
    }
}

// ---- builders -------------------------------------------------------------------------------

KN_API int wfm_frame_field_index(const wfm_frame_desc *desc, const char *name)
{
    if (!desc || !name) return -1;
    // The count is clamped so an oversized n_fields cannot index past the fields array; unnamed
    // fields never match, and names compare over at most WFM_FRAME_NAME_LEN characters.
    const uint32_t n = desc->n_fields < WFM_FRAME_MAX_FIELDS ? desc->n_fields : (uint32_t)WFM_FRAME_MAX_FIELDS;
    for (uint32_t i = 0; i < n; ++i) {
        const char *f = desc->fields[i].name;
        if (f[0] && std::strncmp(f, name, WFM_FRAME_NAME_LEN) == 0) return (int)i;
    }
    return -1;
}

// The stored form of a name: its first 15 characters ("" for null).
static void stored_name(const char *name, char out[WFM_FRAME_NAME_LEN])
{
    std::memset(out, 0, WFM_FRAME_NAME_LEN);
    // After the zero fill at most WFM_FRAME_NAME_LEN - 1 characters are copied, so the stored name
    // is always terminated.
    if (name) std::memcpy(out, name, strnlen(name, WFM_FRAME_NAME_LEN - 1));
}

// Index for a new field named name, or -1 when the description is full or a field of
// that stored name exists (names stay unique after truncation).
static int next_field(const wfm_frame_desc *desc, const char *name, char stored[WFM_FRAME_NAME_LEN])
{
    if (desc->n_fields >= WFM_FRAME_MAX_FIELDS) return -1;
    stored_name(name, stored);
    // Empty names skip the uniqueness test, so any number of unnamed fields can be added, but none
    // of them can be found by name later.
    if (stored[0] && wfm_frame_field_index(desc, stored) >= 0) return -1;
    return (int)desc->n_fields;
}

KN_API int wfm_frame_add_field(wfm_frame_desc *desc, const char *name, const wfm_seq_gen *gen, uint64_t reps)
{
    char stored[WFM_FRAME_NAME_LEN];
    if (!desc || !gen) return -1;
    const int i = next_field(desc, name, stored);
    if (i < 0) return -1;
    wfm_frame_field &f = desc->fields[i];
    // Resetting the whole slot clears bits and derived_by left there from earlier contents of the
    // description.
    f = wfm_frame_field{};
    std::memcpy(f.name, stored, sizeof stored);
    f.gen = *gen;
    // A reps of 0 lays out as a single copy.
    f.reps = reps;
    desc->n_fields++;
    return i;
}

KN_API int wfm_frame_add_derived(wfm_frame_desc *desc, const char *name, uint64_t bits)
{
    char stored[WFM_FRAME_NAME_LEN];
    // A derived field has no generator; it gets a length only once a stage ending on it claims it
    // in wfm_frame_add_stage, so that stage must be added after the field.
    if (!desc || bits == 0) return -1;
    const int i = next_field(desc, name, stored);
    if (i < 0) return -1;
    wfm_frame_field &f = desc->fields[i];
    f = wfm_frame_field{};
    std::memcpy(f.name, stored, sizeof stored);
    f.bits = bits;
    desc->n_fields++;
    return i;
}

KN_API int wfm_frame_add_stage(wfm_frame_desc *desc, int32_t kind, const char *first, const char *last)
{
    if (!desc || desc->n_stages >= WFM_FRAME_MAX_STAGES) return -1;
    // Both ends are looked up by stored name, so both fields must already exist and be named; a
    // range running backwards is rejected.
    const int a = wfm_frame_field_index(desc, first), b = wfm_frame_field_index(desc, last);
    if (a < 0 || b < 0 || b < a) return -1;
    const uint32_t s = desc->n_stages;
    // The remaining stage settings start at zero; kind is stored as given, and a kind that no op
    // serves makes assembly of a non-empty span fail.
    desc->stages[s] = wfm_frame_stage{(uint32_t)kind, (uint32_t)a, (uint32_t)(b - a + 1), 0, 0, 0, 0};
    desc->n_stages++;
    wfm_frame_field &lf = desc->fields[b];
    // derived_by holds the stage index plus one, so 0 means unclaimed; only the stage's last field
    // is claimed, only if it was added as derived, and only by the first stage ending on it.
    if (lf.bits != 0 && lf.gen.nbits == 0 && lf.derived_by == 0) lf.derived_by = s + 1;
    return (int)s;
}

// ---- layout -----------------------------------------------------------------------------------

KN_API int wfm_frame_desc_layout(const wfm_frame_desc *desc, wfm_frame_lay *lay)
{
    if (!desc || !lay || desc->n_fields > WFM_FRAME_MAX_FIELDS || desc->n_stages > WFM_FRAME_MAX_STAGES)
        return -1;
    // Zeroing first leaves the length of every field that gets none, and the span of every skipped
    // stage, at 0.
    std::memset(lay, 0, sizeof *lay);
    const uint32_t nf = desc->n_fields, ns = desc->n_stages;
    lay->n_fields = nf;
    lay->n_stages = ns;
    for (uint32_t s = 0; s < ns; ++s) {
        const wfm_frame_stage &st = desc->stages[s];
        // Stages with no fields are exempt from the range check, and their spans stay empty.
        if (st.n_fields && (uint64_t)st.first_field + st.n_fields > nf) return -1;
    }
    // Generated lengths; a length that overflows does not lay out.
    for (uint32_t i = 0; i < nf; ++i) {
        const wfm_frame_field &f = desc->fields[i];
        if (f.derived_by) continue;
        // A field with declared bits but neither a generator nor a claiming stage cannot be laid
        // out; a field with neither has length 0.
        if (f.gen.nbits == 0) {
            if (f.bits) return -1;
            continue;
        }
        // The length is nbits * reps, with reps 0 counted as 1; for example, 8 bits repeated 4
        // times give 32.
        if (!kn_mul_ok(f.gen.nbits, f.reps ? f.reps : 1, &lay->len[i])) return -1;
    }
    // Derived lengths: declared bits when the stage has generated bits to cover.
    for (uint32_t i = 0; i < nf; ++i) {
        const wfm_frame_field &f = desc->fields[i];
        if (!f.derived_by) continue;
        if (f.derived_by - 1 >= ns) return -1;
        const wfm_frame_stage &st = desc->stages[f.derived_by - 1];
        // A stage with no fields leaves its derived field at length 0; the simple frame without
        // CRC relies on this.
        if (st.n_fields == 0) continue;
        if (i != st.first_field + st.n_fields - 1) return -1;
        // A derived field must be its stage's last field, and it gets its declared bits only if
        // some field in the range has a generator; with an empty payload, the simple frame's CRC
        // field stays at 0 bits.
        bool covered = false;
        for (uint32_t j = st.first_field; j <= i; ++j)
            covered |= desc->fields[j].derived_by == 0 && desc->fields[j].gen.nbits != 0;
        if (covered) lay->len[i] = f.bits;
    }
    uint64_t at = 0;
    // Offsets are running sums of the lengths in field order: lengths 32, 16, 64 and 16 give
    // offsets 0, 32, 48 and 112 and a frame of 128 bits.
    for (uint32_t i = 0; i < nf; ++i) {
        lay->off[i] = at;
        if (!kn_add_ok(at, lay->len[i], &at)) return -1;
    }
    lay->frame_bits = at;
    lay->total_bits = at;
    bool emitting = false;
    for (uint32_t s = 0; s < ns; ++s) {
        const wfm_frame_stage &st = desc->stages[s];
        if (!st.n_fields) continue;
        uint64_t len = 0;
        for (uint32_t j = st.first_field; j < st.first_field + st.n_fields; ++j) len += lay->len[j];
        // A stage whose fields all have length 0 keeps an empty span and is skipped by assembly
        // and checking.
        if (!len) continue;
        lay->spans[s] = wfm_frame_span{lay->off[st.first_field], len};
        // An emitting stage must cover the whole frame, and at most one stage may emit; the output
        // length is frame_bits * emit_num / emit_den rounded down, so 101 bits at 3/2 give 151.
        if (st.emit_num && st.emit_den) {
            uint64_t prod;
            if (len != lay->frame_bits || emitting || !kn_mul_ok(lay->frame_bits, st.emit_num, &prod)) return -1;
            emitting = true;
            lay->total_bits = prod / st.emit_den;
        }
    }
    return 0;
}

// ---- built-in stages ------------------------------------------------------------------------

KN_API uint16_t wfm_crc16_bits(const uint8_t *bits, uint64_t n)
{
    // Bitwise CRC with polynomial 0x1021 and an all-ones start, taking one input bit per byte from
    // its low bit; an n of 0 returns 0xFFFF.
    uint32_t r = 0xFFFF;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t fb = (bits[i] & 1) ^ (r >> 15);
        r = ((r << 1) & 0xFFFF) ^ (fb ? 0x1021 : 0);
    }
    return (uint16_t)r;
}

static uint16_t read_msb_first(const uint8_t *bits, uint64_t n)
{
    uint16_t v = 0;
    // The first bit lands in the most significant position of the n-bit result; n is 16 wherever
    // this is called.
    for (uint64_t i = 0; i < n; ++i) v = (uint16_t)((v << 1) | (bits[i] & 1));
    return v;
}

static int crc16_in_unit(const wfm_frame_stage *, uint8_t *bits, uint64_t n, void *)
{
    // At least one bit must precede the 16 check bits. The CRC over everything before the span's
    // last 16 bits is written into them, so any earlier bits of a longer derived field, zeroed by
    // assembly, are covered too.
    if (n < 17) return -1;
    const uint16_t c = wfm_crc16_bits(bits, n - 16);
    for (int k = 0; k < 16; ++k) bits[n - 16 + k] = (uint8_t)((c >> (15 - k)) & 1);
    return 0;
}

static int crc16_undo(const wfm_frame_stage *, uint8_t *bits, uint64_t n, wfm_frame_verdict *v, void *)
{
    if (n < 17) return -1;
    // This only compares: the bits are left as received, and the verdict passes only on a match.
    const bool ok = wfm_crc16_bits(bits, n - 16) == read_msb_first(bits + n - 16, 16);
    *v = wfm_frame_verdict{1, ok ? 1u : 0u, 0, 0, 1};
    return 0;
}

// Block interleaver: D rows of K units of U bits; interleaving reads the rows out column
// by column, de-interleaving puts them back.
static int ilv_apply(const wfm_frame_stage *st, uint8_t *bits, uint64_t n, bool inverse)
{
    // A depth or unit size of 0 counts as 1; the span must be a whole number of depth * unit
    // blocks.
    const uint64_t d = st->depth ? st->depth : 1, u = st->unit_bits ? st->unit_bits : 1;
    if (n == 0 || n % (d * u) != 0) return -1;
    // A scratch copy is needed because permuting in place would overwrite bits not yet read.
    uint8_t *tmp = (uint8_t *)kn_calloc(n, 1);
    if (!tmp) return -1;
    const uint64_t k = n / (d * u);
    for (uint64_t r = 0; r < d; ++r)
        for (uint64_t c = 0; c < k; ++c) {
            // With depth 2, unit 1 and 6 bits, rows b0 b1 b2 and b3 b4 b5 are read out as b0 b3 b1
            // b4 b2 b5; the inverse swaps source and destination.
            const uint64_t rowwise = (r * k + c) * u, colwise = (c * d + r) * u;
            if (inverse)
                std::memcpy(tmp + rowwise, bits + colwise, u);
            else
                std::memcpy(tmp + colwise, bits + rowwise, u);
        }
    std::memcpy(bits, tmp, n);
    free(tmp);
    return 0;
}

static int ilv_in_unit(const wfm_frame_stage *st, uint8_t *bits, uint64_t n, void *)
{
    return ilv_apply(st, bits, n, false);
}

static int ilv_undo(const wfm_frame_stage *st, uint8_t *bits, uint64_t n, wfm_frame_verdict *v, void *)
{
    if (ilv_apply(st, bits, n, true) != 0) return -1;
    *v = wfm_frame_verdict{1, 1, 0, 0, 1};
    return 0;
}

// The built-in ops work in place and have no emitting form.
static const wfm_frame_op BUILTIN[2] = {
    {WFM_STAGE_CRC16, crc16_in_unit, nullptr, crc16_undo},
    {WFM_STAGE_INTERLEAVE, ilv_in_unit, nullptr, ilv_undo},
};

// The table entry serving a kind (the first one), else null.
static const wfm_frame_op *table_op(const wfm_frame_ops *ops, uint32_t kind)
{
    if (!ops || !ops->entries) return nullptr;
    // A caller's entry for a kind takes precedence over the built-in op of the same kind.
    for (uint32_t i = 0; i < ops->count; ++i)
        if (ops->entries[i].kind == kind) return &ops->entries[i];
    return nullptr;
}

static const wfm_frame_op *builtin_op(uint32_t kind)
{
    for (const wfm_frame_op &op : BUILTIN)
        if (op.kind == kind) return &op;
    return nullptr;
}

// ---- assembly and checking ------------------------------------------------------------------

// Assembles into out, whose first cap bits are available; returns total_bits or 0.
static uint64_t assemble(const wfm_frame_desc *desc, const wfm_frame_lay &lay, const wfm_frame_ops *ops,
                         uint8_t *out, uint64_t cap)
{
    const uint64_t total = lay.total_bits, frame = lay.frame_bits;
    // An emitting stage writes forward from bit 0 over a frame region that ends with the
    // output; a ratio below 1 would place that region before the output.
    if (total == 0 || total > cap || total < frame) return 0;
    // Each stage's op is resolved before any bit is written, so an unserved kind, or a table entry
    // with both or neither of in_unit and emit, fails before any stage runs.
    const wfm_frame_op *use[WFM_FRAME_MAX_STAGES] = {};
    for (uint32_t s = 0; s < lay.n_stages; ++s) {
        if (!lay.spans[s].length) continue;
        const wfm_frame_op *op = table_op(ops, desc->stages[s].kind);
        if (op) {
            if (!op->in_unit == !op->emit) return 0;
        } else if (!(op = builtin_op(desc->stages[s].kind))) {
            return 0;
        }
        use[s] = op;
    }
    // The frame bits occupy the last frame_bits of the output; when no stage emits, total equals
    // frame and region is out itself.
    uint8_t *region = out + (total - frame);
    for (uint32_t i = 0; i < lay.n_fields; ++i) {
        const wfm_frame_field &f = desc->fields[i];
        const uint64_t len = lay.len[i];
        uint8_t *p = region + lay.off[i];
        if (!len) continue;
        if (f.derived_by) {  // filled by its stage; no stale caller bytes in what it leaves
            std::memset(p, 0, len);
            continue;
        }
        const uint64_t nb = f.gen.nbits;
        if (wfm_seq_bits(&f.gen, p, nb) != nb) return 0;
        // The field is filled with reps copies of its first nb bits, copied one block at a time.
        for (uint64_t done = nb; done < len; done += nb) std::memcpy(p + done, p, nb);
    }
    void *ctx = ops ? ops->context : nullptr;
    bool emitted = false;
    // Stages run in declaration order, so each sees the bits left by the earlier ones; an emitting
    // stage receives the whole frame region and must report exactly total bits.
    for (uint32_t s = 0; s < lay.n_stages; ++s) {
        const wfm_frame_op *op = use[s];
        if (!op) continue;
        const wfm_frame_stage *st = &desc->stages[s];
        if (op->in_unit) {
            if (op->in_unit(st, region + lay.spans[s].offset, lay.spans[s].length, ctx) != 0) return 0;
        } else {
            if (op->emit(st, region, frame, out, cap, ctx) != total) return 0;
            emitted = true;
        }
    }
    // A longer output that no stage wrote is not a frame.
    if (total != frame && !emitted) return 0;
    return total;
}

KN_API uint64_t wfm_frame_assemble(const wfm_frame_desc *desc, const wfm_frame_ops *ops, uint8_t *out, uint64_t cap)
{
    wfm_frame_lay lay;
    if (!desc || !out || wfm_frame_desc_layout(desc, &lay) != 0) return 0;
    return assemble(desc, lay, ops, out, cap);
}

KN_API int wfm_frame_check(const wfm_frame_desc *desc, const wfm_frame_ops *ops, uint8_t *bits,
                           wfm_frame_report *report)
{
    wfm_frame_lay lay;
    if (!desc || !bits || wfm_frame_desc_layout(desc, &lay) != 0) return -1;
    wfm_frame_report rep{};
    rep.n_stages = desc->n_stages;
    void *ctx = ops ? ops->context : nullptr;
    // Stages are undone last first, the reverse of assembly, in place on bits; the offsets are the
    // frame layout's, counted from bits.
    for (uint32_t s = lay.n_stages; s-- > 0;) {
        const wfm_frame_span sp = lay.spans[s];
        if (!sp.length) continue;
        const wfm_frame_stage *st = &desc->stages[s];
        const wfm_frame_op *op = table_op(ops, st->kind);
        if (!op) op = builtin_op(st->kind);
        // A stage with no op or no undo is passed over and keeps a zero verdict.
        if (!op || !op->undo) continue;
        // A failing undo returns -1 before the report is written.
        if (op->undo(st, bits + sp.offset, sp.length, &rep.verdicts[s], ctx) != 0) return -1;
        rep.n_undone++;
    }
    if (report) *report = rep;
    // The report is written even when no stage could be undone, in which case the result is -1.
    if (rep.n_undone == 0) return -1;
    for (uint32_t s = 0; s < lay.n_stages; ++s) {
        const wfm_frame_verdict &v = rep.verdicts[s];
        // Only verdicts marked valid count: any with fewer passing units than units makes the
        // result 0, and 1 means all of them passed.
        if (v.valid && v.units_ok != v.units) return 0;
    }
    return 1;
}

// Checks what the CRC-16 stage wrote: the CRC of the span's first bits against its last
// 16, read most significant first, whatever the length of the covered check field.
KN_API int wfm_frame_desc_crc_ok(const wfm_frame_desc *desc, const uint8_t *bits)
{
    wfm_frame_lay lay;
    if (!desc || !bits || wfm_frame_desc_layout(desc, &lay) != 0 || lay.n_stages == 0) return -1;
    // Only the first CRC-16 stage with a non-empty span is checked; the result is -1 when there is
    // none, as for a simple frame without CRC.
    for (uint32_t s = 0; s < lay.n_stages; ++s) {
        const wfm_frame_stage &st = desc->stages[s];
        const wfm_frame_span sp = lay.spans[s];
        if (st.kind != WFM_STAGE_CRC16 || !sp.length) continue;
        const uint64_t c = lay.len[st.first_field + st.n_fields - 1];
        if (c < 1 || c > sp.length || sp.length < 17) return -1;
        const uint8_t *p = bits + sp.offset;
        return wfm_crc16_bits(p, sp.length - 16) == read_msb_first(p + sp.length - 16, 16) ? 1 : 0;
    }
    return -1;
}

// ---- simple frames ------------------------------------------------------------------------------

KN_API int wfm_frame_describe(const wfm_frame_simple *frame, wfm_frame_desc *desc)
{
    if (!frame || !desc) return -1;
    std::memset(desc, 0, sizeof *desc);
    // Without repetitions the preamble field has no generator and lays out at 0 bits.
    if (frame->preamble_reps) {
        desc->fields[0].gen = frame->preamble;
        desc->fields[0].reps = frame->preamble_reps;
    }
    desc->fields[1].gen = frame->sync;
    desc->fields[2].gen = frame->payload;
    // Field 3 is 16 bits derived by stage 0; the stage covers payload and CRC, or no fields when
    // crc is off, which leaves field 3 empty. The fields are unnamed, so name lookups cannot find
    // them.
    desc->fields[3].bits = 16;
    desc->fields[3].derived_by = 1;
    desc->n_fields = 4;
    desc->stages[0] = wfm_frame_stage{WFM_STAGE_CRC16, 2, frame->crc ? 2u : 0u, 0, 0, 0, 0};
    desc->n_stages = 1;
    return 0;
}

KN_API int wfm_frame_layout(const wfm_frame_simple *frame, wfm_frame_simple_lay *out)
{
    wfm_frame_desc desc;
    wfm_frame_lay lay;
    if (!out || wfm_frame_describe(frame, &desc) != 0 || wfm_frame_desc_layout(&desc, &lay) != 0) return -1;
    *out = wfm_frame_simple_lay{lay.off[0], lay.len[0], lay.off[1], lay.len[1], lay.off[2],
                                lay.len[2], lay.off[3], lay.len[3], lay.frame_bits};
    return 0;
}

KN_API uint64_t wfm_frame_nbits(const wfm_frame_simple *frame)
{
    wfm_frame_simple_lay l;
    return wfm_frame_layout(frame, &l) == 0 ? l.frame_bits : 0;
}

KN_API uint64_t wfm_frame_bits(const wfm_frame_simple *frame, uint8_t *out, uint64_t cap)
{
    wfm_frame_desc desc;
    if (wfm_frame_describe(frame, &desc) != 0) return 0;
    // No op table is passed, so the built-in CRC-16 serves stage 0.
    return wfm_frame_assemble(&desc, nullptr, out, cap);
}

KN_API int wfm_frame_crc_ok(const wfm_frame_simple *frame, const uint8_t *bits)
{
    wfm_frame_desc desc;
    if (wfm_frame_describe(frame, &desc) != 0) return -1;
    return wfm_frame_desc_crc_ok(&desc, bits);
}

// ---- DSSS burst chips ----------------------------------------------------------------------------

// acq_len * reps + code_len * total_bits, or 0 when it overflows.
static uint64_t nchips(uint64_t acq_len, uint64_t reps, uint64_t code_len, uint64_t total)
{
    uint64_t a, b, n;
    // Without this, a frame with bits but an empty code would spread to no chips and pass
    // unnoticed.
    if (total && !code_len) return 0;
    if (!kn_mul_ok(acq_len, reps, &a) || !kn_mul_ok(code_len, total, &b) || !kn_add_ok(a, b, &n)) return 0;
    return n;
}

KN_API uint64_t wfm_dsss_desc_nchips(const wfm_frame_desc *desc, uint64_t acq_len, uint64_t reps, uint64_t code_len)
{
    wfm_frame_lay lay;
    if (!desc || wfm_frame_desc_layout(desc, &lay) != 0) return 0;
    return nchips(acq_len, reps, code_len, lay.total_bits);
}

KN_API uint64_t wfm_dsss_desc_chips(const wfm_frame_desc *desc, const wfm_frame_ops *ops, const uint8_t *acq,
                                    uint64_t acq_len, uint64_t reps, const uint8_t *code, uint64_t code_len,
                                    uint8_t *out, uint64_t cap)
{
    wfm_frame_lay lay;
    if (!desc || !out || wfm_frame_desc_layout(desc, &lay) != 0) return 0;
    const uint64_t total = lay.total_bits, n = nchips(acq_len, reps, code_len, total);
    if (n == 0 || n > cap) return 0;
    // The difference is acq_len * reps, already checked for overflow by nchips.
    const uint64_t n_acq = n - code_len * total;
    if ((n_acq && !acq) || (total && !code)) return 0;
    uint8_t *frame = nullptr;
    if (total) {
        frame = (uint8_t *)kn_calloc(total, 1);
        if (!frame) return 0;
        // The frame is assembled into scratch of exactly total bits, so an emitting stage gets a
        // cap equal to total.
        if (assemble(desc, lay, ops, frame, total) != total) {
            free(frame);
            return 0;
        }
    }
    uint8_t *p = out;
    if (n_acq) {
        // The acquisition bits are written once and then copied for each further repetition;
        // acq_len 3, reps 2, code_len 4 and a 10-bit frame give 6 + 40 = 46 chips.
        for (uint64_t j = 0; j < acq_len; ++j) p[j] = acq[j] & 1;
        for (uint64_t r = 1; r < reps; ++r) std::memcpy(p + r * acq_len, p, acq_len);
        p += n_acq;
    }
    for (uint64_t i = 0; i < total; ++i) {
        const uint8_t b = frame[i] & 1;
        uint8_t *q = p + i * code_len;
        // Each frame bit becomes code_len chips of the code, inverted for a 1 bit.
        for (uint64_t j = 0; j < code_len; ++j) q[j] = (code[j] & 1) ^ b;
    }
    free(frame);
    return n;
}

KN_API uint64_t wfm_frame_dsss_nchips(uint64_t acq_len, uint64_t reps, uint64_t code_len, uint64_t sync_nbits,
                                      uint64_t payload_nbits, int crc)
{
    // Only the lengths matter for the count, so the generators carry no bit pointers and no
    // preamble is laid out.
    wfm_frame_simple f{};
    f.sync.nbits = sync_nbits;
    f.payload.nbits = payload_nbits;
    f.crc = crc != 0;
    wfm_frame_desc desc;
    wfm_frame_describe(&f, &desc);
    return wfm_dsss_desc_nchips(&desc, acq_len, reps, code_len);
}

KN_API uint64_t wfm_frame_dsss_chips(const uint8_t *acq, uint64_t acq_len, uint64_t reps, const uint8_t *code,
                                     uint64_t code_len, const uint8_t *sync, uint64_t sync_nbits,
                                     const uint8_t *payload, uint64_t payload_nbits, int crc, uint8_t *out)
{
    wfm_frame_simple f{};
    f.sync.bits = sync;
    f.sync.nbits = sync_nbits;
    f.payload.bits = payload;
    f.payload.nbits = payload_nbits;
    f.crc = crc != 0;
    wfm_frame_desc desc;
    wfm_frame_describe(&f, &desc);
    const uint64_t n = wfm_dsss_desc_nchips(&desc, acq_len, reps, code_len);
    // The count doubles as cap, so out must hold that many chips; a count of 0, from an overflow
    // or an empty burst, makes the result 0.
    return wfm_dsss_desc_chips(&desc, nullptr, acq, acq_len, reps, code, code_len, out, n);
}
