// M-PSK receiver: the loop set (timing loop, M-th-power carrier loop, lock detector, hard
// decisions, probes, "MRXL" blob) and the receiver around a complex- or real-input
// down-converter ("MPSK" and "MPSR" blobs).
#include "sync/mpsk_receiver_core.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "sync/mpsk_core.h"

namespace {
// The loop set alone saves as MRXL. A whole receiver saves as MPSK for complex input or MPSR for
// real input, chosen by real_input in tag_of and version_of.
constexpr char MRXL_TAG[4] = {'M', 'R', 'X', 'L'};
constexpr uint16_t MRXL_VERSION = 7;
constexpr char MPSK_TAG[4] = {'M', 'P', 'S', 'K'};
constexpr uint16_t MPSK_VERSION = 6;
constexpr char MPSR_TAG[4] = {'M', 'P', 'S', 'R'};
constexpr uint16_t MPSR_VERSION = 2;

// The value is 1/sqrt(2); create substitutes it when zeta is passed as 0.
constexpr double DEFAULT_ZETA = 0.7071067811865476;
// Used when num_phases is 0; it must stay a power of two to pass create's check.
constexpr uint64_t DEFAULT_PHASES = 64;
// These two defaults replace an agc ratio or lock threshold passed as exactly 0.
constexpr double DEFAULT_AGC_RATIO = 0.05;
constexpr double DEFAULT_LOCK = 0.4999;

// Only the down-converter matching real_input is created, so the choice follows the same flag.
RateConverter *conv_of(const mpsk_receiver *rx) { return rx->real_input ? rx->dcr->conv : rx->dc->conv; }

// Carrier update at a symbol strobe y; returns the output symbol.
kn_cf32 carrier_update(mpsk_rx *l, kn_cf32 y)
{
    // Single-precision power of the strobe. An overflow or NaN in either component makes it
    // non-finite.
    const float yr = y.real(), yi = y.imag();
    const float P = yr * yr + yi * yi;
    // Neither the lock average nor the detector is updated here. The NCO command keeps only the
    // integrator term, since there is no usable error.
    if (!std::isfinite(P)) {  // a non-finite strobe is counted but not fed to the loop
        ++l->sym_count;
        l->nco_cmd = -l->car_lf.integ * l->car_scale;
        return y * l->rotation;
    }
    double e = 0, q = 0;
    // Below this power, both e and q stay 0: the integrator is unchanged and lock_ema decays
    // toward 0.
    if ((double)P > 1e-12) {
        // s2 and c2 are sin 2θ and cos 2θ of the strobe angle θ, independent of amplitude. M = 4
        // gives e = sin 4θ / 2 and q = cos 4θ; M = 8 gives e = sin 8θ / 4 and q = cos 8θ. Example:
        // y = (1, 1) gives P = 2, s2 = 1, c2 = 0, so for M = 4, e = 0 and q = -1.
        const float s2 = 2.0f * yr * yi / P;
        const float c2 = (yr * yr - yi * yi) / P;
        if (l->m == 2) {
            e = s2;
            q = c2;
        } else if (l->m == 4) {
            e = s2 * c2;
            q = c2 * c2 - s2 * s2;
        } else {
            const float d = c2 * c2 - s2 * s2, sc = s2 * c2;
            e = d * sc;
            q = d * d - 4.0f * (sc * sc);
        }
    }
    // Exponential average with weight 0.05 per symbol; it starts from 0 after a reset.
    l->lock_ema += 0.05 * (q - l->lock_ema);
    // sym_count is read before its increment, so lock_time is the index of the first symbol
    // reported locked. It is set only while negative, so later drops and re-locks leave it
    // unchanged.
    if (lockdet_update(&l->car_lock, l->lock_ema) && l->lock_time < 0) l->lock_time = (int64_t)l->sym_count;
    ++l->sym_count;
    l->car_error = e;
    // Same order as loop_filter_update: integrator first, then the output from the updated
    // integrator.
    l->car_lf.integ += l->car_lf.ki * e;
    // car_scale = 1 / (2 pi sps_car) turns the per-symbol filter output into a per-sample command.
    // Example: sps_car 8 and a filter output of 0.1 give nco_cmd ≈ -0.00199.
    l->nco_cmd = -(l->car_lf.kp * e + l->car_lf.integ) * l->car_scale;
    // The strobe only gets the fixed output rotation. The loop's correction reaches later samples
    // through nco_cmd, which push passes to the down-converter.
    return y * l->rotation;
}

// A sample that is not finite enters as 0: the down-converter's gain control would take
// it as the largest power it knows and hold the gain down for a long time.
inline kn_cf32 finite_or_zero(kn_cf32 x) { return std::isfinite(x.real() + x.imag()) ? x : kn_cf32(0.0f, 0.0f); }
// Same rule for real input; the finiteness check of the complex form above uses the sum of both
// components.
inline float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// One input sample, with the current timing control and NCO command, yields up to 4 outputs in
// buf; the return is their count.
inline uint64_t push(mpsk_receiver *rx, kn_cf32 *buf, kn_cf32 x)
{
    return ddc_execute_ctrl_push_tap2(rx->dc, buf, 4, nullptr, nullptr, nullptr, nullptr, x, rx->loops.sync.ctrl,
                                      rx->loops.nco_cmd);
}
// Real-input counterpart driving the real down-converter.
inline uint64_t push(mpsk_receiver *rx, kn_cf32 *buf, float x)
{
    return ddcr_execute_ctrl_push_tap2(rx->dcr, buf, 4, nullptr, nullptr, nullptr, nullptr, x, rx->loops.sync.ctrl,
                                       rx->loops.nco_cmd);
}

// The demodulation loop shared by the four streaming forms: every input is consumed;
// symbols (or their bits) beyond cap are dropped while the loops keep running.
template <bool BITS, class In, class Out>
uint64_t run(mpsk_receiver *rx, const In *x, uint64_t n, Out *out, uint64_t cap)
{
    // A form of the other input kind would drive the other kind of down-converter.
    if (rx->real_input != (std::is_same_v<In, float> ? 1u : 0u)) return 0;
    // Run-wide state: written counts stored values and is capped by cap; the loops advance for
    // every input.
    mpsk_rx *l = &rx->loops;
    uint64_t written = 0;
    for (uint64_t i = 0; i < n; ++i) {
        kn_cf32 buf[4];
        // Non-finite inputs are replaced by zero before they reach the down-converter.
        const uint64_t k = push(rx, buf, finite_or_zero(x[i]));
        bool have = false;
        kn_cf32 sym;
        for (uint64_t j = 0; j < k; ++j) {
            // Only outputs the timing loop marks as symbol strobes drive the carrier loop.
            if (!ratesync_loop_output(&l->sync, buf[j])) continue;
            sym = carrier_update(l, buf[j]);
            have = true;
        }
        if (!have) continue;
        // In both branches telemetry is flushed even once cap is reached, so the probes see every
        // symbol.
        if constexpr (BITS) {
            if (l->tlm) mpsk_rx_tlm_flush(l, sym);
            uint8_t b[3];
            const uint32_t nb = mpsk_rx_symbol_to_bits(l, b, sym);
            // When cap falls inside a symbol's bits, only the leading bits are stored. The
            // differential memory has already advanced for that symbol.
            for (uint32_t t = 0; t < nb && written < cap; ++t) out[written++] = b[t];
        } else {
            if (written < cap) out[written++] = sym;
            if (l->tlm) mpsk_rx_tlm_flush(l, sym);
        }
    }
    // Inputs are always consumed in full; the return is at most cap.
    return written;
}

// Zero is excluded explicitly; for example, 64 & 63 = 0.
bool power_of_two(uint64_t v) { return v && (v & (v - 1)) == 0; }

// Outputs per symbol: the explicit value, or the default from half (complex input) or a
// quarter (real input) of the samples per symbol; 0 when none fits.
uint64_t pick_m_out(uint64_t m_out, double sps, bool real)
{
    // Example for complex input: sps 5 gives h = 2 and m_out = 4, and sps 10 gives h = 5 and m_out
    // = 8.
    if (m_out == 0) {
        // For real input, nextafter makes the halving strict. With sps 16, h = floor(7.99.../2) =
        // 3, so m_out = 6 and 16 > 12 passes. Without it, h = 4 would give m_out 8, which the
        // strict check below rejects.
        const double h = real ? std::floor(std::nextafter(sps / 2.0, 0.0) / 2.0) : std::floor(sps / 2.0);
        // Also rejects NaN sps, since the comparison fails.
        if (!(h >= 1)) return 0;
        m_out = h >= 4 ? 8 : 2 * (uint64_t)h;
    }
    // Odd explicit values in range pass here; create rejects them with its even check.
    if (m_out < 2 || m_out > 8) return 0;
    if (real && !(sps > 2.0 * (double)m_out)) return 0;
    return m_out;
}

mpsk_receiver *create(bool real, uint32_t m, uint64_t m_out, int32_t pulse, uint64_t span, uint32_t differential,
                      uint64_t num_phases, double sps, double beta, double bn_car, double zeta, double bn_timing,
                      double lock_thresh, double norm_freq, double bn_agc_ratio, int32_t agc)
{
    // Only M of 2, 4 or 8 and the two named pulse kinds are accepted.
    if (!kn_mpsk_valid((int)m) || m > 8 || (pulse != RC_PULSE_IANDD && pulse != RC_PULSE_RRC)) return nullptr;
    m_out = pick_m_out(m_out, sps, real);
    if (!m_out) return nullptr;
    // NaN beta or sps fails these comparisons. Requiring sps >= m_out keeps the output rate at no
    // more than one output per input sample.
    if (!(beta >= 0 && beta <= 1) || !(sps >= (double)m_out) || span == 0) return nullptr;
    // Loops designed from an infinite bandwidth have no finite gains.
    if (!(bn_car >= 0 && bn_timing >= 0 && std::isfinite(bn_car) && std::isfinite(bn_timing))) return nullptr;
    // Only an exact 0 selects the default; negative, NaN or infinite values are rejected below.
    if (zeta == 0) zeta = DEFAULT_ZETA;
    if (!(zeta > 0 && std::isfinite(zeta))) return nullptr;
    // 1 is a power of two (1 & 0 = 0), so it is rejected by itself before the default is applied.
    if (num_phases == 1) return nullptr;
    if (num_phases == 0) num_phases = DEFAULT_PHASES;
    if (!power_of_two(num_phases) || m_out % 2 != 0) return nullptr;
    if (bn_agc_ratio == 0) bn_agc_ratio = DEFAULT_AGC_RATIO;
    if (!(bn_agc_ratio > 0 && bn_agc_ratio < 1)) return nullptr;
    // The lock threshold gets no further range check.
    if (lock_thresh == 0) lock_thresh = DEFAULT_LOCK;

    mpsk_receiver *rx = (mpsk_receiver *)std::calloc(1, sizeof(mpsk_receiver));
    if (!rx) return nullptr;
    // Outputs per input sample; for example, m_out 8 and sps 10 give 0.8.
    const double rate = (double)m_out / sps;
    rx->real_input = real ? 1 : 0;
    // The real down-converter is tuned to -(2 norm_freq + 0.5), e.g. -0.7 for 0.1. freq_gain
    // halves the loop's offsets back into the receiver's units.
    if (real)
        rx->dcr = ddcr_create_matched(pulse, span, num_phases, -(2.0 * norm_freq + 0.5), rate, beta, (double)m_out);
    else
        rx->dc = ddc_create_matched(pulse, span, num_phases, -norm_freq, rate, beta, (double)m_out);
    if (!rx->dc) {
        std::free(rx);
        return nullptr;
    }
    rx->norm_freq = norm_freq;
    // For real input the carrier loop's samples per symbol are halved, which doubles car_scale.
    // The timing detector selector is passed as 0.
    mpsk_rx_loops_init(&rx->loops, m, m_out, 0, differential, sps, real ? sps / 2.0 : sps, bn_car, zeta, bn_timing,
                       bn_agc_ratio, lock_thresh);
    RateConverter *conv = conv_of(rx);
    ratesync_loop_bind_cascade(&rx->loops.sync, conv);
    // AGC bandwidth is the narrower loop bandwidth times the ratio; for example, 0.01, 0.005 and
    // 0.05 give 0.00025.
    if (agc) RateConverter_enable_agc(conv, std::fmin(bn_car, bn_timing) * bn_agc_ratio, 0.01);
    return rx;
}

const char *tag_of(const mpsk_receiver *rx) { return rx->real_input ? MPSR_TAG : MPSK_TAG; }
uint16_t version_of(const mpsk_receiver *rx) { return rx->real_input ? MPSR_VERSION : MPSK_VERSION; }
uint64_t ddc_bytes(const mpsk_receiver *rx)
{
    return rx->real_input ? ddcr_state_bytes(rx->dcr) : ddc_state_bytes(rx->dc);
}
} // namespace

