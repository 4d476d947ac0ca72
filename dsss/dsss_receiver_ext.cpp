// Type DsssReceiver of module dsss.
#include "dsss/dsss_ext.h"
#include "dsss/dsss_receiver_core.h"

namespace {

using knpy::Arr;

// Type object, filled in by dsss_receiver_ready through knpy::ready_type; until then it holds only
// the head.
PyTypeObject ReceiverType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Shared message for refused constructor parameters: lead_with puts it in front of the check that
// failed, and adopt uses it when dsss_receiver_create returns null for a reason other than memory.
constexpr const char *kInvalid =
    "DsssReceiver: invalid parameter (need a non-empty code, chip_rate > 0, symbol_rate > 0, spc >= 1, m in "
    "{2,4,8}, segments >= 1, sps >= 2 -- sps = 1 cannot carry an m_out, whose smallest legal value is 2 and which "
    "MpskReceiver requires sps to reach)";

// Drops any receiver that an earlier __init__ left on self, through dsss_receiver_destroy, before
// parsing. A failed re-init therefore leaves no old receiver behind.
int init(PyObject *self, PyObject *args, PyObject *kw)
{
    // The keyword order must match the format string below, one converter per name; code is the
    // only required argument.
    static const char *kwlist[] = {"code", "chip_rate", "symbol_rate", "spc", "m", "cn0_dbhz", "pfa", "pd",
                                   "doppler_uncertainty", "segments", "sps", "differential", nullptr};
    PyObject *code_o;
    double chip_rate = 1e6, symbol_rate = 1000.0, cn0 = 55.0, pfa = 0.001, pd = 0.9, unc = 100.0;
    unsigned long long spc = 2, segments = 4, sps = 8;
    int m = 2, differential = 0;
    knpy::clear_handle<dsss_receiver_destroy>(self);
    // Format "O|ddKiddddKKi": K reads spc, segments and sps as unsigned long long, and i reads m
    // and differential as int. The defaults set above stand for any argument left out.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|ddKiddddKKi", (char **)kwlist, &code_o, &chip_rate, &symbol_rate,
                                     &spc, &m, &cn0, &pfa, &pd, &unc, &segments, &sps, &differential))
        return -1;
    // The code becomes a uint8 array, one chip per byte; the core reads only each byte's low bit.
    Arr code = knpy::input(code_o, NPY_UINT8);
    if (!code) return -1;
    // The search-wide checks run first, then the receiver's own (symbol_rate, m, segments, sps).
    // Any failure here is reported with kInvalid in front of the specific message.
    if (!dsss_search_args_ok(code.size(), spc, chip_rate, cn0, false, unc, pfa, pd) ||
        !knpy::positive("symbol_rate", symbol_rate) ||
        !knpy::param_ok(m == 2 || m == 4 || m == 8, "m must be 2, 4 or 8, got %d", m) ||
        !knpy::at_least("segments", segments, 1) || !knpy::at_least("sps", sps, 2))
        return knpy::lead_with(kInvalid);
    // These two checks set their own error and return -1 without the kInvalid lead.
    if (!dsss_doppler_ok(unc, chip_rate, code.size(), spc) ||
        !dsss_search_size_ok("DsssReceiver", code.size(), spc, 1, chip_rate, unc, 0))
        return -1;
    // A negative order reaches the library as an out-of-range one.
    knpy::clear_errno();
    dsss_receiver *r = knpy::create_unlocked([&] {
        return dsss_receiver_create(code.data<uint8_t>(), code.size(), spc, m < 0 ? 0 : (uint64_t)m, segments, sps,
                                    chip_rate, symbol_rate, cn0, pfa, pd, unc, differential);
    });
    // A null receiver becomes MemoryError when out_of_memory says so, else ValueError with
    // kInvalid; otherwise self adopts the receiver.
    return knpy::adopt<dsss_receiver_destroy>(self, r, knpy::out_of_memory(r), "dsss_receiver_create returned NULL",
                                              PyExc_ValueError, kInvalid);
}

