// Telemetry context: a lossy single-producer, single-consumer channel of 16-byte records
// over a double-mapped ring, with up to 64 named probes. Emission is inline: producers
// run kn_tlm_emit on their hot path without a call, a lock or an allocation.
#pragma once

#include "common/clib_common.h"

struct kn_tlm_rec_t {
    uint64_t stamp;  // the context's stamp at emission
    float value;
    uint16_t id;     // probe id
    uint16_t zero;
};
static_assert(sizeof(kn_tlm_rec_t) == 16 && offsetof(kn_tlm_rec_t, value) == 8 &&
              offsetof(kn_tlm_rec_t, id) == 12 && offsetof(kn_tlm_rec_t, zero) == 14, "telemetry record");

struct kn_tlm_stats_t {
    uint64_t dropped;
    uint64_t emitted;
    uint64_t capacity;
    uint64_t probes;
};

struct kn_tlm_probe_slot_t {
    char name[32];     // NUL-terminated, at most 31 characters
    uint32_t decim;    // a record every decim-th update
    uint32_t phase;    // updates since the last record; decim - 1 when (re-)armed
    uint64_t emitted;  // records written into the ring
};
static_assert(sizeof(kn_tlm_probe_slot_t) == 48, "probe slot");

constexpr uint32_t KN_TLM_MAX_PROBES = 64;

// Every module's inline emission and the owner's stamp writes depend on this layout.
struct kn_tlm {
    kn_ring *ring;
    uint64_t stamp;
    uint32_t nprobes;
    kn_tlm_probe_slot_t probes[KN_TLM_MAX_PROBES];
    // Holders: the owner and every attached object that retained the context (atomic; the
    // top bit is set while a resize replaces the ring, and no one can retain it then).
    uint32_t refs;
};
static_assert(offsetof(kn_tlm, stamp) == 8 && offsetof(kn_tlm, nprobes) == 16 && offsetof(kn_tlm, probes) == 24 &&
              offsetof(kn_tlm, refs) == 3096, "telemetry context");

// The emission rule, once per probe per update. An id above 63 (an object that failed to
// register holds -4) emits nothing. The record is written completely before head is
// released; a full ring drops the record and counts it.
inline void kn_tlm_emit(kn_tlm *t, uint32_t id, double value)
{
    if (!t || id > 63) return;
    kn_tlm_probe_slot_t *s = &t->probes[id];
    if (++s->phase < s->decim) return;
    s->phase = 0;
    kn_ring *r = t->ring;
    const uint64_t head = __atomic_load_n(&r->head, __ATOMIC_RELAXED);
    if (head == kn_ring_load_tail(r) + r->capacity) {
        kn_ring_add_dropped(r, 1);
        return;
    }
    kn_tlm_rec_t *rec = reinterpret_cast<kn_tlm_rec_t *>(r->base) + (head & r->mask);
    rec->stamp = t->stamp;
    rec->value = (float)value;
    rec->id = (uint16_t)id;
    rec->zero = 0;
    kn_ring_store_head(r, head + 1);
    __atomic_store_n(&s->emitted, s->emitted + 1, __ATOMIC_RELAXED);
}

