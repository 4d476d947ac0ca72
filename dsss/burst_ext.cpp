// Types BurstDespreader, PolynomialPhaseEstimator and BurstDemod of module dsss.
#include <cmath>

#include "dsss/burst_demod_core.h"
#include "dsss/burst_despreader_core.h"
#include "dsss/dsss_ext.h"
#include "dsss/kn_slices.h"

namespace {

using knpy::Arr;

// Static type objects, filled in by ready_type in the ready functions at the end of this file.
PyTypeObject BurstDespreaderType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PpeType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject BurstDemodType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The despreader's streaming methods: the input in blocks of kBlock samples, which give
// exactly the result of one call (the kernel carries a partial period over and stops where
// the output is full), with a signal check between slices. An interrupt leaves the
// despreader having consumed a whole number of blocks.
constexpr uint64_t kBlock = 1 << 16;
// Parses x as complex64 and an optional out, then feeds the kernel one block per slice. The
// written count k advances the output pointer and shrinks the room. The kernel keeps its partial
// period in the despreader, so the blocks add up to one call's result.
template <class T, uint64_t (*Run)(burst_despreader *, const kn_cf32 *, uint64_t, T *, uint64_t)>
PyObject *despread_stream(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, int typenum)
{
    KN_CLAIM(burst_despreader, h, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    // The output is sized by len(x), as the steps and bits docstrings require.
    return knpy::with_out(out, typenum, x.size(), 0, false, [&](void *dst, uint64_t cap) {
        const kn_cf32 *in = x.data<kn_cf32>();
        const uint64_t n = x.size();
        uint64_t off = 0, k = 0;
        knpy::in_slices([&] {
            // For example, n = 150000 runs as blocks of 65536, 65536 and 18928 samples.
            const uint64_t b = n - off < kBlock ? n - off : kBlock;
            k += Run(h, in + off, b, (T *)dst + k, cap - k);
            off += b;
            // The slices go on while input remains and the output has room; once it is full, the
            // kernel would consume nothing more.
            return off < n && k < cap;
        });
        return k;
    });
}

// Parses (name, count) for the methods that take a code and a repetition count.
bool code_count_args(PyObject *args, PyObject *kw, const char *code_name, const char *count_name, Arr &code,
                     uint64_t &count)
{
    // The keyword names come from the caller, so the same parser serves set_acq ("acq_code",
    // "acq_reps") and set_preamble ("acq_code", "reps").
    const char *kwlist[] = {code_name, count_name, nullptr};
    PyObject *co;
    // Both arguments are required; the count goes through to_u64 into a uint64.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO&", (char **)kwlist, &co, knpy::to_u64, &count)) return false;
    code = knpy::input(co, NPY_UINT8);
    // False when the code cannot be converted to a uint8 array.
    return (bool)code;
}

// ---- BurstDespreader ---------------------------------------------------------------------
int BurstDespreader_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"code", "sf", "sps", "init_norm_freq", "init_chip_phase", "bn_carrier",
                                   "bn_code", nullptr};
    PyObject *code_o;
    // Defaults matching the signature in kBurstDespreaderDoc.
    uint64_t sf = 1, sps = 2;
    double f0 = 0.0, ph0 = 0.0, bn_car = 0.05, bn_code = 0.01;
    // Clears the object's handle with burst_despreader_destroy before parsing, so a failed
    // re-initialisation holds no earlier despreader.
    knpy::clear_handle<burst_despreader_destroy>(self);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&dddd", (char **)kwlist, &code_o, knpy::to_u64, &sf,
                                     knpy::to_u64, &sps, &f0, &ph0, &bn_car, &bn_code))
        return -1;
    Arr code = knpy::input(code_o, NPY_UINT8);
    if (!code) return -1;
    // The core's limits are checked here first so each gets its own Python message. The memory
    // check uses an estimate of 64 bytes per sample of a data symbol, e.g. sf = 1023 and sps = 4
    // give 261,888 bytes.
    if (!knpy::param_ok(sf >= 1 && sf <= code.size(), "sf must lie in 1 to len(code) = %llu, got %llu",
                        (unsigned long long)code.size(), (unsigned long long)sf) ||
        !knpy::at_least("sps", sps, 2) || !knpy::finite("init_norm_freq", f0) || !knpy::finite("init_chip_phase", ph0) ||
        !knpy::finite("bn_carrier", bn_car) || !knpy::finite("bn_code", bn_code) ||
        !knpy::memory_ok("BurstDespreader", 64.0 * (double)sf * (double)sps))
        return -1;
    knpy::clear_errno();
    burst_despreader *d =
        burst_despreader_create(code.data<uint8_t>(), code.size(), sf, sps, f0, ph0, bn_car, bn_code);
    // Stores d in the object, or reports the given message when the create call returned null.
    return knpy::adopt_checked<burst_despreader_destroy>(self, d, "burst_despreader_create returned NULL");
}