// Fast-call entry: x is taken as complex64, and out is optional. The output is sized from x.size()
// together with dsss_receiver_steps_max_out, which returns 0, so the input length bounds it.
PyObject *steps(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_CLAIM(dsss_receiver, r, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    return knpy::with_out(out, NPY_COMPLEX64, x.size(), dsss_receiver_steps_max_out(r), false,
                          [&](void *dst, uint64_t cap) {
                              uint64_t k;
                              // The GIL is released only around the core call; the x and dst
                              // buffers stay held by Arr and with_out meanwhile. The count k
                              // returned is the number of symbols written, at most cap.
                              Py_BEGIN_ALLOW_THREADS
                              k = dsss_receiver_steps(r, x.data<kn_cf32>(), x.size(), (kn_cf32 *)dst, cap);
                              Py_END_ALLOW_THREADS
                              return k;
                          });
}

// A non-zero status is raised through dsss_status_error. On -1 the engine refused the values, and
// the search keeps its previous rows and looks.
PyObject *configure_search_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(dsss_receiver, r, self);
    static const char *kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long J, L;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", (char **)kwlist, &J, &L)) return nullptr;
    const int32_t rc = dsss_receiver_configure_search_raw(r, J, L);
    if (rc != 0) return dsss_status_error("configure_search_raw failed", rc);
    Py_RETURN_NONE;
}

// n_up and n_down go through knpy::to_u32 so they arrive as uint32_t. The lock test set here lasts
// only until the next chain is built.
PyObject *configure_lock_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(dsss_receiver, r, self);
    static const char *kwlist[] = {"up_thresh", "down_thresh", "n_looks", "alpha", "n_up", "n_down", nullptr};
    double up, down, alpha;
    unsigned long long looks;
    uint32_t n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddKdO&O&", (char **)kwlist, &up, &down, &looks, &alpha, knpy::to_u32,
                                     &n_up, knpy::to_u32, &n_down))
        return nullptr;
    dsss_receiver_configure_lock_raw(r, up, down, looks, alpha, n_up, n_down);
    Py_RETURN_NONE;
}

// On failure the chain is untouched. For example, sps 8 with n 2 is accepted, while sps 8 with n 3
// is refused because 8 is not a multiple of 3.
PyObject *configure_chain_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(dsss_receiver, r, self);
    static const char *kwlist[] = {"segments", "sps", "n", nullptr};
    unsigned long long segments, sps;
    int n;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KKi", (char **)kwlist, &segments, &sps, &n)) return nullptr;
    const int32_t rc = dsss_receiver_configure_chain_raw(r, segments, sps, n);
    if (rc != 0) return dsss_status_error("configure_chain_raw failed", rc);
    Py_RETURN_NONE;
}

