// Type Despreader of module dsss. Besides the handle the object keeps a strong reference to
// the telemetry object it was last attached to, and holds a reference on its context
// (kn_tlm_retain), so that the context outlives the attachment whatever the caller does
// meanwhile: a closed Telemetry frees it only when the last attached object lets go, and
// cannot resize it while one holds it.
#include "dsss/despreader_core.h"
#include "dsss/dsss_ext.h"

namespace {

using knpy::Arr;

// Only the object header is set here; dsss_despreader_ready supplies the name, size, methods and
// slots.
PyTypeObject DespreaderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// This must equal the name the telemetry module gives its capsule; PyCapsule_GetPointer raises and
// returns null for a capsule of any other name.
constexpr const char *kCapsuleName = "kelvane.telemetry.kn_tlm";

// knpy::Obj comes first, so a PyObject* to this type can be cast to both knpy::Obj* and DespObj*.
// The instance size given to knpy::ready_type is sizeof(DespObj), which makes room for the two
// fields below.
struct DespObj {
    knpy::Obj obj;
    // tlm keeps the Python object alive and ctx keeps the C context held. Both are set together
    // after a successful attachment and cleared together by let_go.
    PyObject *tlm;  // the object given to the last successful attachment, or null
    kn_tlm *ctx;    // its context (retained), or null
};

// The pointer is taken by reference, so the field or local it names no longer points at the
// context afterwards.
void let_go(kn_tlm *&ctx)
{
    kn_tlm_destroy(ctx); // drops this object's reference only
    ctx = nullptr;
}

void let_go(DespObj *o)
{
    let_go(o->ctx);
    Py_CLEAR(o->tlm);
}

// The library object first, then the reference that kept its context alive (kept while a
// lock-free call still emits into that context: the call frees the despreader when it
// returns, and the next release or the deallocation drops the reference).
void release(PyObject *self)
{
    // destroy, __exit__, dealloc and init all come through here, so every teardown path uses the
    // same order.
    knpy::clear_handle<despreader_destroy>(self);
    if (!knpy::busy_of((knpy::Obj *)self)) let_go((DespObj *)self);
}

PyObject *destroy(PyObject *self, PyObject *)
{
    release(self);
    Py_RETURN_NONE;
}
// The exception arguments are ignored; the returned None is false, so exceptions from the with
// block propagate.
PyObject *exit_any(PyObject *self, PyObject *, PyObject *) { return destroy(self, nullptr); }

void dealloc(PyObject *self)
{
    // Release runs before tp_free, so the handle and the held references are dropped while the
    // object's fields can still be read.
    release(self);
    Py_TYPE(self)->tp_free(self);
}

int init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"code", "sps", "init_norm_freq", "init_chip", "bn_carrier", "bn_code",
                                   "bn_fll", "zeta", "spacing", "periods_per_bit", nullptr};
    PyObject *code_o;
    unsigned long long sps = 4, ppb = 1;
    double f0 = 0.0, chip0 = 0.0, bn_car = 0.01, bn_code = 0.005, bn_fll = 0.0, zeta = 0.707, spacing = 0.5;
    // An init on a live object first releases its previous despreader and telemetry hold; if
    // parsing then fails, the object is left without a handle.
    release(self);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KdddddddK", (char **)kwlist, &code_o, &sps, &f0, &chip0, &bn_car,
                                     &bn_code, &bn_fll, &zeta, &spacing, &ppb))
        return -1;
    Arr code = knpy::input(code_o, NPY_UINT8);
    if (!code) return -1;
    // periods_per_bit is not checked here, because despreader_init turns 0 into 1. The memory
    // guard uses 64 bytes per chip per sample-per-chip: 1023 chips at sps 4 gives 261,888 bytes.
    if (!knpy::param_ok(code.size() >= 1, "the code must hold at least 1 chip") || !knpy::at_least("sps", sps, 1) ||
        !knpy::finite("init_norm_freq", f0) || !knpy::finite("init_chip", chip0) ||
        !knpy::non_negative("bn_carrier", bn_car) || !knpy::non_negative("bn_code", bn_code) ||
        !knpy::non_negative("bn_fll", bn_fll) || !knpy::positive("zeta", zeta) || !knpy::positive("spacing", spacing) ||
        !knpy::memory_ok("Despreader", 64.0 * (double)code.size() * (double)sps))
        return -1;
    // errno is cleared so that any value it holds after despreader_create comes from that call.
    knpy::clear_errno();
    despreader *d = despreader_create(code.data<uint8_t>(), code.size(), sps, ppb, f0, chip0, bn_car, bn_code, bn_fll,
                                      zeta, spacing);
    return knpy::adopt_checked<despreader_destroy>(self, d, "despreader_create returned NULL");
}

