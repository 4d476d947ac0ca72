// JSON scene reader: scene text -> segment and source records.
#include "wfm/wfm_json.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wfm/wfm_synth_bridge.h"

#if __has_include(<cJSON.h>)
#include <cJSON.h>
// Selects the cJSON-based reader and writer bodies below; without the header the stub versions
// refuse every scene text and write no text.
#define WFM_HAVE_CJSON 1
#endif

// ---- freeing -------------------------------------------------------------------------------

static void free_bits(wfm_seq_gen &g)
{
    // The pointer is const because frame descriptions borrow their bits, but the records handled
    // here own them. free of null does nothing, so generators that carry no bits pass through
    // unharmed.
    free(const_cast<uint8_t *>(g.bits));
    // Nulling the pointer lets a record be freed again, or refilled, without a double free.
    g.bits = nullptr;
}

// Frees every owned array and then zeroes the record, so a second call on the same source is
// harmless and its counts can't point at freed memory.
KN_API void wfm_source_free(wfm_source *src)
{
    if (!src) return;
    free_bits(src->payload);
    free_bits(src->acq_code);
    free_bits(src->data_code);
    free_bits(src->sync);
    free(src->symbols);
    if (src->frame) {
        // Only "lit" fields carry bits; every other generator's pointer stays null.
        for (wfm_frame_field &f : src->frame->fields) free_bits(f.gen);
        free(src->frame);
    }
    *src = wfm_source{};
}

// Replaces g's borrowed literal bits by an owned copy; false when memory runs out (g.bits null).
static bool own_bits(wfm_seq_gen &g)
{
    // A generator without literal bits owns nothing, so there is nothing to copy.
    if (!g.bits) return true;
    const uint8_t *from = g.bits;
    // The pointer is cleared before allocating so a failure leaves null, not the source record's
    // array, which wfm_source_free on the copy would otherwise release.
    g.bits = nullptr;
    uint8_t *to = (uint8_t *)kn_calloc(g.nbits, 1);
    if (!to) return false;
    std::memcpy(to, from, (size_t)g.nbits);
    g.bits = to;
    return true;
}

// Starts from a shallow copy and then swaps each borrowed pointer for an owned one. On failure the
// copy is freed and zeroed, and the original is untouched.
KN_API int wfm_source_copy(wfm_source *dst, const wfm_source *src)
{
    if (!dst || !src) return -1;
    *dst = *src;
    // Cleared before any step can fail, so the failure path never frees the original's symbols or
    // frame.
    dst->symbols = nullptr;
    dst->frame = nullptr;
    bool ok = true;
    // The order `own_bits(...) && ok` calls own_bits for every generator even after one fails.
    // Each pointer is then either an owned copy or null before wfm_source_free runs on the copy.
    for (wfm_seq_gen *g : {&dst->payload, &dst->acq_code, &dst->data_code, &dst->sync}) ok = own_bits(*g) && ok;
    if (ok && src->symbols) {
        // Symbols are stored as pairs of floats, so n_symbols symbols take 2 * n_symbols floats.
        dst->symbols = (float *)kn_calloc(src->n_symbols, 2 * sizeof(float));
        ok = dst->symbols != nullptr;
        if (ok) std::memcpy(dst->symbols, src->symbols, (size_t)src->n_symbols * 2 * sizeof(float));
    }
    if (ok && src->frame) {
        dst->frame = (wfm_frame_desc *)kn_calloc(1, sizeof(wfm_frame_desc));
        ok = dst->frame != nullptr;
        if (ok) {
            *dst->frame = *src->frame;
            // All 16 field slots are visited, not just n_fields. Unused slots have null bits and
            // are skipped by own_bits, and wfm_source_free later frees all 16 slots the same way.
            for (wfm_frame_field &f : dst->frame->fields) ok = own_bits(f.gen) && ok;
        }
    }
    if (ok) return 0;
    // Frees whatever was copied so far and zeroes the copy, so the caller gets an empty record
    // with -1.
    wfm_source_free(dst);
    return -1;
}

// n is the number of segments. Each segment frees its own sources and then the sources array.
KN_API void wfm_segments_free(wfm_segment *segs, uint64_t n)
{
    if (!segs) return;
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t j = 0; j < segs[i].n_sources; ++j) wfm_source_free(&segs[i].sources[j]);
        free(segs[i].sources);
    }
    free(segs);
}

// The scene is zeroed after freeing, so its segment pointer and count can't be reused by mistake.
KN_API void wfm_scene_free(wfm_scene *scene)
{
    if (!scene) return;
    wfm_segments_free(scene->segments, scene->n_segments);
    *scene = wfm_scene{};
}

#ifdef WFM_HAVE_CJSON

// ---- number conversions --------------------------------------------------------------------
// JSON numbers are doubles. 64-bit fields truncate toward zero as unsigned (2^63 and above
// without overflow); 32-bit fields truncate to a signed 64-bit value and keep its low 32
// bits. Values no integer can hold saturate; NaN gives 0.

static uint64_t to_u64(double v)
{
    // NaN is the only value unequal to itself. It maps to 0.
    if (v != v) return 0;
    if (v >= 0x1p64) return UINT64_MAX;
    // Values from 2^63 up are too big for int64_t. The code subtracts 2^63, converts, and sets the
    // top bit back: 2^63 + 2048 gives 2048 with bit 63 set.
    if (v >= 0x1p63) return (uint64_t)(v - 0x1p63) | ((uint64_t)1 << 63);
    // Negative values go through int64_t and wrap: -1.0 gives UINT64_MAX, -2.0 gives UINT64_MAX -
    // 1.
    if (v > -0x1p63) return (uint64_t)(int64_t)v;
    // -2^63 and below saturate to the bit pattern of INT64_MIN.
    return (uint64_t)1 << 63;
}

// Signed conversion that saturates at both ends. It avoids the undefined behaviour of casting an
// out-of-range double.
static int64_t to_i64(double v)
{
    if (v != v) return 0;
    if (v >= 0x1p63) return INT64_MAX;
    if (v > -0x1p63) return (int64_t)v;
    return INT64_MIN;
}

// Keeps the low 32 bits of the signed value: 4294967297.0 (2^32 + 1) gives 1, and -1.0 gives
// 0xFFFFFFFF.
static uint32_t to_u32(double v) { return (uint32_t)(uint64_t)to_i64(v); }
// Reinterprets those 32 bits as signed, so 0xFFFFFFFF comes back as -1.
static int32_t to_i32(double v) { return (int32_t)to_u32(v); }

// ---- key readers -----------------------------------------------------------------------------

static const cJSON *item(const cJSON *obj, const char *key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }
// Presence only: a key with a null, boolean or any other value still counts as given.
static bool has(const cJSON *obj, const char *key) { return item(obj, key) != nullptr; }

// ---- refusals and their reasons ---------------------------------------------------------------
// The first refusal of the scene being read, with where it was found ("in segment 2, source
// 1"). A refusal recorded while reading goes on (values that only give a reason, such as a
// number given as a string, do not stop the reader) and fails the scene at the end.
static thread_local char t_why[256];
// Set by the first refusal. Later refusals leave t_why alone, so the first reason is the one
// reported.
static thread_local bool t_refused;
// Set by read_scene and read_segment around each segment and each "sum" entry, so refuse can say
// where a problem was found.
static thread_local int64_t t_segment = -1, t_source = -1;  // -1: not inside one