// ---- loop set ---------------------------------------------------------------------------

KN_API void mpsk_rx_loops_init(mpsk_rx *l, uint32_t m, uint64_t m_out, int32_t ted, uint32_t differential,
                               double sps, double sps_car, double bn_car, double zeta, double bn_timing,
                               double bn_agc_ratio, double lock_thresh)
{
    l->m = m;
    l->m_out = m_out;
    l->differential = differential ? 1 : 0;
    l->sps = sps;
    l->sps_car = sps_car;
    l->bn_car = bn_car;
    l->zeta = zeta;
    l->bn_agc_ratio = bn_agc_ratio;
    // The π/4 output rotation for M = 4 matches the π/4 offset the QPSK points carry in
    // kn_mpsk_point.
    l->rotation = m == 4 ? kn_cf32(0.70710677f, 0.70710677f) : kn_cf32(1.0f, 0.0f);
    l->tlm = nullptr;
    for (int32_t &id : l->tlm_ids) id = 0;
    ratesync_loop_init(&l->sync, m_out, ted, sps, bn_timing, zeta);
    // The drop threshold is 0.8 of the lock threshold (0.39992 for the default 0.4999), with
    // counts of 8 up and 32 down.
    lockdet_init(&l->car_lock, lock_thresh, 0.8 * lock_thresh, 8, 32);
    // loop_filter_init leaves the integrator as it was, so it is cleared before the design.
    l->car_lf.integ = 0;
    mpsk_rx_config_carrier(l);
    // Reset comes last: it clears the timing loop, the carrier state and the lock detector set up
    // above.
    mpsk_rx_loops_reset(l);
}