// steps and bits: (x, out=None), the output as long as the input, the lock released
// around the library call.
template <class T, auto Run>
PyObject *stream(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, int typenum)
{
    // The output has one slot per input sample, because both max_out functions return 0. with_out
    // passes that count as cap, and the lambda returns the number of items written.
    KN_CLAIM(despreader, d, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    return knpy::with_out(out, typenum, x.size(), 0, false, [&](void *dst, uint64_t cap) {
        uint64_t k;
        Py_BEGIN_ALLOW_THREADS
        k = Run(d, x.data<kn_cf32>(), x.size(), (T *)dst, cap);
        Py_END_ALLOW_THREADS
        return k;
    });
}
PyObject *steps(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return stream<kn_cf32, despreader_steps>(self, args, nargs, kwnames, NPY_COMPLEX64);
}
PyObject *bits(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return stream<uint8_t, despreader_bits>(self, args, nargs, kwnames, NPY_UINT8);
}

PyObject *set_telemetry(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(despreader, d, self);
    static const char *kwlist[] = {"tlm", "prefix", "decim", nullptr};
    PyObject *tlm;
    const char *prefix;
    uint32_t decim = 1;
    // prefix must be a str, because "s" refuses None, so the core's "ch" default is never reached
    // from here. decim is converted by knpy::to_u32.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|O&", (char **)kwlist, &tlm, &prefix, knpy::to_u32, &decim))
        return nullptr;
    kn_tlm *ctx = nullptr;
    if (tlm != Py_None) {
        // An exact capsule is INCREF'd so both branches hold one new reference, which the DECREF
        // below balances.
        PyObject *cap = PyCapsule_CheckExact(tlm) ? (Py_INCREF(tlm), tlm) : PyObject_GetAttrString(tlm, "_capsule");
        if (!cap) return nullptr;
        ctx = (kn_tlm *)PyCapsule_GetPointer(cap, kCapsuleName);
        Py_DECREF(cap);
        if (!ctx) return nullptr;
        // The hold is taken before attaching, so the context cannot be freed or resized between
        // the attachment and this object recording it.
        if (!kn_tlm_retain(ctx)) {
            PyErr_SetString(PyExc_RuntimeError, knpy::BUSY_MSG); // its ring is being replaced
            return nullptr;
        }
    }
    const int32_t rc = despreader_set_telemetry(d, ctx, prefix, (int32_t)decim);
    // On failure only the new hold is dropped; this object's record of its previous attachment is
    // left untouched.
    if (rc != 0) {
        let_go(ctx);
        return dsss_status_error("set_telemetry failed", rc);
    }
    DespObj *o = (DespObj *)self;
    // The previous context's hold is dropped only after the core has moved to the new context, or
    // detached when tlm is None. In the None case ctx is null and the object ends up holding
    // nothing.
    let_go(o);
    o->ctx = ctx;
    // The Python object is kept only alongside a context, and it is the object passed in that is
    // kept, not the capsule.
    o->tlm = ctx ? (Py_INCREF(tlm), tlm) : nullptr;
    Py_RETURN_NONE;
}

PyObject *configure_carrier_lock(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(despreader, d, self);
    static const char *kwlist[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    double up, down;
    uint32_t n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddO&O&", (char **)kwlist, &up, &down, knpy::to_u32, &n_up,
                                     knpy::to_u32, &n_down))
        return nullptr;
    despreader_configure_carrier_lock(d, up, down, n_up, n_down);
    Py_RETURN_NONE;
}

PyObject *configure_code_lock(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(despreader, d, self);
    static const char *kwlist[] = {"pfa", "n_looks", "ref_snr_db", nullptr};
    double pfa, ref = 0.0;
    unsigned long long looks;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dK|d", (char **)kwlist, &pfa, &looks, &ref)) return nullptr;
    // Any nonzero status from the core becomes a Python error through dsss_status_error.
    const int32_t rc = despreader_configure_code_lock(d, pfa, looks, ref);
    if (rc != 0) return dsss_status_error("configure_code_lock failed", rc);
    Py_RETURN_NONE;
}

