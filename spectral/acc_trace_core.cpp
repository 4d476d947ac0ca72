// Per-bin trace accumulator.
#include "spectral/acc_trace_core.h"

#include <algorithm>

namespace {
// Tag written into, and required of, every state blob of this accumulator (version 1).
constexpr char kTag[4] = {'A', 'T', 'R', 'C'};
}

KN_API acc_trace *acc_trace_create(uint64_t n, unsigned mode, double alpha)
{
    // The switch in acc_trace_accumulate handles only modes 0 to 3, so any other mode is refused
    // here rather than left to do nothing.
    if (n == 0 || mode > 3) return nullptr;
    acc_trace *t = (acc_trace *)calloc(1, sizeof(acc_trace));
    if (!t) return nullptr;
    t->acc = (double *)kn_calloc(n, sizeof(double));
    if (!t->acc) {
        free(t);
        return nullptr;
    }
    t->n = n;
    t->mode = (int)mode;
    t->alpha = alpha;
    return t;
}

KN_API void acc_trace_destroy(acc_trace *t)
{
    if (!t) return;
    free(t->acc);
    free(t);
}

KN_API void acc_trace_reset(acc_trace *t)
{
    std::fill(t->acc, t->acc + t->n, 0.0);
    t->count = 0;
}

KN_API void acc_trace_accumulate(acc_trace *t, const float *v, uint64_t len)
{
    const uint64_t n = t->n;
    double *a = t->acc;
    // A short frame is dropped whole; a longer one contributes only its first n values.
    if (len < n) return;
    // In every mode the first frame is copied as it is, so maximum and minimum holds start from
    // real data rather than from the zeros of creation.
    if (t->count == 0) {
        std::copy(v, v + n, a);
        t->count = 1;
        return;
    }
    // c counts this frame too: the second frame gives c = 2 and a += (v - a) / 2, the mean of both
    // frames.
    const double c = (double)++t->count;
    switch (t->mode) {
    case 0:
        for (uint64_t i = 0; i < n; ++i) a[i] += ((double)v[i] - a[i]) / c;
        break;
    case 1:
        if (t->alpha >= 1.0) {
            std::copy(v, v + n, a);
        } else {
            const double al = t->alpha;
            for (uint64_t i = 0; i < n; ++i) a[i] += ((double)v[i] - a[i]) * al;
        }
        break;
    case 2:
        // std::max keeps a[i] when v[i] is NaN, and a NaN already in a[i] stays there.
        for (uint64_t i = 0; i < n; ++i) a[i] = std::max(a[i], (double)v[i]);
        break;
    case 3:
        for (uint64_t i = 0; i < n; ++i) a[i] = std::min(a[i], (double)v[i]);
        break;
    }
}

KN_API uint64_t acc_trace_value(const acc_trace *t, uint64_t, float *out, uint64_t cap)
{
    // Nothing is written before the first frame, although acc already holds zeros.
    if (t->count == 0) return 0;
    const uint64_t k = std::min(t->n, cap);
    for (uint64_t i = 0; i < k; ++i) out[i] = (float)t->acc[i];
    return k;
}

KN_API uint64_t acc_trace_value_max_out(const acc_trace *t) { return t->n; }

KN_API uint64_t acc_trace_state_bytes(const acc_trace *t) { return KN_BLOB_HDR + 8 + 8 * t->n; }

KN_API void acc_trace_get_state(const acc_trace *t, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, kTag, 1, acc_trace_state_bytes(t))};
    // The count precedes the n doubles, the order in which acc_trace_set_state reads them back.
    w.put<uint64_t>(t->count).bytes(t->acc, 8 * t->n);
}

KN_API int acc_trace_set_state(acc_trace *t, const uint8_t *blob)
{
    // The expected size comes from this trace's n, so a blob from a trace of another length is
    // refused; the count is not bounded.
    if (kn_blob_check_header(blob, kTag, 1, acc_trace_state_bytes(t)) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(t->count).bytes(t->acc, 8 * t->n);
    return KN_OK;
}