// Always returns false, so callers can write `return refuse(...)` and stop reading in one step.
__attribute__((format(printf, 1, 2))) static bool refuse(const char *fmt, ...)
{
    // Only the first refusal of a read is recorded. A later one still returns false, so the caller
    // stops as before.
    if (t_refused) return false;
    t_refused = true;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(t_why, sizeof t_why, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // Adds the location only when the message was not truncated. If vsnprintf reported n at or
    // above the buffer size, t_why + n would lie past the buffer.
    if ((size_t)n < sizeof t_why && t_segment >= 0) {
        if (t_source >= 0)
            std::snprintf(t_why + n, sizeof t_why - n, " in segment %lld, source %lld", (long long)t_segment,
                          (long long)t_source);
        else
            std::snprintf(t_why + n, sizeof t_why - n, " in segment %lld", (long long)t_segment);
    }
    return false;
}

// A key as a reason quotes it: at most 60 characters, anything but printable ASCII as '?'.
struct quoted {
    // 60 quoted characters plus the terminating NUL.
    char text[61];
    explicit quoted(const char *s)
    {
        size_t i = 0;
        // Whether char is signed or not, bytes outside 0x20 to 0x7e fail one of the two tests and
        // become '?'. A key longer than 60 characters is cut at 60.
        for (; s[i] && i < 60; ++i) text[i] = s[i] >= 0x20 && s[i] < 0x7f ? s[i] : '?';
        text[i] = 0;
    }
};

// Keys an object may hold; any other (a misspelt "num_sample") refuses the scene, and so
// does a key given twice (the reader would silently take the first).
static bool keys_known(const cJSON *obj, const char *const *known, size_t n, const char *const *more = nullptr,
                       size_t n_more = 0)
{
    // Walks the object's members in document order. A null or non-object item has no children to
    // check.
    for (const cJSON *a = obj ? obj->child : nullptr; a; a = a->next) {
        // Members without names, such as array elements, are not keys and are skipped.
        if (!a->string) continue;
        bool ok = false;
        for (size_t i = 0; i < n && !ok; ++i) ok = std::strcmp(a->string, known[i]) == 0;
        // The second list serves objects that accept two key sets, like a segment that is also its
        // own source.
        for (size_t i = 0; i < n_more && !ok; ++i) ok = std::strcmp(a->string, more[i]) == 0;
        if (!ok) return refuse("unknown key \"%s\"", quoted(a->string).text);
        // Each member is compared only with the members before it, so the second occurrence of a
        // key is the one that refuses.
        for (const cJSON *b = obj->child; b != a; b = b->next)
            if (b->string && std::strcmp(a->string, b->string) == 0)
                return refuse("key \"%s\" given twice", quoted(a->string).text);
    }
    return true;
}

// A number given as a string ("sps": "2") refuses the scene rather than quietly taking
// the default.
static void note_string_number(const cJSON *it, const char *key)
{
    // Only a string triggers the refusal. A boolean or null under a number key quietly gives the
    // default.
    if (cJSON_IsString(it)) refuse("\"%.40s\" must be a number, not a string", key);
}

// Absent keys and non-numbers give dflt. A string value records a refusal but still returns dflt,
// so reading goes on to the end.
static double num(const cJSON *obj, const char *key, double dflt)
{
    const cJSON *it = item(obj, key);
    note_string_number(it, key);
    return cJSON_IsNumber(it) ? it->valuedouble : dflt;
}

// A count, seed or other integer: a fraction ("num_samples": 500.9) is refused rather than
// truncated.
static bool whole(double v) { return !std::isfinite(v) || v == std::trunc(v); }
// Infinite values, such as an exponent too large for a double, count as whole and are left to the
// saturating conversions: to_u64 of infinity gives UINT64_MAX.
static double int_num(const cJSON *obj, const char *key, double dflt)
{
    const double v = num(obj, key, dflt);
    // The fraction is still returned, so 500.9 records a refusal and the reader keeps going with a
    // value that fails the scene at the end.
    if (!whole(v)) refuse("\"%.40s\" must be a whole number, got %.17g", key, v);
    return v;
}

// Only a JSON true counts. The string "true" or the number 1 reads as false.
static bool is_true(const cJSON *obj, const char *key) { return cJSON_IsTrue(item(obj, key)); }

// The returned pointer lives inside the parsed tree and is valid only until cJSON_Delete.
static const char *str(const cJSON *obj, const char *key)
{
    const cJSON *it = item(obj, key);
    return cJSON_IsString(it) ? it->valuestring : nullptr;
}

static bool str_is(const cJSON *obj, const char *key, const char *want)
{
    const char *s = str(obj, key);
    return s && std::strcmp(s, want) == 0;
}

// Index of the string value of key in names, or -1 (absent, not a string, unknown).
static int str_index(const cJSON *obj, const char *key, const char *const *names, int n)
{
    // An absent key, a non-string value and an unknown name all give -1, so callers choose their
    // own default.
    const char *s = str(obj, key);
    if (!s) return -1;
    for (int i = 0; i < n; ++i)
        if (std::strcmp(s, names[i]) == 0) return i;
    return -1;
}

// A number, or [lo, hi] of two numbers (ranged); any other form leaves the default.
// Returns true when ranged.
static bool value_or_range(const cJSON *obj, const char *key, double dflt, double *lo, double *hi)
{
    // A string under the key records a refusal. An array of the wrong shape does not, and leaves
    // the default.
    const cJSON *it = item(obj, key);
    note_string_number(it, key);
    *lo = *hi = dflt;
    if (cJSON_IsNumber(it)) {
        *lo = *hi = it->valuedouble;
        return false;
    }
    // Only an array of exactly two numbers is a range: [3, 5] gives lo 3 and hi 5. [3], [3, 4, 5]
    // and [3, "5"] fall through to the default.
    if (cJSON_IsArray(it) && it->child && it->child->next && !it->child->next->next &&
        cJSON_IsNumber(it->child) && cJSON_IsNumber(it->child->next)) {
        *lo = it->child->valuedouble;
        *hi = it->child->next->valuedouble;
        return true;
    }
    return false;
}

// A range sets its bit in the caller's flags word. A single number leaves the flags as they were.
static void ranged_f64(const cJSON *obj, const char *key, double dflt, double *lo, double *hi, uint32_t *flags,
                       uint32_t bit)
{
    if (value_or_range(obj, key, dflt, lo, hi)) *flags |= bit;
}

// The default is 0, so an absent timing key reads as 0 samples.
static void ranged_u64(const cJSON *obj, const char *key, uint64_t *lo, uint64_t *hi, uint32_t *flags, uint32_t bit)
{
    double a, b;
    if (value_or_range(obj, key, 0.0, &a, &b)) *flags |= bit;
    // Reports the value that is not whole: if a is whole, b must be the fraction.
    if (!whole(a) || !whole(b)) refuse("\"%.40s\" must be a whole number, got %.17g", key, whole(a) ? b : a);
    *lo = to_u64(a);
    *hi = to_u64(b);
}

// A bit string ('0' and '1' are bits, everything else is skipped) into an owned literal
// generator. Leaves gen alone when key is absent or not a string; false when memory runs out.
static bool bit_string(const cJSON *obj, const char *key, wfm_seq_gen *gen)
{
    // Only a string value is read. Any other type under the key is ignored without a refusal.
    const char *s = str(obj, key);
    if (!s) return true;
    uint64_t n = 0;
    // Counts the bits first to size the array exactly: "1011 0001" yields 8 bits, and the space is
    // skipped.
    for (const char *p = s; *p; ++p) n += (*p == '0' || *p == '1');
    uint8_t *bits = (uint8_t *)kn_calloc(n, 1);
    if (!bits) return false;
    uint64_t k = 0;
    for (const char *p = s; *p; ++p)
        if (*p == '0' || *p == '1') bits[k++] = (uint8_t)(*p - '0');
    // Earlier bits are freed only after the new array exists, so running out of memory leaves gen
    // as it was.
    free_bits(*gen);
    *gen = wfm_seq_gen{};
    gen->kind = WFM_SEQ_LITERAL;
    gen->nbits = n;
    gen->bits = bits;
    return true;
}

// An unsigned integer held in a string: hexadecimal after 0x, octal after a leading 0,
// decimal otherwise; 0 for anything that is not a string.
static uint64_t str_u64(const cJSON *obj, const char *key)
{
    // strtoull with base 0 picks the base from the prefix: "0x89" gives 137 and "011" gives 9.
    // Text with no digits gives 0.
    const char *s = str(obj, key);
    return s ? (uint64_t)strtoull(s, nullptr, 0) : 0;
}

// Generator object under gen_key, refused beside lit_key. Absent: gen untouched, true.
static bool read_seq_gen(const cJSON *obj, const char *gen_key, const char *lit_key, wfm_seq_gen *gen)
{
    // Returns true when the key is absent, so a literal or default read earlier stays in place.
    const cJSON *g = item(obj, gen_key);
    if (!g) return true;
    if (!cJSON_IsObject(g)) return refuse("\"%s\" must be a generator object", gen_key);
    // A field or source may describe its bits by a literal string or by a generator, but not both.
    if (has(obj, lit_key)) return refuse("\"%s\" and \"%s\" cannot both be given", gen_key, lit_key);
    static const char *const gen_keys[] = {"kind", "len", "reg_bits", "poly", "seed", "lfsr",
                                           "taps_a", "seed_a", "taps_b", "seed_b"};
    if (!keys_known(g, gen_keys, sizeof gen_keys / sizeof *gen_keys)) return false;
    static const char *const kinds[] = {"pn", "gold", "dotted"};
    const int kind = str_index(g, "kind", kinds, 3);
    if (kind < 0) return refuse("\"%s\" needs a \"kind\" of \"pn\", \"gold\" or \"dotted\"", gen_key);
    const double len = int_num(g, "len", 0.0);
    // The negated test also catches NaN. An absent "len" reads as 0 and is refused.
    if (!(len > 0.0)) return refuse("\"%s\" needs a \"len\" above 0", gen_key);
    wfm_seq_gen r{};
    // The index into {"pn", "gold", "dotted"} plus one gives WFM_SEQ_PN, WFM_SEQ_GOLD and
    // WFM_SEQ_DOTTED. A literal can't be requested through a generator object.
    r.kind = (uint32_t)kind + 1;
    r.nbits = to_u64(len);
    // A dotted generator has no register, so "reg_bits" is neither required nor checked for it.
    if (r.kind != WFM_SEQ_DOTTED) {
        r.reg_bits = to_u32(int_num(g, "reg_bits", 0.0));
        if (r.reg_bits < 1 || r.reg_bits > 64) return refuse("\"%s\" needs a \"reg_bits\" of 1 to 64", gen_key);
    }
    if (r.kind == WFM_SEQ_PN) {
        // Polynomials and seeds are read from strings so that 64-bit values survive; a JSON number
        // here reads as 0.
        r.poly = str_u64(g, "poly");
        r.seed = str_u64(g, "seed");
        // Only the exact number 1 selects the Fibonacci form. Anything else, including absence,
        // stores 0.
        r.lfsr = num(g, "lfsr", 0.0) == 1.0 ? 1 : 0;
    } else if (r.kind == WFM_SEQ_GOLD) {
        r.taps_a = str_u64(g, "taps_a");
        r.seed_a = str_u64(g, "seed_a");
        r.taps_b = str_u64(g, "taps_b");
        r.seed_b = str_u64(g, "seed_b");
    }
    // gen is replaced only after every check has passed, so a refusal leaves the earlier generator
    // untouched.
    free_bits(*gen);
    *gen = r;
    return true;
}

// ---- frame description -------------------------------------------------------------------------

// A stage's numeric keys, in the order they are read and written, and its fields in that order.
static const char *const STAGE_KEYS[6] = {"first_field", "n_fields", "depth", "unit_bits", "emit_num", "emit_den"};
struct stage_ptrs {
    uint32_t *p[6];
};
// Returns pointers into st in the same order as STAGE_KEYS. The reader and writer loop over both
// arrays together by index.
static stage_ptrs stage_values(wfm_frame_stage *st)
{
    return {{&st->first_field, &st->n_fields, &st->depth, &st->unit_bits, &st->emit_num, &st->emit_den}};
}

static bool read_field(const cJSON *fo, wfm_frame_field *f)
{
    if (!cJSON_IsObject(fo)) return refuse("a frame field must be an object");
    static const char *const field_keys[] = {"name", "lit", "gen", "reps", "bits", "derived_by"};
    if (!keys_known(fo, field_keys, sizeof field_keys / sizeof *field_keys)) return false;
    // A name that is not a string is ignored and leaves the field unnamed.
    if (const cJSON *name = item(fo, "name"); cJSON_IsString(name)) {
        const size_t n = std::strlen(name->valuestring);
        // The name must fit with its NUL: 15 characters pass, 16 are refused.
        if (n >= WFM_FRAME_NAME_LEN)
            return refuse("a frame field name must have at most %d characters", (int)WFM_FRAME_NAME_LEN - 1);
        std::memcpy(f->name, name->valuestring, n + 1);
    }
    // The literal is read before the generator, and read_seq_gen refuses a field that gives both.
    if (!bit_string(fo, "lit", &f->gen)) return refuse("out of memory");
    if (!read_seq_gen(fo, "gen", "lit", &f->gen)) return false;
    // Absent keys read as 0, which the frame model treats as one repetition, no declared length
    // and a generated field.
    f->reps = to_u64(int_num(fo, "reps", 0.0));
    f->bits = to_u64(int_num(fo, "bits", 0.0));
    f->derived_by = to_u32(int_num(fo, "derived_by", 0.0));
    return true;
}

// The key check also accepts the six numeric stage keys in STAGE_KEYS.
static bool read_stage(const cJSON *so, wfm_frame_stage *st)
{
    if (!cJSON_IsObject(so)) return refuse("a frame stage must be an object");
    static const char *const kind_key[] = {"kind"};
    if (!keys_known(so, kind_key, 1, STAGE_KEYS, 6)) return false;
    const cJSON *kind = item(so, "kind");
    if (cJSON_IsString(kind)) {
        int k = -1;
        // Names map to their index in STAGE_KIND_NAMES, so "crc16" gives kind 0 and "interleave"
        // gives kind 4.
        for (int i = 0; i < 5; ++i)
            if (std::strcmp(kind->valuestring, STAGE_KIND_NAMES[i]) == 0) k = i;
        if (k < 0) return refuse("unknown frame stage kind \"%s\"", quoted(kind->valuestring).text);
        st->kind = (uint32_t)k;
    } else if (cJSON_IsNumber(kind) && kind->valuedouble >= 0.0) {
        st->kind = to_u32(kind->valuedouble);
    } else {
        return refuse("a frame stage needs a \"kind\" name or a number >= 0");
    }
    const stage_ptrs dst = stage_values(st);
    // Every absent key gives 0. A stage without "n_fields" is therefore inactive.
    for (int i = 0; i < 6; ++i) *dst.p[i] = to_u32(int_num(so, STAGE_KEYS[i], 0.0));
    return true;
}

// Reads into desc, which the source already owns (so a refusal part-way is freed with it).
static bool read_frame(const cJSON *fo, wfm_frame_desc *desc)
{
    // The description was zeroed by kn_calloc, so missing "fields" or "stages" leaves the counts
    // at 0.
    static const char *const frame_keys[] = {"fields", "stages"};
    if (!keys_known(fo, frame_keys, 2)) return false;
    if (const cJSON *fields = item(fo, "fields")) {
        if (!cJSON_IsArray(fields)) return refuse("\"fields\" must be an array");
        const cJSON *e;
        cJSON_ArrayForEach(e, fields)
        {
            // Checked before the slot is taken, so a seventeenth field is refused without writing
            // past the array.
            if (desc->n_fields >= WFM_FRAME_MAX_FIELDS)
                return refuse("a frame holds at most %d fields", (int)WFM_FRAME_MAX_FIELDS);
            // The count rises before the read, so a field refused part way stays counted. Its bits
            // are freed with the description, since wfm_source_free visits all 16 slots.
            if (!read_field(e, &desc->fields[desc->n_fields++])) return false;
        }
    }
    if (const cJSON *stages = item(fo, "stages")) {
        if (!cJSON_IsArray(stages)) return refuse("\"stages\" must be an array");
        const cJSON *e;
        cJSON_ArrayForEach(e, stages)
        {
            if (desc->n_stages >= WFM_FRAME_MAX_STAGES)
                return refuse("a frame holds at most %d stages", (int)WFM_FRAME_MAX_STAGES);
            if (!read_stage(e, &desc->stages[desc->n_stages++])) return false;
        }
    }
    return true;
}

// ---- source ----------------------------------------------------------------------------------

static bool read_symbols(const cJSON *arr, wfm_source *s)
{
    // Elements are counted first so the array can be allocated once at its exact size.
    uint64_t n = 0;
    const cJSON *e;
    cJSON_ArrayForEach(e, arr) ++n;
    // Elements are taken in pairs: five numbers give two symbols, and the fifth is ignored.
    const uint64_t ns = n / 2;
    // An empty or one-element array leaves the source without symbols rather than refusing it.
    if (ns == 0) return true;
    float *sym = (float *)kn_calloc(ns * 2, sizeof(float));
    if (!sym) return false;
    uint64_t k = 0;
    cJSON_ArrayForEach(e, arr)
    {
        if (k == ns * 2) break;
        // Non-numeric elements read as 0.0 instead of refusing the scene.
        sym[k++] = cJSON_IsNumber(e) ? (float)e->valuedouble : 0.0f;
    }
    s->symbols = sym;
    s->n_symbols = ns;
    return true;
}

// Keys of a source and of a segment, in the order the reader takes them.
static const char *const SOURCE_KEYS[] = {
    "type", "snr_mode", "freq", "snr", "level", "f_end", "seed", "sps", "pn_length", "pn_poly", "lfsr",
    "background", "doppler", "doppler_rate", "carrier_hz", "doppler_lifetime", "modulation", "pattern",
    "acq_code", "sync", "acq_code_gen", "sync_gen", "acq_reps", "crc", "rs_depth", "randomise", "asm", "conv",
    "interleave", "interleave_unit", "frame", "data_code", "data_code_gen", "payload", "symbol_rate", "data",
    "payload_gen", "symbols", "pulse", "rrc_beta", "rrc_span"};
// Timing keys of a segment. "sum" holds its sources, and without it the segment object is read as
// a single source as well.
static const char *const SEGMENT_KEYS[] = {"sum", "num_samples", "off_samples", "delay_samples", "gap_noise", "fs",
                                           "repeats"};
constexpr size_t N_SOURCE_KEYS = sizeof SOURCE_KEYS / sizeof *SOURCE_KEYS;
constexpr size_t N_SEGMENT_KEYS = sizeof SEGMENT_KEYS / sizeof *SEGMENT_KEYS;

// The largest level in dB whose amplitude 10^(level/20) a binary32 sample still holds.
constexpr double kMaxLevelDb = 770.0;

// Everything after the record is stored: steps that may allocate. A false return leaves
// the partial allocations in s for the caller to free.
static bool read_source_rest(const cJSON *o, wfm_source *s)
{
    // Runs only after the source record is stored, so anything allocated here is reached and freed
    // through s.
    ranged_f64(o, "doppler", 0.0, &s->doppler, &s->doppler_hi, &s->range_flags, WFM_RANGE_DOPPLER);
    ranged_f64(o, "doppler_rate", 0.0, &s->doppler_rate, &s->doppler_rate_hi, &s->range_flags,
               WFM_RANGE_DOPPLER_RATE);
    s->carrier_hz = num(o, "carrier_hz", 0.0);
    // Only the string "persist" sets the flag. Anything else leaves it 0.
    s->doppler_lifetime = str_is(o, "doppler_lifetime", "persist");

    if (s->type == WFM_BITS) {
        // "none" maps to 0 and "qpsk" to 2. Everything else, including an absent key or "bpsk",
        // maps to 1.
        s->modulation = str_is(o, "modulation", "none") ? 0 : str_is(o, "modulation", "qpsk") ? 2 : 1;
        // For bits sources the "pattern" string becomes the payload.
        if (!bit_string(o, "pattern", &s->payload)) return refuse("out of memory");
    }
    // Literal strings are read before their generators, so read_seq_gen can refuse a source that
    // gives both forms.
    if (!bit_string(o, "acq_code", &s->acq_code) || !bit_string(o, "sync", &s->sync)) return refuse("out of memory");
    if (!read_seq_gen(o, "acq_code_gen", "acq_code", &s->acq_code) || !read_seq_gen(o, "sync_gen", "sync", &s->sync))
        return false;

    // Defaults to one acquisition code repetition.
    s->acq_reps = to_u64(int_num(o, "acq_reps", 1.0));
    // CRC is on unless the value is exactly "none". An absent key or any other string turns it on.
    s->crc = !str_is(o, "crc", "none");
    s->rs_depth = to_u32(int_num(o, "rs_depth", 0.0));
    // A string picks "off" (0), "ccsds" (1) or "legacy" (2), and an unknown string gives 0.
    // Otherwise only JSON true gives 1.
    if (const cJSON *r = item(o, "randomise"); cJSON_IsString(r)) {
        static const char *const names[] = {"off", "ccsds", "legacy"};
        const int i = str_index(o, "randomise", names, 3);
        s->randomise = i < 0 ? 0 : (uint32_t)i;
    } else {
        s->randomise = cJSON_IsTrue(r);
    }
    s->asm_ = is_true(o, "asm");
    s->conv = is_true(o, "conv");
    s->interleave = to_u32(int_num(o, "interleave", 0.0));
    s->interleave_unit = to_u32(int_num(o, "interleave_unit", 0.0));

    if (const cJSON *fr = item(o, "frame")) {
        if (!cJSON_IsObject(fr)) return refuse("\"frame\" must be an object");
        // Stored in the source before reading, so a refused frame is freed along with the source.
        s->frame = (wfm_frame_desc *)kn_calloc(1, sizeof(wfm_frame_desc));
        if (!s->frame) return refuse("out of memory");
        if (!read_frame(fr, s->frame)) return false;
    }

    // "payload" wins when present; otherwise "pattern" is the payload's literal key. That key is
    // also the one payload_gen may not appear beside.
    const char *payload_key = has(o, "payload") ? "payload" : "pattern";
    if (s->type == WFM_DSSS) {
        if (!bit_string(o, "data_code", &s->data_code)) return refuse("out of memory");
        if (!read_seq_gen(o, "data_code_gen", "data_code", &s->data_code)) return false;
        // A bits source already read "pattern" into the payload. A DSSS source reads its payload
        // literal here.
        if (!bit_string(o, payload_key, &s->payload)) return refuse("out of memory");
        s->symbol_rate = num(o, "symbol_rate", 0.0);
        // data is 1 only for the exact string "none".
        s->data = str_is(o, "data", "none");
    }
    // A bits source that gives "pattern" and "payload_gen" together is refused here, because
    // payload_key is then "pattern".
    if (!read_seq_gen(o, "payload_gen", payload_key, &s->payload)) return false;

    if (s->type == WFM_SYMBOLS) {
        const cJSON *sym = item(o, "symbols");
        // Symbols are read only for symbols sources, and only from an array. Other values are
        // ignored.
        if (cJSON_IsArray(sym) && !read_symbols(sym, s)) return refuse("out of memory");
    }
    // RRC shaping is on only for "pulse": "rrc", with a roll-off of 0.35 and a span of 8 by
    // default.
    if (str_is(o, "pulse", "rrc")) {
        s->rrc = 1;
        s->rrc_beta = num(o, "rrc_beta", 0.35);
        s->rrc_span = to_i32(int_num(o, "rrc_span", 8.0));
    }
    return true;
}

// Reads one source into s (zeroed by the caller); false leaves s freed.
static bool read_source(const cJSON *o, wfm_source *s)
{
    // The type must be one of the nine names. The message lists them, and the name is quoted
    // safely.
    if (!cJSON_IsObject(o)) return refuse("a source must be an object");
    const int type = str_index(o, "type", TYPE_NAMES, 9);
    if (type < 0) {
        const char *t = str(o, "type");
        return t ? refuse("unknown type \"%s\" (one of tone, noise, pn, bpsk, qpsk, chirp, bits, symbols, dsss)",
                          quoted(t).text)
                 : refuse("a source needs a \"type\"");
    }
    // An absent or unknown SNR mode falls back to index 0.
    const int mode = str_index(o, "snr_mode", MODE_NAMES, 4);

    // The head is built in a local record that holds no allocations, so the level refusal below
    // needs no cleanup.
    wfm_source r{};
    r.type = (uint32_t)type;
    r.snr_mode = mode < 0 ? 0 : (uint32_t)mode;
    ranged_f64(o, "freq", 0.0, &r.freq, &r.freq_hi, &r.range_flags, WFM_RANGE_FREQ);
    // An absent "snr" reads as 100.
    ranged_f64(o, "snr", 100.0, &r.snr, &r.snr_hi, &r.range_flags, WFM_RANGE_SNR);
    ranged_f64(o, "level", 0.0, &r.level, &r.level_hi, &r.range_flags, WFM_RANGE_LEVEL);
    ranged_f64(o, "f_end", 0.0, &r.f_end, &r.f_end_hi, &r.range_flags, WFM_RANGE_F_END);
    r.seed = to_u32(int_num(o, "seed", 1.0));
    r.sps = to_i32(int_num(o, "sps", 8.0));
    r.pn_length = to_i32(int_num(o, "pn_length", 7.0));
    r.pn_poly = to_u64(int_num(o, "pn_poly", 0.0));
    // Only "fibonacci" sets lfsr to 1. Any other value or an absent key gives 0.
    r.lfsr = str_is(o, "lfsr", "fibonacci");
    r.background = is_true(o, "background");
    // Both ends of a range are checked, and the message reports the larger.
    if (r.level > kMaxLevelDb || r.level_hi > kMaxLevelDb)
        return refuse("\"level\" of %.6g dB overflows a float32 sample (at most %.0f dB)", std::max(r.level, r.level_hi),
                      kMaxLevelDb);
    *s = r;
    if (read_source_rest(o, s)) return true;
    // On failure the partly filled source is freed and zeroed, so the caller only frees the
    // sources it has counted.
    wfm_source_free(s);
    return false;
}

// ---- segment and scene ----------------------------------------------------------------------

static uint64_t array_len(const cJSON *arr)
{
    // Counts the members of an array or object by walking its child list.
    uint64_t n = 0;
    const cJSON *e;
    cJSON_ArrayForEach(e, arr) ++n;
    return n;
}

// Reads one segment into seg (zeroed by the caller); false leaves seg freed.
static bool read_segment(const cJSON *o, wfm_segment *seg)
{
    if (!cJSON_IsObject(o)) return refuse("a segment must be an object");
    // "sum" and "type" together are ambiguous: a list of sources or a single source.
    if (has(o, "sum") && has(o, "type")) return refuse("a segment holds either \"sum\" or \"type\", not both");
    const cJSON *sum = item(o, "sum");
    // With a "sum" array only segment keys are allowed at this level. Otherwise the object is also
    // a source and may carry source keys too.
    if (!(cJSON_IsArray(sum) ? keys_known(o, SEGMENT_KEYS, N_SEGMENT_KEYS)
                             : keys_known(o, SEGMENT_KEYS, N_SEGMENT_KEYS, SOURCE_KEYS, N_SOURCE_KEYS)))
        return false;
    if (cJSON_IsArray(sum)) {
        const uint64_t n = array_len(sum);
        if (n == 0) return refuse("\"sum\" must hold at least one source");
        // Every source slot starts zeroed, as read_source expects.
        seg->sources = (wfm_source *)kn_calloc(n, sizeof(wfm_source));
        if (!seg->sources) return refuse("out of memory");
        const cJSON *e;
        cJSON_ArrayForEach(e, sum)
        {
            // Tells refuse which source of the segment is being read.
            t_source = (int64_t)seg->n_sources;
            // Each entry is checked against source keys only. Segment keys such as "fs" inside a
            // "sum" entry are refused.
            if (!keys_known(e, SOURCE_KEYS, N_SOURCE_KEYS) || !read_source(e, &seg->sources[seg->n_sources])) break;
            ++seg->n_sources;
        }
        t_source = -1;
        // Fewer sources than entries means a refusal stopped the loop. The sources already read
        // are freed; the failed one has freed itself.
        if (seg->n_sources != n) {
            for (uint64_t j = 0; j < seg->n_sources; ++j) wfm_source_free(&seg->sources[j]);
            free(seg->sources);
            *seg = wfm_segment{};
            return false;
        }
    } else {
        seg->sources = (wfm_source *)kn_calloc(1, sizeof(wfm_source));
        if (!seg->sources) return refuse("out of memory");
        // read_source has already freed the source on failure, so only the array remains.
        if (!read_source(o, seg->sources)) {
            free(seg->sources);
            seg->sources = nullptr;
            return false;
        }
        seg->n_sources = 1;
    }
    // Timing is read after the sources. Refusals here are recorded but don't stop the segment.
    ranged_u64(o, "num_samples", &seg->num_samples, &seg->num_samples_hi, &seg->range_flags,
               WFM_RANGE_NUM_SAMPLES);
    ranged_u64(o, "off_samples", &seg->off_samples, &seg->off_samples_hi, &seg->range_flags,
               WFM_RANGE_OFF_SAMPLES);
    ranged_u64(o, "delay_samples", &seg->delay_samples, &seg->delay_samples_hi, &seg->range_flags,
               WFM_RANGE_DELAY_SAMPLES);
    // Only "off" sets the flag.
    seg->gap_noise_off = str_is(o, "gap_noise", "off");
    // fs defaults to 1.0 and repeats to 1.
    seg->fs = num(o, "fs", 1.0);
    seg->repeats = to_u64(int_num(o, "repeats", 1.0));
    return true;
}

static bool read_scene(const cJSON *root, wfm_scene *scene)
{
    // "version" and "headroom" are accepted here but not read. wfm_spec_headroom reads "headroom"
    // separately.
    static const char *const top_keys[] = {"segments", "repeat", "continuous", "seed_advance", "version", "headroom"};
    if (!cJSON_IsObject(root)) return refuse("a scene must be a JSON object");
    if (!keys_known(root, top_keys, sizeof top_keys / sizeof *top_keys)) return false;
    const cJSON *segs = item(root, "segments");
    if (!cJSON_IsArray(segs)) return refuse("a scene needs a \"segments\" array");
    const uint64_t n = array_len(segs);
    if (n == 0) return refuse("\"segments\" must hold at least one segment");
    scene->repeat = is_true(root, "repeat");
    scene->continuous = is_true(root, "continuous");
    static const char *const adv[] = {"none", "noise", "all"};
    const int a = str_index(root, "seed_advance", adv, 3);
    // An absent or unknown "seed_advance" gives index 0, "none".
    scene->seed_advance = a < 0 ? 0 : (uint32_t)a;
    // n_segments counts only completed segments, so wfm_scene_free frees exactly those. A failed
    // segment has freed its own sources.
    scene->segments = (wfm_segment *)kn_calloc(n, sizeof(wfm_segment));
    if (!scene->segments) return refuse("out of memory");
    const cJSON *e;
    cJSON_ArrayForEach(e, segs)
    {
        // Tells refuse which segment is being read, and is reset right after.
        t_segment = (int64_t)scene->n_segments;
        const bool ok = read_segment(e, &scene->segments[scene->n_segments]);
        t_segment = -1;
        if (!ok) return false;
        ++scene->n_segments;
    }
    return true;
}

// On failure *reason points at the thread-local t_why buffer, which is rewritten by the next read
// on the same thread. The exception is a frame error, where it points at wfm_source_frame_error's
// string.
KN_API int wfm_scene_read(const char *text, wfm_scene *scene, const char **reason)
{
    if (reason) *reason = nullptr;
    if (!scene) return -1;
    *scene = wfm_scene{};
    if (!text) return -1;
    // Reset per call, because the refusal state is thread-local and outlives each read.
    t_refused = false;
    t_segment = t_source = -1;
    // The whole text is the document: anything after it but blanks is a parse error.
    const char *end = nullptr;
    // The last argument asks cJSON to require that only whitespace follows the document. end then
    // marks where parsing stopped.
    cJSON *root = cJSON_ParseWithOpts(text, &end, 1);
    if (!root) {
        if (reason) {
            // Line and column (from 1) where the parser stopped.
            int line = 1, col = 1;
            for (const char *p = text; end && p < end && *p; ++p) {
                if (*p == '\n') ++line, col = 1;
                else ++col;
            }
            // t_refused was just cleared, so this message becomes the reason.
            refuse("invalid JSON at line %d, column %d", line, col);
            *reason = t_why;
        }
        return -1;
    }
    const bool ok = read_scene(root, scene);
    cJSON_Delete(root);
    // t_refused also catches refusals that didn't stop reading, such as a number given as a
    // string.
    if (!ok || t_refused) {
        if (reason) {
            // A failure without a recorded reason still gets a message.
            if (!t_refused) refuse("the scene is refused");
            *reason = t_why;
        }
        wfm_scene_free(scene);
        return -1;
    }
    // Only after the whole scene has parsed is each source's frame description checked. The first
    // error string is returned and the whole scene is freed.
    for (uint64_t i = 0; i < scene->n_segments; ++i)
        for (uint64_t j = 0; j < scene->segments[i].n_sources; ++j)
            if (const char *why = wfm_source_frame_error(&scene->segments[i].sources[j])) {
                if (reason) *reason = why;
                wfm_scene_free(scene);
                return -1;
            }
    return 0;
}

#else  // built without the JSON parser: every scene text is refused

// Keeps the same contract as the real reader: the scene is zeroed, there is no reason, and -1 is
// returned.
KN_API int wfm_scene_read(const char *, wfm_scene *scene, const char **reason)
{
    if (reason) *reason = nullptr;
    if (scene) *scene = wfm_scene{};
    return -1;
}

#endif

KN_API int wfm_scene_read_file(const char *path, wfm_scene *scene, const char **reason)
{
    if (reason) *reason = nullptr;
    // Zeroed before any check, so the caller can always free the scene.
    if (scene) *scene = wfm_scene{};
    if (!path || !scene) return -1;
    FILE *f = std::fopen(path, "rb");
    if (!f) return -1;
    long size = -1;
    // The size comes from seeking to the end. A failed seek leaves -1 and the read is abandoned.
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // A directory or special file can report a size no buffer could hold.
    char *text = nullptr;
    // Sizes at or above KN_MAX_BYTES are rejected before malloc, and the +1 leaves room for the
    // terminating NUL.
    if (size >= 0 && (uint64_t)size < KN_MAX_BYTES && std::fseek(f, 0, SEEK_SET) == 0)
        text = (char *)malloc((size_t)size + 1);
    if (!text) {
        std::fclose(f);
        return -1;
    }
    // fread may return fewer bytes than the size, so the text ends at the count actually read.
    const size_t got = std::fread(text, 1, (size_t)size, f);
    std::fclose(f);
    text[got] = '\0';
    const int r = wfm_scene_read(text, scene, reason);
    free(text);
    return r;
}

// ---- writer ----------------------------------------------------------------------------------

KN_API const char *const BITMOD_NAMES[3] = {"none", "bpsk", "qpsk"};
// Indexed by the scene's seed_advance value, in the same order the reader matches.
KN_API const char *const SEED_ADVANCE_NAMES[3] = {"none", "noise", "all"};
// Index 1 for CRC on. The reader treats any value but "none" as on.
KN_API const char *const CRC_NAMES[2] = {"none", "crc16"};

#ifdef WFM_HAVE_CJSON

static void put_num(cJSON *o, const char *key, double v) { cJSON_AddNumberToObject(o, key, v); }
static void put_str(cJSON *o, const char *key, const char *v) { cJSON_AddStringToObject(o, key, v); }
static void put_true(cJSON *o, const char *key) { cJSON_AddTrueToObject(o, key); }

// [lo, hi] when ranged; otherwise the number, when always or when it is not 0.
static void put_range(cJSON *o, const char *key, double lo, double hi, bool ranged, bool always)
{
    // A range is written as a two-number array, which value_or_range reads back as ranged.
    if (ranged) {
        const double v[2] = {lo, hi};
        cJSON_AddItemToObject(o, key, cJSON_CreateDoubleArray(v, 2));
    } else if (always || lo != 0.0) {
        put_num(o, key, lo);
    }
}

// Skips zeros. For the keys that use it, 0 is the reader's default, so the value reads back
// unchanged.
static void put_nonzero(cJSON *o, const char *key, double v)
{
    if (v != 0.0) put_num(o, key, v);
}

// Written as a string because str_u64 reads these only from strings, and a double can't hold every
// 64-bit value. 24 bytes fit "0x" plus 16 digits and a NUL.
static void put_hex(cJSON *o, const char *key, uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)v);
    put_str(o, key, text);
}

