// Saved plans. Layout (native byte order, no padding): "PLN0", u16 version 1, u8 marker 1,
// u8 reserved, u64 cache stamp, u64 text length L, the text, u64 count, then per cached slot
// u64 n and n cf32 samples.
#include "wfm/scorvel_saved.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static constexpr uint64_t HEAD = 24;  // magic, version, marker, reserved, stamp, L

// Samples of each slot: the num_samples of the segment that owns it (0 for none).
static std::vector<uint64_t> slot_lengths(const scorvel *p)
{
    std::vector<uint64_t> n(p->n_cached, 0);
    for (uint64_t s = 0; s < p->n_segments; ++s) {
        const scorvel_segment &g = p->segments[s];
        for (uint64_t k = 0; k < g.n_cached; ++k)
            if (g.first_slot + k < p->n_cached) n[g.first_slot + k] = g.num_samples;
    }
    return n;
}

KN_API uint64_t scorvel_save_bytes(const scorvel *p)
{
    if (!p) return 0;
    uint64_t size = HEAD + 8 + strlen(p->spec);
    for (uint64_t n : slot_lengths(p)) size += 8 + 8 * n;
    return size;
}

KN_API uint64_t scorvel_save(const scorvel *p, uint8_t *out)
{
    if (!p || !out) return 0;
    const uint64_t L = strlen(p->spec);
    kn_wr w{out};
    w.bytes("PLN0", 4).put<uint16_t>(1).put<uint8_t>(1).put<uint8_t>(0);
    w.put<uint64_t>(SCORVEL_CACHE_STAMP).put<uint64_t>(L).bytes(p->spec, L);
    w.put<uint64_t>(p->n_cached);
    const std::vector<uint64_t> n = slot_lengths(p);
    for (uint64_t i = 0; i < p->n_cached; ++i) {
        w.put<uint64_t>(n[i]);
        if (n[i]) w.bytes(p->cache[i], n[i] * sizeof(kn_cf32));
    }
    return (uint64_t)(w.p - out);
}

// The offered arrays of a blob's cache part, pointing into the blob; false when the part
// is empty, foreign or does not fit the blob (the plan is then rendered from the text).
static bool offered(const uint8_t *blob, uint64_t length, uint64_t at, std::vector<uint64_t> &lengths,
                    std::vector<const kn_cf32 *> &arrays)
{
    if (length - at < 8) return false;
    const uint64_t count = kn_load<uint64_t>(blob + at);
    at += 8;
    // Every entry takes at least its 8-byte length, so a count beyond what the rest of the
    // blob can hold cannot fit; it is refused before any list is sized by it.
    if (count == 0 || count > (length - at) / 8) return false;
    lengths.resize(count);
    arrays.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        if (length - at < 8) return false;
        const uint64_t n = kn_load<uint64_t>(blob + at);
        at += 8;
        if (n > (length - at) / 8) return false;
        lengths[i] = n;
        arrays[i] = (const kn_cf32 *)(blob + at);
        at += 8 * n;
    }
    return kn_load<uint64_t>(blob + 8) == SCORVEL_CACHE_STAMP;
}

KN_API scorvel *scorvel_restore(const uint8_t *blob, uint64_t length)
{
    if (!blob || length < HEAD || memcmp(blob, "PLN0", 4) != 0 || kn_load<uint16_t>(blob + 4) != 1 || blob[6] != 1)
        return nullptr;
    const uint64_t L = kn_load<uint64_t>(blob + 16);
    if (length < HEAD + 8 || L > length - HEAD - 8) return nullptr;
    char *text = (char *)malloc(L + 1);
    if (!text) return nullptr;
    memcpy(text, blob + HEAD, L);
    text[L] = '\0';
    std::vector<uint64_t> lengths;
    std::vector<const kn_cf32 *> arrays;
    scorvel *p;
    try {
        if (offered(blob, length, HEAD + L, lengths, arrays)) {
            const scorvel_cache cache{lengths.size(), lengths.data(), arrays.data()};
            p = plan_build(text, &cache);
        } else {
            p = plan_build(text, nullptr);
        }
    } catch (const std::bad_alloc &) {
        p = nullptr;
    }
    free(text);
    return p;
}

KN_API int32_t scorvel_dump(const scorvel *p, const char *path)
{
    if (!p || !path) return -1;
    const uint64_t size = scorvel_save_bytes(p);
    uint8_t *buf = (uint8_t *)malloc(size);
    if (!buf) return -1;
    const uint64_t n = scorvel_save(p, buf);
    FILE *f = fopen(path, "wb");
    if (!f) {
        free(buf);
        return -1;
    }
    const bool written = fwrite(buf, 1, n, f) == n;
    free(buf);
    const bool closed = fclose(f) == 0;
    return written && closed ? 0 : -1;
}

KN_API scorvel *scorvel_load(const char *path)
{
    if (!path) return nullptr;
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return nullptr;
    }
    uint8_t *buf = (uint8_t *)malloc(size ? (size_t)size : 1);
    if (!buf) {
        fclose(f);
        return nullptr;
    }
    const bool whole = fread(buf, 1, (size_t)size, f) == (size_t)size;
    fclose(f);
    scorvel *p = whole ? scorvel_restore(buf, (uint64_t)size) : nullptr;
    free(buf);
    return p;
}
