// Type AsyncDsssReceiver of module dsss.
#include "dsss/async_dsss_receiver_core.h"
#include "dsss/dsss_ext.h"

namespace {

using knpy::Arr;

// The type object starts empty past its header: dsss_async_rx_ready fills its slots through
// knpy::ready_type, and dsss_async_rx_add registers it in the module under the name
// AsyncDsssReceiver.
PyTypeObject AdrType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Parses and checks the arguments, sizes the refine stage's memory, builds the core receiver
// through knpy::create_unlocked and attaches it to self; returns 0 on success and -1 with a Python
// exception set on any failure.
int init(PyObject *self, PyObject *args, PyObject *kw)
{
    // The keyword order must match the format string position by position: twenty names for twenty
    // conversions, with only code required ("O|..."). Each O& takes a converter and its target, so
    // adding or moving a keyword means changing the list, the format and the argument list
    // together.
    static const char *kwlist[] = {"code", "chip_rate", "symbol_rate", "spc", "m", "cn0_dbhz", "pfa", "pd",
                                   "doppler_uncertainty", "segments", "sps", "differential", "refine_max_error_db",
                                   "refine_samples_per_symbol", "refine_design_margin_db", "refine_n_fft",
                                   "refine_zero_pad", "refine_sequential", "refine_max_n_blocks", "carrier_freq_hz",
                                   nullptr};
    PyObject *code_o;
    // Defaults for the optional keywords; a value the caller omits keeps the one set here.
    double chip_rate = 1e6, symbol_rate = 1000.0, cn0 = 55.0, pfa = 0.001, pd = 0.9, unc = 100.0, err_db = 0.5,
           margin_db = 1.0, carrier_hz = 0.0;
    unsigned long long spc = 2, segments = 4, sps = 8, rsps = 4, nfft = 64, pad = 8, max_blocks = 100000;
    int m = 2, differential = 0, sequential = 0;
    // Clears any handle an earlier init left on self, through async_dsss_receiver_destroy, before
    // anything can fail below.
    knpy::clear_handle<async_dsss_receiver_destroy>(self);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|ddO&iddddO&O&idO&dO&O&pO&d", (char **)kwlist, &code_o, &chip_rate,
                                     &symbol_rate, knpy::to_u64, &spc, &m, &cn0, &pfa, &pd, &unc, knpy::to_u64,
                                     &segments, knpy::to_u64, &sps, &differential, &err_db, knpy::to_u64, &rsps,
                                     &margin_db, knpy::to_u64, &nfft, knpy::to_u64, &pad, &sequential, knpy::to_u64,
                                     &max_blocks, &carrier_hz))
        return -1;
    // The spreading code is taken as a uint8 array; an empty result means knpy::input has already
    // set the Python error.
    Arr code = knpy::input(code_o, NPY_UINT8);
    if (!code) return -1;
    // The checks short-circuit, so only the first failure raises: m is limited to 2, 4 or 8, sps
    // to at least 2, carrier_freq_hz to zero or above, and dsss_doppler_ok judges the Doppler
    // uncertainty against the chip rate, code length and spc.
    if (!dsss_search_args_ok(code.size(), spc, chip_rate, cn0, false, unc, pfa, pd) ||
        !knpy::positive("symbol_rate", symbol_rate) ||
        !knpy::param_ok(m == 2 || m == 4 || m == 8, "m must be 2, 4 or 8, got %d", m) ||
        !knpy::at_least("segments", segments, 1) || !knpy::at_least("sps", sps, 2) ||
        !knpy::at_least("refine_samples_per_symbol", rsps, 1) || !knpy::at_least("refine_n_fft", nfft, 1) ||
        !knpy::at_least("refine_zero_pad", pad, 1) || !knpy::non_negative("carrier_freq_hz", carrier_hz) ||
        !dsss_doppler_ok(unc, chip_rate, code.size(), spc))
        return -1;
    // The refine stage's spectrum spans about six code-period rates plus four symbol rates
    // at the resolution of refine_n_fft points a symbol, zero-padded: its PSD and correlation
    // detector hold about 530 bytes a point.
    const double window = chip_rate / (double)code.size();
    // The ratio is floored at 1 and the point count is rounded up to a power of two. With a
    // 1023-chip code at the defaults, window is about 977.5 Hz, so (6*977.5 + 4000) / (4*1000) is
    // about 2.47. Times 64 times 8 gives about 1263 points, which rounds up to 2048.
    const double refine = std::exp2(std::ceil(std::log2(
        std::max(1.0, (6 * window + 4 * symbol_rate) / ((double)rsps * symbol_rate)) * (double)nfft * (double)pad)));
    // The refine memory goes to the size check as extra bytes: 530 times 2048 is about 1.09 MB in
    // the example above.
    if (!dsss_search_size_ok("AsyncDsssReceiver", code.size(), spc, 1, chip_rate, unc, 530.0 * refine)) return -1;
    // errno is cleared so that an EDOM seen after creation comes from async_dsss_receiver_create
    // and not from an earlier call.
    knpy::clear_errno();
    async_dsss_receiver *r = knpy::create_unlocked([&] {
        return async_dsss_receiver_create(code.data<uint8_t>(), code.size(), spc, (uint64_t)m, segments, sps, chip_rate,
                                          symbol_rate, cn0, pfa, pd, unc, err_db, margin_db, differential, rsps, nfft,
                                          pad, sequential ? 1 : 0, max_blocks, carrier_hz);
    });
    // A null result with EDOM is reported as a ValueError naming refine_n_fft; any other null
    // result goes on to adopt_checked with its generic message.
    if (!r && errno == EDOM) {
        PyErr_Format(PyExc_ValueError,
                     "refine_n_fft=%llu gives refine blocks of two samples, whose Hann window is all zeros; use "
                     "refine_n_fft >= 3",
                     nfft);
        return -1;
    }
    return knpy::adopt_checked<async_dsss_receiver_destroy>(self, r, "async_dsss_receiver_create returned NULL");
}