// A literal needs both bits and a non-zero count to be written.
static bool is_literal(const wfm_seq_gen &g) { return g.kind == WFM_SEQ_LITERAL && g.bits && g.nbits; }
// Any non-literal kind with a non-zero length counts as generated, including kinds with no name.
static bool is_generated(const wfm_seq_gen &g) { return g.kind != WFM_SEQ_LITERAL && g.nbits; }

// A literal generator's bits as a string of '0' and '1'; nothing without bits.
static void put_bits(cJSON *o, const char *key, const wfm_seq_gen &g)
{
    if (!is_literal(g)) return;
    // One extra byte for the NUL, which kn_calloc's zeroing provides.
    char *text = (char *)kn_calloc(g.nbits + 1, 1);
    if (!text) return;
    // Only the low bit of each byte is written, matching the one-bit-per-byte storage.
    for (uint64_t i = 0; i < g.nbits; ++i) text[i] = (char)('0' + (g.bits[i] & 1u));
    put_str(o, key, text);
    free(text);
}

static void put_gen(cJSON *o, const char *key, const wfm_seq_gen &g)
{
    if (!is_generated(g)) return;
    cJSON *j = cJSON_AddObjectToObject(o, key);
    if (!j) return;
    // Kinds with a name are written by name; any other kind is written as a number.
    if (g.kind < 4) put_str(j, "kind", SEQ_KIND_NAMES[g.kind]);
    else put_num(j, "kind", g.kind);
    put_num(j, "len", (double)g.nbits);
    if (g.kind == WFM_SEQ_PN) {
        put_num(j, "reg_bits", g.reg_bits);
        put_hex(j, "poly", g.poly);
        put_hex(j, "seed", g.seed);
        // lfsr is written as stored. The reader maps only 1 back to Fibonacci.
        put_num(j, "lfsr", g.lfsr);
    } else if (g.kind == WFM_SEQ_GOLD) {
        put_num(j, "reg_bits", g.reg_bits);
        put_hex(j, "taps_a", g.taps_a);
        put_hex(j, "seed_a", g.seed_a);
        put_hex(j, "taps_b", g.taps_b);
        put_hex(j, "seed_b", g.seed_b);
    }
}

