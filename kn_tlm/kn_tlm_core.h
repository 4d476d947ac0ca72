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
};
static_assert(offsetof(kn_tlm, stamp) == 8 && offsetof(kn_tlm, nprobes) == 16 && offsetof(kn_tlm, probes) == 24 &&
              sizeof(kn_tlm) == 3096, "telemetry context");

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

KN_API kn_tlm *kn_tlm_create(uint64_t capacity);
KN_API void kn_tlm_destroy(kn_tlm *t);
KN_API int32_t kn_tlm_probe(kn_tlm *t, const char *name, int32_t decim);
KN_API int32_t kn_tlm_probe_id(const kn_tlm *t, const char *name);
KN_API int32_t kn_tlm_set_decim(kn_tlm *t, const char *name, int32_t decim);
KN_API int32_t kn_tlm_emit_checked(kn_tlm *t, uint32_t id, double value);
KN_API const char *kn_tlm_probe_name(const kn_tlm *t, int32_t id);
KN_API uint32_t kn_tlm_probe_count(const kn_tlm *t);
KN_API int32_t kn_tlm_probe_id_at(const kn_tlm *t, uint64_t index);
KN_API uint64_t kn_tlm_capacity(const kn_tlm *t);
KN_API uint64_t kn_tlm_avail(const kn_tlm *t);
KN_API uint64_t kn_tlm_read_max_out(const kn_tlm *t);
KN_API uint64_t kn_tlm_read(kn_tlm *t, uint64_t max, kn_tlm_rec_t *out, uint64_t out_cap);
KN_API int32_t kn_tlm_resize(kn_tlm *t, uint64_t minimum);
KN_API uint64_t kn_tlm_block_bound(const kn_tlm *t, uint64_t n);
KN_API void kn_tlm_demux_counts(const kn_tlm_rec_t *recs, uint64_t n, uint64_t *counts, uint64_t number);
KN_API void kn_tlm_demux(const kn_tlm_rec_t *recs, uint64_t n, float *const *values, uint64_t *const *stamps,
                         const uint64_t *caps, uint64_t number);
KN_API uint64_t kn_tlm_dropped(const kn_tlm *t);
KN_API uint64_t kn_tlm_emitted(const kn_tlm *t, int32_t id);
KN_API kn_tlm_stats_t kn_tlm_stats(const kn_tlm *t);
// The stamp copied into every record; written by the owner between updates, from the
// producer's thread.
KN_API void kn_tlm_set_stamp(kn_tlm *t, uint64_t stamp);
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
