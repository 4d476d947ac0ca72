// Despreader: the per-sample kernel (carrier wipe through the sine table, then the code
// loop's correlation), the period-end updates of both loops on the one prompt, bit
// synchronisation, composite telemetry and the "DSPR" blob.
#include "dsss/despreader_core.h"
#include "sync/mix_kern.h"

#include <cstdio>

namespace {

// The blob is laid out as the header, the carrier-loop blob at CSTS_AT, the code-loop blob at
// DLL_AT, the flip histogram at HIST_AT (8 bytes per counter, present only when periods_per_bit >=
// 2), then BIT_STATE bytes of bit state.
constexpr char DSPR_TAG[4] = {'D', 'S', 'P', 'R'};
constexpr uint16_t DSPR_VERSION = 4;
constexpr uint64_t CSTS_AT = KN_BLOB_HDR;  // nested carrier-loop blob
constexpr uint64_t CSTS_LEN = 232;
constexpr uint64_t DLL_AT = CSTS_AT + CSTS_LEN;  // nested code-loop blob (one segment)
constexpr uint64_t DLL_LEN = 480;
constexpr uint64_t HIST_AT = DLL_AT + DLL_LEN;
// The 40 bytes are period_count, bit_phase, bit_periods and bit_sum at 8 bytes each, then
// prev_sign and have_prev at 4 bytes each, written in that order by despreader_get_state.
constexpr uint64_t BIT_STATE = 40;  // period counter, bit phase, bit periods, bit sum, signs

// A histogram exists only for 2 or more periods per bit; with one period each prompt is its own
// bit and there is no boundary to find.
bool has_hist(const despreader *d) { return d->periods_per_bit >= 2; }

// Zeroes the flip counters and the bit accumulation; periods_per_bit and the hist allocation stay,
// so init and reset can both call it.
void clear_bits(despreader *d)
{
    if (has_hist(d)) std::memset(d->hist, 0, d->periods_per_bit * sizeof(uint64_t));
    d->period_count = 0;
    d->bit_phase = 0;
    d->bit_periods = 0;
    d->bit_sum = 0.0;
    d->prev_sign = 0;
    d->have_prev = 0;
}

// Samples per code period (the loops' own counts, each 0 taken as 1 at set-up).
double period_len(const despreader *d) { return (double)d->code_loop.spc * (double)d->code_loop.code_len; }

// Runs over x until a code period completes; returns the samples consumed. Chunks of x are
// de-rotated by the carrier oscillator, then correlated by the code loop; the oscillator
// advances by the samples the loop took.
__attribute__((noinline)) uint64_t run_to_period_end(despreader *d, const kn_cf32 *x, uint64_t n, bool &wrapped)
{
    // y is a stack buffer, so the carrier wipe never runs more than 256 samples ahead of the code
    // loop.
    constexpr uint64_t CHUNK = 256;
    kn_cf32 y[CHUNK];
    dll_hot h(&d->code_loop);
    // The phase is a 32-bit accumulator worked on in a local and stored at the end; unsigned
    // wrap-around is one full oscillator cycle.
    uint32_t ph = d->car_loop.osc.phase;
    const uint32_t inc = d->car_loop.osc.phase_inc;
    const kn_mix_fn mix = kn_mix();
    uint64_t k = 0;
    wrapped = false;
    while (k < n) {
        const uint64_t c = n - k < CHUNK ? n - k : CHUNK;
        // The whole chunk is de-rotated, but the code loop may stop inside it at a period end.
        mix(lo_sin_lut, ph, inc, reinterpret_cast<const float *>(x + k), c, reinterpret_cast<float *>(y), true);
        const uint64_t used = dll_run_samples(h, y, c, INFINITY, wrapped);
        // Only consumed samples advance the phase, so samples de-rotated past the period end are
        // de-rotated again, from the right phase, on the next call. Example: c = 256, used = 100
        // gives ph += 100 * inc, and the next call starts at x[k + 100].
        ph += (uint32_t)used * inc;
        k += used;
        // Stopping at the period end lets the caller run the loop updates, which change the
        // oscillator and the code rate, before any later sample is processed.
        if (wrapped) break;
    }
    // The code loop's working copy in h and the phase are written back, so period_end and the next
    // call see this chunk's accumulation.
    h.store(&d->code_loop);
    d->car_loop.osc.phase = ph;
    return k;
}

// Period end: code update, carrier update on the code loop's prompt, one code-lock look;
// returns the normalised prompt and clears the arms for the next period.
kn_cf32 period_end(despreader *d)
{
    dll *cl = &d->code_loop;
    // The code loop updates from its early and late arms before they are cleared below, and the
    // carrier loop takes the unnormalised prompt of the same period.
    dll_update_code(cl);
    costas_period_update(&d->car_loop, cl->prompt);
    const double len = period_len(d);
    dll_lock_look(cl, len);
    // Dividing by the period length makes the output independent of sps and code length: with spc
    // 4 and 1023 chips, per = 4092, so a prompt of 4092 + 0i becomes 1 + 0i.
    const float per = (float)len;
    const kn_cf32 out(cl->prompt.real() / per, cl->prompt.imag() / per);
    // The arms are cleared only after the updates and the lock look have used them, and before the
    // next period accumulates into them.
    cl->early = cl->prompt = cl->late = kn_cf32(0.0f, 0.0f);
    dll_lock_epoch(cl);
    return out;
}

void flush(despreader *d)
{
    // Both loops' pending telemetry is pushed once per code period, after their updates.
    costas_tlm_flush(&d->car_loop);
    dll_tlm_flush(&d->code_loop);
}

// One period's prompt into the bit synchroniser; true with `bit` set when a bit is complete.
bool next_bit(despreader *d, float r, uint8_t &bit)
{
    // With fewer than 2 periods per bit each prompt is one bit, decided by the sign of its real
    // part; 0.0 gives 1.
    const uint64_t K = d->periods_per_bit;
    if (K < 2) {
        d->period_count += 1;
        bit = r >= 0.0f ? 1 : 0;
        return true;
    }
    // at is this period's position within the bit. A sign change from the previous prompt adds a
    // vote that a bit starts here. Example: K = 20, period_count = 41 gives at = 1.
    const uint64_t at = d->period_count % K;
    const int32_t sign = r < 0.0f ? -1 : 1;
    if (d->have_prev && sign != d->prev_sign) d->hist[at] += 1;
    d->prev_sign = sign;
    d->have_prev = 1;
    // The boundary is the phase with the most flips; ties go to the lowest index because the
    // comparison is strict. It is chosen again every period, so bit_phase can move as votes build
    // up.
    uint64_t best = 0;
    for (uint64_t i = 1; i < K; ++i)
        if (d->hist[i] > d->hist[best]) best = i;
    d->bit_phase = best;
    d->period_count += 1;
    // Away from the boundary the prompt joins the current bit.
    if (at != best) {
        d->bit_sum += r;
        d->bit_periods += 1;
        return false;
    }
    // At the boundary the accumulated bit is decided and a new one is started with this prompt. It
    // is reported only if it spans exactly K periods, so the partial bit before the first boundary
    // is dropped, and so is any bit shortened or stretched by a boundary move.
    const bool complete = d->bit_periods == K;
    bit = d->bit_sum >= 0.0 ? 1 : 0;
    d->bit_periods = 1;
    d->bit_sum = r;
    return complete;
}

} // namespace