static void put_frame(cJSON *o, const wfm_frame_desc &d)
{
    cJSON *j = cJSON_AddObjectToObject(o, "frame");
    if (!j) return;
    if (cJSON *fields = cJSON_AddArrayToObject(j, "fields"))
        for (uint32_t i = 0; i < d.n_fields && i < WFM_FRAME_MAX_FIELDS; ++i) {
            const wfm_frame_field &f = d.fields[i];
            cJSON *fo = cJSON_CreateObject();
            if (!fo) continue;
            // One byte larger than the name array, so a name filling all 16 bytes without a NUL
            // still ends in one.
            char name[WFM_FRAME_NAME_LEN + 1] = {};
            std::memcpy(name, f.name, WFM_FRAME_NAME_LEN);
            if (name[0]) put_str(fo, "name", name);
            // A field is written either as a literal or as a generator, never both, which the
            // reader requires.
            if (is_literal(f.gen)) put_bits(fo, "lit", f.gen);
            else put_gen(fo, "gen", f.gen);
            put_nonzero(fo, "reps", (double)f.reps);
            put_nonzero(fo, "bits", (double)f.bits);
            put_nonzero(fo, "derived_by", f.derived_by);
            cJSON_AddItemToArray(fields, fo);
        }
    if (cJSON *stages = cJSON_AddArrayToObject(j, "stages"))
        for (uint32_t i = 0; i < d.n_stages && i < WFM_FRAME_MAX_STAGES; ++i) {
            // A copy, because stage_values needs a non-const stage.
            wfm_frame_stage st = d.stages[i];
            cJSON *so = cJSON_CreateObject();
            if (!so) continue;
            // Built-in kinds are written by name and other kinds as numbers; read_stage accepts
            // both forms.
            if (st.kind < 5) put_str(so, "kind", STAGE_KIND_NAMES[st.kind]);
            else put_num(so, "kind", st.kind);
            const stage_ptrs v = stage_values(&st);
            // Zero values are omitted, which read_stage reads back as 0.
            for (int k = 0; k < 6; ++k) put_nonzero(so, STAGE_KEYS[k], *v.p[k]);
            cJSON_AddItemToArray(stages, so);
        }
}