KN_API void mpsk_rx_config_carrier(mpsk_rx *l)
{
    // The filter is designed per symbol (scale 1.0); car_scale converts its output to per-sample
    // units.
    loop_filter_init(&l->car_lf, l->bn_car, l->zeta, 1.0);
    l->car_scale = 1.0 / (2.0 * M_PI * l->sps_car);
}

KN_API void mpsk_rx_loops_reset(mpsk_rx *l)
{
    ratesync_loop_reset(&l->sync);
    l->car_lf.integ = 0;
    l->nco_cmd = 0;
    l->car_error = 0;
    l->lock_ema = 0;
    l->sym_count = 0;
    l->mem_valid = 0;
    l->prev_index = 0;
    // -1 marks that no lock has been reported since the reset.
    l->lock_time = -1;
    lockdet_reset(&l->car_lock);
}

// The frequency is the integrator scaled per sample; it is the negative of nco_cmd whenever e = 0.
KN_API double mpsk_rx_freq_est(const mpsk_rx *l) { return l->car_lf.integ * l->car_scale; }

KN_API void mpsk_rx_set_freq_est(mpsk_rx *l, double f)
{
    // This is the inverse of mpsk_rx_freq_est. Setting nco_cmd to -f makes the command match the
    // zero-error state at once.
    l->car_lf.integ = l->car_scale > 0 ? f / l->car_scale : 0.0;
    l->nco_cmd = -f;
}

