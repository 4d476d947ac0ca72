// Framing options of a scene source: whether it asks for a frame, the frame description
// they make, and the verdict on them (null, or a constant text saying why they are refused).
#pragma once

#include "wfm/wfm_frame.h"
#include "wfm/wfm_json.h"

// 1 when the source asks for framing (an explicit description, an acquisition code sent at
// least once, a sync word, or any of asm, rs_depth, interleave, randomise, conv); 0 also for null.
KN_API int wfm_source_has_frame(const wfm_source *src);
// Fills desc from the source's options (a copy of its explicit description when it has one,
// borrowing the source's literal bits): 0, or -1.
KN_API int wfm_source_describe_frame(const wfm_source *src, wfm_frame_desc *desc);
// Null when the framing options are acceptable, else a constant reason text.
KN_API const char *wfm_source_frame_error(const wfm_source *src);
