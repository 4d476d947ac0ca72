// Conventions shared by every library object of the five modules: status codes, the
// state-blob header, little-endian field helpers, checked size arithmetic and the
// double-mapped ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#define KN_API extern "C" __attribute__((visibility("default")))

// ---- status codes -------------------------------------------------------------------
enum : int32_t {
    KN_OK = 0,
    KN_ERANGE = -1,   // out-of-range reconfiguration, failed set-up, search without result
    KN_EREJECT = -4,  // rejected argument, state blob, index or probe registration
    KN_ENOMEM = -6,   // the one-shot noise fill ran out of memory
};

// ---- named constants ------------------------------------------------------------------
// One turn of a 32-bit phase accumulator, and its inverse (phase word <-> cycles).
inline constexpr double kn_turn = 4294967296.0;    // 2^32
inline constexpr double kn_inv_turn = 0x1p-32;     // 2^-32

// Damping of every second-order loop filter the receivers build (settles in about one loop
// time constant, with ~4 % overshoot).
inline constexpr double kn_loop_damping = 0.707;

// ---- little-endian field helpers ----------------------------------------------------
// x86-64 is little-endian; memcpy keeps the accesses free of alignment assumptions.
template <class T> inline uint8_t *kn_put(uint8_t *p, T v) { std::memcpy(p, &v, sizeof v); return p + sizeof v; }
template <class T> inline const uint8_t *kn_get(const uint8_t *p, T &v) { std::memcpy(&v, p, sizeof v); return p + sizeof v; }
template <class T> inline T kn_load(const uint8_t *p) { T v; std::memcpy(&v, p, sizeof v); return v; }

// Sequential writer and reader over a blob payload.
struct kn_wr {
    uint8_t *p;
    template <class T> kn_wr &put(T v) { p = kn_put(p, v); return *this; }
    kn_wr &bytes(const void *src, size_t n) { std::memcpy(p, src, n); p += n; return *this; }
    template <class T> kn_wr &f(const T &v) { return put(v); } // one field list for both directions
    // A field stored with the width and signedness W rather than its own type.
    template <class W, class T> kn_wr &as(const T &v) { return put<W>((W)v); }
};
struct kn_rd {
    const uint8_t *p;
    template <class T> T get() { T v; p = kn_get(p, v); return v; }
    template <class T> kn_rd &get(T &v) { p = kn_get(p, v); return *this; }
    kn_rd &bytes(void *dst, size_t n) { std::memcpy(dst, p, n); p += n; return *this; }
    template <class T> kn_rd &f(T &v) { return get(v); } // one field list for both directions
    template <class W, class T> kn_rd &as(T &v) { v = (T)get<W>(); return *this; }
};

// ---- state-blob header ----------------------------------------------------------------
// offset 0: 4-byte tag, 4: u16 version, 6: u8 marker 1, 7: reserved 0,
// 8: u32 total length (low 32 bits of _state_bytes), 12: 4 reserved zero bytes.
constexpr size_t KN_BLOB_HDR = 16;

inline uint8_t *kn_blob_write_header(uint8_t *p, const char tag[4], uint16_t version, uint64_t total)
{
    std::memcpy(p, tag, 4);
    kn_put<uint16_t>(p + 4, version);
    p[6] = 1;
    p[7] = 0;
    kn_put<uint32_t>(p + 8, (uint32_t)total);
    std::memset(p + 12, 0, 4);
    return p + KN_BLOB_HDR;
}

// Checks tag, version, marker and length in that order; reserved bytes are not checked.
inline int kn_blob_check_header(const uint8_t *p, const char tag[4], uint16_t version, uint64_t total)
{
    if (!p || std::memcmp(p, tag, 4) != 0) return KN_EREJECT;
    if (kn_load<uint16_t>(p + 4) != version) return KN_EREJECT;
    if (p[6] != 1) return KN_EREJECT;
    if (kn_load<uint32_t>(p + 8) != (uint32_t)total) return KN_EREJECT;
    return KN_OK;
}

// ---- checked size arithmetic ----------------------------------------------------------
inline bool kn_mul_ok(uint64_t a, uint64_t b, uint64_t *r) { return !__builtin_mul_overflow(a, b, r); }
inline bool kn_add_ok(uint64_t a, uint64_t b, uint64_t *r) { return !__builtin_add_overflow(a, b, r); }

// Largest byte size any single buffer of the library may have (2^46 bytes); sizes that
// come from outside are refused above it before anything is allocated or mapped.
constexpr uint64_t KN_MAX_BYTES = (uint64_t)1 << 46;

// Zeroed array of count elements of size bytes; null when the byte size overflows or
// exceeds KN_MAX_BYTES (or memory runs out). A zero count still gets a distinct block.
inline void *kn_calloc(uint64_t count, uint64_t size)
{
    uint64_t bytes;
    if (!kn_mul_ok(count, size, &bytes) || bytes > KN_MAX_BYTES) return nullptr;
    return bytes ? calloc(count, size) : calloc(1, 1);
}