KN_API uint32_t mpsk_rx_symbol_to_bits(mpsk_rx *l, uint8_t *bits, kn_cf32 y)
{
    const int M = (int)l->m;
    if (!kn_mpsk_valid(M)) return 0;
    const unsigned k = kn_mpsk_decide_pos(y, M);
    unsigned label;
    if (l->differential) {
        // The first symbol after a reset or restore without memory is differenced against position
        // 0.
        const unsigned p = l->mem_valid ? l->prev_index : 0;
        // Adding M keeps the unsigned difference non-negative; for example, M = 8, k = 1 and p = 6
        // give 3, whose Gray code is 2.
        const unsigned d = (k + (unsigned)M - p) % (unsigned)M;
        l->prev_index = k;
        l->mem_valid = 1;
        label = kn_mpsk_gray(d);
    } else {
        label = kn_mpsk_gray(k);
    }
    const uint32_t nb = M == 2 ? 1 : (M == 4 ? 2 : 3);
    // Bits are least significant first; for example, label 6 gives 0, 1, 1.
    for (uint32_t t = 0; t < nb; ++t) bits[t] = (uint8_t)((label >> t) & 1u);
    return nb;
}

KN_API int32_t mpsk_rx_set_telemetry(mpsk_rx *l, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    // A null handle detaches both the set and the timing loop, and always succeeds.
    if (!tlm) {
        l->tlm = nullptr;
        l->sync.tlm = nullptr;
        return KN_OK;
    }
    if (!prefix) prefix = "rx";
    static const char *const suffixes[7] = {".lock", ".car.e", ".car.freq", ".car.nco", ".car.locked", ".sym.i",
                                            ".sym.q"};
    int32_t ids[7];
    kn_tlm_table before;  // the set's and the timing loop's probes, or neither
    // The snapshot lets a failed timing-loop registration also undo the set's own probes
    // registered below.
    kn_tlm_save_table(tlm, before);
    if (kn_tlm_register_set(tlm, prefix, "rx", suffixes, 7, decim, ids) != KN_OK) return KN_EREJECT;
    // Probe names are cut to 31 characters, so a prefix cut at 63 names the same probes.
    char sub[64];
    // For example, the default prefix gives "rx.sync".
    std::snprintf(sub, sizeof sub, "%s.sync", prefix);
    const int32_t rc = ratesync_loop_set_telemetry(&l->sync, tlm, sub, decim);
    if (rc != KN_OK) {
        kn_tlm_restore_table(tlm, before);
        return rc;
    }
    l->tlm = tlm;
    // Ids are stored only after both registrations succeed, so a failure leaves the previous
    // attachment in place.
    std::memcpy(l->tlm_ids, ids, sizeof ids);
    return KN_OK;
}

