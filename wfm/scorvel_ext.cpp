// Module scorvel: start-up and the Plan type.
#define KN_PY_MAIN
#include "common/kn_py.h"
#include "wfm/scorvel.h"
#include "wfm/scorvel_draw.h"
#include "wfm/scorvel_saved.h"

namespace {

// This is the RuntimeError message raised by open_plan for a closed plan or one whose init failed.
constexpr const char *CLOSED = "Plan is closed";

// The Python object holding one plan. Methods reach the plan only through open_plan, which refuses
// a closed object.
struct PlanObj {
    PyObject_HEAD
    scorvel *plan;
    // Set by release and by a failed init. While draws are running, it can be set while plan is
    // still held; drawn frees the plan later.
    int32_t closed;
    // Draws running without the interpreter lock; a close meanwhile leaves the plan to the
    // last of them, so it is never freed under a draw.
    int32_t drawing;
};

// Filled in by knpy::ready_type in PyInit_scorvel before any Plan is created.
PyTypeObject PlanType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// A refused scene: the RuntimeError its callers have always caught, and a ValueError, which
// is what a refused value is.
PyObject *SceneRefused = nullptr;

// Releases the held plan (at once, or after the running draws) and marks the object closed.
void release(PlanObj *o)
{
    // A second close, or a close after a failed init, does nothing.
    if (o->closed || !o->plan) return;
    // While a draw is running without the lock, only the closed flag is set. The last draw to
    // finish frees the plan in drawn.
    if (o->drawing == 0) scorvel_destroy(o->plan);
    else return void(o->closed = 1);
    o->plan = nullptr;
    o->closed = 1;
}

scorvel *open_plan(PyObject *self)
{
    PlanObj *o = (PlanObj *)self;
    if (o->closed || !o->plan) {
        PyErr_SetString(PyExc_RuntimeError, CLOSED);
        return nullptr;
    }
    return o->plan;
}

// Running init again on a live object first releases the plan it already holds.
int Plan_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"spec_json", nullptr};
    const char *spec;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s", (char **)kwlist, &spec)) return -1;
    PlanObj *o = (PlanObj *)self;
    release(o);
    knpy::clear_errno();
    const char *why = nullptr;
    o->plan = scorvel_prepare_why(spec, &why);
    if (!o->plan) {
        // Marking the object closed makes every later method raise CLOSED instead of using a null
        // plan.
        o->closed = 1;
        // A scene that ran out of memory is told apart from a refused one, whose reason
        // follows the message.
        if (knpy::out_of_memory(o->plan)) PyErr_SetString(PyExc_MemoryError, "scorvel_prepare failed");
        else if (why) PyErr_Format(SceneRefused, "scorvel_prepare failed: %s", why);
        else PyErr_SetString(SceneRefused, "scorvel_prepare failed");
        return -1;
    }
    o->closed = 0;
    return 0;
}

void Plan_dealloc(PyObject *self)
{
    // release frees the plan immediately when no draw is counted, before the object memory itself
    // is freed.
    release((PlanObj *)self);
    Py_TYPE(self)->tp_free(self);
}

// A draw into a fresh complex64 array of scorvel_len samples, shown at the drawn count.
template <class Draw> PyObject *drawn(PyObject *self, Draw run)
{
    // The array is allocated with the lock held, the draw runs without it, and the shape is then
    // cut to the count the draw returned.
    scorvel *p = open_plan(self);
    if (!p) return nullptr;
    const uint64_t n = scorvel_len(p);
    // Refuses a length whose size in bytes would not fit npy_intp, raising MemoryError before
    // anything is allocated.
    if (n > (uint64_t)NPY_MAX_INTP / sizeof(kn_cf32)) return PyErr_NoMemory();
    npy_intp dim = (npy_intp)n;
    PyObject *arr = PyArray_SimpleNew(1, &dim, NPY_COMPLEX64);
    if (!arr) return nullptr;
    PlanObj *o = (PlanObj *)self;
    kn_cf32 *buf = (kn_cf32 *)PyArray_DATA((PyArrayObject *)arr);
    // The counter changes only while the lock is held, so a close on another thread sees it and
    // defers freeing the plan.
    o->drawing += 1;
    uint64_t count;
    Py_BEGIN_ALLOW_THREADS
    count = run(p, buf);
    Py_END_ALLOW_THREADS
    o->drawing -= 1;
    // This frees a plan whose close arrived during the draw. The check on drawing == 0 leaves the
    // plan to whichever draw ends last.
    if (o->closed && o->plan && o->drawing == 0) {
        scorvel_destroy(o->plan);
        o->plan = nullptr;
    }
    // Only the visible length shrinks; the buffer keeps n samples. min keeps the shape from
    // exceeding the allocation.
    PyArray_DIMS((PyArrayObject *)arr)[0] = (npy_intp)std::min(count, n);
    return arr;
}