KN_API int32_t despreader_init(despreader *d, const uint8_t *code, uint64_t code_len, uint64_t sps,
                               uint64_t periods_per_bit, double init_norm_freq, double init_chip, double bn_carrier,
                               double bn_code, double bn_fll, double zeta, double spacing)
{
    // The histogram is allocated before d is cleared, so a refusal leaves d untouched. spc *
    // code_len must fit in 64 bits because it is the carrier loop's period.
    if (!d || !code || code_len == 0) return KN_EREJECT;
    const uint64_t spc = sps ? sps : 1;
    uint64_t period;
    if (!kn_mul_ok(spc, code_len, &period)) return KN_EREJECT;
    const uint64_t K = periods_per_bit ? periods_per_bit : 1;
    uint64_t *hist = nullptr;
    if (K >= 2 && !(hist = (uint64_t *)kn_calloc(K, sizeof(uint64_t)))) return KN_EREJECT;
    // The memset leaves d->code null: an instance built here borrows the caller's code, and only
    // despreader_create stores an owned copy afterwards.
    std::memset((void *)d, 0, sizeof *d);
    costas_init(&d->car_loop, period, bn_carrier, zeta, init_norm_freq, bn_fll);
    dll_init(&d->code_loop, code, code_len, spc, init_chip, bn_code, zeta, spacing);
    d->periods_per_bit = K;
    d->hist = hist;
    d->tlm = nullptr;
    clear_bits(d);
    return KN_OK;
}

