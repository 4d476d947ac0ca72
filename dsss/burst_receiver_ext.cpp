// Type DsssBurstReceiver of module dsss.
#include "dsss/dsss_burst_receiver_core.h"
#include "dsss/dsss_ext.h"
#include "dsss/kn_slices.h"

namespace {

using knpy::Arr;

// The type object is zeroed apart from its header. dsss_bursrx_ready fills it through
// knpy::ready_type, and that must run before dsss_bursrx_add puts the type into a module.
PyTypeObject RxType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The flag byte at 64 and the zero bytes after it are unnamed: they travel in every record.
constexpr dsss_field kEvent[] = {{"preamble_start", "<u8", 0}, {"doppler_hz_est", "<f8", 8},
                                 {"doppler_res_hz", "<f8", 16}, {"cn0_dbhz_est", "<f8", 24},
                                 {"est_freq_hz", "<f8", 32},   {"est_rate_hz", "<f8", 40},
                                 {"est_snr_db", "<f8", 48},    {"refine_margin", "<f8", 56}};

// Builds the numpy record dtype for events(). The eight named fields come from kEvent, and the
// itemsize is the whole C event struct, so the unnamed trailing bytes still travel in every
// record.
PyArray_Descr *event_dtype()
{
    // Passed by address to dsss_record_dtype, so a descriptor built once can be reused by later
    // events() calls.
    static PyArray_Descr *cache = nullptr;
    // The 8 is the number of entries in kEvent and has to change with it.
    return dsss_record_dtype(&cache, kEvent, 8, sizeof(dsss_burst_receiver_event_t));
}

// Parses x as complex64 plus an optional out array. It sizes the uint8 output with push_max_out
// for the whole input, then feeds the samples in parts and returns the bits written.
PyObject *push(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_CLAIM(dsss_burst_receiver, r, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    const uint64_t n = x.size();
    // A long input goes in parts of kPart samples (each burst is still demodulated when its
    // window completes) with a signal check between slices; an interrupt leaves the parts
    // pushed so far consumed, with their events and LLRs readable.
    constexpr uint64_t kPart = 1 << 18;
    return knpy::with_out(out, NPY_UINT8, 0, dsss_burst_receiver_push_max_out(r, n), false,
                          [&](void *dst, uint64_t cap) {
                              const kn_cf32 *in = x.data<kn_cf32>();
                              uint8_t *o = (uint8_t *)dst;
                              uint64_t off = 0, k = 0;
                              knpy::in_slices([&] {
                                  // Each part is min(n - off, kPart). For example, n = 600000
                                  // gives parts of 262144, 262144 and 75712. With n = 0 a single
                                  // push of zero samples is still made.
                                  const uint64_t b = n - off < kPart ? n - off : kPart;
                                  // Only the first part goes through dsss_burst_receiver_push.
                                  // Later parts use push_more, writing after the k bits already
                                  // produced into the capacity left. A null o is passed on as is
                                  // rather than offset.
                                  k += off == 0 ? dsss_burst_receiver_push(r, in, b, o, cap)
                                                : dsss_burst_receiver_push_more(r, in + off, b, o ? o + k : o, cap - k);
                                  off += b;
                                  // Returning true asks in_slices for another part. The loop stops
                                  // once off reaches n.
                                  return off < n;
                              });
                              return k;
                          });
}

// Both arguments are optional ("|nO"). count defaults to 1 and out to none. A parse failure
// returns false with the Python error already set by PyArg_ParseTupleAndKeywords.
bool count_out_args(PyObject *args, PyObject *kw, Py_ssize_t &count, PyObject *&out)
{
    static const char *kwlist[] = {"count", "out", nullptr};
    count = 1;
    out = nullptr;
    return PyArg_ParseTupleAndKeywords(args, kw, "|nO", (char **)kwlist, &count, &out);
}

PyObject *llrs(PyObject *self, PyObject *args, PyObject *kw)
{
    // KN_LIVE here, where push uses KN_CLAIM. The output capacity comes from llrs_max_out(r, 0),
    // so it does not depend on count; count is only passed through to dsss_burst_receiver_llrs.
    KN_LIVE(dsss_burst_receiver, r, self);
    Py_ssize_t count;
    PyObject *out;
    if (!count_out_args(args, kw, count, out)) return nullptr;
    return knpy::with_out(out, NPY_FLOAT32, 0, dsss_burst_receiver_llrs_max_out(r, 0), false,
                          [&](void *dst, uint64_t cap) {
                              return dsss_burst_receiver_llrs(r, (uint64_t)count, (float *)dst, cap);
                          });
}

PyObject *events(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(dsss_burst_receiver, r, self);
    Py_ssize_t count;
    PyObject *out;
    if (!count_out_args(args, kw, count, out)) return nullptr;
    PyArray_Descr *dt = event_dtype();
    if (!dt) return nullptr;
    const uint64_t have = dsss_burst_receiver_events_max_out(r);
    // A positive count larger than the bursts on hand widens the buffer. For example, have = 3 and
    // count = 5 give need = 5. A count of 0 or less keeps need = have.
    const uint64_t need = count > 0 && (uint64_t)count > have ? (uint64_t)count : have;
    return dsss_records(out, dt, need, [&](void *dst, uint64_t cap) {
        return dsss_burst_receiver_events(r, (uint64_t)count, (dsss_burst_receiver_event_t *)dst, cap);
    });
}

// Both arguments are required and converted by knpy::to_u64. A nonzero status from the core
// becomes a Python exception that carries the code.
PyObject *configure_search_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(dsss_burst_receiver, r, self);
    static const char *kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long J, L;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&", (char **)kwlist, knpy::to_u64, &J, knpy::to_u64, &L))
        return nullptr;
    const int rc = dsss_burst_receiver_configure_search_raw(r, J, L);
    if (rc != 0) return dsss_status_error("configure_search_raw failed", rc);
    Py_RETURN_NONE;
}

// Used both when the argument checks fail and when the receiver cannot be created.
constexpr const char *kInvalid =
    "DsssBurstReceiver: invalid parameter (need non-empty acq_code/data_code/sync, reps >= 1, spc >= 1, "
    "chip_rate > 0, frame_syms >= 1, cn0_dbhz > 0, 0 < pfa < 1, 0 < pd < 1)";

// The defaults below match the signature in kDoc. Any handle from an earlier __init__ is cleared
// before parsing.
int Rx_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"acq_code", "data_code", "sync", "reps", "spc", "chip_rate", "frame_syms",
                                   "cn0_dbhz", "doppler_uncertainty", "pfa", "pd", "carrier_hz", "max_rate",
                                   "est_segments", nullptr};
    PyObject *acq_o, *data_o, *sync_o;
    unsigned long long reps = 5, spc = 4, frame_syms = 64, est_segments = 10;
    double chip_rate = 1e6, cn0 = 0.0, unc = 0.0, pfa = 1e-3, pd = 0.9, carrier_hz = 0.0, max_rate = 0.0;
    knpy::clear_handle<dsss_burst_receiver_destroy>(self);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|O&O&dO&ddddddO&", (char **)kwlist, &acq_o, &data_o, &sync_o,
                                     knpy::to_u64, &reps, knpy::to_u64, &spc, &chip_rate, knpy::to_u64, &frame_syms,
                                     &cn0, &unc, &pfa, &pd, &carrier_hz, &max_rate, knpy::to_u64, &est_segments))
        return -1;
    Arr acq = knpy::input(acq_o, NPY_UINT8);
    if (!acq) return -1;
    // The acquisition code's length, spc, chip_rate, cn0, the Doppler uncertainty, pfa and pd are
    // checked, with reps and frame_syms at least 1. Any failure raises kInvalid.
    if (!dsss_search_args_ok(acq.size(), spc, chip_rate, cn0, true, unc, pfa, pd) || !knpy::at_least("reps", reps, 1) ||
        !knpy::at_least("frame_syms", frame_syms, 1))
        return knpy::lead_with(kInvalid);
    // With cn0_dbhz given (greater than 0), the search size is checked for one preamble period.
    // With the default 0 it is checked for reps periods. These checks fail without the kInvalid
    // text.
    if (!dsss_doppler_ok(unc, chip_rate, acq.size(), spc) ||
        !dsss_search_size_ok("DsssBurstReceiver", acq.size(), spc, cn0 > 0 ? 1 : reps, chip_rate, unc, 0))
        return -1;
    Arr data = knpy::input(data_o, NPY_UINT8);
    if (!data) return -1;
    Arr sync = knpy::input(sync_o, NPY_UINT8);
    if (!sync) return -1;
    // Cleared so that an errno read after a null result comes from this create alone.
    knpy::clear_errno();
    // An empty acq_code, data_code or sync never reaches dsss_burst_receiver_create. r is then
    // null and goes to adopt the same way as a failed create.
    dsss_burst_receiver *r =
        acq.size() && data.size() && sync.size()
            ? knpy::create_unlocked([&] {
                  return dsss_burst_receiver_create(acq.data<uint8_t>(), acq.size(), data.data<uint8_t>(), data.size(),
                                                    sync.data<uint8_t>(), sync.size(), chip_rate, cn0, unc, pfa, pd,
                                                    carrier_hz, max_rate, reps, spc, frame_syms, est_segments);
              })
            : nullptr;
    if (knpy::adopt<dsss_burst_receiver_destroy>(self, r, knpy::out_of_memory(r),
                                                 "dsss_burst_receiver_create returned NULL", PyExc_ValueError,
                                                 kInvalid) != 0)
        return -1;
    // Runs only once the receiver is adopted. The warning helper's result becomes __init__'s
    // return value.
    return dsss_warn_if_underpowered(r->capture, "DsssBurstReceiver");
}