KN_API void mpsk_rx_tlm_flush(mpsk_rx *l, kn_cf32 y)
{
    kn_tlm *t = l->tlm;
    if (!t) return;
    // Emission order follows the suffix table: lock average, error, frequency estimate, NCO
    // frequency, lock flag, then the symbol's re and im.
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[0], l->lock_ema);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[1], l->car_error);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[2], mpsk_rx_freq_est(l));
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[3], -l->nco_cmd);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[4], l->car_lock.locked ? 1.0 : 0.0);
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[5], y.real());
    kn_tlm_emit(t, (uint32_t)l->tlm_ids[6], y.imag());
    ratesync_loop_tlm_flush(&l->sync);
}

KN_API uint64_t mpsk_rx_loops_state_bytes(const mpsk_rx *) { return MRXL_BLOB; }

KN_API void mpsk_rx_loops_get_state(const mpsk_rx *l, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, MRXL_TAG, MRXL_VERSION, MRXL_BLOB)};
    w.put(l->nco_cmd).put(l->car_error).put(l->lock_ema).put(l->sym_count);
    // mem_valid and prev_index are widened to 64 bits in the blob.
    w.put<uint64_t>(l->mem_valid ? 1 : 0).put<uint64_t>(l->prev_index).put(l->lock_time);
    w.put(l->car_lock.count).put(l->car_lock.locked);
    ratesync_loop_get_state(&l->sync, w.p);
    // The timing loop's blob starts where the fields end, and the carrier filter's blob follows
    // RSLP_BLOB bytes later.
    loop_filter_get_state(&l->car_lf, w.p + RSLP_BLOB);
}