// The KN_FAST entries use the fast-call signature that stream takes. KN_STATE_METHODS expands to
// the state entries for despreader.
PyMethodDef methods[] = {
    {"steps", KN_FAST(steps),
     KN_SIG("steps($self, x, out=None)")
     "steps(x, out=None) -> ndarray[complex64]\n\nTrack a block of complex64 samples; one normalised prompt per "
     "completed code period. out needs len(x) elements; a partial period carries over."},
    {"bits", KN_FAST(bits),
     KN_SIG("bits($self, x, out=None)")
     "bits(x, out=None) -> ndarray[uint8]\n\nTrack a block and emit one hard bit (0 or 1) per completed data bit, "
     "synchronised to the bit boundary over periods_per_bit code periods. out needs len(x) elements."},
    {"steps_max_out", KN_FN(knpy::m_value<despreader_steps_max_out>), METH_NOARGS,
     "steps_max_out() -> int\n\n0: the caller sizes the output by the input length."},
    {"bits_max_out", KN_FN(knpy::m_value<despreader_bits_max_out>), METH_NOARGS,
     "bits_max_out() -> int\n\n0: the caller sizes the output by the input length."},
    {"set_telemetry", KN_FN(set_telemetry), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("set_telemetry($self, tlm, prefix, decim=1)")
     "set_telemetry(tlm, prefix, decim=1) -> None\n\nAttach the carrier loop under \"<prefix>.car\" and the code "
     "loop under \"<prefix>.code\" to a telemetry context (a \"kelvane.telemetry.kn_tlm\" capsule, or an object "
     "whose _capsule holds one), every probe thinned by decim; None detaches. The object is kept alive while "
     "attached."},
    {"configure_carrier_lock", KN_FN(configure_carrier_lock), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_carrier_lock($self, up_thresh, down_thresh, n_up, n_down)")
     "configure_carrier_lock(up_thresh, down_thresh, n_up, n_down) -> None\n\nRe-tune the carrier lock "
     "detector (the locked flag is kept)."},
    {"configure_code_lock", KN_FN(configure_code_lock), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("configure_code_lock($self, pfa, n_looks, ref_snr_db=0.0)")
     "configure_code_lock(pfa, n_looks, ref_snr_db=0.0) -> None\n\nRe-design the code-lock test (0 < pfa < 1); "
     "the decision in progress is emptied and the code loop unlocks."},
    {"reset", KN_FN(knpy::m_void<despreader_reset>), METH_NOARGS,
     "reset() -> None\n\nBack to the start frequency and code phase; the bit synchroniser is cleared."},
    KN_STATE_METHODS(despreader),
    {"destroy", KN_FN(destroy), METH_NOARGS, "destroy() -> None\n\nRelease the underlying C resources immediately."},
    {"__enter__", KN_FN(knpy::m_enter), METH_NOARGS,
     "__enter__() -> Despreader\n\nEnter a context manager, returning this object."},
    {"__exit__", KN_FN(exit_any), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("__exit__($self, /, *args, **kwargs)")
     "__exit__(*args) -> None\n\nExit a context manager, releasing the Despreader."},
    {nullptr, nullptr, 0, nullptr},
};

// Entries with a null setter are read-only.
PyGetSetDef getset[] = {
    {"norm_freq", knpy::getter<despreader_get_norm_freq>, knpy::double_setter<despreader_set_norm_freq>,
     "Carrier frequency estimate, cycles per sample; setting it restarts the carrier loop there.", nullptr},
    {"code_phase", knpy::getter<despreader_get_code_phase>, nullptr, "Code position, chips.", nullptr},
    {"code_rate", knpy::getter<despreader_get_code_rate>, nullptr, "Code rate relative to nominal.", nullptr},
    {"lock_metric", knpy::getter<despreader_get_lock_metric>, nullptr, "Carrier lock metric (0..1).", nullptr},
    {"carrier_locked", knpy::getter<+[](despreader *d) { return despreader_get_carrier_locked(d) != 0; }>, nullptr,
     "Carrier lock flag.", nullptr},
    {"code_locked", knpy::getter<+[](despreader *d) { return despreader_get_code_locked(d) != 0; }>, nullptr,
     "Code lock flag.", nullptr},
    {"bit_phase", knpy::getter<despreader_get_bit_phase>, nullptr,
     "Code-period phase at which data bits start.", nullptr},
    {"bn_carrier", knpy::getter<despreader_get_bn_carrier>, knpy::double_setter<despreader_set_bn_carrier>,
     "Carrier loop noise bandwidth (normalised to the period rate).", nullptr},
    {"bn_code", knpy::getter<despreader_get_bn_code>, knpy::double_setter<despreader_set_bn_code>,
     "Code loop noise bandwidth (normalised to the period rate).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// KN_SIG prepends the text signature that Python's introspection reads, followed by the
// human-readable doc.
constexpr const char *kDoc =
    KN_SIG("Despreader(code, sps=4, init_norm_freq=0.0, init_chip=0.0, bn_carrier=0.01, bn_code=0.005, bn_fll=0.0, "
           "zeta=0.707, spacing=0.5, periods_per_bit=1)")
    "Create a despreader (COPIES code).\n\n"
    "Despreader(code, sps=4, init_norm_freq=0.0, init_chip=0.0, bn_carrier=0.01, bn_code=0.005, bn_fll=0.0, "
    "zeta=0.707, spacing=0.5, periods_per_bit=1)\n\n"
    "Tracks code phase and carrier of an acquired BPSK DSSS signal (sps samples per chip, chips 0 = +1 and "
    "1 = -1 in the low bit of each code byte) from a hand-off at init_chip chips and init_norm_freq cycles per "
    "sample.";

} // namespace

int dsss_despreader_ready(void)
{
    // Passing sizeof(DespObj) gives every instance the tlm and ctx fields. init and dealloc become
    // the construction and teardown slots.
    return knpy::ready_type(&DespreaderType, "dsss.Despreader", kDoc, sizeof(DespObj), methods, getset, init,
                            dealloc);
}

int dsss_despreader_add(PyObject *m) { return knpy::add_type(m, "Despreader", &DespreaderType); }
