// Costas loop: per-sample de-rotation and accumulation, the period-end update, probes
// and the "CSTS" blob (an image of the record with the telemetry attachment blanked).
#include "sync/costas.h"

#include <cstdlib>

namespace {
// Runs a Costas carrier loop over blocks of cf32 samples. Each sample is de-rotated by the
// oscillator phase and added to a running sum, and after every period samples that sum drives
// costas_period_update, an averaged output sample and a telemetry emission. The partial sum and
// its sample count stay in the record between calls, so one period may span several blocks.
// Frequency setters restart the loop, while bandwidth setters only retune the gains. The state
// blob is written and read through one shared field list, so the writer and the reader walk the
// same order and padding.
constexpr char CSTS_TAG[4] = {'C', 'S', 'T', 'S'};
constexpr uint16_t CSTS_VERSION = 3;
constexpr uint64_t CSTS_BLOB = 232;

// Back to the start state at start_freq: oscillator at phase 0, empty sums, unlocked,
// the integrator preset so that the first period already runs at the start frequency.
void restart(costas *c)
{
    c->lf.integ = 0;
    lo_init(&c->osc, c->start_freq);
    c->prompt_acc = 0;
    c->acc_count = 0;
    c->prev_prompt = 0;
    c->have_prev = 0;
    c->lock_metric = 0;
    c->last_error = 0;
    c->lf.integ = (double)c->period * KN_TWO_PI * c->start_freq;
    lockdet_reset(&c->lock);
}

// One field list serves both directions: with Writer it copies the record into the blob, and with
// Reader it fills the record. The order and padding here fix the blob layout. The telemetry
// pointer and ids are not listed, so a restore keeps the current attachment.
template <class IO> void fields(IO &io, costas *c)
{
    io.f(c->osc.phase).f(c->osc.phase_inc).f(c->osc.norm_freq);
    io.f(c->lf.kp).f(c->lf.ki).f(c->lf.integ).f(c->lf.bn).f(c->lf.zeta).f(c->lf.scale);
    io.f(c->period).f(c->start_freq).f(c->bn).f(c->zeta).f(c->bn_fll).f(c->fll_gain);
    io.f(c->prompt_acc).f(c->acc_count).f(c->prev_prompt).f(c->have_prev).pad(4);
    io.f(c->lock_metric);
    io.f(c->lock.up_thresh).f(c->lock.down_thresh).f(c->lock.n_up).f(c->lock.n_down).f(c->lock.count)
        .f(c->lock.locked);
    io.f(c->last_error).pad(24);
}

struct Writer {
    kn_wr w;
    template <class T> Writer &f(const T &v) { w.put(v); return *this; }
    // Writer zeroes its padding bytes so the blob has no stray contents, while Reader just steps
    // over them.
    Writer &pad(size_t n) { std::memset(w.p, 0, n); w.p += n; return *this; }
};
struct Reader {
    kn_rd r;
    template <class T> Reader &f(T &v) { r.get(v); return *this; }
    Reader &pad(size_t n) { r.p += n; return *this; }
};
} // namespace

KN_API void costas_init(costas *c, uint64_t period, double bn, double zeta, double norm_freq, double bn_fll)
{
    // A zero period becomes 1, because period counts the samples per update and also divides the
    // output scaling and the frequency estimate.
    c->period = period ? period : 1;
    c->start_freq = norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->bn_fll = bn_fll;
    // The FLL gain is tied to its bandwidth here and again in costas_set_bn_fll, so the two stay
    // consistent.
    c->fll_gain = 4.0 * bn_fll;
    c->tlm = nullptr;
    for (int32_t &id : c->tlm_ids) id = 0;
    loop_filter_init(&c->lf, bn, zeta, 1.0);
    lockdet_init(&c->lock, 0.85, 0.78, 8, 32);
    restart(c);
}

KN_API costas *costas_create(uint64_t period, double bn, double zeta, double norm_freq, double bn_fll)
{
    costas *c = (costas *)std::calloc(1, sizeof(costas));
    if (c) costas_init(c, period, bn, zeta, norm_freq, bn_fll);
    return c;
}

KN_API void costas_destroy(costas *c) { std::free(c); }
KN_API void costas_reset(costas *c) { restart(c); }

KN_API void costas_set_norm_freq(costas *c, double f)
{
    c->start_freq = f;
    // Retuning restarts the loop, which drops the partial sum and the lock state; costas_configure
    // only changes gains and keeps the integrator.
    restart(c);
}

