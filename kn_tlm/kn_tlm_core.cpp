// Telemetry context: creation, probe registration, and the owner and consumer side.
#include "kn_tlm/kn_tlm_core.h"

#include <cstdio>
#include <cstdlib>

namespace {
// Every offset into the ring is a record index times REC.
constexpr uint64_t REC = sizeof(kn_tlm_rec_t);
// Largest capacity whose ring (two views of capacity * 16 bytes) stays addressable;
// checked before any rounding or page doubling, which would wrap beyond it.
constexpr uint64_t MAX_CAP = KN_MAX_BYTES / (2 * REC);
// Top bit of refs, set only while kn_tlm_resize swaps the ring; the low bits count holders, and
// kn_tlm_holders masks the flag off.
constexpr uint32_t kResizing = 0x80000000u;

// Only nonzero powers of two up to MAX_CAP are accepted, so that tail & mask in kn_tlm_read wraps
// an index: 0 or 6 give null, 8 gives a ring.
kn_ring *new_ring(uint64_t capacity)
{
    if (capacity == 0 || (capacity & (capacity - 1)) != 0 || capacity > MAX_CAP) return nullptr;
    return kn_ring_create(capacity, REC);
}

// Sets the decimation and starts phase at decim - 1 (decim 4 gives phase 3); a re-registered probe
// is re-armed the same way.
void arm(kn_tlm_probe_slot_t *s, uint32_t decim)
{
    s->decim = decim;
    s->phase = decim - 1;
}

// Linear scan of the registered slots; the result is non-const so that kn_tlm_probe and
// kn_tlm_set_decim can re-arm the slot they find.
kn_tlm_probe_slot_t *find(const kn_tlm *t, const char *name)
{
    for (uint32_t i = 0; i < t->nprobes; ++i)
        if (std::strncmp(t->probes[i].name, name, sizeof t->probes[i].name) == 0)
            return const_cast<kn_tlm_probe_slot_t *>(&t->probes[i]);
    return nullptr;
}

// Rejects null and names of 32 or more characters; strnlen reads at most 32 bytes, even from an
// unterminated buffer.
bool valid_name(const char *name) { return name && strnlen(name, 32) < 32; }
} // namespace

// The creator holds the one reference; calloc leaves the probe count and stamp at zero.
KN_API kn_tlm *kn_tlm_create(uint64_t capacity)
{
    kn_ring *r = new_ring(capacity);
    if (!r) return nullptr;
    kn_tlm *t = (kn_tlm *)std::calloc(1, sizeof(kn_tlm));
    if (!t) {
        kn_ring_destroy(r);
        return nullptr;
    }
    t->ring = r;
    t->refs = 1;
    return t;
}