static void put_head(cJSON *o, const wfm_source &s)
{
    put_range(o, "freq", s.freq, s.freq_hi, s.range_flags & WFM_RANGE_FREQ, true);
    // Only chirps have an end frequency.
    if (s.type == WFM_CHIRP) put_range(o, "f_end", s.f_end, s.f_end_hi, s.range_flags & WFM_RANGE_F_END, true);
    put_range(o, "snr", s.snr, s.snr_hi, s.range_flags & WFM_RANGE_SNR, true);
    // An out-of-range mode is written as the first mode name.
    put_str(o, "snr_mode", MODE_NAMES[s.snr_mode <= 3 ? s.snr_mode : 0]);
    put_num(o, "seed", s.seed);
    put_num(o, "sps", s.sps);
    put_num(o, "pn_length", s.pn_length);
    put_num(o, "pn_poly", (double)s.pn_poly);
    // lfsr 1 becomes "fibonacci" and anything else "galois". The reader maps these back to 1 and
    // 0.
    put_str(o, "lfsr", s.lfsr == 1 ? "fibonacci" : "galois");
}

static void put_timing(cJSON *o, const wfm_segment &g)
{
    put_range(o, "num_samples", (double)g.num_samples, (double)g.num_samples_hi,
              g.range_flags & WFM_RANGE_NUM_SAMPLES, true);
    put_range(o, "off_samples", (double)g.off_samples, (double)g.off_samples_hi,
              g.range_flags & WFM_RANGE_OFF_SAMPLES, true);
    // One repeat is the reader's default, so only larger counts are written.
    if (g.repeats > 1) put_num(o, "repeats", (double)g.repeats);
    put_range(o, "delay_samples", (double)g.delay_samples, (double)g.delay_samples_hi,
              g.range_flags & WFM_RANGE_DELAY_SAMPLES, false);
    if (g.gap_noise_off) put_str(o, "gap_noise", "off");
}

