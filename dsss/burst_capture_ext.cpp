// Types BurstCapture (memory history) and PersistentBurstCapture (file history) of module
// dsss: one set of methods over burst_capture, two constructors.
#include "dsss/burst_capture_core.h"
#include "dsss/dsss_ext.h"
#include "dsss/kn_slices.h"

#include <cerrno>
#include <cstring>

// Turns the capture's underpowered flag into a Python UserWarning at stack level 1. The &&
// short-circuits, so no warning is issued while the flag is clear. The result is -1 only when
// PyErr_WarnFormat itself fails, for instance when warnings are configured to raise. Capture_init
// returns this value directly as its own result, so a raised warning makes construction fail.
int dsss_warn_if_underpowered(const burst_capture *c, const char *type)
{
    if (c->underpowered &&
        PyErr_WarnFormat(PyExc_UserWarning, 1,
                         "%s: the search cannot meet the requested pd at this cn0_dbhz and geometry "
                         "(pd_predicted < pd). It still builds a best-effort grid, so the symptom is bursts that are "
                         "never captured rather than an error. Lower pd, raise cn0_dbhz, or give the preamble more "
                         "repetitions.",
                         type) < 0)
        return -1;
    return 0;
}

namespace {

using knpy::Arr;

// Both type objects start empty apart from their header. dsss_capture_ready and
// dsss_pcapture_ready fill them in before they are added to a module.
PyTypeObject CaptureType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PCaptureType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Each entry gives a field name, a little-endian numpy type code and a byte offset. The offsets
// step by 8 across the five fields. The record's itemsize is passed separately, as sizeof of the C
// struct, when the dtype is built.
constexpr dsss_field kDetection[] = {{"epoch", "<u8", 0},      {"doppler_hz", "<f8", 8}, {"cn0_dbhz", "<f8", 16},
                                     {"test_stat", "<f8", 24}, {"peak_mag", "<f8", 32}};
constexpr dsss_field kEvent[] = {{"preamble_start", "<u8", 0},
                                 {"doppler_hz_est", "<f8", 8},
                                 {"doppler_res_hz", "<f8", 16},
                                 {"cn0_dbhz_est", "<f8", 24},
                                 {"refine_margin", "<f8", 32}};

// Each type keeps its own pair of record dtypes (identical layouts, separate objects).
template <int Kind> PyArray_Descr *detection_dtype()
{
    // The static lives in each template instantiation, so detection_dtype<0> and
    // detection_dtype<1> never share a cache.
    static PyArray_Descr *cache = nullptr;
    return dsss_record_dtype(&cache, kDetection, 5, sizeof(burst_capture_detection_t));
}
template <int Kind> PyArray_Descr *event_dtype()
{
    // As in detection_dtype, Kind 0 and Kind 1 each keep their own static cache for the event
    // dtype.
    static PyArray_Descr *cache = nullptr;
    return dsss_record_dtype(&cache, kEvent, 5, sizeof(burst_capture_event_t));
}

// Fast-call entry that parses x as complex64 plus an optional out. It stores and searches the
// samples, then copies out the windows that this push completed. It uses KN_CLAIM, while the
// record and control methods below use KN_LIVE.
PyObject *push(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_CLAIM(burst_capture, c, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    // n is the total number of samples taken; the loop below consumes all of them across one or
    // more parts.
    const uint64_t n = x.size();
    // A long input is stored and searched in parts of kPart samples, between signal checks; the
    // parts give the windows one call would.
    constexpr uint64_t kPart = 1 << 16;
    // Opens the push with burst_capture_push_begin, then hands the input over in order. in_slices
    // keeps calling the inner lambda while it returns true, that is while unconsumed samples
    // remain.
    auto feed = [&] {
        const kn_cf32 *in = x.data<kn_cf32>();
        uint64_t off = 0;
        burst_capture_push_begin(c);
        knpy::in_slices([&] {
            // The part size is the smaller of the samples left and kPart. For n = 150000 the parts
            // are 65536, 65536 and 18928. For n = 0 a single zero-length part is passed and the
            // loop stops at once.
            const uint64_t b = n - off < kPart ? n - off : kPart;
            burst_capture_push_more(c, in + off, b);
            off += b;
            return off < n;
        });
    };
    // With no out array given, the result is sized in two passes. The first burst_capture_push_out
    // call, with a null buffer and an unlimited capacity, only reports the count k. The second
    // copies exactly k samples into a fresh array.
    if (!out || out == Py_None) {
        // The windows are held by the capture until the next push, so the result is sized by
        // what this push emitted, not by the most it could have (which for long windows and a
        // deep queue is far beyond memory).
        feed();
        // Catches an error left by feed, such as one raised at a signal check between parts. No
        // array is built in that case.
        if (PyErr_Occurred()) return nullptr;
        const uint64_t k = burst_capture_push_out(c, nullptr, UINT64_MAX);
        PyArrayObject *a = knpy::fresh(NPY_COMPLEX64, k);
        if (!a) return nullptr;
        burst_capture_push_out(c, (kn_cf32 *)PyArray_DATA(a), k);
        return (PyObject *)a;
    }
    // A caller-supplied out is checked against burst_capture_push_max_out(c, n), the largest count
    // this input can produce. The samples are fed only inside the callback, and at most cap of
    // them are copied into dst.
    return knpy::with_out(out, NPY_COMPLEX64, 0, burst_capture_push_max_out(c, n), false,
                          [&](void *dst, uint64_t cap) {
                              feed();
                              return burst_capture_push_out(c, (kn_cf32 *)dst, cap);
                          });
}

// Shared body of detections() and events(). Dtype supplies the record layout, and Count, called
// with 0, sizes the result. Copy fills up to cap records of type Rec, with the parsed count passed
// to it as a uint64.
template <class Rec, auto Copy, auto Count, PyArray_Descr *(*Dtype)()>
PyObject *records(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(burst_capture, c, self);
    static const char *kwlist[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", (char **)kwlist, &count, &out)) return nullptr;
    PyArray_Descr *dt = Dtype();
    if (!dt) return nullptr;
    // dsss_records either allocates an array or writes into out. In both cases the lambda writes
    // straight into the array's memory.
    return dsss_records(out, dt, Count(c, 0), [&](void *dst, uint64_t cap) {
        return Copy(c, (uint64_t)count, (Rec *)dst, cap);
    });
}

PyObject *release(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(burst_capture, c, self);
    static const char *kwlist[] = {"i", nullptr};
    unsigned long long i;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&", (char **)kwlist, knpy::to_u64, &i)) return nullptr;
    // Window index i refers to the windows of the last push. Any nonzero status is reported
    // through dsss_status_error with the library's code.
    const int rc = burst_capture_release(c, i);
    if (rc != 0) return dsss_status_error("release failed", rc);
    Py_RETURN_NONE;
}

PyObject *configure_search_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(burst_capture, c, self);
    static const char *kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long J, L;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&", (char **)kwlist, knpy::to_u64, &J, knpy::to_u64, &L))
        return nullptr;
    // J and L are forwarded without a range check here; any nonzero status from the library
    // becomes an error. The method's docstring bounds doppler_bins * n_noncoh by 3 * reps + 2,
    // which is 17 for the default reps = 5.
    const int rc = burst_capture_configure_search_raw(c, J, L);
    if (rc != 0) return dsss_status_error("configure_search_raw failed", rc);
    Py_RETURN_NONE;
}

// set_state, whose refusal adds the library's reason to the words every type uses (and, for
// the file form, the history file's name): "set_state rejected the blob: <reason>".
PyObject *set_state(PyObject *self, PyObject *blob)
{
    burst_capture *c = knpy::hnd<burst_capture>(self);
    if (c && !knpy::busy_of((knpy::Obj *)self)) c->fault[0] = 0;
    PyObject *r = knpy::m_set_state<burst_capture_state_bytes, burst_capture_set_state, false, burst_capture_blob_fits>(self, blob);
    // The original result passes through unchanged on success, when there is no handle, when the
    // library left no reason, or when the error is not a ValueError. Only in the remaining case is
    // the ValueError replaced.
    if (r || !c || !c->fault[0] || !PyErr_ExceptionMatches(PyExc_ValueError)) return r;
    PyErr_Clear();
    // The in-memory form reports just the library's reason; only a file-backed capture adds the
    // path.
    if (!c->backed) return PyErr_Format(PyExc_ValueError, "set_state rejected the blob: %s", c->fault);
    // The path is decoded with the filesystem encoding and quoted with %R. If decoding fails, that
    // decoding error is left set, and nullptr is still returned.
    PyObject *name = PyUnicode_DecodeFSDefault(c->path);
    if (name) PyErr_Format(PyExc_ValueError, "set_state rejected the blob: %s (history file %R)", c->fault, name);
    Py_XDECREF(name);
    return nullptr;
}

// ---- constructors -------------------------------------------------------------------------
constexpr const char *kInvalid =
    "invalid parameter (need non-empty acq_code, reps >= 1, spc >= 1, chip_rate > 0, burst_len >= 1, "
    "cn0_dbhz >= 0, 0 < pfa < 1, 0 < pd < 1)";

// A null create: exhausted memory, or refused parameters.
int refused(bool nomem, const char *nomem_msg)
{
    // A PersistentBurstCapture refused for its parameters also raises this message with the
    // "BurstCapture:" prefix.
    if (nomem)
        PyErr_SetString(PyExc_MemoryError, nomem_msg);
    else
        PyErr_Format(PyExc_ValueError, "BurstCapture: %s", kInvalid);
    return -1;
}

// The defaults here match both constructors' documented signatures. mode_s holds the noise_mode
// name until parse_capture maps it to an int.
struct CaptureArgs {
    PyObject *code_o = nullptr;
    unsigned long long burst_len = 8192, reps = 5, spc = 4;
    double chip_rate = 1e6, cn0 = 0.0, unc = 0.0, pfa = 1e-3, pd = 0.9;
    const char *mode_s = "mean";
    int mode = 0;
};

// Parses the capture arguments after `path` (when the type has one); false with an error.
bool parse_capture(PyObject *args, PyObject *kw, bool with_path, PyObject **path, CaptureArgs &a)
{
    static const char *kw_mem[] = {"acq_code", "burst_len", "reps", "spc", "chip_rate", "cn0_dbhz",
                                   "doppler_uncertainty", "pfa", "pd", "noise_mode", nullptr};
    static const char *kw_file[] = {"path", "acq_code", "burst_len", "reps", "spc", "chip_rate", "cn0_dbhz",
                                    "doppler_uncertainty", "pfa", "pd", "noise_mode", nullptr};
    // The file form requires path, converted by PyUnicode_FSConverter into a bytes object that the
    // caller must release. In both forms acq_code is required and the rest are optional. The three
    // unsigned counts go through knpy::to_u64, the five doubles use "d", and noise_mode uses "s".
    const bool ok = with_path
                        ? PyArg_ParseTupleAndKeywords(args, kw, "O&O|O&O&O&ddddds", (char **)kw_file,
                                                      PyUnicode_FSConverter, path, &a.code_o, knpy::to_u64,
                                                      &a.burst_len, knpy::to_u64, &a.reps, knpy::to_u64, &a.spc,
                                                      &a.chip_rate, &a.cn0, &a.unc, &a.pfa, &a.pd, &a.mode_s)
                        : PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&O&ddddds", (char **)kw_mem, &a.code_o,
                                                      knpy::to_u64, &a.burst_len, knpy::to_u64, &a.reps,
                                                      knpy::to_u64, &a.spc, &a.chip_rate, &a.cn0, &a.unc, &a.pfa,
                                                      &a.pd, &a.mode_s);
    if (!ok) return false;
    // dsss_noise_mode returns a negative value for a name it does not accept, and that makes the
    // parse fail.
    a.mode = dsss_noise_mode(a.mode_s);
    return a.mode >= 0;
}

// The capture's parameters against their ranges, then the size of its search and of its
// history (burst_len samples, mapped twice); false with the error set.
bool capture_ok(const char *type, const CaptureArgs &a, uint64_t sf)
{
    // The range checks come first. Any failure there gets the shared kInvalid text, built into
    // lead and handed to knpy::lead_with.
    if (!dsss_search_args_ok(sf, a.spc, a.chip_rate, a.cn0, true, a.unc, a.pfa, a.pd) ||
        !knpy::at_least("reps", a.reps, 1) || !knpy::at_least("burst_len", a.burst_len, 1)) {
        // Both capture types refuse their parameters with the one BurstCapture text.
        char lead[256];
        snprintf(lead, sizeof lead, "BurstCapture: %s", kInvalid);
        knpy::lead_with(lead);
        return false;
    }
    // Next come the Doppler check and the size check. With cn0_dbhz > 0 the search is sized for
    // one repetition, otherwise for reps. The history term is 16 bytes per sample, which is 8
    // bytes per complex64 mapped twice: the default burst_len 8192 gives 131072 bytes.
    return dsss_doppler_ok(a.unc, a.chip_rate, sf, a.spc) &&
           dsss_search_size_ok(type, sf, a.spc, a.cn0 > 0 ? 1 : a.reps, a.chip_rate, a.unc, 16.0 * (double)a.burst_len);
}

int Capture_init(PyObject *self, PyObject *args, PyObject *kw)
{
    // The handle is cleared before any argument can fail, so a failed init leaves the object with
    // no handle.
    knpy::clear_handle<burst_capture_destroy>(self);
    CaptureArgs a;
    if (!parse_capture(args, kw, false, nullptr, a)) return -1;
    Arr code = knpy::input(a.code_o, NPY_UINT8);
    if (!code) return -1;
    if (!capture_ok("BurstCapture", a, code.size())) return -1;
    // errno is cleared just before creation, so knpy::out_of_memory judges only what the create
    // call left behind.
    knpy::clear_errno();
    // An empty acq_code skips creation entirely. The null result then reaches refused and raises
    // the ValueError, because errno was cleared.
    burst_capture *c = code.size() ? knpy::create_unlocked([&] {
        return burst_capture_create(code.data<uint8_t>(), code.size(), a.burst_len, a.reps, a.spc, a.mode, a.chip_rate,
                                    a.cn0, a.unc, a.pfa, a.pd);
    })
                                   : nullptr;
    if (!c) return refused(knpy::out_of_memory(c), "burst_capture_create returned NULL");
    knpy::set_handle<burst_capture_destroy>(self, c);
    // Construction succeeds with 0 unless raising the underpowered warning fails.
    return dsss_warn_if_underpowered(c, "BurstCapture");
}

// dsss.HistoryFileError: a history file the capture could not take. An OSError (errno,
// strerror, filename) that is also a ValueError, the error that a refused constructor raises.
PyObject *HistoryFileError = nullptr;

void history_file_error(const burst_capture_file_fault &f, PyObject *path)
{
    // Messages longer than 160 bytes are truncated by snprintf.
    char text[160];
    // The errno value picks the text. EWOULDBLOCK means the file's lock is held. ENOSPC with a
    // nonzero need reports the shortfall, for example need 131072 and avail 4096. Anything else
    // uses strerror.
    if (f.err == EWOULDBLOCK)
        std::snprintf(text, sizeof text, "history file is in use by another capture");
    else if (f.err == ENOSPC && f.need)
        std::snprintf(text, sizeof text,
                      "history file needs %llu more bytes for its ring, the file system has %llu free",
                      (unsigned long long)f.need, (unsigned long long)f.avail);
    else
        std::snprintf(text, sizeof text, "%s", std::strerror(f.err));
    PyObject *name = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path));
    // Calling the exception type with (errno, text, filename) fills OSError's errno, strerror and
    // filename attributes. If decoding the name or building the exception fails, that error stays
    // set instead.
    PyObject *e = name ? PyObject_CallFunction(HistoryFileError, "isO", f.err, text, name) : nullptr;
    if (e) PyErr_SetObject(HistoryFileError, e);
    Py_XDECREF(e);
    Py_XDECREF(name);
}