PyObject *Plan_at(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"snr", "seed", nullptr};
    double snr;
    uint64_t seed;
    // snr is required as a float and seed as an unsigned 64-bit integer through knpy::to_u64. The
    // draw keeps only the seed's low 32 bits.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dO&", (char **)kwlist, &snr, knpy::to_u64, &seed)) return nullptr;
    return drawn(self, [&](scorvel *p, kn_cf32 *buf) { return scorvel_at(p, seed, buf, snr); });
}

PyObject *Plan_render(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"overrides_json", nullptr};
    const char *text;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s", (char **)kwlist, &text)) return nullptr;
    scorvel *p = open_plan(self);
    if (!p) return nullptr;
    // The override text is checked before any array is allocated. A sample a float32 could not
    // hold becomes a ValueError naming the key.
    if (const char *why = scorvel_render_refusal(p, text)) {
        PyErr_Format(PyExc_ValueError, "Plan.render: %s", why);
        return nullptr;
    }
    // text belongs to the args tuple, which lives through the call, so the lambda may read it with
    // the lock released.
    return drawn(self, [&](scorvel *p, kn_cf32 *buf) { return scorvel_render(p, text, buf); });
}

// One wrapper serves each uint64 getter of the plan, returning a Python int or the CLOSED error.
template <uint64_t (*F)(const scorvel *)> PyObject *Plan_value(PyObject *self, PyObject *)
{
    scorvel *p = open_plan(self);
    return p ? PyLong_FromUnsignedLongLong(F(p)) : nullptr;
}

PyObject *Plan_save(PyObject *self, PyObject *)
{
    scorvel *p = open_plan(self);
    if (!p) return nullptr;
    const uint64_t size = scorvel_save_bytes(p);
    // A blob too large for a bytes object raises MemoryError before the buffer is allocated.
    if (size > (uint64_t)PY_SSIZE_T_MAX) return PyErr_NoMemory();
    // Asks for at least one byte so that a size of 0 is never requested.
    uint8_t *buf = (uint8_t *)PyMem_Malloc(size ? (size_t)size : 1);
    if (!buf) return PyErr_NoMemory();
    const uint64_t n = scorvel_save(p, buf);
    // The bytes object takes the count scorvel_save reports as written, not the size that was
    // asked for.
    PyObject *b = PyBytes_FromStringAndSize((const char *)buf, (Py_ssize_t)n);
    PyMem_Free(buf);
    return b;
}

PyObject *Plan_dump(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"path", nullptr};
    PyObject *path = nullptr;
    // PyUnicode_FSConverter turns str, bytes or a path-like object into a bytes object, which
    // every exit below releases.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&", (char **)kwlist, PyUnicode_FSConverter, &path)) return nullptr;
    scorvel *p = open_plan(self);
    if (!p) {
        Py_DECREF(path);
        return nullptr;
    }
    const long long rc = scorvel_dump(p, PyBytes_AS_STRING(path));
    Py_DECREF(path);
    // In the code shown, scorvel_dump returns only 0 or -1, so the message carries rc=-1.
    if (rc != 0) return PyErr_Format(PyExc_OSError, "%s (rc=%lld)", "scorvel_dump failed", rc);
    Py_RETURN_NONE;
}

PyObject *Plan_close(PyObject *self, PyObject *)
{
    release((PlanObj *)self);
    Py_RETURN_NONE;
}