// Written by hand rather than with GET so that the core's integer flag comes back as a Python
// bool.
PyObject *frame_valid(PyObject *self, void *)
{
    dsss_burst_receiver *r = knpy::live<dsss_burst_receiver>(self);
    if (!r) return nullptr;
    return PyBool_FromLong(dsss_burst_receiver_get_frame_valid(r) != 0);
}

// push is the only method using the fast-call convention. The state and lifecycle macros add the
// versioned state methods and the close/destroy entries shared with the other types.
PyMethodDef Rx_methods[] = {
    {"push", KN_FAST(push),
     KN_SIG("push($self, x, out=None)")
     "push(x, out=None) -> ndarray\n\nFeed complex64 samples; returns the frame bits (uint8, sync word first) of "
     "every burst completed by this call, frame after frame."},
    {"push_max_out", KN_ONE(dsss_max_out<dsss_burst_receiver_push_max_out>),
     KN_SIG("push_max_out($self, x_len, /)")
     "push_max_out(x_len) -> int\n\nLargest bit count push can return for an input of x_len samples."},
    {"llrs", KN_FN(llrs), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("llrs($self, count=1, out=None)")
     "llrs(count=1, out=None) -> ndarray\n\nOne float32 LLR per frame bit of the last push (positive for bit 0)."},
    {"llrs_max_out", KN_ONE(dsss_max_out<dsss_burst_receiver_llrs_max_out>),
     KN_SIG("llrs_max_out($self, n, /)") "llrs_max_out(n) -> int\n\nLLRs of the last push."},
    {"events", KN_FN(events), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("events($self, count=1, out=None)")
     "events(count=1, out=None) -> ndarray\n\nOne 72-byte record per burst of the last push; byte 64 of each "
     "record is 1 when the frame passed its CRC-16."},
    {"events_max_out", KN_FN(knpy::m_value<dsss_burst_receiver_events_max_out>), METH_NOARGS,
     "events_max_out() -> int\n\nBursts of the last push."},
    {"configure_search_raw", KN_FN(configure_search_raw), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_search_raw($self, doppler_bins, n_noncoh)")
     "configure_search_raw(doppler_bins, n_noncoh) -> None\n\nPin the capture's search grid."},
    {"reset", KN_FN(knpy::m_void<dsss_burst_receiver_reset>), METH_NOARGS,
     "reset() -> None\n\nRewind the capture and clear the read-backs; n_bursts and dropped are kept."},
    KN_STATE_METHODS_VERSIONED(dsss_burst_receiver),
    KN_LIFECYCLE_METHODS(dsss_burst_receiver_destroy, "DsssBurstReceiver"),
    {nullptr, nullptr, 0, nullptr},
};

