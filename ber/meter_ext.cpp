// Types BerMeter and FrameMeter of module ber, and their interval record types.
#include "ber/ber_ext.h"
#include "ber/ber_meter.h"
#include "ber/frame_meter.h"

namespace {

using knpy::Arr;

// Both type objects start empty apart from the object header; ber_meters_ready hands their name,
// docstring, object size, method and getter tables, init and dealloc to knpy::ready_type.
PyTypeObject BerMeterType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject FrameMeterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- interval records ----------------------------------------------------------------
// One struct-sequence type per meter (the field documentation differs), both named
// "kelvane.ber.BerInterval", created on first use and kept for the life of the process.

const char *const INTERVAL_DOC =
    "Error-rate point estimate with a Gamma/chi-square confidence interval. Assert on `lo`, never `p_hat`.";

// Seven fields in BerInterval's member order, p_hat through symbols; record fills slots 0 to 6 in
// that same order, so any field added here needs a matching item there and a new count in the
// descriptor.
PyStructSequence_Field ber_fields[] = {
    {"p_hat", "Unbiased point estimate `(r-1)/(N-1)`."},
    {"lo", "Lower confidence limit."},
    {"hi", "Upper confidence limit."},
    {"rel", "Relative standard error `1/sqrt(r)`."},
    {"conf", "Two-sided confidence level."},
    {"errors", "Symbol errors counted."},
    {"symbols", "Symbols scored."},
    {nullptr, nullptr},
};
// The same seven fields as ber_fields with FrameMeter wording; only the documentation differs, so
// the two lists must keep the same order.
PyStructSequence_Field frame_fields[] = {
    {"p_hat", "Unbiased point estimate `(r-1)/(N-1)`."},
    {"lo", "Lower confidence limit."},
    {"hi", "Upper confidence limit."},
    {"rel", "Relative standard error `1/sqrt(r)`."},
    {"conf", "config: confidence level for the interval"},
    {"errors", "running: frames not delivered"},
    {"symbols", "`N` (or bits, for a BER)."},
    {nullptr, nullptr},
};
// Both descriptors give the same qualified name and a count of 7, the number of entries before the
// sentinel; the two Python types therefore report one name, yet an isinstance test against one
// does not accept records of the other.
PyStructSequence_Desc ber_desc = {"kelvane.ber.BerInterval", INTERVAL_DOC, ber_fields, 7};
PyStructSequence_Desc frame_desc = {"kelvane.ber.BerInterval", INTERVAL_DOC, frame_fields, 7};
// Null until the first record call for that meter kind, then kept and never released; a failed
// creation leaves it null, so the next call tries again.
PyTypeObject *ber_interval_type = nullptr;
PyTypeObject *frame_interval_type = nullptr;

// Builds one interval record: the struct-sequence type is created on first use through the
// reference passed in, then the doubles are turned into floats and the two counts into ints.
// Returns a new reference, or null with a Python error set.
PyObject *record(PyTypeObject *&type, PyStructSequence_Desc *desc, const BerInterval &iv)
{
    // The reference parameter stores a newly created type into whichever global the caller passed,
    // so each kind is created once.
    if (!type) {
        type = PyStructSequence_NewType(desc);
        if (!type) return nullptr;
    }
    PyObject *r = PyStructSequence_New(type);
    if (!r) return nullptr;
    // All seven conversions run before any failure is checked; each result, null or not, is handed
    // to r below, so none is left without an owner.
    PyObject *items[7] = {
        PyFloat_FromDouble(iv.p_hat),
        PyFloat_FromDouble(iv.lo),
        PyFloat_FromDouble(iv.hi),
        PyFloat_FromDouble(iv.rel),
        PyFloat_FromDouble(iv.conf),
        PyLong_FromUnsignedLongLong(iv.errors),
        PyLong_FromUnsignedLongLong(iv.symbols),
    };
    bool ok = true;
    // Every slot is set, even a null one, so r owns all converted items and releasing r releases
    // them.
    for (int i = 0; i < 7; ++i) {
        if (!items[i]) ok = false;
        PyStructSequence_SET_ITEM(r, i, items[i]); // a null item is released with r
    }
    // After any failed conversion the partly filled record is dropped, and the error set by that
    // conversion is the one the caller sees.
    if (!ok) {
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// A method returning a record from the object alone (ser, ber, fer, sync_miss).
template <class H, BerInterval *(*F)(BerInterval *, const H *), bool Frame>
PyObject *m_record(PyObject *self, PyObject *)
{
    KN_LIVE(H, h, self);
    // iv is not initialised here; F fills it, as frame_meter_fer does through ber_confidence.
    BerInterval iv;
    F(&iv, h);
    // Frame picks which record type and field documentation the result uses; the numbers are the
    // same either way.
    return Frame ? record(frame_interval_type, &frame_desc, iv) : record(ber_interval_type, &ber_desc, iv);
}

// destroy / __enter__ / __exit__; in this module __enter__ on a destroyed object raises.
#define BER_LIFECYCLE(destroy_fn, TYPENAME)                                                                 \
    {"destroy", KN_FN(::knpy::m_destroy<destroy_fn>), METH_NOARGS,                                         \
     "destroy() -> None\n\nRelease the underlying C resources immediately (a second call does nothing)."}, \
    {"__enter__", KN_FN(::knpy::m_enter_live), METH_NOARGS,                                                \
     "__enter__() -> " TYPENAME "\n\nEnter a context manager, returning this object."},                   \
    {"__exit__", KN_FN(::knpy::m_exit<destroy_fn>), METH_VARARGS,                                          \
     KN_SIG("__exit__($self, /, *args)")                                                                   \
     "__exit__(*args) -> None\n\nExit a context manager, releasing the " TYPENAME "."}

// ---- BerMeter --------------------------------------------------------------------------

int BerMeter_init(PyObject *self, PyObject *args, PyObject *kw)
{
    // Keywords in positional order m, target_errors, conf; all three are optional.
    static const char *kwlist[] = {"m", "target_errors", "conf", nullptr};
    // Defaults used when an argument is omitted; they go to ber_meter_create unchanged, and so do
    // explicit zeros.
    int m = 4;
    unsigned long long target = 200;
    double conf = 0.99;
    // Format |iKd: an int m, an unsigned long long target and a double conf. K converts without an
    // overflow check, so a negative target wraps to a huge count instead of raising.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|iKd", (char **)kwlist, &m, &target, &conf)) return -1;
    // errno is cleared just before the create call, so any errno seen afterwards was set during
    // that call.
    knpy::clear_errno();
    ber_meter *bm = ber_meter_create(m, target, conf);
    // A null meter turns into an exception. adopt receives bm together with two failure texts, one
    // for exhausted memory and a ValueError for a rejected m or conf, and its result is returned
    // as the init status.
    return knpy::adopt<ber_meter_destroy>(self, bm, knpy::out_of_memory(bm), "ber_meter_create returned NULL",
                                          PyExc_ValueError, "m must be 2, 4 or 8 and conf must lie in (0, 1)");
}

PyObject *BerMeter_set_truth(PyObject *self, PyObject *o)
{
    KN_LIVE(ber_meter, bm, self);
    // The argument is taken as a uint8 array; if conversion fails, the method returns with the
    // conversion's error already set.
    Arr t = knpy::input(o, NPY_UINT8);
    if (!t) return nullptr;
    // The element count is passed as the truth length. A nonzero rc is reported with its code, for
    // example -4 for an empty truth or a value >= m.
    const int rc = ber_meter_set_truth(bm, t.data<uint8_t>(), t.size());
    // PyErr_Format returns null, so its result serves directly as the method's error return.
    if (rc != 0) return PyErr_Format(PyExc_ValueError, "set_truth failed (rc=%d)", rc);
    Py_RETURN_NONE;
}

PyObject *BerMeter_align(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(ber_meter, bm, self);
    // Only rx is required; the five tuning values default to 0 and go to ber_meter_align
    // unchanged, where each zero selects the default named in the docstring.
    static const char *kwlist[] = {"rx", "t0", "n_marker", "period", "lag_span", "pfa", nullptr};
    PyObject *rxo;
    unsigned long long t0 = 0, n_marker = 0, period = 0;
    int lag_span = 0;
    double pfa = 0.0;
    // Format O|KKKid: rx as any object, then three unsigned long long values, an int lag span and
    // a double pfa; K wraps negative inputs rather than raising.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKKid", (char **)kwlist, &rxo, &t0, &n_marker, &period,
                                     &lag_span, &pfa))
        return nullptr;
    // rx is converted to complex64 so that its data can be read as kn_cf32, that is
    // std::complex<float>.
    Arr rx = knpy::input(rxo, NPY_COMPLEX64);
    if (!rx) return nullptr;
    // The int result of ber_meter_align comes back as a Python int, while the alignment itself
    // stays stored in the meter for later score calls.
    return PyLong_FromLong(ber_meter_align(bm, rx.data<kn_cf32>(), rx.size(), t0, n_marker, period, lag_span, pfa));
}

PyObject *BerMeter_score(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_LIVE(ber_meter, bm, self);
    // A static parameter table shared by every call, naming rx, lo and hi.
    static knpy::Params<3> P(1, "rx", "lo", "hi");
    PyObject *v[3];
    // lo and hi stay 0 when not given; a hi of 0 makes score count nothing.
    unsigned long long lo = 0, hi = 0;
    // The fast path runs first: fast_args splits the arguments, then lo and hi are converted only
    // if present. If that path or either conversion fails, tuple_args reparses the same arguments
    // with O|KK, and only its failure returns null. Example: score(rx, 5) fills v[1], so lo
    // becomes 5 and hi stays 0.
    if ((!knpy::fast_args(P, args, nargs, kwnames, v) || (v[1] && !knpy::as_ull_mask(v[1], lo)) ||
         (v[2] && !knpy::as_ull_mask(v[2], hi))) &&
        !knpy::tuple_args(P, "O|KK", args, nargs, kwnames, &v[0], &lo, &hi))
        return nullptr;
    // rx must convert to complex64, just as in align.
    Arr rx = knpy::input(v[0], NPY_COMPLEX64);
    if (!rx) return nullptr;
    // The count of symbols scored comes back as a Python int.
    return PyLong_FromUnsignedLongLong(ber_meter_score(bm, rx.data<kn_cf32>(), rx.size(), lo, hi));
}

PyObject *BerMeter_interval(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(ber_meter, bm, self);
    // Both counts are required and come from the caller, not from the meter's own counters.
    static const char *kwlist[] = {"errors", "symbols", nullptr};
    unsigned long long errors, symbols;
    // Format KK: two unsigned long long values, each converted without an overflow check.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", (char **)kwlist, &errors, &symbols)) return nullptr;
    BerInterval iv;
    // The interval record uses the BerMeter field documentation, just like ser and ber.
    ber_meter_interval(&iv, bm, errors, symbols);
    return record(ber_interval_type, &ber_desc, iv);
}

// Method table closed by an all-null sentinel. The ser and ber entries instantiate m_record with
// Frame false, so their records carry ber_fields.
PyMethodDef BerMeter_methods[] = {
    {"set_truth", KN_ONE(BerMeter_set_truth),
     KN_SIG("set_truth($self, truth, /)")
     "set_truth(truth) -> None\n\nInstall the reference symbol indices (uint8, each below m; copied). Raises "
     "ValueError \"set_truth failed (rc=-4)\" for an empty truth or a value >= m (the old truth is kept)."},
    {"align", KN_FN(BerMeter_align), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("align($self, rx, t0=0, n_marker=0, period=0, lag_span=0, pfa=0.0)")
     "align(rx, t0=0, n_marker=0, period=0, lag_span=0, pfa=0.0) -> int\n\n"
     "Detect the marker truth[t0:t0+n_marker] (n_marker 0: BER_SYNC_SYMS = 256), repeating every `period` "
     "symbols when period >= n_marker, in the complex64 symbols rx over lags -F..+F (lag_span 0: "
     "BER_LAG_SPAN = 200, at most 1023); rx[i] carries truth[i + lag], so t0 must be at least the lag. The "
     "occurrences are combined non-coherently and gated by the whole search's false-alarm probability pfa "
     "(0: 1e-6), a 3 dB runner-up test and a span-edge test. Stores the result (also when it fails) for "
     "score() and returns 1 when detected, else 0.\n\nCost: (2F+1) x occurrences x n_marker complex "
     "multiply-adds; a long rx with a short period makes that large."},
    {"score", KN_FAST(BerMeter_score),
     KN_SIG("score($self, rx, lo=0, hi=0)")
     "score(rx, lo=0, hi=0) -> int\n\nScore rx[lo:min(hi, len(rx))] against the truth with the stored lag and "
     "phase, skipping symbols outside the truth and inside marker occurrences; returns the number scored "
     "(hi 0 scores nothing)."},
    {"interval", KN_FN(BerMeter_interval), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("interval($self, errors, symbols)")
     "interval(errors, symbols) -> BerInterval\n\nConfidence interval of the given counts at the meter's conf."},
    {"ser", KN_FN((m_record<ber_meter, ber_meter_ser, false>)), METH_NOARGS,
     "ser() -> BerInterval\n\nSymbol error rate of the counts so far."},
    {"ber", KN_FN((m_record<ber_meter, ber_meter_ber, false>)), METH_NOARGS,
     "ber() -> BerInterval\n\nGray-coded bit error rate of the counts so far."},
    {"reset", KN_FN(knpy::m_void<ber_meter_reset>), METH_NOARGS,
     "reset() -> None\n\nZero the counters; settings, truth and the stored alignment are kept."},
    KN_STATE_METHODS(ber_meter),
    BER_LIFECYCLE(ber_meter_destroy, "BerMeter"),
    {nullptr, nullptr, 0, nullptr},
};

// A read-only attribute entry: a getter instantiated from fn and no setter, so assigning to any of
// these attributes raises.
#define G(name, fn, doc) {name, knpy::getter<fn>, nullptr, doc, nullptr}
// Getters for the BerMeter counters, its settings and the last alignment result, closed by a null
// sentinel.
PyGetSetDef BerMeter_getset[] = {
    G("errors", ber_meter_get_errors, "Symbol errors counted."),
    G("symbols", ber_meter_get_symbols, "Symbols scored."),
    G("bit_errors", ber_meter_get_bit_errors, "Gray-coded bit errors counted."),
    G("bits", ber_meter_get_bits, "Bits scored."),
    G("skipped", ber_meter_get_skipped, "Symbols skipped (outside the truth or inside a marker occurrence)."),
    G("target_errors", ber_meter_get_target_errors, "Error count at which enough becomes 1."),
    G("align_occurrences", ber_meter_get_align_occurrences, "Marker occurrences combined at the detected lag."),
    G("align_slips", ber_meter_get_align_slips, "Occurrences whose phase disagreed with the peak by > pi/M."),
    G("m", ber_meter_get_m, "Constellation order (2, 4 or 8)."),
    G("lag", ber_meter_get_lag, "Stored lag: rx[i] carries truth[i + lag]."),
    G("enough", ber_meter_get_enough, "1 when errors >= target_errors."),
    G("align_saturated", ber_meter_get_align_saturated, "1 when the peak lay on an edge of the lag span."),
    G("align_ok", ber_meter_get_align_ok, "1 when the last alignment was detected, unambiguous and not saturated."),
    G("conf", ber_meter_get_conf, "Two-sided confidence level of the intervals."),
    G("phase", ber_meter_get_phase, "Stored constellation rotation (radians)."),
    G("align_stat", ber_meter_get_align_stat, "Detection statistic at the peak."),
    G("align_margin_db", ber_meter_get_align_margin_db, "20 log10(stat / threshold); negative when not detected."),
    G("align_runner_db", ber_meter_get_align_runner_db, "Peak energy over the best runner-up lag (dB)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- FrameMeter ----------------------------------------------------------------------------

int FrameMeter_init(PyObject *self, PyObject *args, PyObject *kw)
{
    // Both arguments are optional, in the order target_errors, conf.
    static const char *kwlist[] = {"target_errors", "conf", nullptr};
    // Passed to frame_meter_create as given: there a target of 0 becomes 200, conf 0 or NaN
    // becomes 0.99, and any other conf outside (0, 1) makes it return null.
    unsigned long long target = 200;
    double conf = 0.99;
    // Format |Kd: K wraps a negative target_errors modulo 2^64 instead of raising.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|Kd", (char **)kwlist, &target, &conf)) return -1;
    knpy::clear_errno();
    // A null here comes either from calloc or from a rejected conf; the two texts passed to adopt
    // cover both cases.
    frame_meter *fm = frame_meter_create(target, conf);
    return knpy::adopt<frame_meter_destroy>(self, fm, knpy::out_of_memory(fm), "frame_meter_create returned NULL",
                                            PyExc_ValueError, "conf must lie in (0, 1)");
}

PyObject *FrameMeter_add(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(frame_meter, fm, self);
    static const char *kwlist[] = {"sync_ok", "crc", nullptr};
    int sync_ok, crc;
    // Both arguments are required ints. Any nonzero sync_ok counts as a sync, so add(1, -1)
    // records a delivered frame without a CRC.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ii", (char **)kwlist, &sync_ok, &crc)) return nullptr;
    // frames is always raised, and errors only for a missed sync or a crc of 0.
    frame_meter_add(fm, sync_ok, crc);
    Py_RETURN_NONE;
}

// FrameMeter methods; fer and sync_miss instantiate m_record with Frame true, so their records
// carry the frame_fields documentation.
PyMethodDef FrameMeter_methods[] = {
    {"add", KN_FN(FrameMeter_add), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("add($self, sync_ok, crc)")
     "add(sync_ok, crc) -> None\n\nRecord one frame: sync_ok 0 is an error whatever crc says; otherwise crc > 0 "
     "passed, 0 failed (an error), < 0 carried no CRC (delivered)."},
    {"fer", KN_FN((m_record<frame_meter, frame_meter_fer, true>)), METH_NOARGS,
     "fer() -> BerInterval\n\nFrame error rate: errors over frames."},
    {"sync_miss", KN_FN((m_record<frame_meter, frame_meter_sync_miss, true>)), METH_NOARGS,
     "sync_miss() -> BerInterval\n\nSync miss rate: undetected frames over frames."},
    {"reset", KN_FN(knpy::m_void<frame_meter_reset>), METH_NOARGS,
     "reset() -> None\n\nZero the counters; target and conf are kept."},
    KN_STATE_METHODS(frame_meter),
    BER_LIFECYCLE(frame_meter_destroy, "FrameMeter"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only FrameMeter counters plus the enough flag; there is no getter for target_errors or
// conf.
PyGetSetDef FrameMeter_getset[] = {
    G("frames", frame_meter_get_frames, "Frames recorded."),
    G("sync_detected", frame_meter_get_sync_detected, "Frames whose sync word was detected."),
    G("crc_passed", frame_meter_get_crc_passed, "Detected frames whose CRC passed."),
    G("errors", frame_meter_get_errors, "Frames not delivered (no sync, or a failed CRC)."),
    G("enough", frame_meter_get_enough, "1 when errors >= target_errors."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef G

} // namespace

// Readies both meter types in order and returns -1 on the first failure, else the FrameMeter
// result.
int ber_meters_ready(void)
{
    // Both types use the same object size, knpy::Obj, and a dealloc instantiated with their own
    // destroy function; if BerMeter fails, FrameMeter is never readied.
    if (knpy::ready_type(&BerMeterType, "ber.BerMeter",
                         KN_SIG("BerMeter(m=4, target_errors=200, conf=0.99)")
                         "BerMeter(m=4, target_errors=200, conf=0.99)\n\nSymbol and Gray-coded bit error meter of "
                         "M-PSK symbols (m = 2, 4 or 8) against a stored truth, aligned by marker detection. "
                         "target_errors 0 selects BER_TARGET_ERRORS = 200, conf 0 selects BER_CONF = 0.99.",
                         sizeof(knpy::Obj), BerMeter_methods, BerMeter_getset, BerMeter_init,
                         knpy::dealloc<ber_meter_destroy>) < 0)
        return -1;
    // The result of readying FrameMeter is returned as the function's result.
    return knpy::ready_type(&FrameMeterType, "ber.FrameMeter",
                            KN_SIG("FrameMeter(target_errors=200, conf=0.99)")
                            "FrameMeter(target_errors=200, conf=0.99)\n\nFrame error and sync-miss rates, one "
                            "add() per frame. target_errors 0 selects 200, conf 0 selects 0.99.",
                            sizeof(knpy::Obj), FrameMeter_methods, FrameMeter_getset, FrameMeter_init,
                            knpy::dealloc<frame_meter_destroy>);
}

// Adds both types to module m under their short names; run it after ber_meters_ready, since a type
// must be readied before it is added to a module.
int ber_meters_add(PyObject *m)
{
    // If BerMeter cannot be added, the function stops with -1 and FrameMeter is left out.
    if (knpy::add_type(m, "BerMeter", &BerMeterType) < 0) return -1;
    return knpy::add_type(m, "FrameMeter", &FrameMeterType);
}