PyObject *BurstDespreader_steps(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    // The numpy type must match T: complex64 for prompts.
    return despread_stream<kn_cf32, burst_despreader_steps>(self, args, nargs, kwnames, NPY_COMPLEX64);
}
PyObject *BurstDespreader_bits(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    // uint8 for hard bits, one per data symbol.
    return despread_stream<uint8_t, burst_despreader_bits>(self, args, nargs, kwnames, NPY_UINT8);
}

// An empty code array passes size 0, which set_acq treats as turning the preamble off.
PyObject *BurstDespreader_set_acq(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(burst_despreader, d, self);
    Arr code;
    uint64_t reps;
    if (!code_count_args(args, kw, "acq_code", "acq_reps", code, reps)) return nullptr;
    burst_despreader_set_acq(d, code.data<uint8_t>(), code.size(), reps);
    Py_RETURN_NONE;
}

// The Python methods of BurstDespreader. steps and bits use the fast-call form; the read-only
// helpers take no arguments.
PyMethodDef BurstDespreader_methods[] = {
    {"steps", KN_FAST(BurstDespreader_steps),
     KN_SIG("steps($self, x, out=None)")
     "steps(x, out=None) -> ndarray[complex64]\n\nDespread a block of samples: one prompt symbol (normalised by "
     "the period length) per completed data-code period; preamble periods emit nothing. out needs len(x) "
     "elements."},
    {"bits", KN_FAST(BurstDespreader_bits),
     KN_SIG("bits($self, x, out=None)")
     "bits(x, out=None) -> ndarray[uint8]\n\nAs steps, one hard bit per data symbol: 1 for a non-negative real "
     "part of the prompt, else 0."},
    {"steps_max_out", KN_FN(knpy::m_value<burst_despreader_steps_max_out>), METH_NOARGS,
     "steps_max_out() -> int\n\n0: size the output by the input length."},
    {"bits_max_out", KN_FN(knpy::m_value<burst_despreader_bits_max_out>), METH_NOARGS,
     "bits_max_out() -> int\n\n0: size the output by the input length."},
    {"set_acq", KN_FN(BurstDespreader_set_acq), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("set_acq($self, acq_code, acq_reps)")
     "set_acq(acq_code, acq_reps) -> None\n\nArm an unmodulated preamble of acq_reps periods of acq_code, "
     "tracked before the data code; an empty code or 0 repetitions turns the preamble off."},
    {"reset", KN_FN(knpy::m_void<burst_despreader_reset>), METH_NOARGS,
     "reset() -> None\n\nBack to the start state (loops, phases, statistics; the preamble is re-armed)."},
    KN_STATE_METHODS(burst_despreader),
    KN_LIFECYCLE_METHODS(burst_despreader_destroy, "BurstDespreader"),
    {nullptr, nullptr, 0, nullptr},
};