KN_API int32_t mpsk_rx_loops_set_state(mpsk_rx *l, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, MRXL_TAG, MRXL_VERSION, MRXL_BLOB) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(l->nco_cmd).get(l->car_error).get(l->lock_ema).get(l->sym_count);
    // Only the low bit of the stored value is kept.
    l->mem_valid = (uint32_t)(r.get<uint64_t>() & 1);
    l->prev_index = (uint32_t)r.get<uint64_t>();
    r.get(l->lock_time).get(l->car_lock.count).get(l->car_lock.locked);
    // Sub-blobs are checked in order; the first failing code is returned.
    const int32_t rc = ratesync_loop_set_state(&l->sync, r.p);
    if (rc != KN_OK) return rc;
    return loop_filter_set_state(&l->car_lf, r.p + RSLP_BLOB);
}

// ---- receiver -----------------------------------------------------------------------------

KN_API mpsk_receiver *mpsk_receiver_create(uint32_t m, uint64_t m_out, int32_t pulse, uint64_t span,
                                           uint32_t differential, uint64_t num_phases, double sps, double beta,
                                           double bn_car, double zeta, double bn_timing, double lock_thresh,
                                           double norm_freq, double bn_agc_ratio, int32_t agc)
{
    return create(false, m, m_out, pulse, span, differential, num_phases, sps, beta, bn_car, zeta, bn_timing,
                  lock_thresh, norm_freq, bn_agc_ratio, agc);
}

KN_API mpsk_receiver *mpsk_receiver_create_real(uint32_t m, uint64_t m_out, int32_t pulse, uint64_t span,
                                                uint32_t differential, uint64_t num_phases, double sps,
                                                double beta, double bn_car, double zeta, double bn_timing,
                                                double lock_thresh, double norm_freq, double bn_agc_ratio,
                                                int32_t agc)
{
    return create(true, m, m_out, pulse, span, differential, num_phases, sps, beta, bn_car, zeta, bn_timing,
                  lock_thresh, norm_freq, bn_agc_ratio, agc);
}

KN_API mpsk_receiver *mpsk_receiver_create_bpsk(int32_t pulse, uint64_t span, uint32_t differential, int32_t agc,
                                                double fs, double symbol_rate, double carrier_hz, double beta,
                                                double bn_car, double bn_timing)
{
    // The carrier must be below half the sample rate. The zeros passed on select every default in
    // create. Example: fs 48000, 1200 symbols/s and 12000 Hz give sps 40 and norm_freq 0.25.
    if (!(fs > 0 && symbol_rate > 0 && std::fabs(carrier_hz) < fs / 2.0)) return nullptr;
    return mpsk_receiver_create(2, 0, pulse, span, differential, 0, fs / symbol_rate, beta, bn_car, 0.0, bn_timing,
                                0.0, carrier_hz / fs, 0.0, agc);
}

KN_API void mpsk_receiver_destroy(mpsk_receiver *rx)
{
    // Null is accepted.
    if (!rx) return;
    if (rx->real_input)
        ddcr_destroy(rx->dcr);
    else
        ddc_destroy(rx->dc);
    std::free(rx);
}

KN_API void mpsk_receiver_reset(mpsk_receiver *rx)
{
    if (rx->real_input)
        ddcr_reset(rx->dcr);
    else
        ddc_reset(rx->dc);
    // The loops reset after the down-converter, clearing the timing, carrier, lock and
    // differential state.
    mpsk_rx_loops_reset(&rx->loops);
}