// Returning None lets any exception raised inside the with block propagate.
PyObject *Plan_exit(PyObject *self, PyObject *, PyObject *) { return Plan_close(self, nullptr); }

PyMethodDef Plan_methods[] = {
    {"render", KN_FN(Plan_render), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("render($self, overrides_json)") "General render: apply a JSON override spec, return a cf32 array.\n\n"
     "render(overrides_json) -> numpy.ndarray\n\n"
     "The overrides are a JSON object whose keys are all optional: \"snr\" (dB) sets the SNR of\n"
     "the noise floors and of sources carrying their own noise; \"seed\" replaces every segment's\n"
     "timing and noise seed (modulo 2**32); \"gains\" (dB), \"phases\" (radians) and \"enable\"\n"
     "(true or non-zero keeps a source, anything else mutes it) are arrays of exactly n_sources\n"
     "values, one per cached source in segment order, the folded background of a segment first.\n"
     "An array of another length, or a gains or phases array holding a non-number, is ignored.\n"
     "An empty object, an empty string or text that does not parse give the baseline, which\n"
     "equals one pass of the composer over the scene.\n\n"
     "Parameters\n----------\noverrides_json : str\n    The override object.\n\n"
     "Returns\n-------\nnumpy.ndarray\n    complex64 samples of the draw, at most length of them."},
    {"at", KN_FN(Plan_at), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("at($self, snr, seed)") "Scalar fast-path for the hot Monte-Carlo/SNR loop (no JSON parse).\n\n"
     "at(snr, seed) -> numpy.ndarray\n\n"
     "Sums the cached sources at their gains and adds the noise floor recomputed for snr and\n"
     "seeded with seed (its low 32 bits); the seed also draws every ranged gap. With the\n"
     "anchor seed and the scene's own SNR a single-segment scene gives the composer's output.\n\n"
     "Parameters\n----------\nsnr : float\n    SNR in dB.\nseed : int\n    Unsigned 64-bit seed.\n\n"
     "Returns\n-------\nnumpy.ndarray\n    complex64 samples of the draw, at most length of them."},
    {"length", KN_FN(Plan_value<scorvel_len>), METH_VARARGS,
     KN_SIG("length($self, /, *args)")
     "Worst-case materialised length in samples, every ranged gap at its high bound: the output "
     "capacity of a draw.\n\nlength() -> int\n\nReturns\n-------\nint\n    Samples."},
    {"n_sources", KN_FN(Plan_value<scorvel_n_sources>), METH_VARARGS,
     KN_SIG("n_sources($self, /, *args)")
     "Number of cached signal sources across every segment, noise floors excluded: the length of "
     "the gains, phases and enable arrays of render.\n\nn_sources() -> int\n\n"
     "Returns\n-------\nint\n    Cached sources."},
    {"anchor_seed", KN_FN(Plan_value<scorvel_anchor_seed>), METH_VARARGS,
     KN_SIG("anchor_seed($self, /, *args)") "The noise seed that reproduces a full compose.\n\nanchor_seed() -> int\n\n"
     "The seed of the noise of the first segment that has noise (0 when none has): at with it\n"
     "and the scene's SNR reproduces the composer's output of a single-segment scene.\n\n"
     "Returns\n-------\nint\n    Seed."},
    {"save", KN_FN(Plan_save), METH_VARARGS,
     KN_SIG("save($self, /, *args)") "Serialize a Plan into blob (scorvel_save_bytes(p) bytes).\n\nsave() -> bytes\n\n"
     "The blob is self-contained (scene text and cached arrays) and in native byte order;\n"
     "PlanFromBlob restores it without rendering the sources again.\n\n"
     "Returns\n-------\nbytes\n    The saved plan."},
    {"dump", KN_FN(Plan_dump), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("dump($self, path)") "Save a Plan to a file (scorvel_save() bytes at path).\n\ndump(path) -> None\n\n"
     "Parameters\n----------\npath : str, bytes or path-like\n    File to write.\n\n"
     "Raises\n------\nOSError\n    \"scorvel_dump failed (rc=-1)\" when the file cannot be written."},
    {"close", KN_FN(Plan_close), METH_NOARGS,
     "Release the handle and free resources.\n\nclose() -> None\n\nReturns\n-------\nNone"},
    {"__enter__", KN_FN(knpy::m_enter), METH_NOARGS, "Enter a context manager, returning this plan.\n\n__enter__() -> Plan\n\nReturns\n-------\nPlan\n    This plan."},
    {"__exit__", KN_FN(Plan_exit), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("__exit__($self, /, *args, **kwargs)")
     "Release the plan like close.\n\n__exit__(*args) -> None\n\nReturns\n-------\nNone"},
    {nullptr, nullptr, 0, nullptr},
};