// A vectorcall-style method. It converts x to complex64, gets an output buffer of len(x) elements
// (from out, or a new one) and runs the core step with the GIL released. The count the core
// returns, the symbols this block completed, is handed back to with_out. Because steps_max_out
// reports 0, the output is always sized by the input length.
PyObject *steps(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_CLAIM(async_dsss_receiver, r, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    return knpy::with_out(out, NPY_COMPLEX64, x.size(), 0, false, [&](void *dst, uint64_t cap) {
        uint64_t k;
        // Only the core call runs without the GIL; x and the buffer stay referenced by this frame
        // meanwhile, and no Python API is touched inside.
        Py_BEGIN_ALLOW_THREADS
        k = async_dsss_receiver_steps(r, x.data<kn_cf32>(), x.size(), (kn_cf32 *)dst, cap);
        Py_END_ALLOW_THREADS
        return k;
    });
}

// Pins the acquisition grid to doppler_bins by n_noncoh; a nonzero status from the core becomes a
// Python error through dsss_status_error.
PyObject *configure_search_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(async_dsss_receiver, r, self);
    static const char *kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long J, L;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&", (char **)kwlist, knpy::to_u64, &J, knpy::to_u64, &L))
        return nullptr;
    const int rc = async_dsss_receiver_configure_search_raw(r, J, L);
    if (rc != 0) return dsss_status_error("configure_search_raw failed", rc);
    Py_RETURN_NONE;
}

// Pins the code-lock test. The core call returns no status, so nothing is checked here. The
// setting lasts only until the live chain is rebuilt, as configure_chain_raw does.
PyObject *configure_lock_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(async_dsss_receiver, r, self);
    static const char *kwlist[] = {"up_thresh", "down_thresh", "n_looks", "alpha", "n_up", "n_down", nullptr};
    double up, down, alpha;
    unsigned long long looks;
    uint32_t n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddO&dO&O&", (char **)kwlist, &up, &down, knpy::to_u64, &looks,
                                     &alpha, knpy::to_u32, &n_up, knpy::to_u32, &n_down))
        return nullptr;
    async_dsss_receiver_configure_lock_raw(r, up, down, looks, alpha, n_up, n_down);
    Py_RETURN_NONE;
}

// Rebuilds the live chain with the given segments, samples per symbol and carrier-arm count; a
// nonzero int32 status is raised through dsss_status_error.
PyObject *configure_chain_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(async_dsss_receiver, r, self);
    static const char *kwlist[] = {"segments", "sps", "n", nullptr};
    unsigned long long segments, sps;
    int n;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&i", (char **)kwlist, knpy::to_u64, &segments, knpy::to_u64, &sps,
                                     &n))
        return nullptr;
    const int32_t rc = async_dsss_receiver_configure_chain_raw(r, segments, sps, n);
    if (rc != 0) return dsss_status_error("configure_chain_raw failed", rc);
    Py_RETURN_NONE;
}

// The method table ends with an all-null sentinel. Besides the explicit methods,
// KN_STATE_METHODS_VERSIONED and KN_LIFECYCLE_METHODS add the state and lifecycle entries for this
// type.
PyMethodDef methods[] = {
    {"steps", KN_FAST(steps),
     KN_SIG("steps($self, x, out=None)")
     "steps(x, out=None) -> ndarray[complex64]\n\nFeed complex64 samples; returns the carrier-corrected symbols "
     "this block completed (none while searching or refining). out needs len(x) elements."},
    {"steps_max_out", KN_FN(knpy::m_value<async_dsss_receiver_steps_max_out>), METH_NOARGS,
     "steps_max_out() -> int\n\n0: the caller sizes the output by the input length."},
    {"configure_search_raw", KN_FN(configure_search_raw), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_search_raw($self, doppler_bins, n_noncoh)")
     "configure_search_raw(doppler_bins, n_noncoh) -> None\n\nPin the search grid of the acquisition engine."},
    {"configure_lock_raw", KN_FN(configure_lock_raw), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_lock_raw($self, up_thresh, down_thresh, n_looks, alpha, n_up, n_down)")
     "configure_lock_raw(up_thresh, down_thresh, n_looks, alpha, n_up, n_down) -> None\n\nPin the code-lock test "
     "of the live code loop (lost when the live chain is rebuilt)."},
    {"configure_chain_raw", KN_FN(configure_chain_raw), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_chain_raw($self, segments, sps, n)")
     "configure_chain_raw(segments, sps, n) -> None\n\nRebuild the live chain with these code-loop segments, "
     "samples per symbol and carrier-arm count, from the current code phase and carrier."},
    {"reset", KN_FN(knpy::m_void<async_dsss_receiver_reset>), METH_NOARGS,
     "reset() -> None\n\nBack to searching; the pinned chain shape is kept."},
    KN_STATE_METHODS_VERSIONED(async_dsss_receiver),
    KN_LIFECYCLE_METHODS(async_dsss_receiver_destroy, "AsyncDsssReceiver"),
    {nullptr, nullptr, 0, nullptr},
};

