/*
 * Lays out, encodes and decodes telemetry frames held one bit per byte. A frame is an optional
 * marker followed by a codeblock of payload, which may carry outer-code parity and randomisation,
 * and the whole frame may pass through an inner code that doubles it. ccsds_tm_frame_layout is the
 * shared size check, and both other functions call it first. Encoding builds the frame in the tail
 * of out so the inner code can write forward over it. Decoding takes an uncoded frame, removes the
 * randomisation and corrects with the outer code.
 */
#include "wfm/ccsds_frame.h"

namespace {
constexpr uint64_t CODEBLOCK_BITS = 8 * CCSDS_TM_RS_N; // 2040 per codeword
constexpr uint32_t MAX_DEPTH = 8;
} // namespace

KN_API uint64_t ccsds_tm_frame_layout(const ccsds_tm_opts *opts, uint64_t payload_octets, ccsds_tm_lay *lay)
{
    if (!opts || payload_octets == 0) return 0;
    uint64_t cb, frame, channel;
    if (opts->rs_depth) {
        // With the outer code the payload must fill the data part of depth codewords exactly;
        // depth 4 gives a codeblock of 8160 bits.
        if (!ccsds_tm_rs_depth_ok(opts->rs_depth) || payload_octets != (uint64_t)opts->rs_depth * CCSDS_TM_RS_K)
            return 0;
        cb = (uint64_t)opts->rs_depth * CODEBLOCK_BITS;
    } else if (!kn_mul_ok(payload_octets, 8, &cb)) {
        return 0;
    }
    const uint64_t cb_off = opts->asm_ ? CCSDS_TM_ASM_BITS : 0;
    if (!kn_add_ok(cb, cb_off, &frame)) return 0;
    channel = frame;
    // The inner code doubles the frame, and a product that overflows is refused.
    if (opts->conv && !kn_mul_ok(frame, 2, &channel)) return 0;
    if (lay) {
        *lay = ccsds_tm_lay{};
        lay->codeblock_bits = cb;
        lay->frame_bits = frame;
        lay->channel_bits = channel;
        lay->codeblock_offset = cb_off;
        if (opts->rs_depth) {
            lay->rs_offset = cb_off;
            lay->rs_length = cb;
        }
        if (opts->randomise) {
            lay->rand_offset = cb_off;
            lay->rand_length = cb;
        }
        lay->conv_length = opts->conv ? frame : 0;
    }
    return channel;
}

KN_API uint64_t ccsds_tm_frame_encode(const ccsds_tm_opts *opts, uint32_t *conv_state, const uint8_t *payload,
                                      uint64_t payload_len, uint8_t *out, uint64_t cap)
{
    ccsds_tm_lay lay;
    if (!payload || !out) return 0;
    const uint64_t N = ccsds_tm_frame_layout(opts, payload_len, &lay);
    if (N == 0 || N > cap) return 0;
    // The frame sits in the last frame_bits bits; the inner code then writes forward over it.
    uint8_t *frame = out + (N - lay.frame_bits);
    uint8_t *cb = frame + lay.codeblock_offset;
    if (opts->rs_depth) {
        uint8_t block[MAX_DEPTH * CCSDS_TM_RS_N];
        const uint64_t n = ccsds_tm_rs_encode_block(payload, opts->rs_depth, block);
        ccsds_tm_unpack(block, n, cb);
    } else {
        ccsds_tm_unpack(payload, payload_len, cb);
    }
    // Randomisation covers only the codeblock; the marker is written afterwards and stays plain.
    if (opts->randomise) ccsds_tm_randomise(cb, lay.codeblock_bits);
    if (opts->asm_) ccsds_tm_asm_bits(frame);
    if (opts->conv) {
        uint32_t fresh = 0;
        // Without the inner code frame_bits equals N, and the frame already starts at out. With
        // it, the encoder must produce exactly N bits, or 0 is returned.
        if (conv_encode(conv_state ? conv_state : &fresh, &CCSDS_TM_CONV, frame, lay.frame_bits, out, cap) != N)
            return 0;
    }
    return N;
}

KN_API uint64_t ccsds_tm_frame_decode(const ccsds_tm_opts *opts, const uint8_t *bits, uint64_t n_bits,
                                      uint8_t *out, uint64_t cap, ccsds_tm_decode_report *report)
{
    if (!opts || !bits || !out) return 0;
    const uint64_t M = opts->asm_ ? CCSDS_TM_ASM_BITS : 0;
    // The input is an uncoded frame, because the inner code is not undone here, and its bit count
    // must be a multiple of 8.
    if (n_bits <= M || n_bits % 8 != 0) return 0;
    const uint64_t octets = (n_bits - M) / 8;
    uint64_t payload = octets;
    if (opts->rs_depth) {
        // With the outer code the frame must hold depth full codewords, of which depth times RS_K
        // octets are payload.
        if (!ccsds_tm_rs_depth_ok(opts->rs_depth) || octets != (uint64_t)opts->rs_depth * CCSDS_TM_RS_N) return 0;
        payload = (uint64_t)opts->rs_depth * CCSDS_TM_RS_K;
    }
    ccsds_tm_lay lay;
    // The layout rebuilt from the implied payload must match n_bits exactly.
    if (ccsds_tm_frame_layout(opts, payload, &lay) == 0 || lay.frame_bits != n_bits || cap < payload) return 0;

    const uint8_t *cb = bits + lay.codeblock_offset;
    uint8_t block[MAX_DEPTH * CCSDS_TM_RS_N];
    uint8_t *dst = opts->rs_depth ? block : out;
    ccsds_tm_rand_state rs;
    // The standard table is used here, restarted for each frame; its bits are XORed in before the
    // bits are packed most significant first.
    ccsds_tm_rand_init(&rs, &CCSDS_TM_RAND);
    for (uint64_t i = 0; i < octets; i++) {
        uint8_t v = 0;
        for (int b = 0; b < 8; b++) {
            uint32_t bit = cb[8 * i + b] & 1u;
            if (opts->randomise) bit ^= ccsds_tm_rand_step(&rs);
            v = (uint8_t)((v << 1) | bit);
        }
        dst[i] = v;
    }
    // Without the outer code the report holds only the payload length and zeros.
    ccsds_tm_decode_report rep = {payload, 0, 0, 0, 0};
    if (opts->rs_depth) {
        ccsds_tm_rs_stats st;
        // The block is copied out whatever the result, and failed codewords show in the report.
        ccsds_tm_rs_decode_block(block, opts->rs_depth, &st);
        std::memcpy(out, block, payload);
        rep.codewords = opts->rs_depth;
        rep.codewords_ok = opts->rs_depth - st.failed;
        rep.codewords_corrected = st.corrected;
        rep.symbols_corrected = st.symbols_corrected;
    }
    if (report) *report = rep;
    return payload;
}