KN_API void costas_configure(costas *c, double bn, double zeta)
{
    c->bn = bn;
    c->zeta = zeta;
    loop_filter_configure(&c->lf, bn, zeta, 1.0);
}

KN_API void costas_set_bn(costas *c, double bn) { costas_configure(c, bn, c->zeta); }
KN_API double costas_get_bn(const costas *c) { return c->bn; }

KN_API void costas_set_bn_fll(costas *c, double bn_fll)
{
    c->bn_fll = bn_fll;
    c->fll_gain = 4.0 * bn_fll;
}

KN_API double costas_get_bn_fll(const costas *c) { return c->bn_fll; }

KN_API void costas_configure_lock(costas *c, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down)
{
    lockdet_configure(&c->lock, up_thresh, down_thresh, n_up, n_down);
}

KN_API double costas_get_norm_freq(const costas *c) { return c->osc.norm_freq; }

KN_API double costas_get_nco_freq(const costas *c)
{
    // Adds the proportional term of the last error, converted from radians per period to cycles
    // per sample. For example, kp 0.1, error 0.5 and period 10 add 0.1·0.5/2π/10 ≈ 0.0008.
    return c->osc.norm_freq + c->lf.kp * c->last_error / KN_TWO_PI / (double)c->period;
}

KN_API double costas_get_lock_metric(const costas *c) { return c->lock_metric; }
KN_API int32_t costas_get_locked(const costas *c) { return c->lock.locked; }
KN_API double costas_get_last_error(const costas *c) { return c->last_error; }

KN_API uint64_t costas_steps(costas *c, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    // The cf32 input is read as interleaved floats, real part first.
    const float *in = reinterpret_cast<const float *>(x);
    float ar = c->prompt_acc.real(), ai = c->prompt_acc.imag();
    uint64_t count = c->acc_count, written = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const uint32_t p = c->osc.phase;
        const float s = lo_sin_of(p), co = lo_cos_of(p);
        // phase_inc is read afresh on every sample, so any step the period update sets applies
        // from the next sample on.
        c->osc.phase = p + c->osc.phase_inc;
        const float xr = in[2 * k], xi = in[2 * k + 1];
        // These two lines multiply x by exp(-jp). For x = exp(jp) they add 1 to ar and 0 to ai, so
        // a carrier that matches the oscillator sums onto the real axis.
        ar += xr * co + xi * s;
        ai += xi * co - xr * s;
        if (++count < c->period) continue;
        const kn_cf32 P(ar, ai);
        // The update gets the raw sum, while the output gets the sum divided by period. For
        // example, period 4 and sum (8, 4) give output (2, 1).
        costas_period_update(c, P);
        // When out is full the loop still updates; only the averaged sample is dropped.
        if (written < cap) {
            const float per = (float)c->period;
            out[written++] = kn_cf32(ar / per, ai / per);
        }
        ar = ai = 0.0f;
        count = 0;
        costas_emit(c);
    }
    // The unfinished sum and count are saved so the next call continues the same period.
    c->prompt_acc = kn_cf32(ar, ai);
    c->acc_count = count;
    return written;
}

KN_API uint64_t costas_steps_max_out(void) { return 0; }

KN_API int32_t costas_set_telemetry(costas *c, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    static const char *const suffixes[4] = {".lock", ".e", ".freq", ".locked"};
    return kn_tlm_attach(c->tlm, c->tlm_ids, tlm, prefix, "car", suffixes, decim);
}

KN_API void costas_tlm_flush(costas *c) { costas_emit(c); }

KN_API uint64_t costas_state_bytes(const costas *) { return CSTS_BLOB; }

KN_API void costas_get_state(const costas *c, uint8_t *out)
{
    Writer w{kn_wr{kn_blob_write_header(out, CSTS_TAG, CSTS_VERSION, CSTS_BLOB)}};
    // fields takes a non-const record because Reader writes through it; Writer only reads it.
    fields(w, const_cast<costas *>(c));
}

KN_API int32_t costas_set_state(costas *c, const uint8_t *blob)
{
    // A header mismatch leaves the record untouched. Past the header, every listed field is
    // overwritten with no check on its value.
    if (kn_blob_check_header(blob, CSTS_TAG, CSTS_VERSION, CSTS_BLOB) != KN_OK) return KN_EREJECT;
    Reader r{kn_rd{blob + KN_BLOB_HDR}};
    fields(r, c);
    return KN_OK;
}
