// Frame descriptions: up to 16 named fields (generated from a sequence generator, or
// derived: a declared length that a coding stage fills) and up to 8 coding stages over
// contiguous runs of fields. Assembly generates the fields and runs the stages; checking
// undoes them in reverse order and reports a verdict per stage. Bits are one per byte.
// All records are plain caller-owned values; a description borrows the literal bit
// arrays its generators point to.
#pragma once

#include "common/clib_common.h"

// ---- sequence generators ----------------------------------------------------------------
enum : uint32_t { WFM_SEQ_LITERAL = 0, WFM_SEQ_PN = 1, WFM_SEQ_GOLD = 2, WFM_SEQ_DOTTED = 3 };
// Names of the generator kinds, indexed by WFM_SEQ_*.
KN_API const char *const SEQ_KIND_NAMES[4];  // "literal", "pn", "gold", "dotted"

struct wfm_seq_gen {
    uint32_t kind;         // WFM_SEQ_*
    uint64_t nbits;        // bits the generator yields (0 = none)
    const uint8_t *bits;   // literal bits (low bit of each byte), borrowed
    uint64_t poly;         // PN polynomial; 0 selects the default for reg_bits
    uint64_t seed;         // PN seed; 0 counts as 1
    uint32_t reg_bits;     // PN / Gold register width
    uint32_t lfsr;         // PN form: 1 Fibonacci, anything else Galois
    uint64_t taps_a, seed_a, taps_b, seed_b;  // Gold registers (seeds 0 count as 1)
};

// ---- descriptions ---------------------------------------------------------------------
enum { WFM_FRAME_MAX_FIELDS = 16, WFM_FRAME_MAX_STAGES = 8, WFM_FRAME_NAME_LEN = 16 };

struct wfm_frame_field {
    char name[WFM_FRAME_NAME_LEN];  // NUL-terminated, at most 15 characters; "" = unnamed
    wfm_seq_gen gen;
    uint64_t reps;        // repeats of the generator's bits; 0 counts as 1
    uint64_t bits;        // declared length of a derived field
    uint32_t derived_by;  // 0 generated; else the filling stage's index + 1
};

enum : uint32_t {
    WFM_STAGE_CRC16 = 0, WFM_STAGE_RS = 1, WFM_STAGE_RANDOMISE = 2, WFM_STAGE_CONV = 3,
    WFM_STAGE_INTERLEAVE = 4,
};
// Names of the built-in stage kinds, indexed by WFM_STAGE_*.
KN_API const char *const STAGE_KIND_NAMES[5];  // "crc16", "rs", "randomise", "conv", "interleave"

struct wfm_frame_stage {
    uint32_t kind;         // WFM_STAGE_*, or any kind the operations table supplies
    uint32_t first_field;  // first covered field
    uint32_t n_fields;     // covered fields; 0 makes the stage inactive
    uint32_t depth;        // kind-specific (interleaver rows, RS depth, randomiser choice)
    uint32_t unit_bits;    // interleaver unit in bits
    uint32_t emit_num, emit_den;  // both non-zero: output length = frame bits * num / den
};

struct wfm_frame_desc {
    wfm_frame_field fields[WFM_FRAME_MAX_FIELDS];
    uint32_t n_fields;
    wfm_frame_stage stages[WFM_FRAME_MAX_STAGES];
    uint32_t n_stages;
};

struct wfm_frame_span {
    uint64_t offset, length;
};

// Layout of a description, all in bits.
struct wfm_frame_lay {
    uint64_t off[WFM_FRAME_MAX_FIELDS];
    uint64_t len[WFM_FRAME_MAX_FIELDS];
    uint32_t n_fields;
    wfm_frame_span spans[WFM_FRAME_MAX_STAGES];  // (0, 0) for inactive or empty stages
    uint32_t n_stages;
    uint64_t frame_bits;  // sum of the field lengths
    uint64_t total_bits;  // output length after the emitting stage
};

// ---- checking verdicts --------------------------------------------------------------------
struct wfm_frame_verdict {
    uint32_t units;              // check units examined
    uint32_t units_ok;           // good units (after correction)
    uint32_t units_corrected;    // units that needed correction
    uint32_t symbols_corrected;  // symbols corrected in all units
    uint32_t valid;              // 1 when the verdict carries a result
};

struct wfm_frame_report {
    wfm_frame_verdict verdicts[WFM_FRAME_MAX_STAGES];  // by stage index
    uint32_t n_stages;
    uint32_t n_undone;  // stages whose undo ran and succeeded
};

// ---- stage operations table ------------------------------------------------------------
// in_unit transforms a stage's span in place during assembly (0 = success); emit writes
// the whole coded output from the frame and returns the count written (must equal the
// layout's total_bits; the frame may lie in the same memory as out, ahead of it); undo
// reverses or verifies the span during checking and fills the stage's verdict.
typedef int (*wfm_frame_in_unit_fn)(const wfm_frame_stage *st, uint8_t *bits, uint64_t nbits, void *ctx);
typedef uint64_t (*wfm_frame_emit_fn)(const wfm_frame_stage *st, const uint8_t *frame, uint64_t frame_bits,
                                      uint8_t *out, uint64_t cap, void *ctx);
typedef int (*wfm_frame_undo_fn)(const wfm_frame_stage *st, uint8_t *bits, uint64_t nbits,
                                 wfm_frame_verdict *v, void *ctx);

// An entry used by assembly sets exactly one of in_unit and emit; undo is optional. An
// entry takes precedence over the built-in stage of its kind (crc16 and interleave).
struct wfm_frame_op {
    uint32_t kind;
    wfm_frame_in_unit_fn in_unit;
    wfm_frame_emit_fn emit;
    wfm_frame_undo_fn undo;
};