// A loop setting that must be a finite number: anything else is refused before the object
// sees it (the library ignores it; a carrier or loop built on it could never lock).
template <void (*Set)(burst_despreader *, double)> int finite_setter(PyObject *self, PyObject *value, void *name)
{
    // Anything not convertible to a float fails here with the parser's own error.
    double v;
    if (!PyArg_Parse(value, "d", &v)) return -1;
    // The attribute name arrives as the closure pointer from the getset table below and is used in
    // the ValueError.
    if (!std::isfinite(v)) {
        PyErr_Format(PyExc_ValueError, "%s must be finite", (const char *)name);
        return -1;
    }
    // The value is parsed again by double_setter, which calls the core setter.
    return knpy::double_setter<Set>(self, value, nullptr);
}

// The three tunable loop settings use finite_setter with their names as closure; the statistics
// have no setter and are read-only.
PyGetSetDef BurstDespreader_getset[] = {
    {"bn_carrier", knpy::getter<burst_despreader_get_bn_carrier>, finite_setter<burst_despreader_set_bn_carrier>,
     "Carrier loop bandwidth (per code period).", (void *)"bn_carrier"},
    {"bn_code", knpy::getter<burst_despreader_get_bn_code>, finite_setter<burst_despreader_set_bn_code>,
     "Code loop bandwidth (per code period).", (void *)"bn_code"},
    {"norm_freq", knpy::getter<burst_despreader_get_norm_freq>, finite_setter<burst_despreader_set_norm_freq>,
     "Carrier frequency, cycles per sample.", (void *)"norm_freq"},
    {"code_phase", knpy::getter<burst_despreader_get_code_phase>, nullptr, "Code phase within the period, chips.",
     nullptr},
    {"lock_metric", knpy::getter<burst_despreader_get_lock_metric>, nullptr,
     "Mean |Re P| / |P| over the payload symbols (1.0 when locked and clean).", nullptr},
    {"snr_est", knpy::getter<burst_despreader_get_snr_est>, nullptr,
     "Linear SNR estimate over the payload, (sum Re^2 - sum Im^2) / sum Im^2.", nullptr},
    {"lock_stat", knpy::getter<burst_despreader_get_lock_stat>, nullptr,
     "sqrt(stat_n * sum Re^2 / sum Im^2) over the payload (0 before any payload symbol).", nullptr},
    {"stat_n", knpy::getter<burst_despreader_get_stat_n>, nullptr, "Payload symbols in the statistics.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kBurstDespreaderDoc =
    KN_SIG("BurstDespreader(code, sf=1, sps=2, init_norm_freq=0.0, init_chip_phase=0.0, bn_carrier=0.05, bn_code=0.01)")
    "Despread one BPSK DSSS burst with its own carrier and code loops.\n\n"
    "BurstDespreader(code, sf=1, sps=2, init_norm_freq=0.0, init_chip_phase=0.0, bn_carrier=0.05, bn_code=0.01)\n\n"
    "code: data chips (low bit, 1 meaning -1); sf chips per symbol (1 <= sf <= len(code)), sps >= 2 samples per "
    "chip. Both loops update once per code period; set_acq arms a preamble pulled in with a full-range phase "
    "discriminator. State blob \"BDSP\".";

// ---- PolynomialPhaseEstimator ------------------------------------------------------------------
PyStructSequence_Field estimate_fields[] = {
    {"freq_norm", "Frequency, cycles per sample."},
    {"rate_norm", "Chirp rate, cycles per sample squared."},
    {"snr_db", "Peak over mean level of the winning spectrum, dB."},
    {nullptr, nullptr},
};
// Three fields, all visible; the type object is made on the first estimate and reused afterwards.
PyStructSequence_Desc estimate_desc = {"kelvane.dsss.PolynomialPhaseEstimate", nullptr, estimate_fields, 3};
PyTypeObject *estimate_type = nullptr;

int Ppe_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"max_len", "max_rate", nullptr};
    // The default max_len of 4096 and a max_rate of 0, which turns the rate search off.
    uint64_t max_len = 4096;
    double max_rate = 0.0;
    knpy::clear_handle<ppe_destroy>(self);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&d", (char **)kwlist, knpy::to_u64, &max_len, &max_rate))
        return -1;
    // The transform has about 4 x max_len points (8 x the power of two below max_len).
    if (!knpy::at_least("max_len", max_len, 4) || !knpy::non_negative("max_rate", max_rate) ||
        !knpy::memory_ok("PolynomialPhaseEstimator", 600.0 * (double)max_len))
        return -1;
    knpy::clear_errno();
    return knpy::adopt_checked<ppe_destroy>(self, knpy::create_unlocked([&] { return ppe_create(max_len, max_rate); }),
                                            "ppe_create returned NULL");
}