// A Plan object holding a restored plan (the constructor is not run).
PyObject *wrap(scorvel *p, const char *failed)
{
    // A null plan from restore or load becomes a ValueError with the caller's message.
    if (!p) {
        PyErr_SetString(PyExc_ValueError, failed);
        return nullptr;
    }
    PyObject *o = PlanType.tp_alloc(&PlanType, 0);
    if (!o) {
        // If the object cannot be allocated, the restored plan is freed so it does not outlive the
        // failure.
        scorvel_destroy(p);
        return nullptr;
    }
    ((PlanObj *)o)->plan = p;
    ((PlanObj *)o)->closed = 0;
    return o;
}

PyObject *plan_from_blob(PyObject *, PyObject *arg)
{
    Py_buffer b;
    // The buffer is released right after restore. The restored plan copies the arrays it reuses,
    // so it does not point into the blob.
    if (PyObject_GetBuffer(arg, &b, PyBUF_SIMPLE) < 0) return nullptr;
    scorvel *p = scorvel_restore((const uint8_t *)b.buf, (uint64_t)b.len);
    PyBuffer_Release(&b);
    return wrap(p, "PlanFromBlob failed");
}

PyObject *plan_from_file(PyObject *, PyObject *arg)
{
    PyObject *path = nullptr;
    if (!PyUnicode_FSConverter(arg, &path)) return nullptr;
    scorvel *p = scorvel_load(PyBytes_AS_STRING(path));
    Py_DECREF(path);
    return wrap(p, "PlanFromFile failed");
}

PyMethodDef scorvel_methods[] = {
    {"PlanFromBlob", KN_FN(plan_from_blob), METH_O, KN_SIG("PlanFromBlob($module, blob, /)")
                                                    "Construct a Plan via scorvel_restore."},
    {"PlanFromFile", KN_FN(plan_from_file), METH_O, KN_SIG("PlanFromFile($module, path, /)")
                                                    "Construct a Plan via scorvel_load."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1: module state lives in globals such as PlanType and SceneRefused.
PyModuleDef scorvel_moduledef = {
    PyModuleDef_HEAD_INIT, "scorvel", nullptr, -1, scorvel_methods,
};

} // namespace

PyMODINIT_FUNC PyInit_scorvel(void)
{
    if (knpy::import_numpy() < 0) return nullptr;
    // SceneRefused derives from both RuntimeError and ValueError, so an except clause for either
    // one catches a refused scene.
    PyObject *bases = PyTuple_Pack(2, PyExc_RuntimeError, PyExc_ValueError);
    if (!bases) return nullptr;
    // The exception type is created once, and a later init of the module reuses it.
    if (!SceneRefused) SceneRefused = PyErr_NewException("kelvane.wfm.SceneRefused", bases, nullptr);
    Py_DECREF(bases);
    if (!SceneRefused) return nullptr;
    if (knpy::ready_type(&PlanType, "kelvane.wfm.Plan", KN_SIG("Plan(spec_json)")
                                                        "Plan — handle over `scorvel`.", sizeof(PlanObj),
                         Plan_methods, nullptr, Plan_init, Plan_dealloc) < 0)
        return nullptr;
    PyObject *m = PyModule_Create(&scorvel_moduledef);
    if (!m) return nullptr;
    // If the type cannot be added, the new module is dropped and the import fails.
    if (knpy::add_type(m, "Plan", &PlanType) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