KN_API despreader *despreader_create(const uint8_t *code, uint64_t code_len, uint64_t sps, uint64_t periods_per_bit,
                                     double init_norm_freq, double init_chip, double bn_carrier, double bn_code,
                                     double bn_fll, double zeta, double spacing)
{
    // The code is copied before init so the loop runs over memory the despreader owns. On an init
    // refusal both allocations are freed; there is no hist to free, because init stores one only
    // on success.
    if (!code || code_len == 0) return nullptr;
    despreader *d = (despreader *)kn_calloc(1, sizeof(despreader));
    uint8_t *copy = (uint8_t *)kn_calloc(code_len, 1);
    if (!d || !copy) {
        std::free(d);
        std::free(copy);
        return nullptr;
    }
    std::memcpy(copy, code, code_len);
    if (despreader_init(d, copy, code_len, sps, periods_per_bit, init_norm_freq, init_chip, bn_carrier, bn_code,
                        bn_fll, zeta, spacing) != KN_OK) {
        std::free(d);
        std::free(copy);
        return nullptr;
    }
    d->code = copy;
    return d;
}

KN_API void despreader_destroy(despreader *d)
{
    if (!d) return;
    // hist and code are null when unused, and free accepts null.
    std::free(d->hist);
    std::free(d->code);
    std::free(d);
}

KN_API void despreader_reset(despreader *d)
{
    // Configuration, the telemetry attachment and the histogram allocation survive; only the loops
    // and the counters restart.
    costas_reset(&d->car_loop);
    dll_reset(&d->code_loop);
    clear_bits(d);
}

namespace {
// Runs the whole input; at every period end the prompt goes to `take` (after the
// telemetry flush), which returns true when it produced an item for the output.
template <class T, class Take> uint64_t track(despreader *d, const kn_cf32 *x, uint64_t n, T *out, uint64_t cap, Take take)
{
    // Each pass consumes input up to one period end. If the input ends inside a period, the
    // partial period stays in the loops' accumulators for the next call. Once cap is reached,
    // later items are still computed and the loops still advance, but those items are not stored.
    uint64_t k = 0, written = 0;
    while (k < n) {
        bool wrapped;
        k += run_to_period_end(d, x + k, n - k, wrapped);
        if (!wrapped) break;
        const kn_cf32 p = period_end(d);
        flush(d);
        T item;
        if (take(p, item) && written < cap) out[written++] = item;
    }
    return written;
}
} // namespace

KN_API uint64_t despreader_steps(despreader *d, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    // Every completed period yields one item.
    return track(d, x, n, out, cap, [](kn_cf32 p, kn_cf32 &item) {
        item = p;
        return true;
    });
}

KN_API uint64_t despreader_bits(despreader *d, const kn_cf32 *x, uint64_t n, uint8_t *out, uint64_t cap)
{
    // Only the real part of the prompt feeds the bit synchroniser.
    return track(d, x, n, out, cap, [d](kn_cf32 p, uint8_t &bit) { return next_bit(d, p.real(), bit); });
}

KN_API uint64_t despreader_steps_max_out(const despreader *) { return 0; }
KN_API uint64_t despreader_bits_max_out(const despreader *) { return 0; }

KN_API int32_t despreader_set_telemetry(despreader *d, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    if (!tlm) {
        d->tlm = nullptr;
        costas_set_telemetry(&d->car_loop, nullptr, nullptr, decim);
        dll_set_telemetry(&d->code_loop, nullptr, nullptr, decim);
        return KN_OK;
    }
    // Each name is built in a 32-byte buffer and snprintf truncates longer ones; a prefix of up to
    // 26 characters keeps ".code" whole (26 + 5 + terminator = 32).
    const char *p = prefix ? prefix : "ch";
    char car[32], code[32];
    std::snprintf(car, sizeof car, "%s.car", p);
    std::snprintf(code, sizeof code, "%s.code", p);
    kn_tlm_table before;  // both loops' probes or neither
    // The snapshot is taken before either registration, so that if the code loop fails, the
    // carrier loop's registration can be undone and the context's table returned to what it was.
    kn_tlm_save_table(tlm, before);
    int32_t rc = costas_set_telemetry(&d->car_loop, tlm, car, decim);
    if (rc != KN_OK) return rc;
    rc = dll_set_telemetry(&d->code_loop, tlm, code, decim);
    if (rc != KN_OK) {
        costas_set_telemetry(&d->car_loop, nullptr, nullptr, decim);
        kn_tlm_restore_table(tlm, before);
        return rc;
    }
    // d->tlm is set only after both loops attach.
    d->tlm = tlm;
    return KN_OK;
}

