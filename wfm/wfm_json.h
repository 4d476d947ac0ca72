// The JSON scene reader and writer over the scene records of wfm/wfm_scene.h.
#pragma once

#include "wfm/wfm_scene.h"

// Parses a NUL-terminated scene text into scene (cleared first): 0, or -1 with nothing
// left allocated. Text after the document (other than blanks) is a parse error; so are an
// unknown or repeated key, a fraction where a count or other integer is read, and a level
// beyond what a float32 sample holds. reason may be null; otherwise it is set to null, and
// on a refusal to its text: the framing verdict's constant text, or what was refused and
// where ("unknown key "num_sample" in segment 0", "invalid JSON at line 2, column 7"),
// valid until the calling thread's next read.
KN_API int wfm_scene_read(const char *text, wfm_scene *scene, const char **reason);
// The same over a whole file; -1 also when the file cannot be opened or sized, or is
// larger than any buffer the library makes.
KN_API int wfm_scene_read_file(const char *path, wfm_scene *scene, const char **reason);

// ---- writer ----------------------------------------------------------------------------------
// Names the writer uses for the bits modulation, the seed advance and the CRC switch.
KN_API const char *const BITMOD_NAMES[3];        // "none", "bpsk", "qpsk"
KN_API const char *const SEED_ADVANCE_NAMES[3];  // "none", "noise", "all"
KN_API const char *const CRC_NAMES[2];           // "none", "crc16"

// Scene text of the records (formatted, NUL-terminated, freed by the caller), which the
// reader turns back into the same records wherever a key is written; keys left out read
// back as their defaults. seed_advance 1 and 2 are written by name, headroom when not 0.
// Null only when the top-level object cannot be made; a later allocation that fails leaves
// its part out of the text.
KN_API char *wfm_spec_to_json(const wfm_segment *segments, uint64_t count, int32_t repeat, int32_t continuous,
                              int32_t seed_advance, double headroom);
// A three-segment example scene (a tone, a QPSK bits pattern with an RRC pulse, and the sum
// of a BPSK source and a tone), freed by the caller.
KN_API char *wfm_spec_template_json(void);
// The number under the top-level key "headroom"; 0 when the text does not parse or the key
// is absent or not a number.
KN_API double wfm_spec_headroom(const char *text);