KN_API uint64_t mpsk_receiver_steps(mpsk_receiver *rx, const kn_cf32 *x, uint64_t n, kn_cf32 *out, uint64_t cap)
{
    // run returns 0 without consuming anything when the input kind does not match real_input.
    return run<false>(rx, x, n, out, cap);
}

KN_API uint64_t mpsk_receiver_steps_real(mpsk_receiver *rx, const float *x, uint64_t n, kn_cf32 *out,
                                         uint64_t cap)
{
    return run<false>(rx, x, n, out, cap);
}

KN_API uint64_t mpsk_receiver_bits(mpsk_receiver *rx, const kn_cf32 *x, uint64_t n, uint8_t *bits, uint64_t cap)
{
    return run<true>(rx, x, n, bits, cap);
}

KN_API uint64_t mpsk_receiver_bits_real(mpsk_receiver *rx, const float *x, uint64_t n, uint8_t *bits,
                                        uint64_t cap)
{
    return run<true>(rx, x, n, bits, cap);
}

// These four return 0.
KN_API uint64_t mpsk_receiver_steps_max_out(void) { return 0; }
KN_API uint64_t mpsk_receiver_steps_real_max_out(void) { return 0; }
KN_API uint64_t mpsk_receiver_bits_max_out(void) { return 0; }
KN_API uint64_t mpsk_receiver_bits_real_max_out(void) { return 0; }

KN_API void mpsk_receiver_set_norm_freq(mpsk_receiver *rx, double f)
{
    rx->norm_freq = f;
    // Retuning hands the whole new offset to the down-converter and zeroes the loop's estimate and
    // command.
    if (rx->real_input)
        ddcr_set_norm_freq(rx->dcr, -(2.0 * f + 0.5));
    else
        ddc_set_norm_freq(rx->dc, -f);
    mpsk_rx_set_freq_est(&rx->loops, 0.0);
}

// The 0.5 for real input undoes the factor of 2 in the real tuning.
static double freq_gain(const mpsk_receiver *rx) { return rx->real_input ? 0.5 : 1.0; }

KN_API double mpsk_receiver_get_norm_freq(const mpsk_receiver *rx)
{
    // Example: real input with norm_freq 0.1 and a loop estimate of 0.002 gives 0.101.
    return rx->norm_freq + freq_gain(rx) * mpsk_rx_freq_est(&rx->loops);
}

KN_API double mpsk_receiver_get_nco_freq(const mpsk_receiver *rx)
{
    // With e = 0, nco_cmd = -freq_est, so this equals get_norm_freq.
    return rx->norm_freq - freq_gain(rx) * rx->loops.nco_cmd;
}

KN_API double mpsk_receiver_get_lock(const mpsk_receiver *rx) { return rx->loops.lock_ema; }
KN_API int32_t mpsk_receiver_get_locked(const mpsk_receiver *rx) { return rx->loops.car_lock.locked; }
KN_API int64_t mpsk_receiver_get_lock_time(const mpsk_receiver *rx) { return rx->loops.lock_time; }
KN_API double mpsk_receiver_get_last_error(const mpsk_receiver *rx) { return rx->loops.car_error; }
KN_API double mpsk_receiver_get_timing_rate(const mpsk_receiver *rx) { return rx->loops.sync.rate; }
KN_API uint32_t mpsk_receiver_get_m(const mpsk_receiver *rx) { return rx->loops.m; }
KN_API double mpsk_receiver_get_sps(const mpsk_receiver *rx) { return rx->loops.sps; }
KN_API uint64_t mpsk_receiver_get_m_out(const mpsk_receiver *rx) { return rx->loops.m_out; }
KN_API double mpsk_receiver_get_zeta(const mpsk_receiver *rx) { return rx->loops.zeta; }
KN_API double mpsk_receiver_get_bn_agc_ratio(const mpsk_receiver *rx) { return rx->loops.bn_agc_ratio; }
KN_API double mpsk_receiver_get_lock_thresh(const mpsk_receiver *rx) { return rx->loops.car_lock.up_thresh; }
KN_API double mpsk_receiver_get_lock_drop_thresh(const mpsk_receiver *rx) { return rx->loops.car_lock.down_thresh; }
KN_API double mpsk_receiver_get_sync_lock_thresh(const mpsk_receiver *rx) { return rx->loops.sync.lock.up_thresh; }