// Follows the same steps as Capture_init. In addition it owns the bytes object that
// PyUnicode_FSConverter produced for path. Every return after the parse releases it, and the
// file-open errors are told apart from memory and parameter refusals.
int PCapture_init(PyObject *self, PyObject *args, PyObject *kw)
{
    knpy::clear_handle<burst_capture_destroy>(self);
    CaptureArgs a;
    PyObject *path = nullptr;
    if (!parse_capture(args, kw, true, &path, a)) {
        // Py_XDECREF is used because path is still null if parsing failed before the converter
        // ran.
        Py_XDECREF(path);
        return -1;
    }
    Arr code = knpy::input(a.code_o, NPY_UINT8);
    if (!code) {
        Py_DECREF(path);
        return -1;
    }
    if (!capture_ok("PersistentBurstCapture", a, code.size())) {
        Py_DECREF(path);
        return -1;
    }
    knpy::clear_errno();
    // The fault record starts zeroed. A zero err after a null result therefore means no file
    // operation failed.
    burst_capture_file_fault fault{0, 0, 0};
    burst_capture *c = code.size() ? knpy::create_unlocked([&] {
        return burst_capture_open_backed(PyBytes_AS_STRING(path), code.data<uint8_t>(), code.size(), a.burst_len,
                                         a.reps, a.spc, a.chip_rate, a.cn0, a.unc, a.pfa, a.pd, a.mode, &fault);
    })
                                   : nullptr;
    // Memory that ran out raises MemoryError; a failing file operation (open, lock, free
    // space, reservation, mapping) HistoryFileError naming the file; anything else refused
    // parameters.
    const bool nomem = knpy::out_of_memory(c);
    // The file error is chosen only when memory did not run out and the open reported an errno.
    // Empty code leaves fault untouched, so it falls through to the parameter refusal.
    const bool file = !c && !nomem && fault.err;
    // history_file_error must run before path is released, because it reads the path's bytes.
    if (file) history_file_error(fault, path);
    Py_DECREF(path);
    if (!c) return file ? -1 : refused(nomem, "burst_capture_create_backed returned NULL");
    knpy::set_handle<burst_capture_destroy>(self, c);
    // Unlike Capture_init, this return does not pass through dsss_warn_if_underpowered.
    return 0;
}