static void put_tail(cJSON *o, const wfm_source &s)
{
    put_range(o, "level", s.level, s.level_hi, s.range_flags & WFM_RANGE_LEVEL, false);
    if (s.background) put_true(o, "background");
    put_range(o, "doppler", s.doppler, s.doppler_hi, s.range_flags & WFM_RANGE_DOPPLER, false);
    put_range(o, "doppler_rate", s.doppler_rate, s.doppler_rate_hi, s.range_flags & WFM_RANGE_DOPPLER_RATE, false);
    put_nonzero(o, "carrier_hz", s.carrier_hz);
    if (s.doppler_lifetime) put_str(o, "doppler_lifetime", "persist");
    if (s.type == WFM_BITS) {
        // An out-of-range modulation is written as index 1, "bpsk".
        put_str(o, "modulation", BITMOD_NAMES[s.modulation <= 2 ? s.modulation : 1]);
        put_bits(o, "pattern", s.payload);
    }
    put_nonzero(o, "rs_depth", s.rs_depth);
    // 2 is written as "legacy" and any other non-zero value as "ccsds", which the reader maps to
    // 1.
    if (s.randomise) put_str(o, "randomise", s.randomise == 2 ? "legacy" : "ccsds");
    if (s.asm_) put_true(o, "asm");
    if (s.conv) put_true(o, "conv");
    if (s.interleave) {
        put_num(o, "interleave", s.interleave);
        // An interleave unit of 0 is written as 1.
        put_num(o, "interleave_unit", s.interleave_unit ? s.interleave_unit : 1);
    }
    if (s.type == WFM_SYMBOLS && s.symbols && s.n_symbols) {
        uint64_t n;
        // kn_mul_ok guards the float count against overflow. If it overflows, the symbols are left
        // out.
        if (kn_mul_ok(s.n_symbols, 2, &n))
            if (cJSON *arr = cJSON_AddArrayToObject(o, "symbols"))
                for (uint64_t i = 0; i < n; ++i) cJSON_AddItemToArray(arr, cJSON_CreateNumber(s.symbols[i]));
    }
    put_gen(o, "payload_gen", s.payload);
    const char *crc = CRC_NAMES[s.crc ? 1 : 0];
    // A DSSS source with a positive symbol rate writes its data code, payload and rate. Other DSSS
    // sources write the acquisition, sync, payload and CRC set.
    if (s.type == WFM_DSSS && s.symbol_rate > 0.0) {
        put_bits(o, "data_code", s.data_code);
        put_gen(o, "data_code_gen", s.data_code);
        put_bits(o, "payload", s.payload);
        put_num(o, "symbol_rate", s.symbol_rate);
        // Only data 1 is written, matching the reader's "none".
        if (s.data == 1) put_str(o, "data", "none");
    } else if (s.type == WFM_DSSS) {
        put_bits(o, "acq_code", s.acq_code);
        put_gen(o, "acq_code_gen", s.acq_code);
        put_num(o, "acq_reps", (double)s.acq_reps);
        put_bits(o, "data_code", s.data_code);
        put_gen(o, "data_code_gen", s.data_code);
        put_bits(o, "sync", s.sync);
        put_gen(o, "sync_gen", s.sync);
        put_bits(o, "payload", s.payload);
        put_str(o, "crc", crc);
    } else if (wfm_source_has_frame(&s)) {
        put_bits(o, "acq_code", s.acq_code);
        put_gen(o, "acq_code_gen", s.acq_code);
        put_num(o, "acq_reps", (double)s.acq_reps);
        put_bits(o, "sync", s.sync);
        put_gen(o, "sync_gen", s.sync);
        put_str(o, "crc", crc);
    }
    if (s.rrc) {
        put_str(o, "pulse", "rrc");
        put_num(o, "rrc_beta", s.rrc_beta);
        put_num(o, "rrc_span", s.rrc_span);
    }
    if (s.frame) put_frame(o, *s.frame);
}

