// Lock detector object around the inline lock rule.
#include "sync/lockdet.h"

#include <cstdlib>

namespace {
constexpr char LKDT_TAG[4] = {'L', 'K', 'D', 'T'};
constexpr uint64_t LKDT_BLOB = 48;
} // namespace

KN_API void lockdet_init(lockdet *ld, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down)
{
    ld->up_thresh = up_thresh;
    ld->down_thresh = down_thresh;
    // Counts of zero are raised to 1. Count and locked are left as they are, so create relies on
    // calloc for zeroed state, and configure clears count itself.
    ld->n_up = n_up ? n_up : 1;
    ld->n_down = n_down ? n_down : 1;
}

KN_API lockdet *lockdet_create(double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down)
{
    lockdet *ld = (lockdet *)std::calloc(1, sizeof(lockdet));
    if (ld) lockdet_init(ld, up_thresh, down_thresh, n_up, n_down);
    return ld;
}

KN_API void lockdet_destroy(lockdet *ld) { std::free(ld); }

KN_API void lockdet_configure(lockdet *ld, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down)
{
    lockdet_init(ld, up_thresh, down_thresh, n_up, n_down);
    // Only the run count is cleared; locked is kept, so re-tuning does not by itself drop a held
    // lock. lockdet_reset clears both.
    ld->count = 0;
}

KN_API void lockdet_reset(lockdet *ld)
{
    ld->count = 0;
    ld->locked = 0;
}

KN_API uint64_t lockdet_steps(lockdet *ld, const double *metric, int32_t *out, uint64_t n)
{
    // Each update depends on the state the previous one left, so out[k] is the state after
    // metric[k] in input order. The return is always n.
    for (uint64_t k = 0; k < n; ++k) out[k] = lockdet_update(ld, metric[k]);
    return n;
}

KN_API uint64_t lockdet_state_bytes(const lockdet *) { return LKDT_BLOB; }

KN_API void lockdet_get_state(const lockdet *ld, uint8_t *out)
{
    // After the header come the two thresholds, the two counts, then count and locked; set_state
    // reads them back in the same order.
    kn_wr{kn_blob_write_header(out, LKDT_TAG, 1, LKDT_BLOB)}
        .put(ld->up_thresh).put(ld->down_thresh).put(ld->n_up).put(ld->n_down).put(ld->count).put(ld->locked);
}

KN_API int lockdet_set_state(lockdet *ld, const uint8_t *blob)
{
    // A rejected header returns before any field is read, so ld is unchanged.
    if (kn_blob_check_header(blob, LKDT_TAG, 1, LKDT_BLOB) != KN_OK) return KN_EREJECT;
    kn_rd{blob + KN_BLOB_HDR}
        .get(ld->up_thresh).get(ld->down_thresh).get(ld->n_up).get(ld->n_down).get(ld->count).get(ld->locked);
    return KN_OK;
}