// ---- tables -------------------------------------------------------------------------------
#define CAPTURE_METHODS(KIND, TYPENAME)                                                                            \
    {"push", KN_FAST(push),                                                            \
     KN_SIG("push($self, x, out=None)")                                                                           \
     "push(x, out=None) -> ndarray\n\nAppend complex64 samples to the history and search them; returns the "      \
     "windows completed by this call, back to back (burst_len samples each). Any length is taken: the block is "  \
     "cut into chunks that always find room in the history (hits held inside a window already emitted give "     \
     "way to them, and release() no longer searches those again). A chunk is refused only when memory for "      \
     "the windows ran out: it is then neither stored nor searched, it counts in dropped and not in the stream, " \
     "and every later preamble_start is early by it."},                                                           \
        {"push_max_out", KN_ONE(dsss_max_out<burst_capture_push_max_out>),                                             \
         KN_SIG("push_max_out($self, x_len, /)")                                                                  \
         "push_max_out(x_len) -> int\n\nLargest sample count push can return for an input of x_len samples."},    \
        {"detections", KN_FN((records<burst_capture_detection_t, burst_capture_detections,                        \
                                      burst_capture_detections_max_out, detection_dtype<KIND>>)),                 \
         METH_VARARGS | METH_KEYWORDS,                                                                            \
         KN_SIG("detections($self, count=1, out=None)")                                                           \
         "detections(count=1, out=None) -> ndarray\n\nAcquisition hits of the last push (epoch, doppler_hz, "     \
         "cn0_dbhz, test_stat, peak_mag)."},                                                                      \
        {"detections_max_out", KN_ONE(dsss_max_out<burst_capture_detections_max_out>),                                 \
         KN_SIG("detections_max_out($self, n, /)")                                                                \
         "detections_max_out(n) -> int\n\nDetections of the last push."},                                         \
        {"events", KN_FN((records<burst_capture_event_t, burst_capture_events, burst_capture_events_max_out,      \
                                  event_dtype<KIND>>)),                                                           \
         METH_VARARGS | METH_KEYWORDS,                                                                            \
         KN_SIG("events($self, count=1, out=None)")                                                               \
         "events(count=1, out=None) -> ndarray\n\nOne record per window of the last push (preamble_start, "       \
         "doppler_hz_est, doppler_res_hz, cn0_dbhz_est, refine_margin)."},                                        \
        {"events_max_out", KN_ONE(dsss_max_out<burst_capture_events_max_out>),                                         \
         KN_SIG("events_max_out($self, n, /)")                                                                    \
         "events_max_out(n) -> int\n\nWindows of the last push."},                                                \
        {"release", KN_FN(release), METH_VARARGS | METH_KEYWORDS,                                                  \
         KN_SIG("release($self, i)")                                                                              \
         "release(i) -> None\n\nGive window i of the last push back: hits inside its span are searched again "    \
         "by the next push."},                                                                                    \
        {"configure_search_raw", KN_FN(configure_search_raw), METH_VARARGS | METH_KEYWORDS,                        \
         KN_SIG("configure_search_raw($self, doppler_bins, n_noncoh)")                                            \
         "configure_search_raw(doppler_bins, n_noncoh) -> None\n\nPin the embedded search grid "                  \
         "(doppler_bins * n_noncoh at most 3 * reps + 2)."},                                                      \
        {"reset", KN_FN(knpy::m_void<burst_capture_reset>), METH_NOARGS,                                          \
         "reset() -> None\n\nRewind the stream to sample 0 and empty the claims; dropped and n_bursts are kept."}, \
        {"state_bytes", KN_FN((knpy::m_state_bytes<burst_capture_state_bytes>)), METH_NOARGS,                    \
         "state_bytes() -> int\n\nSize in bytes of this object's serialized state."},                            \
        {"get_state", KN_FN((knpy::m_get_state<burst_capture_state_bytes, burst_capture_get_state>)), METH_NOARGS, \
         "get_state() -> bytes\n\nSerialize this object's mutable state to bytes."},                             \
        {"set_state", KN_ONE(set_state),                                                                          \
         KN_SIG("set_state($self, blob, /)")                                                                      \
         "set_state(blob) -> None\n\nRestore mutable state from a `get_state()` blob; a refused blob raises "     \
         "ValueError \"set_state rejected the blob: \" followed by what does not fit."},                          \
        KN_LIFECYCLE_METHODS(burst_capture_destroy, TYPENAME),                                                     \
    {                                                                                                              \
        nullptr, nullptr, 0, nullptr                                                                               \
    }

