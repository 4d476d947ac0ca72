// Internal header: included by the library's own sources only, nothing in it is exported.
// Shared CPython/NumPy binding helper: what every type of the five modules repeats
// (handle test, safe-cast input conversion, the `out` rules, fresh results, lifecycle
// and state methods, final types), so that each binding reads as its tables.
//
// Include after defining KN_PY_MAIN in the one source file of a module that calls
// knpy::import_numpy(); other binding sources of the same module include it plainly.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#ifndef KN_PY_MAIN
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL kn_numpy_api
#include <numpy/arrayobject.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

// Binding symbols shared between the sources of one module stay private to it.
#define KN_HIDDEN __attribute__((visibility("hidden")))

namespace knpy {

constexpr const char *OUT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype";

// ---- function-pointer traits ---------------------------------------------------------
template <class F> struct fn;
template <class R, class A, class... Rest> struct fn<R (*)(A, Rest...)> {
    using ret = R;
    using arg0 = A;
};
template <auto F> using arg0_t = typename fn<decltype(F)>::arg0;

// Every bound object: the object header, the handle of its library object and the claim
// of a call that runs without the interpreter lock (see Claim below). Types that need more
// fields embed this record first.
struct Obj {
    PyObject_HEAD
    void *h;
    void *busy;               // the handle a lock-free call is working on, or null
    void (*owed)(void *);     // its destroy, when the handle was dropped during that call
};

template <class T> inline T *&hnd(PyObject *self) { return reinterpret_cast<T *&>(((Obj *)self)->h); }

constexpr const char *BUSY_MSG = "object is in use by another thread";

inline void *busy_of(const Obj *o) { return __atomic_load_n(&o->busy, __ATOMIC_ACQUIRE); }

// Use after destroy (or a failed constructor) raises RuntimeError "destroyed"; any
// use while another call on the object runs without the interpreter lock raises
// RuntimeError "object is in use by another thread".
template <class T = void> inline T *live(PyObject *self)
{
    Obj *o = (Obj *)self;
    void *h = o->h;
    if (!h) {
        PyErr_SetString(PyExc_RuntimeError, "destroyed");
        return nullptr;
    }
    if (busy_of(o)) {
        PyErr_SetString(PyExc_RuntimeError, BUSY_MSG);
        return nullptr;
    }
    return (T *)h;
}
#define KN_LIVE(T, var, self)                 \
    T *var = ::knpy::live<T>(self);           \
    if (!var) return nullptr
// The same in functions that fail with another value (setters: -1).
#define KN_LIVE_OR(T, var, self, fail)        \
    T *var = ::knpy::live<T>(self);           \
    if (!var) return fail

// The same test where a type's methods say "object is closed" instead.
constexpr const char *CLOSED_MSG = "object is closed";
template <class T = void> inline T *live_or(PyObject *self, bool closed)
{
    if (!closed || ((Obj *)self)->h) return live<T>(self);
    PyErr_SetString(PyExc_RuntimeError, CLOSED_MSG);
    return nullptr;
}

// The destroy operation of a handle, without its type.
template <auto Destroy> void destroy_erased(void *h) { Destroy((arg0_t<Destroy>)h); }

// Drops a handle that the object no longer holds: destroyed at once, or, when a lock-free
// call is working on it, left to that call, which destroys it when it returns.
template <auto Destroy> inline void drop(Obj *o, void *h)
{
    if (!h) return;
    if (h == busy_of(o))
        o->owed = &destroy_erased<Destroy>;
    else
        Destroy((arg0_t<Destroy>)h);
}

// Holds a bound object for one call whose library work runs without the interpreter lock
// (taken at the call's start, with the lock held, and kept until it returns). While it is
// held, every other call on the object raises RuntimeError "object is in use by another
// thread", and destroy(), __exit__ or a new __init__ only drop the handle: the object turns
// "destroyed" at once and its library object is freed when the claiming call returns, so
// the call never runs on freed memory. An empty Claim has set the Python error.
class Claim {
    Obj *o_;
    void *h_ = nullptr;