// The search is split into steps so that a signal check can run between them. It begins on the
// first slice, runs one step per slice until ppe_estimate_run returns 0, and then reads the
// result.
PyObject *Ppe_estimate(PyObject *self, PyObject *xo)
{
    KN_CLAIM(ppe, p, self);
    Arr x = knpy::input(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    // The result type is created on first use; if that fails, the call returns null before any
    // search.
    if (!estimate_type && !(estimate_type = PyStructSequence_NewType(&estimate_desc))) return nullptr;
    bool first = true;
    const bool done = knpy::in_slices([&] {
        // Begin runs only once, so later slices continue the same search instead of restarting it.
        if (first) ppe_estimate_begin(p, x.data<kn_cf32>(), x.size());
        first = false;
        return ppe_estimate_run(p, 1) != 0;
    });
    // An interrupted search returns null here without calling ppe_estimate_end.
    if (!done) return nullptr;
    const ppe_estimate_t e = ppe_estimate_end(p);
    PyObject *r = PyStructSequence_New(estimate_type);
    if (!r) return nullptr;
    const double v[3] = {e.freq_norm, e.rate_norm, e.snr_db};
    for (int i = 0; i < 3; ++i) {
        PyObject *f = PyFloat_FromDouble(v[i]);
        // On a failed float, the partly filled tuple is released; SET_ITEM takes over the
        // reference of each float stored.
        if (!f) {
            Py_DECREF(r);
            return nullptr;
        }
        PyStructSequence_SET_ITEM(r, i, f);
    }
    return r;
}

PyMethodDef Ppe_methods[] = {
    {"estimate", KN_ONE(Ppe_estimate),
     KN_SIG("estimate($self, x, /)")
     "estimate(x) -> PolynomialPhaseEstimate\n\nFrequency, chirp rate and peak-to-mean level of a complex64 "
     "sequence of 4 to max_len samples (all zero outside that range; NaN when a sample is not finite). The "
     "search is sized for len(x), so its cost follows the input; Ctrl-C interrupts it (KeyboardInterrupt)."},
    {"reset", KN_FN(knpy::m_void<ppe_reset>), METH_NOARGS, "reset() -> None\n\nNo state is kept: does nothing."},
    KN_LIFECYCLE_METHODS(ppe_destroy, "PolynomialPhaseEstimator"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef Ppe_getset[] = {
    {"max_len", knpy::getter<+[](ppe *p) { return p->max_len; }>, nullptr, "Longest accepted input.", nullptr},
    {"nfft", knpy::getter<+[](ppe *p) { return p->nfft; }>, nullptr, "Transform length.", nullptr},
    {"n_rate", knpy::getter<+[](ppe *p) { return p->n_rate; }>, nullptr, "Chirp-rate hypotheses.", nullptr},
    {"max_rate", knpy::getter<+[](ppe *p) { return p->max_rate; }>, nullptr,
     "Half-span of the rate search, cycles per sample squared.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kPpeDoc =
    KN_SIG("PolynomialPhaseEstimator(max_len=4096, max_rate=0.0)")
    "Estimate frequency and chirp rate of a short complex sequence.\n\n"
    "PolynomialPhaseEstimator(max_len=4096, max_rate=0.0)\n\n"
    "De-chirps the Kaiser-windowed sequence for every rate hypothesis in [-max_rate, max_rate], transforms it "
    "zero-padded to nfft points and takes the strongest peak, refined in frequency and across hypotheses. "
    "max_len >= 4, max_rate >= 0 (0: no rate search).";

// ---- BurstDemod ----------------------------------------------------------------------------------
int BurstDemod_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"data_code", "spc", "chip_rate", "carrier_hz", "max_rate", "frame_syms",
                                   "est_segments", nullptr};
    PyObject *code_o;
    // frame_syms 0 is accepted here; the core then never finds a frame.
    uint64_t spc = 4, frame_syms = 0, est_segments = 10;
    double chip_rate = 1e6, carrier_hz = 0.0, max_rate = 0.0;
    knpy::clear_handle<burst_demod_destroy>(self);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&dddO&O&", (char **)kwlist, &code_o, knpy::to_u64, &spc,
                                     &chip_rate, &carrier_hz, &max_rate, knpy::to_u64, &frame_syms, knpy::to_u64,
                                     &est_segments))
        return -1;
    Arr code = knpy::input(code_o, NPY_UINT8);
    if (!code) return -1;
    // Unlike the despreader, spc may be 1. The memory estimate is 64 bytes per sample of a data
    // symbol.
    if (!knpy::param_ok(code.size() >= 1, "data_code must hold at least 1 chip") || !knpy::at_least("spc", spc, 1) ||
        !knpy::positive("chip_rate", chip_rate) || !knpy::non_negative("max_rate", max_rate) ||
        !knpy::at_least("est_segments", est_segments, 1) ||
        !knpy::memory_ok("BurstDemod", 64.0 * (double)code.size() * (double)spc))
        return -1;
    knpy::clear_errno();
    // The demodulator is built through create_unlocked, as the estimator is.
    burst_demod *d = knpy::create_unlocked([&] {
        return burst_demod_create(code.data<uint8_t>(), code.size(), spc, chip_rate, carrier_hz, max_rate, frame_syms,
                                  est_segments);
    });
    return knpy::adopt_checked<burst_demod_destroy>(self, d, "burst_demod_create returned NULL");
}

PyObject *BurstDemod_demod(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    KN_CLAIM(burst_demod, h, self);
    Arr x;
    PyObject *out;
    if (!knpy::x_out_args(args, nargs, kwnames, NPY_COMPLEX64, x, out)) return nullptr;
    // A long burst is one call that asks between its stages whether to go on: Ctrl-C stops it
    // with KeyboardInterrupt and leaves the demodulator as one that found no frame.
    return knpy::with_out(out, NPY_UINT8, x.size(), burst_demod_demod_max_out(h), false, [&](void *dst, uint64_t cap) {
        knpy::signal_poll poll;
        // The hook points at this call's local poll object, so it is cleared again after the call
        // and no pointer to it outlives the call.
        h->poll = knpy::signal_poll::ask;
        h->poll_ctx = &poll;
        poll.begin();
        // Returns the hard bits of the frame, or 0 when none was found or the poll stopped it.
        const uint64_t k = burst_demod_demod(h, x.data<kn_cf32>(), x.size(), (uint8_t *)dst, cap);
        poll.end();
        h->poll = nullptr;
        h->poll_ctx = nullptr;
        return k;
    });
}

// Read-back of the last frame: (count=1, out=None), out needs frame_syms elements.
template <class T, uint64_t (*Read)(const burst_demod *, uint64_t, T *, uint64_t)>
PyObject *readback(PyObject *self, PyObject *args, PyObject *kw, int typenum)
{
    // count is parsed only to keep the signature; the core ignores it.
    KN_LIVE(burst_demod, d, self);
    static const char *kwlist[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", (char **)kwlist, &count, &out)) return nullptr;
    // The output is sized by frame_syms; Read copies min(frame count, cap) and returns that count,
    // 0 when the last demod found no frame.
    return knpy::with_out(out, typenum, 0, d->frame_syms, false,
                          [&](void *dst, uint64_t cap) { return Read(d, (uint64_t)count, (T *)dst, cap); });
}
PyObject *BurstDemod_symbols(PyObject *self, PyObject *args, PyObject *kw)
{
    return readback<kn_cf32, burst_demod_symbols>(self, args, kw, NPY_COMPLEX64);
}
PyObject *BurstDemod_llrs(PyObject *self, PyObject *args, PyObject *kw)
{
    return readback<float, burst_demod_llrs>(self, args, kw, NPY_FLOAT32);
}

PyObject *BurstDemod_set_preamble(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(burst_demod, d, self);
    Arr code;
    uint64_t reps;
    if (!code_count_args(args, kw, "acq_code", "reps", code, reps)) return nullptr;
    // An empty code or reps 0 leaves the previous preamble in place, unlike the despreader's
    // set_acq.
    burst_demod_set_preamble(d, code.data<uint8_t>(), code.size(), reps);
    Py_RETURN_NONE;
}

PyObject *BurstDemod_set_sync(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(burst_demod, d, self);
    static const char *kwlist[] = {"sync", nullptr};
    PyObject *so;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char **)kwlist, &so)) return nullptr;
    Arr sync = knpy::input(so, NPY_UINT8);
    if (!sync) return nullptr;
    // An empty array is ignored by the core and the previous sync word stays.
    burst_demod_set_sync(d, sync.data<uint8_t>(), sync.size());
    Py_RETURN_NONE;
}