// Pastes the name onto dsss_burst_receiver_get_ and leaves the setter null, so every attribute
// listed below is read-only.
#define GET(name, doc) {#name, knpy::getter<dsss_burst_receiver_get_##name>, nullptr, doc, nullptr}
PyGetSetDef Rx_getset[] = {
    GET(preamble_start, "Stream index of the last demodulated burst's preamble."),
    GET(refine_span, "Samples within which hits coalesce into one claim."),
    GET(retain_span, "History kept behind the newest sample."),
    GET(min_gap, "Least spacing between bursts beyond a window's end."),
    GET(pending, "Claims waiting for their window."),
    GET(dropped, "Samples the capture's history refused (lifetime)."),
    GET(n_bursts, "Windows demodulated (lifetime)."),
    GET(doppler_hz_est, "Coarse Doppler of the last burst, Hz."),
    GET(doppler_res_hz, "Doppler bin width of the search, Hz."),
    GET(cn0_dbhz_est, "C/N0 lower bound of the last burst, dB-Hz."),
    GET(est_freq_hz, "Residual frequency of the last burst, Hz."),
    GET(est_rate_hz, "Chirp rate of the last burst, Hz/s."),
    GET(est_snr_db, "Estimator confidence of the last burst, dB."),
    GET(refine_margin, "Runner-up over winner score of the last refine."),
    {"frame_valid", frame_valid, nullptr, "Whether the last demodulated frame passed its CRC-16.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first part is the text signature for introspection. The rest is the docstring shown by
// help().
constexpr const char *kDoc =
    KN_SIG("DsssBurstReceiver(acq_code, data_code, sync, reps=5, spc=4, chip_rate=1000000.0, frame_syms=64, "
           "cn0_dbhz=0.0, doppler_uncertainty=0.0, pfa=0.001, pd=0.9, carrier_hz=0.0, max_rate=0.0, est_segments=10)")
    "DSSS burst receiver: burst capture and burst demodulator behind one push.\n\n"
    "DsssBurstReceiver(acq_code, data_code, sync, reps=5, spc=4, chip_rate=1e6, frame_syms=64, cn0_dbhz=0.0, "
    "doppler_uncertainty=0.0, pfa=1e-3, pd=0.9, carrier_hz=0.0, max_rate=0.0, est_segments=10)\n\n"
    "Bursts are a preamble of reps acq_code periods, then frame_syms data symbols spread by data_code: the sync "
    "word, the payload and the CRC-16/CCITT-FALSE of the payload. A frame that fails its CRC is returned all "
    "the same and its window is given back to the capture. Warns (UserWarning) as BurstCapture does when its "
    "search cannot reach pd.";

} // namespace

// Each instance is a plain knpy::Obj holding the core handle. Deallocation hands that handle to
// dsss_burst_receiver_destroy.
int dsss_bursrx_ready(void)
{
    return knpy::ready_type(&RxType, "dsss.DsssBurstReceiver", kDoc, sizeof(knpy::Obj), Rx_methods, Rx_getset,
                            Rx_init, knpy::dealloc<dsss_burst_receiver_destroy>);
}
// Registers the type under the module attribute name DsssBurstReceiver. Call it only after
// dsss_bursrx_ready has succeeded.
int dsss_bursrx_add(PyObject *m) { return knpy::add_type(m, "DsssBurstReceiver", &RxType); }
