// Hysteretic lock detector: n_up metrics in a row above up_thresh lock, n_down in a row
// below down_thresh unlock.
#pragma once

#include "common/clib_common.h"

#include <cmath>

struct lockdet {
    double up_thresh;
    double down_thresh;
    uint32_t n_up;    // at least 1
    uint32_t n_down;  // at least 1
    uint32_t count;   // length of the current run
    int32_t locked;   // 0 or 1
};
static_assert(sizeof(lockdet) == 32 && offsetof(lockdet, n_up) == 16 && offsetof(lockdet, count) == 24 &&
              offsetof(lockdet, locked) == 28, "lock detector record is embedded in shared records");

// The lock rule, applied inline by every tracking loop to its embedded detector. A
// metric that is not a number counts as minus infinity. Returns the locked flag.
inline int32_t lockdet_update(lockdet *ld, double m)
{
    if (std::isnan(m)) m = -INFINITY;
    if (!ld->locked) {
        if (m > ld->up_thresh) {
            if (++ld->count >= ld->n_up) {
                ld->locked = 1;
                ld->count = 0;
            }
        } else {
            ld->count = 0;
        }
    } else {
        if (m < ld->down_thresh) {
            if (++ld->count >= ld->n_down) {
                ld->locked = 0;
                ld->count = 0;
            }
        } else {
            ld->count = 0;
        }
    }
    return ld->locked;
}

// One look of a lock test decided over n_looks looks: the metric joins the running sum;
// at the n_looks-th look the mean becomes the statistic and goes through the lock rule.
inline void lockdet_look(lockdet *ld, double metric, double *sum, uint64_t *looks, uint64_t n_looks, double *stat)
{
    *looks += 1;
    *sum += metric;
    if (*looks >= n_looks) {
        *stat = *sum / (double)n_looks;
        lockdet_update(ld, *stat);
        *sum = 0;
        *looks = 0;
    }
}

// Stores the thresholds (metric units; meant for down_thresh <= up_thresh, not checked) and the
// run lengths n_up and n_down (updates in a row; 0 becomes 1) on memory the caller owns; count
// and locked are left as they were.
KN_API void lockdet_init(lockdet *ld, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down);
// An unlocked detector with an empty run, initialised as lockdet_init; null only when memory is
// exhausted. lockdet_destroy frees it (null accepted).
KN_API lockdet *lockdet_create(double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down);
KN_API void lockdet_destroy(lockdet *ld);
// lockdet_init on a live detector, then an empty run; the locked flag is kept, so re-tuning
// never grants or drops lock by itself. lockdet_reset unlocks and empties the run.
KN_API void lockdet_configure(lockdet *ld, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down);
KN_API void lockdet_reset(lockdet *ld);
// Applies the lock rule to n metrics and writes the locked flag (0 or 1) after each update into
// out; returns n.
KN_API uint64_t lockdet_steps(lockdet *ld, const double *metric, int32_t *out, uint64_t n);
// "LKDT" state blob (48 bytes): thresholds, run lengths, run counter and locked flag. set_state
// returns 0, or -4 (KN_EREJECT) for a wrong header with nothing changed.
KN_API uint64_t lockdet_state_bytes(const lockdet *ld);
KN_API void lockdet_get_state(const lockdet *ld, uint8_t *out);
KN_API int lockdet_set_state(lockdet *ld, const uint8_t *blob);