// Each entry is read-only (its setter is null) and reads through async_dsss_receiver_get_<name>.
// The attribute name and the core accessor therefore share one spelling, and renaming either
// breaks the other.
#define GET(name, doc) {#name, knpy::getter<async_dsss_receiver_get_##name>, nullptr, doc, nullptr}
PyGetSetDef getset[] = {
    GET(tracking, "1 once the live chain runs, else 0."),
    GET(refining, "1 while the refine stage measures the carrier, else 0."),
    GET(doppler_hz, "Best Doppler, Hz: the coarse value while refining, the refined one once tracking."),
    GET(cn0_dbhz_est, "C/N0 estimate of the hit, dB-Hz."),
    GET(segments, "Partial correlations per code period of the live code loop."),
    GET(sps, "Samples per symbol at the M-PSK receiver's input."),
    GET(n, "The M-PSK receiver's carrier-arm count."),
    GET(chip_phase, "Code phase of the live code loop, chips."),
    GET(code_rate, "Code rate of the live code loop relative to nominal."),
    GET(lock, "Lock value of the M-PSK receiver."),
    GET(norm_freq, "Carrier estimate of the M-PSK receiver, cycles per sample at its input."),
    GET(nco_freq, "Carrier command of the M-PSK receiver, cycles per sample at its input."),
    GET(locked, "Symbol lock flag, 0 or 1."),
    GET(lock_metric, "Symbol lock metric (cos 2 theta of the symbol phase; +1 when locked)."),
    GET(lock_threshold, "Up threshold of the symbol lock."),
    GET(car_last_error, "Last phase error of the squaring carrier loop."),
    GET(car_nco_freq, "Oscillator command of the squaring carrier loop, cycles per input sample."),
    GET(mpsk_last_error, "Last carrier error of the M-PSK receiver."),
    GET(code_locked, "Code lock flag of the live code loop, 0 or 1."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef GET

constexpr const char *kDoc =
    KN_SIG("AsyncDsssReceiver(code, chip_rate=1000000.0, symbol_rate=1000.0, spc=2, m=2, cn0_dbhz=55.0, pfa=0.001, "
           "pd=0.9, doppler_uncertainty=100.0, segments=4, sps=8, differential=0, refine_max_error_db=0.5, "
           "refine_samples_per_symbol=4, refine_design_margin_db=14.0, refine_n_fft=64, refine_zero_pad=8, "
           "refine_sequential=False, refine_max_n_blocks=100000, carrier_freq_hz=0.0)")
    "Create an AsyncDsssReceiver in the searching state.\n\n"
    "AsyncDsssReceiver(code, chip_rate=1e6, symbol_rate=1000.0, spc=2, m=2, cn0_dbhz=55.0, pfa=0.001, pd=0.9, "
    "doppler_uncertainty=100.0, segments=4, sps=8, differential=0, refine_max_error_db=0.5, "
    "refine_samples_per_symbol=4, refine_design_margin_db=1.0, refine_n_fft=64, refine_zero_pad=8, "
    "refine_sequential=False, refine_max_n_blocks=100000, carrier_freq_hz=0.0)\n\n"
    "Finds a continuous spread M-PSK signal, measures its residual carrier with the oscillator frozen at the "
    "coarse Doppler, then tracks code, carrier and symbol timing from a whole number of code periods after the "
    "hit. A positive carrier_freq_hz aids the code loops with the code Doppler.";

} // namespace

// Readies the type with instances of sizeof(knpy::Obj), init as the initialiser and a deallocator
// that releases the receiver through async_dsss_receiver_destroy.
int dsss_async_rx_ready(void)
{
    return knpy::ready_type(&AdrType, "dsss.AsyncDsssReceiver", kDoc, sizeof(knpy::Obj), methods, getset, init,
                            knpy::dealloc<async_dsss_receiver_destroy>);
}
int dsss_async_rx_add(PyObject *m) { return knpy::add_type(m, "AsyncDsssReceiver", &AdrType); }