// Grows the growable array *p (elements of `size` bytes, capacity *cap) to hold at least
// `need`, doubling from `first`; false (nothing changed) when the size overflows or memory
// runs out.
inline bool kn_grow(void **p, uint64_t *cap, uint64_t need, uint64_t first, uint64_t size)
{
    if (need <= *cap) return true;
    uint64_t n = *cap ? *cap : first;
    while (n < need) {
        if (n > UINT64_MAX / 2) return false;
        n *= 2;
    }
    uint64_t bytes;
    if (!kn_mul_ok(n, size, &bytes) || bytes > KN_MAX_BYTES) return false;
    void *q = realloc(*p, bytes);
    if (!q) return false;
    *p = q;
    *cap = n;
    return true;
}

// ---- modified Bessel function of order 0 ------------------------------------------------
// Power series sum over k >= 1 of ((z/2)^k / k!)^2 plus 1, each term the previous one times
// ((z/2)/k)^2, for at most max_k terms, stopping after the first term below rel times the
// running sum. The Kaiser windows and banks each fix their own limits.
inline double kn_bessel_i0(double z, int max_k, double rel)
{
    const double h = z / 2.0;
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= max_k; ++k) {
        const double q = h / k;
        term *= q * q;
        sum += term;
        if (term < rel * sum) break;
    }
    return sum;
}

// ---- signed FFT-bin fold ---------------------------------------------------------------
// The fold of an FFT bin index onto signed frequencies, as fftfreq(n) * n: 0 is DC,
// 1..(n-1)/2 positive, the rest negative (an even grid's Nyquist bin is -n/2). Every user
// of a Doppler bin folds with this one rule.
inline int64_t kn_fftfreq_index(uint64_t bin, uint64_t n)
{
    return bin > (n - 1) / 2 ? (int64_t)(bin - n) : (int64_t)bin;
}

// ---- double-mapped ring -------------------------------------------------------------
// Control block: four 64-byte lines. Line 1 holds base, mask, capacity and a zero word
// (the element size sits in the otherwise unused rest of that line); then head, tail and
// dropped, each alone on its line. Indices grow without bound and are masked on use.
struct alignas(64) kn_ring {
    uint8_t *base;
    uint64_t mask;
    uint64_t capacity;
    uint64_t zero;
    uint64_t elem_size;
    uint8_t pad0_[64 - 5 * 8];
    alignas(64) uint64_t head;
    alignas(64) uint64_t tail;
    alignas(64) uint64_t dropped;
    uint8_t pad3_[56];
};
static_assert(sizeof(kn_ring) == 256, "ring control block is four cache lines");
static_assert(offsetof(kn_ring, head) == 64 && offsetof(kn_ring, tail) == 128 &&
              offsetof(kn_ring, dropped) == 192, "ring counters sit on their own lines");

// A double-mapped ring of capacity elements of elem_size bytes (capacity a power of two, raised
// until the ring fills a page; elem_size >= 1) over an anonymous memory file mapped twice back
// to back, so any run of readable elements is contiguous. Null for a zero or non-power-of-two
// capacity, elem_size 0, a size beyond the library's largest buffer, or any failure of the file
// or mappings (nothing stays allocated).
KN_API kn_ring *kn_ring_create(uint64_t capacity, uint64_t elem_size);
// A ring over an open file of exactly capacity * elem_size bytes (capacity a power of two,
// the size a whole number of pages): the file mapped twice, shared, back to back. The
// descriptor stays the caller's to close; the views keep the file.
KN_API kn_ring *kn_ring_map_fd(int fd, uint64_t capacity, uint64_t elem_size);
// The retry rule of the frame users (detectors, acquisition): 8-byte elements,
// g = next power of two >= max(frame, 512), doubled after each failure while g <= 2^28.
KN_API kn_ring *kn_ring_create_retry(uint64_t frame);
// Producer and consumer sides. write copies all k elements or none: when the free room is
// below k, dropped grows by k and nothing is written; returns the elements written (k or 0).
// readable: head - tail. peek: the address of the oldest element, from which readable
// elements may be read contiguously. consume: tail += n (n at most readable). reset: head =
// tail = 0, dropped kept. destroy unmaps both views and frees the control block (null
// accepted).
KN_API uint64_t kn_ring_write(kn_ring *r, const void *src, uint64_t k);
KN_API uint64_t kn_ring_readable(const kn_ring *r);
KN_API void *kn_ring_peek(const kn_ring *r);
KN_API void kn_ring_consume(kn_ring *r, uint64_t n);
KN_API void kn_ring_reset(kn_ring *r);
KN_API void kn_ring_destroy(kn_ring *r);

// Acquire/release accessors for the SPSC protocol (producer owns head, consumer tail).
inline uint64_t kn_ring_load_head(const kn_ring *r) { return __atomic_load_n(&r->head, __ATOMIC_ACQUIRE); }
inline uint64_t kn_ring_load_tail(const kn_ring *r) { return __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE); }
inline void kn_ring_store_head(kn_ring *r, uint64_t v) { __atomic_store_n(&r->head, v, __ATOMIC_RELEASE); }
inline void kn_ring_store_tail(kn_ring *r, uint64_t v) { __atomic_store_n(&r->tail, v, __ATOMIC_RELEASE); }
inline void kn_ring_add_dropped(kn_ring *r, uint64_t k) { __atomic_fetch_add(&r->dropped, k, __ATOMIC_RELAXED); }
