// Types Acquisition and BurstAcquisition of module dsss, and the function bin_to_signed.
#include "dsss/burst_acq_core.h"
#include "dsss/dsss_ext.h"

namespace {

using knpy::Arr;

// Type objects start out holding only the head initializer; dsss_acq_ready fills in their name,
// doc, tables, init and dealloc before they are used.
PyTypeObject AcqType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject BurstAcqType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Room for results per push.
constexpr uint64_t kPushResults = 64;

// These overloads let the templated getters below take either handle. A plain acq is its own
// engine, while a burst_acq reaches its statistics through b->engine.
inline acq *eng(acq *a) { return a; }
inline acq *eng(burst_acq *b) { return b->engine; }

// ---- shared methods (H is acq or burst_acq) ------------------------------------------------
template <class H, auto Push> PyObject *push(PyObject *self, PyObject *xo)
{
    // KN_CLAIM is used here and KN_LIVE in configure_search_raw. Both bind h to the handle of the
    // kind H, or return early.
    KN_CLAIM(H, h, self);
    // Input is converted to complex64 whatever its dtype. The null check below returns with the
    // conversion's exception set.
    Arr x = knpy::input(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    // Results live on the stack. Push is given kPushResults as its capacity and returns k, the
    // number it actually wrote.
    acq_result_t res[kPushResults];
    uint64_t k;
    // The GIL is released only around the engine call. No Python object is touched until it is
    // held again.
    Py_BEGIN_ALLOW_THREADS
    k = Push(h, x.data<kn_cf32>(), x.size(), res, kPushResults);
    Py_END_ALLOW_THREADS
    PyObject *list = PyList_New((Py_ssize_t)k);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < k; ++i) {
        const acq_result_t &r = res[i];
        // Tuple order is fixed by the format string: doppler_bin, code_phase, peak_mag, noise_est,
        // test_stat, cn0_dbhz, sample_index. The integer fields go out as unsigned long long and
        // the rest as double.
        PyObject *t = Py_BuildValue("(KKddddK)", (unsigned long long)r.doppler_bin, (unsigned long long)r.code_phase,
                                    (double)r.peak_mag, (double)r.noise_est, (double)r.test_stat, (double)r.cn0_dbhz,
                                    (unsigned long long)r.sample_index);
        if (!t) {
            // Decrefing the partly filled list also drops the tuples already stored in it.
            // Unfilled slots are still NULL.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM steals the reference to t, so t gets no separate decref.
        PyList_SET_ITEM(list, (Py_ssize_t)i, t);
    }
    return list;
}

// Both arguments are required and can be given by position or keyword. "K" accepts them as
// unsigned long long with no range check at this layer.
template <class H, auto Configure> PyObject *configure_search_raw(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(H, h, self);
    static const char *kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long J, L;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", (char **)kwlist, &J, &L)) return nullptr;
    const int rc = Configure(h, J, L);
    // A nonzero status from the engine becomes a Python exception that carries rc. On success the
    // method returns None.
    if (rc != 0) return dsss_status_error("configure_search_raw failed", rc);
    Py_RETURN_NONE;
}

// M is a pointer to a member of acq, read through eng(h). For a burst_acq the value therefore
// comes from its inner engine, not from the wrapper.
template <class H, auto M> PyObject *field(PyObject *self, void *)
{
    H *h = knpy::live<H>(self);
    if (!h) return nullptr;
    return knpy::to_py(eng(h)->*M);
}
template <class H> PyObject *underpowered(PyObject *self, void *)
{
    H *h = knpy::live<H>(self);
    if (!h) return nullptr;
    // Any nonzero underpowered flag maps to True.
    return PyBool_FromLong(eng(h)->underpowered != 0);
}
template <class H> PyObject *doppler_bins(PyObject *self, void *)
{
    H *h = knpy::live<H>(self);
    if (!h) return nullptr;
    const acq *e = eng(h);
    // When window_bins is 2 or more the search is tiled, and the window count is reported.
    // Otherwise the coherent depth is reported: window_bins 0 or 1 with doppler_bins 8 gives 8.
    return knpy::to_py(e->window_bins >= 2 ? e->window_bins : e->doppler_bins);
}

// ---- constructors ------------------------------------------------------------------------------
// Warns after the handle is stored: a warning turned into an error fails __init__ with the
// engine still attached.
int warn_if_underpowered(const acq *e, const char *msg)
{
    // PyErr_WarnEx returns a negative value when the warning filter turns it into an exception.
    // That error then fails __init__.
    if (e->underpowered && PyErr_WarnEx(PyExc_UserWarning, msg, 1) < 0) return -1;
    return 0;
}

int Acq_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"code", "spc", "chip_rate", "symbol_rate", "cn0_dbhz", "doppler_uncertainty",
                                   "pfa", "pd", "noise_mode", nullptr};
    PyObject *code_o;
    unsigned long long spc = 4;
    double chip_rate = 1e6, symbol_rate = 1000.0, cn0 = 50.0, unc = 0.0, pfa = 0.001, pd = 0.9;
    const char *mode_s = "mean";
    // The handle is cleared before parsing. Every early return below therefore leaves the object
    // without an engine from a previous __init__.
    knpy::clear_handle<acq_destroy>(self);
    // Only code is required. Omitted keywords keep the defaults already stored in the locals
    // above, for example spc 4 and pfa 0.001.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|Kdddddds", (char **)kwlist, &code_o, &spc, &chip_rate, &symbol_rate,
                                     &cn0, &unc, &pfa, &pd, &mode_s))
        return -1;
    // A negative result means the noise-mode string was not recognised, and init fails with -1.
    const int mode = dsss_noise_mode(mode_s);
    if (mode < 0) return -1;
    Arr code = knpy::input(code_o, NPY_UINT8);
    if (!code) return -1;
    // The false argument marks the continuous case. The size check here always uses 1 as its
    // repetition count, unlike BurstAcq_init.
    if (!dsss_search_args_ok(code.size(), spc, chip_rate, cn0, false, unc, pfa, pd) ||
        !dsss_doppler_ok(unc, chip_rate, code.size(), spc) ||
        !dsss_search_size_ok("Acquisition", code.size(), spc, 1, chip_rate, unc, 0))
        return -1;
    // errno is zeroed before the engine call, so any value seen afterwards comes from that call.
    knpy::clear_errno();
    acq *e = knpy::create_unlocked([&] {
        return acq_create_continuous(code.data<uint8_t>(), code.size(), spc, mode, chip_rate, symbol_rate, cn0, unc,
                                     pfa, pd);
    });
    if (!knpy::created(e, "acq_create_continuous returned NULL")) return -1;
    knpy::set_handle<acq_destroy>(self, e);
    return warn_if_underpowered(e, "Acquisition is under-powered: pd_predicted < pd at this cn0_dbhz. Raise "
                                   "cn0_dbhz or narrow doppler_uncertainty.");
}