// Any type above WFM_DSSS is written with the WFM_TONE name.
static const char *type_name(uint32_t t) { return TYPE_NAMES[t <= WFM_DSSS ? t : WFM_TONE]; }

// A single-source segment is written flat, type and timing in one object. Any other segment is
// written with a "sum" array, and the reader accepts both forms.
static cJSON *segment_json(const wfm_segment &g)
{
    cJSON *o = cJSON_CreateObject();
    if (!o) return nullptr;
    // The sources pointer is also checked, so a count of 1 with no array takes the "sum" path and
    // writes an empty list.
    if (g.n_sources == 1 && g.sources) {
        const wfm_source &s = g.sources[0];
        put_str(o, "type", type_name(s.type));
        put_num(o, "fs", g.fs);
        put_head(o, s);
        put_timing(o, g);
        put_tail(o, s);
        return o;
    }
    put_num(o, "fs", g.fs);
    put_timing(o, g);
    if (cJSON *sum = cJSON_AddArrayToObject(o, "sum"))
        for (uint64_t i = 0; g.sources && i < g.n_sources; ++i) {
            cJSON *so = cJSON_CreateObject();
            if (!so) continue;
            put_str(so, "type", type_name(g.sources[i].type));
            put_head(so, g.sources[i]);
            put_tail(so, g.sources[i]);
            cJSON_AddItemToArray(sum, so);
        }
    return o;
}

