// Saved plans: one self-contained blob (in memory or in a file) carrying the scene text and
// the cached arrays. Restoring rebuilds the plan from the text and reuses the arrays only
// where they fit, so a blob of another renderer version or with a damaged cache part still
// gives a correct plan.
#pragma once

#include "wfm/scorvel.h"

// Stamp of the renderer that produced the cached arrays; arrays of another stamp are
// never reused.
constexpr uint64_t SCORVEL_CACHE_STAMP = 0x44C5F52AA709E7B4ull;

// Size in bytes of the plan's saved blob, 32 + L + the sum of 8 + 8 n over its cached arrays (L
// the scene text's length, n an array's samples); 0 for a null plan.
KN_API uint64_t scorvel_save_bytes(const scorvel *p);
// Writes the blob (scorvel_save_bytes(p) bytes) into out; the count written, 0 for null.
KN_API uint64_t scorvel_save(const scorvel *p, uint8_t *out);
// A new plan from a blob, or null when the header, the length or the scene is refused.
KN_API scorvel *scorvel_restore(const uint8_t *blob, uint64_t length);
// 0 when every byte reached the file and it closed cleanly, else -1.
KN_API int32_t scorvel_dump(const scorvel *p, const char *path);
// A new plan from a file written by scorvel_dump; null for a null path, a file that cannot be
// opened, sized or read whole, or a blob scorvel_restore refuses.
KN_API scorvel *scorvel_load(const char *path);