  public:
    explicit Claim(PyObject *self) : o_((Obj *)self)
    {
        if (!live(self)) return;
        void *none = nullptr;
        if (!__atomic_compare_exchange_n(&o_->busy, &none, o_->h, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            PyErr_SetString(PyExc_RuntimeError, BUSY_MSG);
            return;
        }
        h_ = o_->h;
    }
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    ~Claim()
    {
        if (!h_) return;
        void (*owed)(void *) = o_->owed;
        o_->owed = nullptr;
        __atomic_store_n(&o_->busy, (void *)nullptr, __ATOMIC_RELEASE);
        if (owed) owed(h_);
    }
    explicit operator bool() const { return h_ != nullptr; }
    template <class T> T *get() const { return (T *)h_; }
};
// Claims `self` for the rest of the enclosing method and names its handle `var`.
#define KN_CLAIM(T, var, self)                \
    ::knpy::Claim var##_claim(self);          \
    if (!var##_claim) return nullptr;         \
    T *var = var##_claim.get<T>()

// ---- Python values -----------------------------------------------------------------
inline PyObject *to_py(bool v) { return PyBool_FromLong(v); }
inline PyObject *to_py(int v) { return PyLong_FromLong(v); }
inline PyObject *to_py(long v) { return PyLong_FromLong(v); }
inline PyObject *to_py(long long v) { return PyLong_FromLongLong(v); }
inline PyObject *to_py(unsigned v) { return PyLong_FromUnsignedLong(v); }
inline PyObject *to_py(unsigned long v) { return PyLong_FromUnsignedLong(v); }
inline PyObject *to_py(unsigned long long v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject *to_py(float v) { return PyFloat_FromDouble(v); }
inline PyObject *to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject *to_py(PyObject *v) { return v; }

// Read-only property over a function of the library object:
//   {"n", knpy::getter<+[](fft *f) { return f->n; }>, nullptr, "doc", nullptr}
template <auto Get> PyObject *getter(PyObject *self, void *)
{
    using T = std::remove_pointer_t<arg0_t<Get>>;
    T *h = live<T>(self);
    if (!h) return nullptr;
    return to_py(Get(h));
}

// Settable double property over a library setter whose status is not reported: the value
// is parsed as a double (deleting the attribute fails in the parse too), then the handle
// is tested.
template <auto Set> int double_setter(PyObject *self, PyObject *value, void *)
{
    double v;
    if (!PyArg_Parse(value, "d", &v)) return -1;
    auto h = live<std::remove_pointer_t<arg0_t<Set>>>(self);
    if (!h) return -1;
    Set(h, v);
    return 0;
}

// "O&" converters for unsigned arguments that refuse what the C type would wrap
// (negative values, values beyond the width) instead of narrowing them silently.
template <class U> int to_unsigned(PyObject *o, void *dst)
{
    PyObject *i = PyNumber_Index(o);
    if (!i) return 0;
    const unsigned long long v = PyLong_AsUnsignedLongLong(i);
    Py_DECREF(i);
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "%R does not fit an unsigned %d-bit integer", o, (int)(8 * sizeof(U)));
        }
        return 0;
    }
    if (v > (unsigned long long)(U)-1) {
        PyErr_Format(PyExc_OverflowError, "%R does not fit an unsigned %d-bit integer", o, (int)(8 * sizeof(U)));
        return 0;
    }
    *(U *)dst = (U)v;
    return 1;
}
// "O&" converter of a count into a long long that saturates instead of failing, so that a
// value beyond the type is refused by the count's own range check (or the memory estimate),
// named, rather than with OverflowError.
inline int to_count(PyObject *o, void *dst)
{
    PyObject *i = PyNumber_Index(o);
    if (!i) return 0;
    int over = 0;
    long long v = PyLong_AsLongLongAndOverflow(i, &over);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) return 0;
    *(long long *)dst = over > 0 ? LLONG_MAX : over < 0 ? LLONG_MIN : v;
    return 1;
}
inline int to_u32(PyObject *o, void *dst) { return to_unsigned<uint32_t>(o, dst); }
inline int to_u64(PyObject *o, void *dst) { return to_unsigned<uint64_t>(o, dst); }

// ---- arrays ------------------------------------------------------------------------
// Owned reference to a converted input array.
struct Arr {
    PyArrayObject *a = nullptr;
    Arr() = default;
    explicit Arr(PyArrayObject *p) : a(p) {}
    Arr(const Arr &) = delete;
    Arr &operator=(const Arr &) = delete;
    Arr(Arr &&o) noexcept : a(o.a) { o.a = nullptr; }
    Arr &operator=(Arr &&o) noexcept
    {
        if (this != &o) {
            Py_XDECREF(a);
            a = o.a;
            o.a = nullptr;
        }
        return *this;
    }
    ~Arr() { Py_XDECREF(a); }
    explicit operator bool() const { return a != nullptr; }
    template <class T = void> T *data() const { return (T *)PyArray_DATA(a); }
    uint64_t size() const { return (uint64_t)PyArray_SIZE(a); }
    int ndim() const { return PyArray_NDIM(a); }
    npy_intp dim(int i) const { return PyArray_DIM(a, i); }
    PyObject *release() { PyObject *p = (PyObject *)a; a = nullptr; return p; }
};