// Builds a cJSON tree, prints it and deletes the tree. The returned text is cJSON's, or null if
// the root object could not be created.
KN_API char *wfm_spec_to_json(const wfm_segment *segments, uint64_t count, int32_t repeat, int32_t continuous,
                              int32_t seed_advance, double headroom)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    // The version key is written but the reader does not act on it.
    put_num(root, "version", 1);
    cJSON_AddBoolToObject(root, "repeat", repeat != 0);
    cJSON_AddBoolToObject(root, "continuous", continuous != 0);
    // seed_advance 0 or out-of-range values are omitted, which the reader reads as "none".
    if (seed_advance == 1 || seed_advance == 2) put_str(root, "seed_advance", SEED_ADVANCE_NAMES[seed_advance]);
    // headroom is written only when non-zero, and wfm_spec_headroom reads it back with 0 as the
    // default.
    if (headroom != 0.0) put_num(root, "headroom", headroom);
    if (cJSON *segs = cJSON_AddArrayToObject(root, "segments"))
        for (uint64_t i = 0; segments && i < count; ++i)
            if (cJSON *o = segment_json(segments[i])) cJSON_AddItemToArray(segs, o);
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

// Reads only the "headroom" key. A string there records a refusal in the thread-local state, which
// the next wfm_scene_read resets, and the function still returns 0.
KN_API double wfm_spec_headroom(const char *text)
{
    if (!text) return 0.0;
    cJSON *root = cJSON_Parse(text);
    if (!root) return 0.0;
    const double h = num(root, "headroom", 0.0);
    cJSON_Delete(root);
    return h;
}

#else  // built without the JSON library: no text is written or read

// Without cJSON nothing can be written, so the result is always null.
KN_API char *wfm_spec_to_json(const wfm_segment *, uint64_t, int32_t, int32_t, int32_t, double) { return nullptr; }
// Without cJSON no text can be parsed, so the headroom is always 0.
KN_API double wfm_spec_headroom(const char *) { return 0.0; }

#endif

// A template source: seed 1, 8 samples per symbol, the 7-bit default PN register (Galois),
// SNR mode auto, level 0, no noise unless snr says otherwise.
static wfm_source template_source(uint32_t type, double freq, double snr)
{
    // Starts from a zeroed record so every unset member has the reader's default of 0.
    wfm_source s{};
    s.type = type;
    // Low and high ends are equal, and no range flag is set, so the values are written as single
    // numbers.
    s.freq = s.freq_hi = freq;
    s.snr = s.snr_hi = snr;
    s.seed = 1;
    s.sps = 8;
    s.pn_length = 7;
    // One acquisition repetition and CRC on match the reader's defaults for an absent "acq_reps"
    // and "crc".
    s.acq_reps = 1;
    s.crc = 1;
    return s;
}

// The same roll-off and span the reader uses when "pulse": "rrc" gives no numbers.
static void template_rrc(wfm_source &s)
{
    s.rrc = 1;
    s.rrc_beta = 0.35;
    s.rrc_span = 8;
}

// The sample counts go into both ends with no range flags. Sampling is fixed at 1e6 per second,
// with one repeat.
static wfm_segment template_segment(wfm_source *src, uint64_t n, uint64_t on, uint64_t off)
{
    wfm_segment g{};
    g.sources = src;
    g.n_sources = n;
    // fs is written for every segment, so this value always appears in the template text.
    g.fs = 1e6;
    g.num_samples = g.num_samples_hi = on;
    g.off_samples = g.off_samples_hi = off;
    g.repeats = 1;
    return g;
}

// Three segments: a 100 kHz tone for 10000 samples; a QPSK bit pattern with RRC shaping for 8000
// samples then 2000 off; and a sum of RRC-shaped BPSK and a 200 kHz tone.
KN_API char *wfm_spec_template_json(void)
{
    // Static storage keeps the borrowed payload bits valid while the text is built. Nothing here
    // frees them.
    static const uint8_t pattern[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0};
    wfm_source tone = template_source(WFM_TONE, 100000.0, 20.0);
    wfm_source bits = template_source(WFM_BITS, 0.0, 30.0);
    bits.modulation = 2;
    bits.payload.kind = WFM_SEQ_LITERAL;
    bits.payload.nbits = sizeof pattern;
    // Borrowed, not owned. The template sources are never passed to wfm_source_free.
    bits.payload.bits = pattern;
    template_rrc(bits);
    wfm_source sum[2] = {template_source(WFM_BPSK, 0.0, 20.0), template_source(WFM_TONE, 200000.0, 10.0)};
    template_rrc(sum[0]);
    // A different seed for the second source in the sum.
    sum[1].seed = 2;
    const wfm_segment segs[3] = {template_segment(&tone, 1, 10000, 0), template_segment(&bits, 1, 8000, 2000),
                                 template_segment(sum, 2, 10000, 0)};
    // The template uses no repeat, no continuous mode, seed advance "none" and no headroom, so
    // none of those optional keys is written.
    return wfm_spec_to_json(segs, 3, 0, 0, 0, 0.0);
}