// Same sequence as Acq_init: clear, parse, validate, create, store, warn. It differs in the reps
// argument, in having no symbol_rate, and in cn0_dbhz defaulting to 0.0.
int BurstAcq_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"code", "reps", "spc", "chip_rate", "cn0_dbhz", "doppler_uncertainty",
                                   "pfa", "pd", "noise_mode", nullptr};
    PyObject *code_o;
    unsigned long long reps = 1, spc = 4;
    double chip_rate = 1e6, cn0 = 0.0, unc = 0.0, pfa = 0.001, pd = 0.9;
    const char *mode_s = "mean";
    knpy::clear_handle<burst_acq_destroy>(self);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKddddds", (char **)kwlist, &code_o, &reps, &spc, &chip_rate, &cn0,
                                     &unc, &pfa, &pd, &mode_s))
        return -1;
    const int mode = dsss_noise_mode(mode_s);
    if (mode < 0) return -1;
    Arr code = knpy::input(code_o, NPY_UINT8);
    if (!code) return -1;
    // The true argument marks the burst case, and reps must be at least 1. With cn0_dbhz at 0 the
    // size check uses reps: reps=8 checks 8 periods, while cn0_dbhz=45 checks 1.
    if (!dsss_search_args_ok(code.size(), spc, chip_rate, cn0, true, unc, pfa, pd) || !knpy::at_least("reps", reps, 1) ||
        !dsss_doppler_ok(unc, chip_rate, code.size(), spc) ||
        !dsss_search_size_ok("BurstAcquisition", code.size(), spc, cn0 > 0 ? 1 : reps, chip_rate, unc, 0))
        return -1;
    knpy::clear_errno();
    burst_acq *b = knpy::create_unlocked(
        [&] { return burst_acq_create(code.data<uint8_t>(), code.size(), reps, spc, mode, chip_rate, cn0, unc, pfa, pd); });
    if (!knpy::created(b, "burst_acq_create returned NULL")) return -1;
    knpy::set_handle<burst_acq_destroy>(self, b);
    // The warning reads the flag from the inner engine, because warn_if_underpowered takes an acq.
    return warn_if_underpowered(b->engine, "BurstAcquisition is under-powered: pd_predicted < pd at this "
                                           "reps/cn0_dbhz. Raise reps or cn0_dbhz, or narrow doppler_uncertainty.");
}