// A context with no probes and stamp 0 over a ring of capacity records (16 bytes each);
// capacity a power of two, at least 1, small enough that two views of the ring stay
// addressable. Null for any other capacity or exhausted memory.
KN_API kn_tlm *kn_tlm_create(uint64_t capacity);
// Drops one holder's reference (the creator holds the first); the last one frees the ring and
// the context. Null is accepted.
KN_API void kn_tlm_destroy(kn_tlm *t);
// Takes one more reference for an object that keeps emitting into the context, so that the
// owner's destroy leaves it alive until that object lets go (with kn_tlm_destroy). Returns t,
// or null (nothing taken) for a null context, one already freed by its last holder, or one
// whose ring a resize is replacing at that moment.
KN_API kn_tlm *kn_tlm_retain(kn_tlm *t);
// References held: 1 for the owner alone, more while attached objects hold it; 0 for null.
KN_API uint32_t kn_tlm_holders(const kn_tlm *t);
// Registers the probe name (NUL-terminated, at most 31 characters) emitting a record every
// decim-th update (decim >= 1; 0 is refused, a negative decim reads as its unsigned value) and
// returns its id, 0 .. 63. A name already registered is re-armed with the new decim and keeps
// its id and count. -4 (KN_EREJECT) for a null context or name, a name of 32 characters or
// more, decim 0, or a full table of 64 probes.
KN_API int32_t kn_tlm_probe(kn_tlm *t, const char *name, int32_t decim);
// Id of the registered probe name, or -4 (KN_EREJECT) for a null context, an invalid or unknown
// name.
KN_API int32_t kn_tlm_probe_id(const kn_tlm *t, const char *name);
// Re-arms the registered probe name with decim (>= 1; 0 refused): its next record comes at the
// decim-th update from now. 0, or -4 (KN_EREJECT) for a null context, an invalid or unknown
// name or decim 0.
KN_API int32_t kn_tlm_set_decim(kn_tlm *t, const char *name, int32_t decim);
// kn_tlm_emit for an id checked against the registered probes: 0, or -4 (KN_EREJECT) for a null
// context or an id not registered. The value is stored as a float.
KN_API int32_t kn_tlm_emit_checked(kn_tlm *t, uint32_t id, double value);
// Name of probe id (owned by the context, valid until it is destroyed), or null for a null
// context or an id not registered.
KN_API const char *kn_tlm_probe_name(const kn_tlm *t, int32_t id);
// Number of registered probes (0 for a null context); kn_tlm_probe_id_at returns index itself
// when it is below that count, else -4 (KN_EREJECT).
KN_API uint32_t kn_tlm_probe_count(const kn_tlm *t);
KN_API int32_t kn_tlm_probe_id_at(const kn_tlm *t, uint64_t index);
// Ring capacity in records (0 for a null context); avail and read_max_out: records waiting to
// be read, the most a read can return (0 for a null context).
KN_API uint64_t kn_tlm_capacity(const kn_tlm *t);
KN_API uint64_t kn_tlm_avail(const kn_tlm *t);
KN_API uint64_t kn_tlm_read_max_out(const kn_tlm *t);
// Consumer side: moves up to max records (0: all waiting), and at most out_cap, from the ring
// into out in emission order and frees their slots. Returns the number moved; 0 for a null
// context or out.
KN_API uint64_t kn_tlm_read(kn_tlm *t, uint64_t max, kn_tlm_rec_t *out, uint64_t out_cap);
// Grows the ring to at least minimum records (rounded up to a power of two); the records
// waiting in the old ring are discarded. Nothing is done when the capacity already suffices. 0,
// or -4 (KN_EREJECT) for a null context, a minimum too large to address, exhausted memory, or
// a context that an attached object holds (kn_tlm_retain), whose emissions could land in the
// ring being freed; the old ring is then kept. Owner side only, with no consumer running.
KN_API int32_t kn_tlm_resize(kn_tlm *t, uint64_t minimum);
// Most records one call of n updates can emit: n times the probe count, UINT64_MAX when that
// overflows, 0 for a null context.
KN_API uint64_t kn_tlm_block_bound(const kn_tlm *t, uint64_t n);
// Zeroes counts[0 .. number - 1] and counts, for each id below number, the records of recs[0 ..
// n - 1] carrying it. Nothing for null counts or number 0; zeros for null recs.
KN_API void kn_tlm_demux_counts(const kn_tlm_rec_t *recs, uint64_t n, uint64_t *counts, uint64_t number);
// Splits recs[0 .. n - 1] by probe id: the k-th record of id goes to values[id][k] and
// stamps[id][k] while k < caps[id]; ids at or above min(number, 64) are skipped, and a null
// values, stamps or row is not written. Nothing for null caps or recs, or number 0.
KN_API void kn_tlm_demux(const kn_tlm_rec_t *recs, uint64_t n, float *const *values, uint64_t *const *stamps,
                         const uint64_t *caps, uint64_t number);
// Records dropped on a full ring since creation (0 for a null context).
KN_API uint64_t kn_tlm_dropped(const kn_tlm *t);
// Records written by probe id since it was registered; 0 for a null context or an id not
// registered.
KN_API uint64_t kn_tlm_emitted(const kn_tlm *t, int32_t id);
// The dropped count, the sum of the probes' emitted counts, the capacity and the probe count;
// all zero for a null context.
KN_API kn_tlm_stats_t kn_tlm_stats(const kn_tlm *t);
// The stamp copied into every record; written by the owner between updates, from the
// producer's thread.
KN_API void kn_tlm_set_stamp(kn_tlm *t, uint64_t stamp);
// The current stamp, 0 for a null context.
KN_API uint64_t kn_tlm_get_stamp(const kn_tlm *t);

// Registration of one object's probe set: names "<prefix><suffix>" cut to 31
// characters, a null prefix selecting `default_prefix`, all at `decim`. Writes the n ids
// and returns 0 only when every registration succeeded and no two of the set resolve
// to one id (a cut can merge two names); otherwise -4, `ids` is left unchanged and the
// probe table is as it was before the call (the probes it added are gone again).
KN_API int32_t kn_tlm_register_set(kn_tlm *t, const char *prefix, const char *default_prefix,
                                   const char *const *suffixes, uint32_t n, int32_t decim, int32_t *ids);

// The probe table as it stood before a set of registrations, put back when the set fails so
// that a refused attachment uses up no slots (registration never runs beside emission).
struct kn_tlm_table {
    uint32_t nprobes = 0;
    kn_tlm_probe_slot_t probes[KN_TLM_MAX_PROBES];
};
inline void kn_tlm_save_table(const kn_tlm *t, kn_tlm_table &s)
{
    s.nprobes = t->nprobes;
    std::memcpy(s.probes, t->probes, sizeof s.probes);
}
inline void kn_tlm_restore_table(kn_tlm *t, const kn_tlm_table &s)
{
    t->nprobes = s.nprobes;
    std::memcpy(t->probes, s.probes, sizeof s.probes);
}

// A loop's attachment: a null context detaches; otherwise the probe set is registered and
// the context and ids are kept only when every registration succeeded (on -4 the previous
// attachment stays in force).
template <uint32_t N>
inline int32_t kn_tlm_attach(kn_tlm *&slot, int32_t (&ids)[N], kn_tlm *tlm, const char *prefix,
                             const char *default_prefix, const char *const (&suffixes)[N], int32_t decim)
{
    if (!tlm) {
        slot = nullptr;
        return KN_OK;
    }
    int32_t got[N];
    if (kn_tlm_register_set(tlm, prefix, default_prefix, suffixes, N, decim, got) != KN_OK) return KN_EREJECT;
    slot = tlm;
    std::memcpy(ids, got, sizeof got);
    return KN_OK;
}