KN_API double mpsk_receiver_get_sync_lock_drop_thresh(const mpsk_receiver *rx)
{
    return rx->loops.sync.lock.down_thresh;
}

KN_API uint64_t mpsk_receiver_get_num_phases(const mpsk_receiver *rx) { return conv_of(rx)->num_phases; }

KN_API int32_t mpsk_receiver_get_clipped(const mpsk_receiver *rx)
{
    return (rx->real_input ? ddcr_get_clipped(rx->dcr) : ddc_get_clipped(rx->dc)) ? 1 : 0;
}

KN_API double mpsk_receiver_get_agc_gain_db(const mpsk_receiver *rx) { return RateConverter_agc_gain_db(conv_of(rx)); }

KN_API int32_t mpsk_receiver_set_telemetry(mpsk_receiver *rx, kn_tlm *tlm, const char *prefix, int32_t decim)
{
    kn_tlm_table before;  // the loops' and the AGC's probes, or none of them
    // The snapshot is taken only when attaching, since detaching needs no rollback.
    if (tlm) kn_tlm_save_table(tlm, before);
    int32_t rc = mpsk_rx_set_telemetry(&rx->loops, tlm, prefix, decim);
    if (rc != KN_OK) return rc;
    char sub[64];
    // The default prefix matches the one mpsk_rx_set_telemetry uses, so the AGC probes sit beside
    // the loops' probes.
    std::snprintf(sub, sizeof sub, "%s.agc", prefix ? prefix : "rx");
    rc = rx->real_input ? ddcr_set_telemetry(rx->dcr, tlm, sub, decim) : ddc_set_telemetry(rx->dc, tlm, sub, decim);
    if (rc != KN_OK) {
        // An AGC registration failure detaches the loops again and restores the probe table.
        mpsk_rx_set_telemetry(&rx->loops, nullptr, nullptr, decim);
        if (tlm) kn_tlm_restore_table(tlm, before);
    }
    return rc;
}

// Header, then the down-converter's blob, then the MRXL loop-set blob.
KN_API uint64_t mpsk_receiver_state_bytes(const mpsk_receiver *rx) { return KN_BLOB_HDR + ddc_bytes(rx) + MRXL_BLOB; }

KN_API void mpsk_receiver_get_state(const mpsk_receiver *rx, uint8_t *out)
{
    // The loop-set blob is written right after the down-converter's blob.
    uint8_t *p = kn_blob_write_header(out, tag_of(rx), version_of(rx), mpsk_receiver_state_bytes(rx));
    if (rx->real_input)
        ddcr_get_state(rx->dcr, p);
    else
        ddc_get_state(rx->dc, p);
    mpsk_rx_loops_get_state(&rx->loops, p + ddc_bytes(rx));
}

KN_API int32_t mpsk_receiver_set_state(mpsk_receiver *rx, const uint8_t *blob)
{
    // The expected tag, version and size follow this receiver's input kind.
    if (kn_blob_check_header(blob, tag_of(rx), version_of(rx), mpsk_receiver_state_bytes(rx)) != KN_OK)
        return KN_EREJECT;
    const uint8_t *p = blob + KN_BLOB_HDR;
    // The down-converter is restored first; its error code ends the restore before the loops are
    // read.
    const int32_t rc = rx->real_input ? ddcr_set_state(rx->dcr, p) : ddc_set_state(rx->dc, p);
    if (rc != KN_OK) return rc;
    return mpsk_rx_loops_set_state(&rx->loops, p + ddc_bytes(rx));
}
