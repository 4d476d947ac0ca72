/*
 * CCSDS telemetry Reed-Solomon, built on the generic codec. One codec for CCSDS_TM_RS is built on
 * the first call that needs it and is shared read-only by all later calls. Caller octets pass
 * through the to_conv table before encoding, checking or decoding, and codec results pass through
 * to_dual on the way back. The block functions interleave depth codewords, so consecutive octets
 * of a block belong to consecutive codewords.
 */
#include "wfm/ccsds.h"

#include <pthread.h>

// By rs_init's formulas this gives nn 255, kk 223, and up to 16 correctable symbols per codeword.
KN_API const rs_params CCSDS_TM_RS = {8, 0x87, 32, 112, 11};

namespace {

// Each basis change is linear: the XOR of one constant per set bit (bit 7 first).
constexpr uint8_t TO_DUAL[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};
constexpr uint8_t TO_CONV[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};

struct basis_map {
    uint8_t v[256];
    constexpr explicit basis_map(const uint8_t (&k)[8]) : v{}
    {
        // This runs at compile time. For example, v[0x81] is k[0] ^ k[7], and v[0] is 0.
        for (int x = 0; x < 256; x++) {
            uint8_t y = 0;
            for (int b = 0; b < 8; b++)
                if (x & (0x80 >> b)) y ^= k[b];
            v[x] = y;
        }
    }
};
constexpr basis_map to_dual(TO_DUAL), to_conv(TO_CONV);

rs_codec g_codec;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void build_codec() { rs_init(&g_codec, &CCSDS_TM_RS); }

const rs_codec *codec()
{
    // pthread_once runs build_codec exactly once, even when several threads make the first call
    // together.
    pthread_once(&g_once, build_codec);
    return &g_codec;
}

inline void map_octets(const basis_map &m, const uint8_t *in, uint8_t *out, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) out[i] = m.v[in[i]];
}

} // namespace

KN_API uint8_t ccsds_tm_rs_conv_to_dual(uint8_t x) { return to_dual.v[x]; }
KN_API uint8_t ccsds_tm_rs_dual_to_conv(uint8_t x) { return to_conv.v[x]; }

KN_API const uint8_t *ccsds_tm_rs_generator(void) { return codec()->genpoly; }

KN_API void ccsds_tm_rs_encode(const uint8_t *data, uint8_t *parity)
{
    if (!data || !parity) return;
    const rs_codec *c = codec();
    uint8_t conv[CCSDS_TM_RS_K], par[CCSDS_TM_RS_PARITY];
    map_octets(to_conv, data, conv, CCSDS_TM_RS_K);
    rs_encode(c, conv, par);
    map_octets(to_dual, par, parity, CCSDS_TM_RS_PARITY);
}

KN_API int ccsds_tm_rs_codeword_ok(const uint8_t *codeword)
{
    if (!codeword) return 0;
    const rs_codec *c = codec();
    uint8_t conv[CCSDS_TM_RS_N];
    map_octets(to_conv, codeword, conv, CCSDS_TM_RS_N);
    return rs_codeword_ok(c, conv);
}

KN_API int ccsds_tm_rs_decode(uint8_t *codeword)
{
    if (!codeword) return -1;
    const rs_codec *c = codec();
    uint8_t conv[CCSDS_TM_RS_N];
    map_octets(to_conv, codeword, conv, CCSDS_TM_RS_N);
    const int r = rs_decode(c, conv);
    // The result is written back only when symbols were corrected, so a clean or uncorrectable
    // word leaves the caller's octets untouched.
    if (r > 0) map_octets(to_dual, conv, codeword, CCSDS_TM_RS_N);
    return r;
}

// Octet j of codeword i sits at i + j * depth of the block.
KN_API uint64_t ccsds_tm_rs_encode_block(const uint8_t *data, uint32_t depth, uint8_t *out)
{
    if (!data || !out || !ccsds_tm_rs_depth_ok(depth)) return 0;
    const uint64_t I = depth;
    // memmove is used because data may overlap out. The data part stays interleaved in place and
    // parity follows it: at depth 2, parity octet 0 of codeword 1 lands at 2K + 1.
    std::memmove(out, data, I * CCSDS_TM_RS_K);
    uint8_t cw[CCSDS_TM_RS_K], par[CCSDS_TM_RS_PARITY];
    for (uint64_t i = 0; i < I; i++) {
        for (uint64_t j = 0; j < CCSDS_TM_RS_K; j++) cw[j] = out[i + j * I];
        ccsds_tm_rs_encode(cw, par);
        for (uint64_t j = 0; j < CCSDS_TM_RS_PARITY; j++) out[I * CCSDS_TM_RS_K + i + j * I] = par[j];
    }
    return I * CCSDS_TM_RS_N;
}

KN_API uint64_t ccsds_tm_rs_decode_block(uint8_t *block, uint32_t depth, ccsds_tm_rs_stats *stats)
{
    if (!block || !ccsds_tm_rs_depth_ok(depth)) return 0;
    const uint64_t I = depth;
    ccsds_tm_rs_stats st = {depth, 0, 0, 0};
    uint8_t cw[CCSDS_TM_RS_N];
    for (uint64_t i = 0; i < I; i++) {
        for (uint64_t j = 0; j < CCSDS_TM_RS_N; j++) cw[j] = block[i + j * I];
        const int r = ccsds_tm_rs_decode(cw);
        if (r < 0) {
            st.failed++;
        } else if (r > 0) {
            st.corrected++;
            st.symbols_corrected += (uint32_t)r;
            for (uint64_t j = 0; j < CCSDS_TM_RS_N; j++) block[i + j * I] = cw[j];
        }
    }
    if (stats) *stats = st;
    // The data length is returned even when codewords failed; only stats shows the failures.
    return I * CCSDS_TM_RS_K;
}
