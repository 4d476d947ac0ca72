// CCSDS telemetry frames: the standalone coder (optional Reed-Solomon outer code with
// interleaving, 17-stage randomiser, attached sync marker, rate-1/2 convolutional inner
// code) and the same coding expressed as frame descriptions with three stage operations.
// Decoding takes bits after the inner code has been removed (there is no Viterbi decoder).
#pragma once

#include "wfm/ccsds.h"
#include "wfm/wfm_frame.h"

// Standalone options. (The marker switch is spelled asm_: asm is a C++ keyword.)
struct ccsds_tm_opts {
    uint32_t rs_depth;   // 0 = no Reed-Solomon, else the interleaving depth (1..5, 8)
    uint32_t randomise;  // non-zero: 17-stage randomiser over the codeblock
    uint32_t asm_;       // non-zero: attached sync marker before the codeblock
    uint32_t conv;       // non-zero: convolutional inner code over the frame
};

// Standalone layout, all in bits.
struct ccsds_tm_lay {
    uint64_t codeblock_bits; // depth * 2040 with Reed-Solomon, else payload octets * 8
    uint64_t frame_bits;     // codeblock plus 32 with a marker: the inner code's input
    uint64_t channel_bits;   // twice the frame with the inner code
    uint64_t asm_offset;     // 0
    uint64_t codeblock_offset;
    uint64_t rs_offset, rs_length;
    uint64_t rand_offset, rand_length;
    uint64_t conv_offset;    // 0
    uint64_t conv_length;    // frame bits with the inner code, else 0
};

struct ccsds_tm_decode_report {
    uint64_t payload_octets;
    uint32_t codewords;           // the four counts are 0 without Reed-Solomon
    uint32_t codewords_ok;
    uint32_t codewords_corrected;
    uint32_t symbols_corrected;
};

// Full description: marker, preamble and sync word ahead of the payload; CRC-16,
// Reed-Solomon, randomiser and interleaver over the payload and its check fields; the
// inner code over everything. The bit arrays are borrowed by the description.
struct ccsds_tm_desc_cfg {
    uint32_t asm_;
    const uint8_t *preamble_bits;
    uint64_t preamble_nbits;
    uint64_t preamble_reps;
    const uint8_t *sync_bits;
    uint64_t sync_nbits;
    const uint8_t *payload_bits;
    uint64_t payload_nbits;
    uint32_t crc;
    uint32_t rs_depth;
    uint32_t randomise;          // 2: the 8-stage legacy randomiser; other non-zero: 17-stage
    uint32_t conv;
    uint32_t interleave_depth;
    uint32_t interleave_unit;
};

// Standalone layout of a payload of payload_octets octets (with Reed-Solomon exactly rs_depth x
// 223, the depth 1 to 5 or 8), written into lay when given. Returns the channel bits, or 0 for
// null opts, an empty payload, another payload size or depth, or sizes that overflow.
KN_API uint64_t ccsds_tm_frame_layout(const ccsds_tm_opts *opts, uint64_t payload_octets, ccsds_tm_lay *lay);
// Encodes payload_len payload octets into channel bits, one per byte, in out: Reed-Solomon and
// interleaving, the 17-stage randomiser over the codeblock, the marker ahead of it, then the
// inner code with conv_state (continued across calls) or a fresh zero state when null. Returns
// the channel bits written, or 0 (nothing written) when the layout refuses, an array is null or
// cap is below the channel bits.
KN_API uint64_t ccsds_tm_frame_encode(const ccsds_tm_opts *opts, uint32_t *conv_state, const uint8_t *payload,
                                      uint64_t payload_len, uint8_t *out, uint64_t cap);
// Decodes n_bits frame bits (after the inner code has been removed: marker, when present, plus
// codeblock; the marker is not examined) into at most cap payload octets: de-randomising, then
// Reed-Solomon correction with its counts in report (when given). Returns the payload octets
// written, also when codewords failed (the report tells), or 0 when n_bits does not fit the
// options (a multiple of 8 above the marker, rs_depth x 255 octets with Reed-Solomon), an array
// is null or cap is too small.
KN_API uint64_t ccsds_tm_frame_decode(const ccsds_tm_opts *opts, const uint8_t *bits, uint64_t n_bits,
                                      uint8_t *out, uint64_t cap, ccsds_tm_decode_report *report);

// Stage operations for kinds rs, randomise and conv; context: a convolutional encoder
// state continued across emits, or null for a fresh zero state per emit.
KN_API void ccsds_tm_frame_ops(wfm_frame_ops *ops, void *context);
// The standalone frame as a description over the caller's payload bits (payload_octets x 8,
// borrowed): marker, payload and parity fields with the rs, randomise and conv stages, which
// assembled with ccsds_tm_frame_ops yield the bits of ccsds_tm_frame_encode. 0, or -1 for a
// null desc or options the layout refuses. ccsds_tm_frame_desc_of builds the full description
// of cfg: 0, or -1 when either pointer is null.
KN_API int ccsds_tm_frame_describe(const ccsds_tm_opts *opts, uint64_t payload_octets, const uint8_t *payload_bits,
                                   wfm_frame_desc *desc);
KN_API int ccsds_tm_frame_desc_of(const ccsds_tm_desc_cfg *cfg, wfm_frame_desc *desc);

// Octets <-> bits, most significant bit first (only the low bit of each bit byte counts).
inline void ccsds_tm_unpack(const uint8_t *octets, uint64_t n_octets, uint8_t *bits)
{
    for (uint64_t i = 0; i < n_octets; i++)
        for (int b = 0; b < 8; b++) bits[8 * i + b] = (uint8_t)((octets[i] >> (7 - b)) & 1u);
}
inline void ccsds_tm_pack(const uint8_t *bits, uint64_t n_octets, uint8_t *octets)
{
    for (uint64_t i = 0; i < n_octets; i++) {
        uint8_t v = 0;
        for (int b = 0; b < 8; b++) v = (uint8_t)((v << 1) | (bits[8 * i + b] & 1u));
        octets[i] = v;
    }
}