struct wfm_frame_ops {
    const wfm_frame_op *entries;
    uint32_t count;
    void *context;  // handed to every operation
};

// ---- simple frames: preamble, sync, payload, optional CRC-16 over the payload ------------
struct wfm_frame_simple {
    wfm_seq_gen preamble;
    uint64_t preamble_reps;  // 0 = no preamble
    wfm_seq_gen sync;
    wfm_seq_gen payload;
    uint32_t crc;            // non-zero appends a CRC-16 over the payload
};

struct wfm_frame_simple_lay {
    uint64_t preamble_off, preamble_len;
    uint64_t sync_off, sync_len;
    uint64_t payload_off, payload_len;
    uint64_t crc_off, crc_len;
    uint64_t frame_bits;
};

// ---- description model ----------------------------------------------------------------------
// Expands a generator from its seeds: returns nbits, or 0 on failure (null, no bits,
// nbits above cap, a literal without bits, a generator that cannot be created).
KN_API uint64_t wfm_seq_bits(const wfm_seq_gen *gen, uint8_t *out, uint64_t cap);
// Index of the field named name in desc, or -1 for a null pointer or no such field.
KN_API int wfm_frame_field_index(const wfm_frame_desc *desc, const char *name);
// Builders append and return the new index, or -1 leaving the description unchanged.
KN_API int wfm_frame_add_field(wfm_frame_desc *desc, const char *name, const wfm_seq_gen *gen, uint64_t reps);
KN_API int wfm_frame_add_derived(wfm_frame_desc *desc, const char *name, uint64_t bits);
KN_API int wfm_frame_add_stage(wfm_frame_desc *desc, int32_t kind, const char *first, const char *last);
// 0 and lay filled, or -1 when the description does not lay out.
KN_API int wfm_frame_desc_layout(const wfm_frame_desc *desc, wfm_frame_lay *lay);

// ---- assembly and checking --------------------------------------------------------------
// total_bits written to out, or 0 on any failure.
KN_API uint64_t wfm_frame_assemble(const wfm_frame_desc *desc, const wfm_frame_ops *ops, uint8_t *out, uint64_t cap);
// 1 every valid verdict clean, 0 some bad units, -1 failure or nothing undone. Works in
// place: bits holds the undone frame afterwards.
KN_API int wfm_frame_check(const wfm_frame_desc *desc, const wfm_frame_ops *ops, uint8_t *bits,
                           wfm_frame_report *report);
// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR) of n bits,
// the low bit of each byte, first bit first.
KN_API uint16_t wfm_crc16_bits(const uint8_t *bits, uint64_t n);
// 1 match, 0 mismatch, -1 nothing to check or a description that fails.
KN_API int wfm_frame_desc_crc_ok(const wfm_frame_desc *desc, const uint8_t *bits);

// Simple frames. describe: fills desc with four unnamed fields (preamble with preamble_reps, or
// empty when 0; sync; payload; a 16-bit CRC field) and one crc16 stage over payload and CRC,
// inactive when crc is 0; 0, or -1 for a null pointer. layout: the four fields' offsets and
// lengths and the frame bits, 0 or -1. nbits: the frame bits, 0 on failure. bits: assembles the
// frame without stage operations into out (cap bits), returning its length or 0 on failure.
// crc_ok: 1 when the CRC matches, 0 when not, -1 without CRC, for a null frame or a frame that
// does not lay out.
KN_API int wfm_frame_describe(const wfm_frame_simple *frame, wfm_frame_desc *desc);
KN_API int wfm_frame_layout(const wfm_frame_simple *frame, wfm_frame_simple_lay *out);
KN_API uint64_t wfm_frame_nbits(const wfm_frame_simple *frame);
KN_API uint64_t wfm_frame_bits(const wfm_frame_simple *frame, uint8_t *out, uint64_t cap);
KN_API int wfm_frame_crc_ok(const wfm_frame_simple *frame, const uint8_t *bits);

// ---- DSSS burst chips: reps acquisition codes, then every frame bit spread over a code ----
// Chips of a burst of reps acquisition codes (acq_len chips each) followed by every frame bit
// of desc spread over code_len chips: acq_len reps + code_len total_bits; 0 for a null desc, a
// description that does not lay out, or frame bits with code_len 0. wfm_dsss_desc_chips writes
// them (each chip the code's low bit XOR the frame bit) into out after assembling the frame
// with ops (may be null), returning that count, or 0 when it is 0 or above cap, out is null, or
// assembly fails.
KN_API uint64_t wfm_dsss_desc_nchips(const wfm_frame_desc *desc, uint64_t acq_len, uint64_t reps, uint64_t code_len);
KN_API uint64_t wfm_dsss_desc_chips(const wfm_frame_desc *desc, const wfm_frame_ops *ops, const uint8_t *acq,
                                    uint64_t acq_len, uint64_t reps, const uint8_t *code, uint64_t code_len,
                                    uint8_t *out, uint64_t cap);
// The same for a simple frame of a sync word of sync_nbits and a payload of payload_nbits bits,
// with a CRC-16 when crc is non-zero.
KN_API uint64_t wfm_frame_dsss_nchips(uint64_t acq_len, uint64_t reps, uint64_t code_len, uint64_t sync_nbits,
                                      uint64_t payload_nbits, int crc);
// out must hold wfm_frame_dsss_nchips chips.
KN_API uint64_t wfm_frame_dsss_chips(const uint8_t *acq, uint64_t acq_len, uint64_t reps, const uint8_t *code,
                                     uint64_t code_len, const uint8_t *sync, uint64_t sync_nbits,
                                     const uint8_t *payload, uint64_t payload_nbits, int crc, uint8_t *out);
