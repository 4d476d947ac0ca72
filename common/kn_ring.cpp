// Double-mapped ring: one anonymous memory file mapped twice back to back, so that any
// run of up to capacity elements starting anywhere is contiguous.
#include "common/clib_common.h"

#include <cstdlib>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_memfd_create
#define SYS_memfd_create 319
#endif

KN_API kn_ring *kn_ring_map_fd(int fd, uint64_t c, uint64_t s)
{
    if (c == 0 || (c & (c - 1)) != 0 || s == 0 || c > KN_MAX_BYTES / s) return nullptr;
    const uint64_t bytes = c * s;
    void *res = mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (res == MAP_FAILED) return nullptr;
    uint8_t *base = (uint8_t *)res;
    void *v1 = mmap(base, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    void *v2 = v1 == MAP_FAILED ? MAP_FAILED
                                : mmap(base + bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (v1 == MAP_FAILED || v2 == MAP_FAILED) {
        munmap(base, 2 * bytes);
        return nullptr;
    }
    kn_ring *r = (kn_ring *)aligned_alloc(64, sizeof(kn_ring));
    if (!r) { munmap(base, 2 * bytes); return nullptr; }
    std::memset((void *)r, 0, sizeof *r);
    r->base = base;
    r->mask = c - 1;
    r->capacity = c;
    r->zero = 0;
    r->elem_size = s;
    return r;
}

KN_API kn_ring *kn_ring_create(uint64_t c, uint64_t s)
{
    if (c == 0 || (c & (c - 1)) != 0 || s == 0) return nullptr;
    // Both views together must stay addressable: refuse sizes from outside before the
    // page-raising loop (which would never end once c * s wraps).
    if (c > KN_MAX_BYTES / s) return nullptr;
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t pg = page > 0 ? (uint64_t)page : 4096;
    while (c * s < pg) c <<= 1;
    const uint64_t bytes = c * s;

    const int fd = (int)syscall(SYS_memfd_create, "kn_shm", 0);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, (off_t)bytes) != 0) { close(fd); return nullptr; }
    kn_ring *r = kn_ring_map_fd(fd, c, s);
    close(fd);  // the two views keep the file alive
    return r;
}

KN_API kn_ring *kn_ring_create_retry(uint64_t frame)
{
    uint64_t g = 512;
    while (g < frame && g <= ((uint64_t)1 << 62)) g <<= 1;
    if (g < frame) return nullptr;
    // The first attempt is made whatever g is; doubling stops past 2^28 (and so can
    // never wrap g to zero).
    for (;;) {
        if (kn_ring *r = kn_ring_create(g, 8)) return r;
        if (g >= ((uint64_t)1 << 28)) return nullptr;
        g <<= 1;
    }
}

KN_API uint64_t kn_ring_write(kn_ring *r, const void *src, uint64_t k)
{
    const uint64_t head = r->head;
    const uint64_t tail = kn_ring_load_tail(r);
    if (k > r->capacity - (head - tail)) {
        kn_ring_add_dropped(r, k);
        return 0;
    }
    if (k) std::memcpy(r->base + (head & r->mask) * r->elem_size, src, k * r->elem_size);
    kn_ring_store_head(r, head + k);
    return k;
}

KN_API uint64_t kn_ring_readable(const kn_ring *r) { return kn_ring_load_head(r) - r->tail; }

KN_API void *kn_ring_peek(const kn_ring *r) { return r->base + (r->tail & r->mask) * r->elem_size; }

KN_API void kn_ring_consume(kn_ring *r, uint64_t n) { kn_ring_store_tail(r, r->tail + n); }

KN_API void kn_ring_reset(kn_ring *r)
{
    kn_ring_store_head(r, 0);
    kn_ring_store_tail(r, 0);
}

KN_API void kn_ring_destroy(kn_ring *r)
{
    if (!r) return;
    munmap(r->base, 2 * r->capacity * r->elem_size);
    free(r);
}