// set_state: a blob of the current version, or of the earlier one the receiver still reads.
PyObject *set_state(PyObject *self, PyObject *blob)
{
    auto h = knpy::live_or<dsss_receiver>(self, false);
    if (!h) return nullptr;
    if (!PyBytes_Check(blob)) {
        PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
        return nullptr;
    }
    const uint8_t *b = (const uint8_t *)PyBytes_AS_STRING(blob);
    const uint64_t n = (uint64_t)PyBytes_GET_SIZE(blob);
    const uint16_t version = n >= 6 ? kn_load<uint16_t>(b + 4) : 0;
    // The length must equal either the current blob size or the size of the version the blob
    // declares; a version-6 blob, for instance, must match state_bytes_of_version(h, 6). The core
    // then checks the header itself.
    if (n != dsss_receiver_state_bytes(h) && n != dsss_receiver_state_bytes_of_version(h, version)) {
        PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
        return nullptr;
    }
    // A non-zero return is -4: for a bad header or bad values nothing changed, but a refused
    // nested blob leaves the parts before it restored.
    if (dsss_receiver_set_state(h, b) != 0) {
        PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The table ends with the shared lifecycle methods and the null sentinel CPython expects.
PyMethodDef methods[] = {
    {"steps", KN_FAST(steps),
     KN_SIG("steps($self, x, out=None)")
     "steps(x, out=None) -> ndarray[complex64]\n\nSearch, or track, a block of complex64 samples; returns the "
     "carrier-corrected symbols of the block (none while searching). out needs len(x) elements; symbols beyond "
     "its length are lost."},
    {"steps_max_out", KN_FN(knpy::m_value<dsss_receiver_steps_max_out>), METH_NOARGS,
     "steps_max_out() -> int\n\n0: the caller sizes the output by the input length."},
    {"configure_search_raw", KN_FN(configure_search_raw), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_search_raw($self, doppler_bins, n_noncoh)")
     "configure_search_raw(doppler_bins, n_noncoh) -> None\n\nPin the search's coherent depth and look count and "
     "restart the search."},
    {"configure_lock_raw", KN_FN(configure_lock_raw), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_lock_raw($self, up_thresh, down_thresh, n_looks, alpha, n_up, n_down)")
     "configure_lock_raw(up_thresh, down_thresh, n_looks, alpha, n_up, n_down) -> None\n\nSet the code-lock test "
     "of the current code loop (a new chain, built by a hit, a reset or configure_chain_raw, has the default)."},
    {"configure_chain_raw", KN_FN(configure_chain_raw), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_chain_raw($self, segments, sps, n)")
     "configure_chain_raw(segments, sps, n) -> None\n\nRebuild the tracking chain with segments partials per code "
     "period, sps samples per symbol into the demodulator and n of them out (sps a multiple of n), from the "
     "current code position and carrier estimate."},
    {"reset", KN_FN(knpy::m_void<dsss_receiver_reset>), METH_NOARGS,
     "reset() -> None\n\nBack to searching with an idle chain (the chain settings are kept)."},
    {"state_bytes", KN_FN((knpy::m_state_bytes<dsss_receiver_state_bytes>)), METH_NOARGS,
     "state_bytes() -> int\n\nSize in bytes of this object's serialized state."},
    {"get_state", KN_FN((knpy::m_get_state<dsss_receiver_state_bytes, dsss_receiver_get_state>)), METH_NOARGS,
     "get_state() -> bytes\n\nSerialize this object's mutable state to bytes."},
    {"set_state", KN_ONE(set_state),
     KN_SIG("set_state($self, blob, /)") "set_state(blob) -> None\n\nRestore mutable state from a `get_state()` blob "
     "(of this version or the one before)."},
    KN_LIFECYCLE_METHODS(dsss_receiver_destroy, "DsssReceiver"),
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute is read-only (null setter) and reads through the matching dsss_receiver_get_*
// call. On an idle chain, chip_phase, code_rate, lock and norm_freq read 0, 1, 0 and 0.
PyGetSetDef getset[] = {
    {"tracking", knpy::getter<dsss_receiver_get_tracking>, nullptr, "1 once a hit has started tracking, else 0.",
     nullptr},
    {"doppler_hz", knpy::getter<dsss_receiver_get_doppler_hz>, nullptr, "Doppler of the winning hit, Hz.", nullptr},
    {"cn0_dbhz_est", knpy::getter<dsss_receiver_get_cn0_dbhz_est>, nullptr, "C/N0 estimate of the winning hit, dB-Hz.",
     nullptr},
    {"segments", knpy::getter<dsss_receiver_get_segments>, nullptr, "Partial correlations per code period.", nullptr},
    {"sps", knpy::getter<dsss_receiver_get_sps>, nullptr, "Samples per symbol into the demodulator.", nullptr},
    {"n", knpy::getter<dsss_receiver_get_n>, nullptr, "Demodulator output samples per symbol.", nullptr},
    {"chip_phase", knpy::getter<dsss_receiver_get_chip_phase>, nullptr, "Code position of the code loop, chips.",
     nullptr},
    {"code_rate", knpy::getter<dsss_receiver_get_code_rate>, nullptr, "Code rate relative to nominal.", nullptr},
    {"lock", knpy::getter<dsss_receiver_get_lock>, nullptr, "Demodulator carrier lock metric.", nullptr},
    {"norm_freq", knpy::getter<dsss_receiver_get_norm_freq>, nullptr,
     "Demodulator's residual carrier, cycles per sample at its input.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The defaults in the signature repeat those of init; a change to one must go to the other.
constexpr const char *kDoc =
    KN_SIG("DsssReceiver(code, chip_rate=1000000.0, symbol_rate=1000.0, spc=2, m=2, cn0_dbhz=55.0, pfa=0.001, "
           "pd=0.9, doppler_uncertainty=100.0, segments=4, sps=8, differential=0)")
    "Create a DSSS receiver in the searching state.\n\n"
    "DsssReceiver(code, chip_rate=1e6, symbol_rate=1000.0, spc=2, m=2, cn0_dbhz=55.0, pfa=0.001, pd=0.9, "
    "doppler_uncertainty=100.0, segments=4, sps=8, differential=0)\n\n"
    "Searches a continuously spread M-PSK signal (spc samples per chip; chips 0 = +1 and 1 = -1 in the low bit of "
    "each code byte) and, from the first hit on, tracks code and carrier and returns carrier-corrected symbols.";

} // namespace

// Instances are sized as knpy::Obj. Deallocation destroys the receiver through
// dsss_receiver_destroy, which accepts null.
int dsss_receiver_ready(void)
{
    return knpy::ready_type(&ReceiverType, "dsss.DsssReceiver", kDoc, sizeof(knpy::Obj), methods, getset, init,
                            knpy::dealloc<dsss_receiver_destroy>);
}

// Adds the readied type to module m under the name DsssReceiver.
int dsss_receiver_add(PyObject *m) { return knpy::add_type(m, "DsssReceiver", &ReceiverType); }
