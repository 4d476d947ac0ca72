// What every public header shares, in C and in C++: the export macro, the status codes and
// the double-mapped ring. Compiles as C11 and as C++; the C++ helpers of the library's own
// sources are in common/clib_common.h.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KN_API extern "C" __attribute__((visibility("default")))
#define KN_ALIGN64 alignas(64)
#else
#define KN_API extern __attribute__((visibility("default")))
#define KN_ALIGN64 _Alignas(64)
#endif

// ---- status codes -------------------------------------------------------------------
enum {
    KN_OK = 0,
    KN_ERANGE = -1,   // out-of-range reconfiguration, failed set-up, search without result
    KN_EREJECT = -4,  // rejected argument, state blob, index or probe registration
    KN_ENOMEM = -6,   // the one-shot noise fill ran out of memory
};

// ---- double-mapped ring -------------------------------------------------------------
// Control block: four 64-byte lines. Line 1 holds base, mask, capacity and a zero word
// (the element size sits in the otherwise unused rest of that line); then head, tail and
// dropped, each alone on its line. Indices grow without bound and are masked on use.
typedef struct kn_ring {
    KN_ALIGN64 uint8_t *base;
    uint64_t mask;
    uint64_t capacity;
    uint64_t zero;
    uint64_t elem_size;
    uint8_t pad0_[64 - 5 * 8];
    KN_ALIGN64 uint64_t head;
    KN_ALIGN64 uint64_t tail;
    KN_ALIGN64 uint64_t dropped;
    uint8_t pad3_[56];
} kn_ring;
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
static inline uint64_t kn_ring_load_head(const kn_ring *r) { return __atomic_load_n(&r->head, __ATOMIC_ACQUIRE); }
static inline uint64_t kn_ring_load_tail(const kn_ring *r) { return __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE); }
static inline void kn_ring_store_head(kn_ring *r, uint64_t v) { __atomic_store_n(&r->head, v, __ATOMIC_RELEASE); }
static inline void kn_ring_store_tail(kn_ring *r, uint64_t v) { __atomic_store_n(&r->tail, v, __ATOMIC_RELEASE); }
static inline void kn_ring_add_dropped(kn_ring *r, uint64_t k) { __atomic_fetch_add(&r->dropped, k, __ATOMIC_RELAXED); }