// Drops one reference, and only the last one frees the ring and the context; null is ignored.
KN_API void kn_tlm_destroy(kn_tlm *t)
{
    if (!t || __atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    kn_ring_destroy(t->ring);
    std::free(t);
}

// The compare-exchange adds a holder only while refs is nonzero and the resize flag is clear; on a
// spurious or lost race r is reloaded and both checks run again.
KN_API kn_tlm *kn_tlm_retain(kn_tlm *t)
{
    if (!t) return nullptr;
    uint32_t r = __atomic_load_n(&t->refs, __ATOMIC_ACQUIRE);
    do {
        if (r == 0 || (r & kResizing)) return nullptr;
    } while (!__atomic_compare_exchange_n(&t->refs, &r, r + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return t;
}

KN_API uint32_t kn_tlm_holders(const kn_tlm *t)
{
    return t ? __atomic_load_n(&t->refs, __ATOMIC_ACQUIRE) & ~kResizing : 0;
}

// A name already registered keeps its slot and emitted count and is only re-armed; a new name
// takes the next slot, and its id is that slot's index.
KN_API int32_t kn_tlm_probe(kn_tlm *t, const char *name, int32_t decim)
{
    if (!t || !valid_name(name) || decim == 0) return KN_EREJECT;
    if (kn_tlm_probe_slot_t *s = find(t, name)) {
        arm(s, (uint32_t)decim);
        return (int32_t)(s - t->probes);
    }
    if (t->nprobes >= KN_TLM_MAX_PROBES) return KN_EREJECT;
    kn_tlm_probe_slot_t *s = &t->probes[t->nprobes];
    // The name field is zeroed first, so names compared by find are zero-padded alike.
    std::memset(s->name, 0, sizeof s->name);
    std::memcpy(s->name, name, std::strlen(name));
    s->emitted = 0;
    arm(s, (uint32_t)decim);
    return (int32_t)t->nprobes++;
}

KN_API int32_t kn_tlm_probe_id(const kn_tlm *t, const char *name)
{
    if (!t || !valid_name(name)) return KN_EREJECT;
    const kn_tlm_probe_slot_t *s = find(t, name);
    return s ? (int32_t)(s - t->probes) : KN_EREJECT;
}

KN_API int32_t kn_tlm_set_decim(kn_tlm *t, const char *name, int32_t decim)
{
    if (!t || !valid_name(name) || decim == 0) return KN_EREJECT;
    kn_tlm_probe_slot_t *s = find(t, name);
    if (!s) return KN_EREJECT;
    arm(s, (uint32_t)decim);
    return KN_OK;
}

KN_API int32_t kn_tlm_emit_checked(kn_tlm *t, uint32_t id, double value)
{
    if (!t || id >= t->nprobes) return KN_EREJECT;
    kn_tlm_emit(t, id, value);
    return KN_OK;
}

KN_API const char *kn_tlm_probe_name(const kn_tlm *t, int32_t id)
{
    if (!t || id < 0 || (uint32_t)id >= t->nprobes) return nullptr;
    return t->probes[id].name;
}

KN_API uint32_t kn_tlm_probe_count(const kn_tlm *t) { return t ? t->nprobes : 0; }

KN_API int32_t kn_tlm_probe_id_at(const kn_tlm *t, uint64_t index)
{
    return t && index < t->nprobes ? (int32_t)index : KN_EREJECT;
}

KN_API uint64_t kn_tlm_capacity(const kn_tlm *t) { return t ? t->ring->capacity : 0; }

// Head and tail count up without wrapping, so their difference is the number of records waiting,
// even after the ring has wrapped.
KN_API uint64_t kn_tlm_avail(const kn_tlm *t)
{
    if (!t) return 0;
    return kn_ring_load_head(t->ring) - __atomic_load_n(&t->ring->tail, __ATOMIC_RELAXED);
}

KN_API uint64_t kn_tlm_read_max_out(const kn_tlm *t) { return kn_tlm_avail(t); }

KN_API uint64_t kn_tlm_read(kn_tlm *t, uint64_t max, kn_tlm_rec_t *out, uint64_t out_cap)
{
    if (!t || !out) return 0;
    kn_ring *r = t->ring;
    const uint64_t tail = __atomic_load_n(&r->tail, __ATOMIC_RELAXED);
    const uint64_t avail = kn_ring_load_head(r) - tail;
    // A max of 0 asks for all that is waiting; out_cap then clamps it: 10 waiting, max 0 and
    // out_cap 4 read 4.
    uint64_t n = (max == 0 || max >= avail) ? avail : max;
    if (n > out_cap) n = out_cap;
    if (n == 0) return 0;
    // The ring's two views let a run that passes the end of the ring be copied in one piece.
    std::memcpy(out, r->base + (tail & r->mask) * REC, n * REC);
    // The tail is stored only after the copy, so the slots return to the writer once read.
    kn_ring_store_tail(r, tail + n);
    return n;
}

// Only grows: minimum is rounded up to a power of two (100 gives 128), and records still in the
// old ring go with it.
KN_API int32_t kn_tlm_resize(kn_tlm *t, uint64_t minimum)
{
    if (!t) return KN_EREJECT;
    if (t->ring->capacity >= minimum) return KN_OK;
    if (minimum > MAX_CAP) return KN_EREJECT;
    uint64_t c = 1;
    while (c < minimum) c <<= 1;
    // Only the owner may hold the context while its ring is replaced; the flag keeps anyone
    // from retaining it meanwhile.
    uint32_t alone = 1;
    // Succeeds only when refs is exactly 1, so any other holder makes the resize fail.
    if (!__atomic_compare_exchange_n(&t->refs, &alone, 1 | kResizing, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return KN_EREJECT;
    kn_ring *r = new_ring(c);
    if (r) {
        kn_ring_destroy(t->ring);
        t->ring = r;
    }
    // The flag is cleared on both paths; when the new ring could not be made, the old one stays.
    __atomic_store_n(&t->refs, 1u, __ATOMIC_RELEASE);
    return r ? KN_OK : KN_EREJECT;
}

KN_API uint64_t kn_tlm_block_bound(const kn_tlm *t, uint64_t n)
{
    if (!t) return 0;
    uint64_t b;
    // n times the probe count, or UINT64_MAX when the product overflows.
    return kn_mul_ok(n, t->nprobes, &b) ? b : UINT64_MAX;
}

// Ids at or above number are not counted; counts is zeroed even when recs is null.
KN_API void kn_tlm_demux_counts(const kn_tlm_rec_t *recs, uint64_t n, uint64_t *counts, uint64_t number)
{
    if (!counts || number == 0) return;
    std::memset(counts, 0, number * sizeof *counts);
    if (!recs) return;
    for (uint64_t k = 0; k < n; ++k)
        if (recs[k].id < number) ++counts[recs[k].id];
}

KN_API void kn_tlm_demux(const kn_tlm_rec_t *recs, uint64_t n, float *const *values, uint64_t *const *stamps,
                         const uint64_t *caps, uint64_t number)
{
    if (!caps || number == 0 || !recs) return;
    // lim keeps fill in bounds; records past their probe's caps[id] are skipped.
    const uint64_t lim = number < KN_TLM_MAX_PROBES ? number : KN_TLM_MAX_PROBES;
    uint64_t fill[KN_TLM_MAX_PROBES] = {};
    for (uint64_t k = 0; k < n; ++k) {
        const uint16_t id = recs[k].id;
        if (id >= lim || fill[id] >= caps[id]) continue;
        if (values && values[id]) values[id][fill[id]] = recs[k].value;
        if (stamps && stamps[id]) stamps[id][fill[id]] = recs[k].stamp;
        ++fill[id];
    }
}

KN_API uint64_t kn_tlm_dropped(const kn_tlm *t)
{
    return t ? __atomic_load_n(&t->ring->dropped, __ATOMIC_RELAXED) : 0;
}

KN_API uint64_t kn_tlm_emitted(const kn_tlm *t, int32_t id)
{
    if (!t || id < 0 || (uint32_t)id >= t->nprobes) return 0;
    return __atomic_load_n(&t->probes[id].emitted, __ATOMIC_RELAXED);
}

KN_API kn_tlm_stats_t kn_tlm_stats(const kn_tlm *t)
{
    kn_tlm_stats_t s = {};
    if (!t) return s;
    s.dropped = kn_tlm_dropped(t);
    // Each probe's counter is loaded separately, so the sum is not one snapshot.
    for (uint32_t i = 0; i < t->nprobes; ++i) s.emitted += kn_tlm_emitted(t, (int32_t)i);
    s.capacity = t->ring->capacity;
    s.probes = t->nprobes;
    return s;
}

KN_API void kn_tlm_set_stamp(kn_tlm *t, uint64_t stamp)
{
    if (t) t->stamp = stamp;
}

KN_API uint64_t kn_tlm_get_stamp(const kn_tlm *t) { return t ? t->stamp : 0; }

// Names are prefix plus suffix, cut by snprintf to 31 characters; on any failure the saved table
// is restored, undoing this call's registrations, and ids is written only on success.
KN_API int32_t kn_tlm_register_set(kn_tlm *t, const char *prefix, const char *default_prefix,
                                   const char *const *suffixes, uint32_t n, int32_t decim, int32_t *ids)
{
    if (!t || n > KN_TLM_MAX_PROBES) return KN_EREJECT;
    const char *p = prefix ? prefix : default_prefix;
    int32_t got[KN_TLM_MAX_PROBES];
    kn_tlm_table before;
    kn_tlm_save_table(t, before);
    for (uint32_t i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%s", p, suffixes[i]);
        got[i] = kn_tlm_probe(t, name, decim);
        bool ok = got[i] >= 0;
        // A repeated name returns an existing id, so suffixes "a" and "a" give the same id and the
        // set is rejected.
        for (uint32_t j = 0; ok && j < i; ++j) ok = got[j] != got[i];
        if (!ok) {
            kn_tlm_restore_table(t, before);
            return KN_EREJECT;
        }
    }
    std::memcpy(ids, got, n * sizeof *ids);
    return KN_OK;
}