// A refused cast says what the argument takes and how to convert to it, after NumPy's own
// text (which callers may match).
inline void explain_cast(int typenum)
{
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyArray_Descr *d = PyArray_DescrFromType(typenum);
    if (!d) return;
    const char *name = d->typeobj ? ((PyTypeObject *)d->typeobj)->tp_name : nullptr;
    if (const char *dot = name ? std::strrchr(name, '.') : nullptr) name = dot + 1;
    Py_DECREF(d);
    if (!name) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *text = value ? PyObject_Str(value) : nullptr;
    const char *was = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (!was) {
        Py_XDECREF(text);
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_Format(PyExc_TypeError, "%s: expected %s data; convert it with x.astype(np.%s)", was, name, name);
    Py_DECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

// Inputs: a C-contiguous, aligned array of `typenum` under NumPy's safe-casting rule
// (lists and scalars convert; an unsafe array cast raises NumPy's TypeError). Copies only
// when needed. None is no array (NumPy would make it one NaN sample): TypeError. An empty
// Arr means a Python error is set.
inline Arr input_flags(PyObject *o, int typenum, int flags)
{
    if (o == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected an array, got None");
        return Arr();
    }
    // The common case first: an ndarray that already is such an array is used as it is,
    // which is what the conversion would return, without its descriptor work.
    if (PyArray_CheckExact(o)) {
        PyArrayObject *a = (PyArrayObject *)o;
        if (PyArray_TYPE(a) == typenum && PyArray_ISNOTSWAPPED(a) && PyArray_IS_C_CONTIGUOUS(a) &&
            PyArray_ISALIGNED(a)) {
            Py_INCREF(o);
            return Arr(a);
        }
    }
    Arr r((PyArrayObject *)PyArray_FROM_OTF(o, typenum, flags));
    if (!r) explain_cast(typenum);
    return r;
}
inline Arr input(PyObject *o, int typenum) { return input_flags(o, typenum, NPY_ARRAY_IN_ARRAY); }
// The same with a forced cast (the few inputs that are cast by force).
inline Arr input_forced(PyObject *o, int typenum)
{
    return input_flags(o, typenum, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST);
}

// An input that shares bytes with the memory an operation writes is read from a private
// copy instead: the streaming operations write outputs before they have read every input,
// so an output overlapping the input at an offset would overwrite samples not yet read.
// False with an error set.
inline bool apart(Arr &x, const void *dst, uint64_t bytes)
{
    const uintptr_t a = (uintptr_t)PyArray_DATA(x.a), b = (uintptr_t)dst;
    if (a + (uint64_t)PyArray_NBYTES(x.a) <= b || b + bytes <= a) return true;
    PyArrayObject *c = (PyArrayObject *)PyArray_NewCopy(x.a, NPY_CORDER);
    if (!c) return false;
    x = Arr(c);
    return true;
}
// The same against an `out` argument (a non-contiguous one is written through a copy).
inline bool apart_from(Arr &x, PyObject *out)
{
    if (!out || !PyArray_Check(out) || !PyArray_IS_C_CONTIGUOUS((PyArrayObject *)out)) return true;
    return apart(x, PyArray_DATA((PyArrayObject *)out), (uint64_t)PyArray_NBYTES((PyArrayObject *)out));
}

// ---- fast calls ------------------------------------------------------------------------
// The streaming methods take METH_FASTCALL | METH_KEYWORDS: their arguments are read off the
// caller's vector, by position or by keyword, without the argument tuple and keyword dict of
// a METH_VARARGS call. Every other form (an unknown keyword, one also given by position, too
// many or too few arguments, a value the parser would refuse) goes through the tuple parser
// with the method's own format, so it is accepted or refused with the very same messages.

// The parameters of such a method: the tuple parser's keyword list, the first `required` of
// them required, and their names interned once for matching keywords by identity. Declare it
// static in the method: static knpy::Params<3> P(2, "x", "mu", "out");
template <int N> struct Params {
    const char *names[N + 1];
    int required;
    PyObject *keys[N];
    template <class... S>
    constexpr explicit Params(int req, S... s) : names{s..., nullptr}, required(req), keys{}
    {
        static_assert(sizeof...(S) == N, "one name per parameter");
    }
    char **kwlist() { return (char **)names; }
};

// Fills v (borrowed from the caller's vector; null for an absent optional parameter) when the
// call gives every required parameter, each at most once, by position or by a keyword of
// `p`. False (no error set) means the tuple parser must decide.
template <int N>
inline bool fast_args(Params<N> &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *(&v)[N])
{
    if (nargs > N) return false;
    for (int i = 0; i < N; ++i) v[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw && !p.keys[N - 1]) {
        for (int i = 0; i < N; ++i)
            if (!p.keys[i] && !(p.keys[i] = PyUnicode_InternFromString(p.names[i]))) {
                PyErr_Clear();
                return false;
            }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        int j = 0;
        while (j < N && p.keys[j] != name) ++j;
        if (j == N) { // a keyword built at run time is equal without being the interned one
            for (j = 0; j < N && PyUnicode_Compare(p.keys[j], name) != 0; ++j) {}
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
        }
        if (j == N || v[j]) return false;
        v[j] = args[nargs + k];
    }
    for (int i = 0; i < p.required; ++i)
        if (!v[i]) return false;
    return true;
}

// The caller's vector as the argument tuple and keyword dict of the tuple parser. Objects it
// parses stay alive in the caller's vector after this is gone.
class Packed {
    PyObject *t_ = nullptr, *kw_ = nullptr;
    bool ok_ = false;

  public:
    Packed(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
    {
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (!(t_ = PyTuple_New(nargs)) || (nkw && !(kw_ = PyDict_New()))) return;
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(t_, i, args[i]);
        }
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(kw_, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return;
        ok_ = true;
    }
    Packed(const Packed &) = delete;
    Packed &operator=(const Packed &) = delete;
    ~Packed()
    {
        Py_XDECREF(t_);
        Py_XDECREF(kw_);
    }
    explicit operator bool() const { return ok_; }
    PyObject *args() const { return t_; }
    PyObject *kw() const { return kw_; }
};

// The tuple parser over the call, with the method's own format and destinations: the forms
// fast_args leaves, and the values its conversions refuse. False means a Python error is set.
template <int N, class... D>
inline bool tuple_args(Params<N> &p, const char *format, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, D... dst)
{
    Packed t(args, nargs, kwnames);
    return t && PyArg_ParseTupleAndKeywords(t.args(), t.kw(), format, p.kwlist(), dst...);
}

template <int N, size_t... I>
inline bool tuple_objects(Params<N> &p, const char *format, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames, PyObject *(&v)[N], std::index_sequence<I...>)
{
    for (int i = 0; i < N; ++i) v[i] = nullptr;
    return tuple_args(p, format, args, nargs, kwnames, &v[I]...);
}

// Object parameters ("O" each in `format`, which marks the optional ones with '|'): the fast
// forms, else the tuple parser. False means a Python error is set.
template <int N>
inline bool object_args(Params<N> &p, const char *format, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames, PyObject *(&v)[N])
{
    return fast_args(p, args, nargs, kwnames, v) ||
           tuple_objects(p, format, args, nargs, kwnames, v, std::make_index_sequence<N>());
}

// The tuple parser's conversions of the fast forms' typed values: the same values accepted,
// the same results. False (no error set) sends the call to the tuple parser, which reports it.
inline bool as_double(PyObject *o, double &d) // "d"
{
    d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}
inline bool as_complex(PyObject *o, Py_complex &c) // "D"
{
    c = PyComplex_AsCComplex(o);
    if (c.real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}
inline bool as_ull_mask(PyObject *o, unsigned long long &u) // "K"
{
    if (!PyLong_Check(o)) return false;
    u = PyLong_AsUnsignedLongLongMask(o);
    if (u == (unsigned long long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// (x, out=None): the objects of most streaming methods. False means a Python error is set.
inline bool x_out_fast(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *&x, PyObject *&out)
{
    static Params<2> P(1, "x", "out");
    PyObject *v[2];
    if (!object_args(P, "O|O", args, nargs, kwnames, v)) return false;
    x = v[0];
    out = v[1];
    return true;
}

// The same, with x converted to `typenum` and apart from `out`.
inline bool x_out_args(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, int typenum, Arr &x,
                       PyObject *&out)
{
    PyObject *xo;
    if (!x_out_fast(args, nargs, kwnames, xo, out)) return false;
    x = input(xo, typenum);
    return x && apart_from(x, out);
}

// The signature of a fast method in a table: {name, KN_FAST(f), doc}.
#define KN_FAST(f) KN_FN(f), METH_FASTCALL | METH_KEYWORDS

// Exactly the output dtype (native byte order), C-contiguous and writable.
inline bool is_output_array(PyObject *o, int typenum)
{
    if (!PyArray_Check(o)) return false;
    PyArrayObject *a = (PyArrayObject *)o;
    if (PyArray_TYPE(a) == typenum && PyArray_ISNOTSWAPPED(a)) // the same dtype, no look-up
        return PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISWRITEABLE(a);
    PyArray_Descr *want = PyArray_DescrFromType(typenum);
    const bool same = want && PyArray_EquivTypes(PyArray_DESCR(a), want);
    Py_XDECREF(want);
    return same && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISWRITEABLE(a);
}

inline bool check_out(PyObject *o, int typenum, const char *msg = OUT_MSG)
{
    if (is_output_array(o, typenum)) return true;
    PyErr_SetString(PyExc_TypeError, msg);
    return false;
}

inline bool check_size(PyArrayObject *o, uint64_t need, const char *name = "out")
{
    const uint64_t have = (uint64_t)PyArray_SIZE(o);
    if (have >= need) return true;
    PyErr_Format(PyExc_ValueError, "%s has %zu elements, need >= %zu", name, (size_t)have, (size_t)need);
    return false;
}

// Inputs of operations that read a whole frame: a shorter one is refused rather than
// read past its end.
inline bool long_enough(const char *name, uint64_t have, uint64_t need)
{
    if (have >= need) return true;
    PyErr_Format(PyExc_ValueError, "%s has %zu elements, need >= %zu", name, (size_t)have, (size_t)need);
    return false;
}

// Fresh, uninitialised 1-D array of n elements.
inline PyArrayObject *fresh(int typenum, uint64_t n)
{
    if (n > (uint64_t)NPY_MAX_INTP) {
        PyErr_NoMemory();
        return nullptr;
    }
    npy_intp d = (npy_intp)n;
    return (PyArrayObject *)PyArray_SimpleNew(1, &d, typenum);
}
inline PyArrayObject *zeros(int typenum, uint64_t n)
{
    if (n > (uint64_t)NPY_MAX_INTP) {
        PyErr_NoMemory();
        return nullptr;
    }
    npy_intp d = (npy_intp)n;
    return (PyArrayObject *)PyArray_ZEROS(1, &d, typenum, 0);
}

// Shrinks a fresh array in place to k elements (k below its size); steals `a`.
inline PyObject *shrink(PyArrayObject *a, uint64_t k)
{
    if ((uint64_t)PyArray_SIZE(a) == k && PyArray_NDIM(a) == 1) return (PyObject *)a;
    npy_intp d = (npy_intp)k;
    PyArray_Dims dims = {&d, 1};
    PyObject *r = PyArray_Resize(a, &dims, 0, NPY_CORDER);
    if (!r) {
        Py_DECREF(a);
        return nullptr;
    }
    Py_DECREF(r);
    return (PyObject *)a;
}

// New 1-D writable array over the first k elements of `base_arr`, whose base it is.
inline PyObject *view_first(PyArrayObject *base_arr, uint64_t k, bool writable = true)
{
    npy_intp d = (npy_intp)k;
    PyArray_Descr *descr = PyArray_DESCR(base_arr);
    Py_INCREF(descr);
    PyObject *v = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &d, nullptr, PyArray_DATA(base_arr),
                                       writable ? NPY_ARRAY_CARRAY : NPY_ARRAY_CARRAY_RO, nullptr);
    if (!v) return nullptr;
    Py_INCREF(base_arr);
    if (PyArray_SetBaseObject((PyArrayObject *)v, (PyObject *)base_arr) < 0) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

// View over memory owned by a Python object (for instance a buffer of a bound object).
inline PyObject *view_of(void *data, uint64_t n, int typenum, PyObject *owner, bool writable = true)
{
    npy_intp d = (npy_intp)n;
    PyObject *v = PyArray_New(&PyArray_Type, 1, &d, typenum, nullptr, data, 0,
                              writable ? NPY_ARRAY_CARRAY : NPY_ARRAY_CARRAY_RO, nullptr);
    if (!v) return nullptr;
    Py_INCREF(owner);
    if (PyArray_SetBaseObject((PyArrayObject *)v, owner) < 0) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

// The optional-`out` array method. `call(dst, capacity)` runs the library
// operation and returns the count written. need = max(L, max_out) (unsigned); without
// `out` the capacity is max_out, or L when max_out is 0 or below L. With none_on_empty a
// count of 0 returns None.
template <class Call>
PyObject *with_out(PyObject *out, int typenum, uint64_t L, uint64_t max_out, bool none_on_empty, Call &&call)
{
    if (out && out != Py_None) {
        if (!check_out(out, typenum)) return nullptr;
        PyArrayObject *o = (PyArrayObject *)out;
        if (!check_size(o, L > max_out ? L : max_out)) return nullptr;
        const uint64_t k = call(PyArray_DATA(o), (uint64_t)PyArray_SIZE(o));
        if (PyErr_Occurred()) return nullptr;
        if (k == 0 && none_on_empty) Py_RETURN_NONE;
        return view_first(o, k);
    }
    const uint64_t cap = (max_out == 0 || max_out < L) ? L : max_out;
    PyArrayObject *a = fresh(typenum, cap);
    if (!a) return nullptr;
    const uint64_t k = call(PyArray_DATA(a), cap);
    if (PyErr_Occurred()) {
        Py_DECREF(a);
        return nullptr;
    }
    if (k == 0 && none_on_empty) {
        Py_DECREF(a);
        Py_RETURN_NONE;
    }
    return shrink(a, k);
}

// The writable-only `out` rule: `out` must be an ndarray of exactly the output dtype and
// writable, and hold at least `need` elements; one that is not C-contiguous is replaced by
// a contiguous copy, which receives the result (so `out` itself keeps its contents).
// `call(dst, capacity)` runs with the full element count; the result views the first k.
constexpr const char *OUT_WRITABLE_MSG = "out must be a writable ndarray of the output dtype";
template <class Call> PyObject *with_writable_out(PyObject *out, int typenum, uint64_t need, Call &&call)
{
    bool ok = PyArray_Check(out);
    if (ok) {
        PyArray_Descr *want = PyArray_DescrFromType(typenum);
        ok = want && PyArray_EquivTypes(PyArray_DESCR((PyArrayObject *)out), want) &&
             PyArray_ISWRITEABLE((PyArrayObject *)out);
        Py_XDECREF(want);
    }
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, OUT_WRITABLE_MSG);
        return nullptr;
    }
    PyArrayObject *o = (PyArrayObject *)out;
    if (!check_size(o, need)) return nullptr;
    PyArrayObject *dst = o;
    if (PyArray_IS_C_CONTIGUOUS(o)) {
        Py_INCREF(o);
    } else if (!(dst = (PyArrayObject *)PyArray_NewCopy(o, NPY_CORDER))) {
        return nullptr;
    }
    const uint64_t k = call(PyArray_DATA(dst), (uint64_t)PyArray_SIZE(dst));
    PyObject *r = PyErr_Occurred() ? nullptr : view_first(dst, k);
    Py_DECREF(dst);
    return r;
}

// ---- lifecycle -------------------------------------------------------------------------
// Replaces the handle after a successful create (a second __init__ frees the first object).
template <auto Destroy> inline void set_handle(PyObject *self, void *h)
{
    void *old = ((Obj *)self)->h;
    ((Obj *)self)->h = h;
    drop<Destroy>((Obj *)self, old);
}

// End of a constructor: a null create raises `exc` with `msg` (-1), otherwise the object
// becomes the handle (0).
template <auto Destroy> inline int adopt(PyObject *self, void *h, PyObject *exc, const char *msg)
{
    if (!h) {
        PyErr_SetString(exc, msg);
        return -1;
    }
    set_handle<Destroy>(self, h);
    return 0;
}

// Library creates return null for refused parameters and for exhausted memory alike; the
// allocation that failed leaves errno at ENOMEM (malloc, mmap and the FFT planner's
// reservation all set it, and no parameter check does). Constructors that word a null
// result as refused parameters clear errno before the create and test it right after.
inline void clear_errno() { errno = 0; }
inline bool out_of_memory(const void *h) { return !h && errno == ENOMEM; }

// A library create run without the interpreter lock: making an FFT-based object takes the
// FFT planner, which may be busy for seconds measuring another engine's plan on its worker
// thread, and other Python threads go on meanwhile. The arguments must stay valid (held
// arrays, plain values); errno is carried across the lock hand-over.
template <class F> inline auto create_unlocked(F &&make)
{
    decltype(make()) h;
    Py_BEGIN_ALLOW_THREADS
    h = make();
    Py_END_ALLOW_THREADS
    return h;
}

// adopt() for those constructors: memory that ran out raises MemoryError `nomem_msg`.
template <auto Destroy>
inline int adopt(PyObject *self, void *h, bool nomem, const char *nomem_msg, PyObject *exc, const char *msg)
{
    if (nomem) {
        PyErr_SetString(PyExc_MemoryError, nomem_msg);
        return -1;
    }
    return adopt<Destroy>(self, h, exc, msg);
}

// ---- constructor parameters -------------------------------------------------------------
// Each constructor checks its parameters against their ranges before the library create, so
// that a refused value is told as such and MemoryError means exhausted memory only.

// ValueError with the printf-formatted text ("n must be >= 2, got 1") unless `ok`; returns ok.
__attribute__((format(printf, 2, 3))) inline bool param_ok(bool ok, const char *fmt, ...)
{
    if (ok) return true;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    PyErr_SetString(PyExc_ValueError, text);
    return false;
}

// Puts a type's own leading text before the ValueError just set ("<lead>: n must be ..."), for
// the constructors whose refusals have always begun with it. Returns -1.
inline int lead_with(const char *lead)
{
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *text = value ? PyObject_Str(value) : nullptr;
    if (text) PyErr_Format(PyExc_ValueError, "%s: %U", lead, text);
    else PyErr_Restore(type, value, tb), type = value = tb = nullptr;
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return -1;
}

// The common ranges of real parameters, each naming the parameter and its range.
inline bool positive(const char *name, double v)
{
    return param_ok(std::isfinite(v) && v > 0, "%s must be a finite number > 0, got %g", name, v);
}
inline bool finite(const char *name, double v)
{
    return param_ok(std::isfinite(v), "%s must be a finite number, got %g", name, v);
}
inline bool non_negative(const char *name, double v)
{
    return param_ok(std::isfinite(v) && v >= 0, "%s must be a finite number >= 0, got %g", name, v);
}
inline bool probability(const char *name, double v)
{
    return param_ok(v > 0 && v < 1, "%s must lie in (0, 1), got %g", name, v);
}
// A count parsed with "K" holds a negative Python value as its two's complement: values of
// 2^63 and more are refused, shown as the negative number they most likely were.
inline bool at_least(const char *name, uint64_t v, uint64_t lo)
{
    if (v > (uint64_t)INT64_MAX && (long long)v >= -(1ll << 32))
        return param_ok(false, "%s must be >= %llu, got %lld", name, (unsigned long long)lo, (long long)v);
    if (v > (uint64_t)INT64_MAX)
        return param_ok(false, "%s must be below 2^63, got %llu", name, (unsigned long long)v);
    return param_ok(v >= lo, "%s must be >= %llu, got %llu", name, (unsigned long long)lo, (unsigned long long)v);
}

// Physical memory of the machine in bytes.
inline double machine_bytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? (double)pages * (double)page : 0x1p46;
}

// A construction whose estimated allocation (in bytes, as a double so that no product of
// parameters wraps) exceeds what any buffer may have or what the machine holds is refused
// before anything is allocated: MemoryError naming the type, the estimate and the memory.
inline bool memory_ok(const char *type, double bytes)
{
    const double have = machine_bytes();
    if (bytes <= have && bytes <= 0x1p46) return true;
    char text[192];
    std::snprintf(text, sizeof text, "%s would need about %.3g GB, more than this machine's %.3g GB of memory", type,
                  bytes / 1e9, have / 1e9);
    PyErr_SetString(PyExc_MemoryError, text);
    return false;
}

// End of a checked constructor: a null create is MemoryError `msg` when memory ran out and
// ValueError "`msg` (parameters refused)" otherwise; clear_errno() must precede the create.
inline bool created(const void *h, const char *msg)
{
    if (h) return true;
    if (errno == ENOMEM) PyErr_SetString(PyExc_MemoryError, msg);
    else PyErr_Format(PyExc_ValueError, "%s (parameters refused)", msg);
    return false;
}
template <auto Destroy> inline int adopt_checked(PyObject *self, void *h, const char *msg)
{
    if (!created(h, msg)) return -1;
    set_handle<Destroy>(self, h);
    return 0;
}

// Destroys the held object, if any, and clears the handle (a re-initialisation starts
// from a destroyed object, so a failed one leaves it destroyed).
template <auto Destroy> inline void clear_handle(PyObject *self)
{
    void *old = ((Obj *)self)->h;
    ((Obj *)self)->h = nullptr;
    drop<Destroy>((Obj *)self, old);
}

template <auto Destroy> PyObject *m_destroy(PyObject *self, PyObject *)
{
    clear_handle<Destroy>(self);
    Py_RETURN_NONE;
}
inline PyObject *m_enter(PyObject *self, PyObject *)
{
    Py_INCREF(self);
    return self;
}
inline PyObject *m_enter_live(PyObject *self, PyObject *)
{
    if (!live(self)) return nullptr;
    Py_INCREF(self);
    return self;
}
template <auto Destroy> PyObject *m_exit(PyObject *self, PyObject *) { return m_destroy<Destroy>(self, nullptr); }
// The same, ignoring keyword arguments too.
template <auto Destroy> PyObject *m_exit_any(PyObject *self, PyObject *, PyObject *)
{
    return m_destroy<Destroy>(self, nullptr);
}

// Deallocation: the library object, then (for types with buffers of their own) `Free`,
// then the Python object.
template <auto Destroy, void (*Free)(PyObject *) = nullptr> void dealloc(PyObject *self)
{
    clear_handle<Destroy>(self);
    if constexpr (Free != nullptr) Free(self);
    Py_TYPE(self)->tp_free(self);
}

// Calls a library function that takes only the object and returns nothing (reset).
template <auto F> PyObject *m_void(PyObject *self, PyObject *)
{
    auto h = live<std::remove_pointer_t<arg0_t<F>>>(self);
    if (!h) return nullptr;
    F(h);
    Py_RETURN_NONE;
}
// Calls a library function that takes only the object and returns a value (_max_out).
template <auto F> PyObject *m_value(PyObject *self, PyObject *)
{
    auto h = live<std::remove_pointer_t<arg0_t<F>>>(self);
    if (!h) return nullptr;
    return to_py(F(h));
}

// ---- state methods ---------------------------------------------------------------------
template <auto Bytes, bool Closed = false> PyObject *m_state_bytes(PyObject *self, PyObject *)
{
    auto h = live_or<std::remove_pointer_t<arg0_t<Bytes>>>(self, Closed);
    if (!h) return nullptr;
    return PyLong_FromUnsignedLongLong((unsigned long long)Bytes(h));
}
template <auto Bytes, auto Get, bool Closed = false> PyObject *m_get_state(PyObject *self, PyObject *)
{
    auto h = live_or<std::remove_pointer_t<arg0_t<Bytes>>>(self, Closed);
    if (!h) return nullptr;
    const uint64_t n = Bytes(h);
    if (n > (uint64_t)PY_SSIZE_T_MAX) return PyErr_NoMemory();
    PyObject *b = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)n);
    if (!b) return nullptr;
    Get(h, (uint8_t *)PyBytes_AS_STRING(b));
    return b;
}
// Fits(h, blob, len), when given, says which sizes Set reads (an older version's among them);
// without it only Bytes(h) does.
template <auto Bytes, auto Set, bool Closed = false, auto Fits = nullptr>
PyObject *m_set_state(PyObject *self, PyObject *blob)
{
    auto h = live_or<std::remove_pointer_t<arg0_t<Set>>>(self, Closed);
    if (!h) return nullptr;
    if (!PyBytes_Check(blob)) {
        PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
        return nullptr;
    }
    const uint64_t len = (uint64_t)PyBytes_GET_SIZE(blob);
    bool fits;
    if constexpr (std::is_same_v<decltype(Fits), std::nullptr_t>) fits = len == Bytes(h);
    else fits = Fits(h, (const uint8_t *)PyBytes_AS_STRING(blob), len);
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
        return nullptr;
    }
    if (Set(h, (const uint8_t *)PyBytes_AS_STRING(blob)) != 0) {
        PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
        return nullptr;
    }
    Py_RETURN_NONE;
}

#define KN_FN(f) ((PyCFunction)(void (*)(void))(f))

// Methods of exactly one positional argument (push(x), execute_ci16(iq), set_state(blob)):
// the handle is tested before the arguments are counted, as for every method that takes
// arguments, so a dead object reports "destroyed" however it is called. F has the METH_O
// signature; the method entry is {name, KN_ONE(F), doc}.
template <PyObject *(*F)(PyObject *, PyObject *), bool Closed = false>
PyObject *m_one(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    if (!live_or(self, Closed)) return nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_SetString(PyExc_TypeError, "this method takes no keyword arguments");
        return nullptr;
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "this method takes exactly one argument (%zd given)", nargs);
        return nullptr;
    }
    return F(self, args[0]);
}
#define KN_ONE_AS(closed, ...) KN_FN((::knpy::m_one<__VA_ARGS__, closed>)), METH_FASTCALL | METH_KEYWORDS
#define KN_ONE(...) KN_ONE_AS(false, __VA_ARGS__)