// KIND selects the dtype instantiations, so the two types build separate record dtype objects with
// identical layouts. TYPENAME is passed on to the lifecycle entries.
PyMethodDef Capture_methods[] = {CAPTURE_METHODS(0, "BurstCapture")};
PyMethodDef PCapture_methods[] = {CAPTURE_METHODS(1, "PersistentBurstCapture")};

// knpy::live returns null, with its error set, when the object has no usable handle. Otherwise the
// stored flag is reported as a bool.
PyObject *underpowered(PyObject *self, void *)
{
    burst_capture *c = knpy::live<burst_capture>(self);
    if (!c) return nullptr;
    return PyBool_FromLong(c->underpowered != 0);
}

// Each GET entry is read-only: it has a knpy::getter over the library accessor and no setter.
#define GET(name, fn, doc) {name, knpy::getter<fn>, nullptr, doc, nullptr}
// Both capture types use this one table, so every attribute below exists on both types.
PyGetSetDef Capture_getset[] = {
    GET("preamble_start", burst_capture_get_preamble_start,
        "Stream index of the last window's preamble: samples taken since creation or reset(); the caller's own "
        "index is preamble_start + dropped (the samples refused before it)."),
    GET("burst_len", burst_capture_get_burst_len, "Samples per window."),
    GET("refine_span", burst_capture_get_refine_span, "Samples within which hits coalesce into one claim."),
    GET("retain_span", burst_capture_get_retain_span, "History kept behind the newest sample."),
    GET("min_gap", burst_capture_get_min_gap, "Least spacing between bursts beyond a window's end."),
    GET("pending", burst_capture_get_pending, "Queued claims that are not held."),
    GET("dropped", burst_capture_get_dropped,
        "Samples the history refused (lifetime): whole chunks, left out of the stream count and so of every "
        "later preamble_start; 0 unless memory for the windows ran out."),
    GET("n_bursts", burst_capture_get_n_bursts, "Windows emitted (lifetime)."),
    GET("doppler_hz_est", burst_capture_get_doppler_hz_est, "Coarse Doppler of the last window, Hz."),
    GET("cn0_dbhz_est", burst_capture_get_cn0_dbhz_est, "C/N0 lower bound of the last window, dB-Hz."),
    GET("refine_margin", burst_capture_get_refine_margin, "Runner-up over winner score of the last refine."),
    GET("doppler_res_hz", burst_capture_get_doppler_res_hz, "Doppler bin width of the search, Hz."),
    GET("pd_predicted", burst_capture_get_pd_predicted, "Predicted detection probability (NaN when unknown)."),
    GET("eta", burst_capture_get_eta, "Per-cell single-look amplitude threshold."),
    GET("eta_nc", burst_capture_get_eta_nc, "Non-coherent gate (0 with one look)."),
    GET("straddle_loss", burst_capture_get_straddle_loss, "Mean amplitude factor of the grid straddle."),
    GET("doppler_span_hz", burst_capture_get_doppler_span_hz, "Native Doppler half-range, Hz."),
    GET("doppler_bins", burst_capture_get_doppler_bins, "Doppler hypotheses (windows when tiling)."),
    GET("n_noncoh", burst_capture_get_n_noncoh, "Non-coherent looks per decision."),
    GET("code_bins", burst_capture_get_code_bins, "Samples per code period."),
    {"underpowered", underpowered, nullptr, "True when pd_predicted < pd at creation.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kCaptureDoc =
    KN_SIG("BurstCapture(acq_code, burst_len=8192, reps=5, spc=4, chip_rate=1000000.0, cn0_dbhz=0.0, "
           "doppler_uncertainty=0.0, pfa=0.001, pd=0.9, noise_mode='mean')")
    "Burst capture over an in-memory history.\n\n"
    "BurstCapture(acq_code, burst_len=8192, reps=5, spc=4, chip_rate=1e6, cn0_dbhz=0.0, doppler_uncertainty=0.0, "
    "pfa=1e-3, pd=0.9, noise_mode=\"mean\")\n\n"
    "Searches a stream for a preamble of reps repetitions of acq_code and returns each burst as a window of "
    "burst_len samples starting at the refined preamble start. Positions (events()['preamble_start'], "
    "preamble_start) are stream indices, counting the samples the capture took; add dropped to map them to "
    "the caller's own sample index.";
constexpr const char *kPCaptureDoc =
    KN_SIG("PersistentBurstCapture(path, acq_code, burst_len=8192, reps=5, spc=4, chip_rate=1000000.0, cn0_dbhz=0.0, "
           "doppler_uncertainty=0.0, pfa=0.001, pd=0.9, noise_mode='mean')")
    "Burst capture whose history lives in a file.\n\n"
    "PersistentBurstCapture(path, acq_code, burst_len=8192, reps=5, spc=4, chip_rate=1e6, cn0_dbhz=0.0, "
    "doppler_uncertainty=0.0, pfa=1e-3, pd=0.9, noise_mode=\"mean\")\n\n"
    "As BurstCapture, with the history ring mapped from `path` (raw complex64 samples, no header; created or "
    "resized to the ring's size, kept when it already has it). get_state() flushes the file and omits the "
    "history, so a blob restores against the same file. A file that cannot be opened, locked, sized or "
    "reserved (the ring must fit the file system's free space) raises HistoryFileError, an OSError with errno "
    "and filename that is also a ValueError; a file the constructor created is removed again and a file that "
    "was there is left as it was. set_state tells why a blob does not fit the file or the ring.";

} // namespace

// Both types are readied with the same object size and the same dealloc through
// burst_capture_destroy. They differ only in name, docs, method table and init.
int dsss_capture_ready(void)
{
    return knpy::ready_type(&CaptureType, "dsss.BurstCapture", kCaptureDoc, sizeof(knpy::Obj), Capture_methods,
                            Capture_getset, Capture_init, knpy::dealloc<burst_capture_destroy>);
}
int dsss_capture_add(PyObject *m) { return knpy::add_type(m, "BurstCapture", &CaptureType); }

int dsss_pcapture_ready(void)
{
    return knpy::ready_type(&PCaptureType, "dsss.PersistentBurstCapture", kPCaptureDoc, sizeof(knpy::Obj),
                            PCapture_methods, Capture_getset, PCapture_init, knpy::dealloc<burst_capture_destroy>);
}
// The type is added first. The exception is then created once and kept in a global, so a second
// call reuses the existing object.
int dsss_pcapture_add(PyObject *m)
{
    if (knpy::add_type(m, "PersistentBurstCapture", &PCaptureType) < 0) return -1;
    if (!HistoryFileError) {
        // The two bases make the error catchable both as OSError and as ValueError. The tuple is
        // released once the exception has been made.
        PyObject *bases = PyTuple_Pack(2, PyExc_OSError, PyExc_ValueError);
        if (!bases) return -1;
        HistoryFileError = PyErr_NewExceptionWithDoc(
            "kelvane.dsss.HistoryFileError",
            "A history file that PersistentBurstCapture could not open, lock, size, reserve or map. An OSError "
            "(errno, strerror, filename) and a ValueError, the error of a refused constructor.",
            bases, nullptr);
        Py_DECREF(bases);
        if (!HistoryFileError) return -1;
    }
    // PyModule_AddObject takes over a reference only on success. The extra reference keeps the
    // global alive, and the decref below gives it back when adding fails.
    Py_INCREF(HistoryFileError);
    if (PyModule_AddObject(m, "HistoryFileError", HistoryFileError) < 0) {
        Py_DECREF(HistoryFileError);
        return -1;
    }
    return 0;
}