PyObject *BurstDemod_set_prior(PyObject *self, PyObject *args, PyObject *kw)
{
    KN_LIVE(burst_demod, d, self);
    static const char *kwlist[] = {"f0_coarse", "start", nullptr};
    double f0;
    uint64_t start;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dO&", (char **)kwlist, &f0, knpy::to_u64, &start)) return nullptr;
    // Both values apply to the next demod only; start indexes that call's input.
    burst_demod_set_prior(d, f0, start);
    Py_RETURN_NONE;
}

// The Python methods of BurstDemod; the read-backs take the keyword form, and the max_out helpers
// take one positional argument.
PyMethodDef BurstDemod_methods[] = {
    {"demod", KN_FAST(BurstDemod_demod),
     KN_SIG("demod($self, x, out=None)")
     "demod(x, out=None) -> ndarray[uint8]\n\nDemodulate one burst (preamble at the prior's start): the "
     "frame_syms hard bits of the frame, sync word first, or an empty result when no frame was found. out needs "
     "max(len(x), frame_syms) elements."},
    {"demod_max_out", KN_FN(knpy::m_value<burst_demod_demod_max_out>), METH_NOARGS,
     "demod_max_out() -> int\n\nframe_syms."},
    {"symbols", KN_FN(BurstDemod_symbols), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("symbols($self, count=1, out=None)")
     "symbols(count=1, out=None) -> ndarray[complex64]\n\nDerotated frame symbols of the last demod (unit mean "
     "|Re|); count is ignored. out needs frame_syms elements."},
    {"llrs", KN_FN(BurstDemod_llrs), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("llrs($self, count=1, out=None)")
     "llrs(count=1, out=None) -> ndarray[float32]\n\nBit LLRs of the last demod, positive for bit 0; count is "
     "ignored. out needs frame_syms elements."},
    {"symbols_max_out", KN_ONE(dsss_max_out<burst_demod_symbols_max_out>),
     KN_SIG("symbols_max_out($self, n, /)") "symbols_max_out(n) -> int\n\nframe_syms (n is ignored)."},
    {"llrs_max_out", KN_ONE(dsss_max_out<burst_demod_llrs_max_out>),
     KN_SIG("llrs_max_out($self, n, /)") "llrs_max_out(n) -> int\n\nframe_syms (n is ignored)."},
    {"set_preamble", KN_FN(BurstDemod_set_preamble), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("set_preamble($self, acq_code, reps)")
     "set_preamble(acq_code, reps) -> None\n\nThe preamble: acq_code sent reps times (ignored for an empty code "
     "or 0 repetitions)."},
    {"set_sync", KN_FN(BurstDemod_set_sync), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("set_sync($self, sync)")
     "set_sync(sync) -> None\n\nThe sync word that opens every frame, one bit per byte (ignored when empty)."},
    {"set_prior", KN_FN(BurstDemod_set_prior), METH_VARARGS | METH_KEYWORDS,
     KN_SIG("set_prior($self, f0_coarse, start)")
     "set_prior(f0_coarse, start) -> None\n\nCoarse frequency (cycles per sample) and the preamble's first "
     "sample in the next demod's input."},
    {"reset", KN_FN(knpy::m_void<burst_demod_reset>), METH_NOARGS,
     "reset() -> None\n\nClear the frame read-backs (offset, symbol count, estimates)."},
    KN_LIFECYCLE_METHODS(burst_demod_destroy, "BurstDemod"),
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute of BurstDemod is read-only and reflects the last demod or the construction.
PyGetSetDef BurstDemod_getset[] = {
    {"frame_offset", knpy::getter<burst_demod_get_frame_offset>, nullptr,
     "Symbol index of the sync word in the last demod.", nullptr},
    {"n_symbols", knpy::getter<burst_demod_get_n_symbols>, nullptr, "Symbols despread in the last demod.", nullptr},
    {"frame_syms", knpy::getter<burst_demod_get_frame_syms>, nullptr, "Symbols per frame.", nullptr},
    {"est_freq_hz", knpy::getter<burst_demod_get_est_freq_hz>, nullptr, "Frequency estimate, Hz.", nullptr},
    {"est_rate_hz", knpy::getter<burst_demod_get_est_rate_hz>, nullptr, "Chirp-rate estimate, Hz/s.", nullptr},
    {"est_snr_db", knpy::getter<burst_demod_get_est_snr_db>, nullptr,
     "Peak-to-mean level of the last preamble estimate, dB.", nullptr},
    {"est_n0", knpy::getter<burst_demod_get_est_n0>, nullptr,
     "Noise level of the unit-amplitude frame symbols (the LLRs' noise).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kBurstDemodDoc =
    KN_SIG("BurstDemod(data_code, spc=4, chip_rate=1000000.0, carrier_hz=0.0, max_rate=0.0, frame_syms=0, "
           "est_segments=10)")
    "Demodulate DSSS BPSK bursts feed-forward.\n\n"
    "BurstDemod(data_code, spc=4, chip_rate=1e6, carrier_hz=0.0, max_rate=0.0, frame_syms=0, est_segments=10)\n\n"
    "Estimates frequency and chirp rate on the preamble (set_preamble), refines them on the squared data "
    "symbols, despreads the data, finds the sync word (set_sync) and removes its phase. carrier_hz > 0 scales "
    "the chip clock by the code Doppler; max_rate (cycles per sample squared) > 0 enables the rate search.";

} // namespace

// Fills in BurstDespreaderType; this must succeed before dsss_burst_despreader_add can register
// it.
int dsss_burst_despreader_ready(void)
{
    return knpy::ready_type(&BurstDespreaderType, "dsss.BurstDespreader", kBurstDespreaderDoc, sizeof(knpy::Obj),
                            BurstDespreader_methods, BurstDespreader_getset, BurstDespreader_init,
                            knpy::dealloc<burst_despreader_destroy>);
}
int dsss_burst_despreader_add(PyObject *m) { return knpy::add_type(m, "BurstDespreader", &BurstDespreaderType); }

int dsss_burst_demod_ready(void)
{
    // The estimator's type is readied first; a failure stops before BurstDemod is touched.
    if (knpy::ready_type(&PpeType, "dsss.PolynomialPhaseEstimator", kPpeDoc, sizeof(knpy::Obj), Ppe_methods,
                         Ppe_getset, Ppe_init, knpy::dealloc<ppe_destroy>) < 0)
        return -1;
    return knpy::ready_type(&BurstDemodType, "dsss.BurstDemod", kBurstDemodDoc, sizeof(knpy::Obj),
                            BurstDemod_methods, BurstDemod_getset, BurstDemod_init, knpy::dealloc<burst_demod_destroy>);
}
int dsss_burst_demod_add(PyObject *m)
{
    // Both types are added in the same order as they were readied; the first failure returns -1.
    if (knpy::add_type(m, "PolynomialPhaseEstimator", &PpeType) < 0) return -1;
    return knpy::add_type(m, "BurstDemod", &BurstDemodType);
}