// ---- tables ------------------------------------------------------------------------------------
#define ACQ_METHODS(H, prefix, TYPENAME)                                                                          \
    {"push", KN_ONE(push<H, prefix##_push>),                                                             \
     KN_SIG("push($self, x, /)")                                                                                 \
     "push(x) -> list\n\nSearch a block of complex64 samples (any length; frames span calls). Returns up to 64 " \
     "hits as tuples (doppler_bin, code_phase, peak_mag, noise_est, test_stat, cn0_dbhz, sample_index); after "   \
     "the 64th the rest of x is not searched."},                                                                  \
        {"configure_search_raw", KN_FN((configure_search_raw<H, prefix##_configure_search_raw>)),                 \
         METH_VARARGS | METH_KEYWORDS,                                                                            \
         KN_SIG("configure_search_raw($self, doppler_bins, n_noncoh)")                                           \
         "configure_search_raw(doppler_bins, n_noncoh) -> None\n\nPin the coherent depth and the look count "    \
         "(one Doppler window), re-derive the gates and restart the search."},                                   \
        {"reset", KN_FN(knpy::m_void<prefix##_reset>), METH_NOARGS,                                               \
         "reset() -> None\n\nEmpty the input, clear looks and the sample count."},                               \
        KN_STATE_METHODS_VERSIONED(prefix), KN_LIFECYCLE_METHODS(prefix##_destroy, TYPENAME),                     \
    {                                                                                                             \
        nullptr, nullptr, 0, nullptr                                                                              \
    }

// Token pasting builds each entry's function name from prefix, for example acq_push or
// burst_acq_push. The macro ends the table with a null sentinel.
PyMethodDef Acq_methods[] = {ACQ_METHODS(acq, acq, "Acquisition")};
PyMethodDef BurstAcq_methods[] = {ACQ_METHODS(burst_acq, burst_acq, "BurstAcquisition")};

// The getter is always built on &acq::name. Even burst_acq properties such as reps are therefore
// read from the inner engine through eng().
#define FIELD(H, name, doc) {#name, field<H, &acq::name>, nullptr, doc, nullptr}
#define ACQ_GETSET(H)                                                                                            \
    FIELD(H, code_bins, "Samples per code period (the code-phase hypotheses)."),                                 \
        FIELD(H, sf, "Chips per code period."), FIELD(H, spc, "Samples per chip."),                              \
        FIELD(H, n_noncoh, "Non-coherent looks per decision."),                                                  \
        FIELD(H, ring_cap, "Input ring capacity in samples."),                                                   \
        FIELD(H, noise_lo, "First surface cell of the noise reference."),                                        \
        FIELD(H, noise_hi, "Last surface cell of the noise reference (inclusive)."),                             \
        {"doppler_bins", doppler_bins<H>, nullptr,                                                               \
         "Doppler hypotheses: the window count when tiling, else the coherent depth.", nullptr},                 \
        FIELD(H, threshold, "Gate on peak / mean reference amplitude (one look; 0 with several)."),              \
        FIELD(H, eta, "Per-cell single-look amplitude threshold."),                                              \
        FIELD(H, eta_nc, "Non-coherent gate (several looks; 0 with one)."),                                      \
        FIELD(H, pfa_cell, "Per-cell false-alarm probability."),                                                 \
        FIELD(H, pd_predicted, "Predicted mean detection probability at cn0_dbhz (NaN when unknown)."),          \
        FIELD(H, straddle_loss, "Mean amplitude factor of the grid straddle."),                                  \
        FIELD(H, fs, "Sample rate, Hz."), FIELD(H, chip_rate, "Chip rate, chips per second."),                   \
        FIELD(H, cn0_dbhz, "C/N0 the search is sized for, dB-Hz."),                                              \
        FIELD(H, doppler_span_hz, "Native unambiguous Doppler half-range, Hz."),                                 \
        FIELD(H, doppler_res_hz, "Doppler bin width, Hz."), FIELD(H, pd, "Requested detection probability."),    \
        {"underpowered", underpowered<H>, nullptr, "True when pd_predicted < pd.", nullptr }

// Acquisition adds symbol_rate and epochs_per_symbol to the shared set, and BurstAcquisition adds
// reps. Each table ends in an all-null sentinel entry.
PyGetSetDef Acq_getset[] = {
    ACQ_GETSET(acq),
    FIELD(acq, symbol_rate, "Data-symbol rate, Hz."),
    FIELD(acq, epochs_per_symbol, "Code periods per data symbol (0 when symbol_rate is 0)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef BurstAcq_getset[] = {
    ACQ_GETSET(burst_acq),
    FIELD(burst_acq, reps, "Most code periods combined coherently."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These strings become the types' __doc__ through dsss_acq_ready. The KN_SIG text sits in front of
// the prose description.
constexpr const char *kAcqDoc =
    KN_SIG("Acquisition(code, spc=4, chip_rate=1000000.0, symbol_rate=1000.0, cn0_dbhz=50.0, "
           "doppler_uncertainty=0.0, pfa=0.001, pd=0.9, noise_mode='mean')")
    "Create a streaming DSSS acquisition engine.\n\n"
    "Acquisition(code, spc=4, chip_rate=1e6, symbol_rate=1000.0, cn0_dbhz=50.0, doppler_uncertainty=0.0, "
    "pfa=0.001, pd=0.9, noise_mode=\"mean\")\n\n"
    "Searches code phase and Doppler over one code period per frame (several, up to half a symbol, where a "
    "symbol spans 4 or more periods and one falls short of pd), combining non-coherent looks sized from "
    "pfa, pd and cn0_dbhz; a doppler_uncertainty beyond the native span tiles the search into windows. "
    "noise_mode selects the reference estimator (\"mean\", \"median\", \"min\", \"max\"); the gates and the "
    "C/N0 estimate are designed for \"mean\" only. Warns (UserWarning) when pd cannot be reached.";
constexpr const char *kBurstDoc =
    KN_SIG("BurstAcquisition(code, reps=1, spc=4, chip_rate=1000000.0, cn0_dbhz=0.0, doppler_uncertainty=0.0, "
           "pfa=0.001, pd=0.9, noise_mode='mean')")
    "Create a burst-mode acquisition engine (forwards to acq_create_burst() -- see its doc comment in acq_core.h "
    "for the full physics).\n\n"
    "BurstAcquisition(code, reps=1, spc=4, chip_rate=1e6, cn0_dbhz=0.0, doppler_uncertainty=0.0, pfa=0.001, "
    "pd=0.9, noise_mode=\"mean\")\n\n"
    "Integrates up to reps code periods coherently (cn0_dbhz 0: all of them). Where a frame is one "
    "period long (depth 1, tiled or not) it reads two periods and consumes one, so that every lag is tested over the "
    "period that starts there: a hit's sample_index - code_bins + code_phase is that period's first sample. "
    "The gates and the C/N0 estimate are designed for noise_mode \"mean\" only. Warns (UserWarning) when pd "
    "cannot be reached.";

} // namespace

// Both arguments are required and parsed as unsigned long long. The result of bin_to_signed is
// cast to long long before it becomes a Python int.
PyObject *dsss_bin_to_signed(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"bin", "n_bins", nullptr};
    unsigned long long bin, n;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", (char **)kwlist, &bin, &n)) return nullptr;
    return PyLong_FromLongLong((long long)bin_to_signed(bin, n));
}

int dsss_acq_ready(void)
{
    // The BurstAcquisition type is readied only if Acquisition succeeded. The first failure
    // returns -1.
    if (knpy::ready_type(&AcqType, "dsss.Acquisition", kAcqDoc, sizeof(knpy::Obj), Acq_methods, Acq_getset, Acq_init,
                         knpy::dealloc<acq_destroy>) < 0)
        return -1;
    // Both types use knpy::Obj as their instance size, and each has its own dealloc that destroys
    // its kind of handle.
    return knpy::ready_type(&BurstAcqType, "dsss.BurstAcquisition", kBurstDoc, sizeof(knpy::Obj), BurstAcq_methods,
                            BurstAcq_getset, BurstAcq_init, knpy::dealloc<burst_acq_destroy>);
}

int dsss_acq_add(PyObject *m)
{
    // The types are expected to have been readied by dsss_acq_ready. BurstAcquisition is added
    // only after Acquisition has been added.
    if (knpy::add_type(m, "Acquisition", &AcqType) < 0) return -1;
    return knpy::add_type(m, "BurstAcquisition", &BurstAcqType);
}