KN_API void despreader_configure_carrier_lock(despreader *d, double up_thresh, double down_thresh, uint32_t n_up,
                                              uint32_t n_down)
{
    costas_configure_lock(&d->car_loop, up_thresh, down_thresh, n_up, n_down);
}

KN_API int32_t despreader_configure_code_lock(despreader *d, double pfa, uint64_t n_looks, double ref_snr_db)
{
    return dll_configure_lock(&d->code_loop, pfa, n_looks, ref_snr_db);
}

KN_API double despreader_get_norm_freq(const despreader *d) { return d->car_loop.osc.norm_freq; }
KN_API void despreader_set_norm_freq(despreader *d, double f) { costas_set_norm_freq(&d->car_loop, f); }
KN_API double despreader_get_code_phase(const despreader *d) { return d->code_loop.code_phase; }
KN_API double despreader_get_code_rate(const despreader *d) { return d->code_loop.code_rate; }
KN_API double despreader_get_lock_metric(const despreader *d) { return d->car_loop.lock_metric; }
KN_API int32_t despreader_get_carrier_locked(const despreader *d) { return d->car_loop.lock.locked; }
KN_API int32_t despreader_get_code_locked(const despreader *d) { return d->code_loop.lock.locked; }
KN_API uint64_t despreader_get_bit_phase(const despreader *d) { return d->bit_phase; }
KN_API double despreader_get_bn_carrier(const despreader *d) { return d->car_loop.bn; }
KN_API void despreader_set_bn_carrier(despreader *d, double bn) { costas_set_bn(&d->car_loop, bn); }
KN_API double despreader_get_bn_code(const despreader *d) { return d->code_loop.bn; }
KN_API void despreader_set_bn_code(despreader *d, double bn) { dll_set_bn(&d->code_loop, bn); }

// ---- state blob ---------------------------------------------------------------------------

KN_API uint64_t despreader_state_bytes(const despreader *d)
{
    // With periods_per_bit = 20 the size is HIST_AT + 160 + 40; with 1 it is HIST_AT + 40. The
    // length goes into the header, so a blob from a despreader with a different histogram size
    // fails the header check.
    return HIST_AT + (has_hist(d) ? 8 * d->periods_per_bit : 0) + BIT_STATE;
}

KN_API void despreader_get_state(const despreader *d, uint8_t *out)
{
    // The write order must match despreader_set_state's read order field for field.
    kn_blob_write_header(out, DSPR_TAG, DSPR_VERSION, despreader_state_bytes(d));
    costas_get_state(&d->car_loop, out + CSTS_AT);
    dll_get_state(&d->code_loop, out + DLL_AT);
    kn_wr w{out + HIST_AT};
    if (has_hist(d)) w.bytes(d->hist, 8 * d->periods_per_bit);
    w.put(d->period_count).put(d->bit_phase).put(d->bit_periods).put(d->bit_sum).put(d->prev_sign).put(d->have_prev);
}

// A refused nested blob ends the restore with -4; the carrier loop restored before the
// code loop refused stays restored.
KN_API int32_t despreader_set_state(despreader *d, const uint8_t *blob)
{
    // The header is checked first: a wrong tag, version or length returns before any field
    // changes.
    if (kn_blob_check_header(blob, DSPR_TAG, DSPR_VERSION, despreader_state_bytes(d)) != KN_OK) return KN_EREJECT;
    if (costas_set_state(&d->car_loop, blob + CSTS_AT) != KN_OK) return KN_EREJECT;
    if (dll_set_state(&d->code_loop, blob + DLL_AT) != KN_OK) return KN_EREJECT;
    // Once both nested blobs are accepted, the histogram and bit state are read without further
    // checks.
    kn_rd r{blob + HIST_AT};
    if (has_hist(d)) r.bytes(d->hist, 8 * d->periods_per_bit);
    r.get(d->period_count).get(d->bit_phase).get(d->bit_periods).get(d->bit_sum).get(d->prev_sign).get(d->have_prev);
    return KN_OK;
}