// destroy / __enter__ / __exit__ with the shared texts. TYPENAME is a string literal.
#define KN_LIFECYCLE_METHODS(destroy_fn, TYPENAME)                                                         \
    {"destroy", KN_FN(::knpy::m_destroy<destroy_fn>), METH_NOARGS,                                         \
     "destroy() -> None\n\nRelease the underlying C resources immediately."},                             \
    {"__enter__", KN_FN(::knpy::m_enter), METH_NOARGS,                                                     \
     "__enter__() -> " TYPENAME "\n\nEnter a context manager, returning this object."},                   \
    {"__exit__", KN_FN(::knpy::m_exit_any<destroy_fn>), METH_VARARGS | METH_KEYWORDS,                      \
     KN_SIG("__exit__($self, /, *args, **kwargs)")                                                         \
     "__exit__(*args) -> None\n\nExit a context manager, releasing the " TYPENAME "."}

// state_bytes / get_state / set_state over <prefix>_state_bytes, _get_state, _set_state;
// the _CLOSED form says "object is closed" after destroy() instead of "destroyed".
#define KN_STATE_METHODS_AS(prefix, closed)                                                               \
    {"state_bytes", KN_FN((::knpy::m_state_bytes<prefix##_state_bytes, closed>)), METH_NOARGS,            \
     "state_bytes() -> int\n\nSize in bytes of this object's serialized state."},                        \
    {"get_state", KN_FN((::knpy::m_get_state<prefix##_state_bytes, prefix##_get_state, closed>)),         \
     METH_NOARGS, "get_state() -> bytes\n\nSerialize this object's mutable state to bytes."},            \
    {"set_state", KN_ONE_AS(closed, ::knpy::m_set_state<prefix##_state_bytes, prefix##_set_state, closed>),  \
     KN_SIG("set_state($self, blob, /)") "set_state(blob) -> None\n\nRestore mutable state from a `get_state()` blob."}
#define KN_STATE_METHODS(prefix) KN_STATE_METHODS_AS(prefix, false)
// The same, for a type whose set_state also reads an older version's blob (prefix##_blob_fits).
#define KN_STATE_METHODS_VERSIONED(prefix)                                                                \
    {"state_bytes", KN_FN((::knpy::m_state_bytes<prefix##_state_bytes>)), METH_NOARGS,                    \
     "state_bytes() -> int\n\nSize in bytes of this object's serialized state."},                        \
    {"get_state", KN_FN((::knpy::m_get_state<prefix##_state_bytes, prefix##_get_state>)),                \
     METH_NOARGS, "get_state() -> bytes\n\nSerialize this object's mutable state to bytes."},            \
    {"set_state", KN_ONE((::knpy::m_set_state<prefix##_state_bytes, prefix##_set_state, false, prefix##_blob_fits>)), \
     KN_SIG("set_state($self, blob, /)") "set_state(blob) -> None\n\nRestore mutable state from a `get_state()` blob."}
#define KN_STATE_METHODS_CLOSED(prefix) KN_STATE_METHODS_AS(prefix, true)

// ---- text signatures -------------------------------------------------------------------
// The parameters a callable parses, ahead of its docstring: CPython serves them as
// __text_signature__ (inspect.signature) and drops them from __doc__, whose first line stays
// the docstring's own. In a table: KN_SIG("push($self, x, /)") "push(x) -> list\n\n...".
#define KN_SIG(sig) sig "\n--\n\n"

inline bool has_signature(const char *doc) { return doc && std::strstr(doc, ")\n--\n\n"); }

// Gives every argument-less method of a table that names no signature its only one,
// name($self, /). The texts live as long as the module. False with MemoryError set.
inline bool sign_noargs(PyMethodDef *m)
{
    for (; m && m->ml_name; ++m) {
        if (!(m->ml_flags & METH_NOARGS) || has_signature(m->ml_doc)) continue;
        const char *doc = m->ml_doc ? m->ml_doc : "";
        const size_t n = std::strlen(m->ml_name) + std::strlen(doc) + sizeof("($self, /)\n--\n\n");
        char *s = (char *)PyMem_RawMalloc(n);
        if (!s) {
            PyErr_NoMemory();
            return false;
        }
        std::snprintf(s, n, "%s($self, /)\n--\n\n%s", m->ml_name, doc);
        m->ml_doc = s;
    }
    return true;
}

// ---- types and modules -----------------------------------------------------------------
// Fills and readies a static, final type (no subclassing, no __dict__, no GC).
inline int ready_type(PyTypeObject *t, const char *name, const char *doc, Py_ssize_t basicsize,
                      PyMethodDef *methods, PyGetSetDef *getset, initproc init, destructor dealloc_fn)
{
    if (!sign_noargs(methods)) return -1;
    t->tp_name = name;
    t->tp_doc = doc;
    t->tp_basicsize = basicsize;
    t->tp_itemsize = 0;
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_methods = methods;
    t->tp_getset = getset;
    t->tp_init = init;
    t->tp_new = PyType_GenericNew;
    t->tp_dealloc = dealloc_fn;
    return PyType_Ready(t);
}

inline int add_type(PyObject *m, const char *name, PyTypeObject *t)
{
    Py_INCREF(t);
    if (PyModule_AddObject(m, name, (PyObject *)t) < 0) {
        Py_DECREF(t);
        return -1;
    }
    return 0;
}

// Index of `s` among `names`, or -1.
inline int text_code(const char *s, const char *const *names, int n)
{
    for (int i = 0; i < n; ++i)
        if (std::strcmp(s, names[i]) == 0) return i;
    return -1;
}

#ifdef KN_PY_MAIN
// NumPy's array interface; on failure an ImportError is set and -1 returned.
inline int import_numpy()
{
    import_array1(-1);
    return 0;
}
#endif

} // namespace knpy
