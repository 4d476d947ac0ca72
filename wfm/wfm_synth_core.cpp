// Synthesiser: creation with its children, setters, reset, state blob and rendering.
#include "wfm/wfm_synth.h"
#include "wfm/wfm_dsp.h"
#include "wfm/wfm_frame.h"

#include <cmath>

namespace {
// Tag and version written into every state blob and checked on restore. A change to the own fields
// below needs a new version.
constexpr char WFMS_TAG[4] = {'W', 'F', 'M', 'S'};
constexpr uint16_t WFMS_VERSION = 2;
// The own fields after the header take 62 bytes and the five presence bytes take 5. Children's
// states begin at this offset.
constexpr uint64_t WFMS_OWN = 83;   // header, positions and phases, five presence bytes
// Sizes the stack buffers of wfm_synth_steps. pnbits is twice this because qpsk at one sample per
// symbol needs two bits per sample.
constexpr uint64_t BLOCK = 2048;    // samples rendered per pass
// Priming runs in pieces of this size, so its stack buffers stay small whatever nsps is.
constexpr uint64_t PRIME_PIECE = 64;
// Per-axis value of a unit-magnitude qpsk point, and the noise amplitude of the pure noise type.
constexpr float HALF_SQRT2 = 0.70710677f;
constexpr double TWO_PI = 6.283185307179586;

bool pn_type(uint32_t t) { return t == WFM_PN || t == WFM_BPSK || t == WFM_QPSK; }

bool shaped_type(uint32_t t)
{
    return pn_type(t) || t == WFM_BITS || t == WFM_SYMBOLS || t == WFM_DSSS;
}

// Tone and chirp hold 1+0j so their output is the carrier alone. Every other type starts from
// zero.
kn_cf32 start_symbol(uint32_t t)
{
    return (t == WFM_TONE || t == WFM_CHIRP) ? kn_cf32(1.0f, 0.0f) : kn_cf32(0.0f, 0.0f);
}

// Per-sample SNR in dB that the noise is set for, from the requested SNR and its mode.
double per_sample_snr(uint32_t wtype, int32_t mode, double snr, int32_t nsps)
{
    const double spread = 10.0 * std::log10((double)nsps);
    if (mode < WFM_SNR_AUTO || mode > WFM_SNR_ESNO || mode == WFM_SNR_FS) return snr;
    if (wtype == WFM_QPSK && mode == WFM_SNR_EBNO) return snr + 3.010299956639812 - spread;
    if (mode == WFM_SNR_AUTO && wtype != WFM_BPSK && wtype != WFM_QPSK) return snr;
    return snr - spread;
}

void free_children(wfm_synth *s)
{
    fir_destroy(s->filter);
    resamp_destroy(s->interp);
    lo_destroy(s->osc);
    awgn_destroy(s->noise);
    pn_destroy(s->pngen);
}

// Rendering ------------------------------------------------------------------------------

// PN bits for the symbols of a block: drawn beforehand (rectangular and FIR modes) or
// stepped from the generator as symbols are taken (interpolator mode).
struct pn_feed {
    // Null means each bit is stepped from the generator as it is needed.
    const uint8_t *next;
};

uint8_t pn_bit(wfm_synth *s, pn_feed &f)
{
    if (f.next) return *f.next++ & 1;
    uint8_t b = 0;
    // Without a generator, every bit is 0.
    if (s->pngen) pn_generate(s->pngen, 1, &b, 1);
    return b & 1;
}

// Bits, or burst chips, at the data position: on-off keying for 0 bits per symbol,
// Gray-coded PSK for 1 to 3.
kn_cf32 data_symbol(wfm_synth *s, kn_cf32 empty)
{
    // Returning empty lets direct mode keep holding the previous symbol.
    if (!s->data || s->data_len == 0) return empty;
    const uint64_t len = s->data_len;
    if (s->data_pos >= len) s->data_pos %= len;  // a restored position may lie past the data
    const uint32_t k = s->bits_per_symbol;
    // Zero bits per symbol is on-off keying, with one data byte per symbol.
    if (k == 0) {
        const bool on = s->data[s->data_pos] != 0;
        s->data_pos = (s->data_pos + 1) % len;
        return on ? kn_cf32(1.0f, 0.0f) : kn_cf32(0.0f, 0.0f);
    }
    // Bits are gathered first bit most significant, and the read position wraps at the end of the
    // data.
    uint32_t g = 0;
    for (uint32_t j = 0; j < k; ++j) {
        g = (g << 1) | (s->data[s->data_pos] != 0 ? 1u : 0u);
        s->data_pos = (s->data_pos + 1) % len;
    }
    uint32_t i = g;
    // Gray to binary: i is g XORed with every right shift of itself. Example: k 3, g 5 gives 5^2^1
    // = 6, an angle of 6·2π/8. For k 1 the result is +1 for 0 and −1 for 1.
    for (uint32_t h = g >> 1; h; h >>= 1) i ^= h;
    double angle = TWO_PI * (double)i / (double)(1u << k);
    // Qpsk is rotated by π/4 so its points lie on the diagonals. Example: g 3 gives i 2 and an
    // angle of 5π/4.
    if (k == 2) angle += TWO_PI / 8.0;
    return {(float)std::cos(angle), (float)std::sin(angle)};
}

// One chip of the continuous spread stream.
kn_cf32 cont_chip(wfm_synth *s)
{
    const uint64_t c = s->chip_count;
    // Data index is floor(chip / chips per symbol), which may be fractional. Example: at 2.5 chips
    // per symbol, chips 0 to 2 map to index 0 and chip 3 maps to index 1.
    const uint64_t d = (uint64_t)((double)c / s->chips_per_symbol);
    // A new data bit is fetched only when the index changes. Chip 0 always fetches, so a reset
    // stream takes its first bit afresh. In mode 0 the bit stays 0.
    if (c == 0 || d != s->cached_data_index) {
        uint8_t bit = 0;
        if (s->data_mode == 2) {
            if (s->pngen) pn_generate(s->pngen, 1, &bit, 1);
        } else if (s->data_mode == 1 && s->data && s->data_len) {
            bit = s->data[d % s->data_len];
        }
        s->cached_data_index = d;
        s->cached_data_bit = bit & 1;
    }
    const uint8_t chip = (s->code && s->code_len) ? (s->code[c % s->code_len] & 1) : 0;
    s->chip_count = c + 1;
    // Spreading as XNOR: a chip equal to the data bit gives +1, and a chip that differs gives −1.
    return chip == s->cached_data_bit ? kn_cf32(1.0f, 0.0f) : kn_cf32(-1.0f, 0.0f);
}

// The next symbol of the stream; empty is what a type without loaded data gives.
kn_cf32 take_symbol(wfm_synth *s, pn_feed &f, kn_cf32 empty)
{
    switch (s->wtype) {
    case WFM_PN:
    case WFM_BPSK:
        // Bit 0 maps to +1 and bit 1 maps to −1.
        return pn_bit(s, f) ? kn_cf32(-1.0f, 0.0f) : kn_cf32(1.0f, 0.0f);
    case WFM_QPSK: {
        const uint8_t b0 = pn_bit(s, f), b1 = pn_bit(s, f);
        // The first bit sets the in-phase sign and the second sets the quadrature sign.
        return {b0 ? -HALF_SQRT2 : HALF_SQRT2, b1 ? -HALF_SQRT2 : HALF_SQRT2};
    }
    case WFM_BITS:
        return data_symbol(s, empty);
    case WFM_DSSS:
        // A positive chips_per_symbol means wfm_synth_set_dsss_cont has run. Otherwise the loaded
        // burst chips are sent as bpsk through data_symbol.
        return s->chips_per_symbol > 0 ? cont_chip(s) : data_symbol(s, empty);
    case WFM_SYMBOLS: {
        if (!s->symbols || s->num_symbols == 0) return empty;
        if (s->symbol_index >= s->num_symbols) s->symbol_index %= s->num_symbols;
        const kn_cf32 v = s->symbols[s->symbol_index];
        s->symbol_index = (s->symbol_index + 1) % s->num_symbols;
        return v;
    }
    default:
        return empty;
    }
}

// Widened to 64 bits so pos + 1 cannot overflow for a restored pos near the int32 limit.
inline int32_t next_pos(int32_t pos, int32_t nsps) { return (int32_t)(((int64_t)pos + 1) % nsps); }

// Rectangular and FIR modes: held symbols, or symbols at their first sample and zeros
// between them; the FIR filter then shapes the block in place.
void baseband_direct(wfm_synth *s, kn_cf32 *out, uint64_t b, uint8_t *pnbits)
{
    const int32_t nsps = s->nsps > 0 ? s->nsps : 1;
    pn_feed f{nullptr};
    if (pn_type(s->wtype)) {
        // Counts the symbol starts in the block so the exact number of PN bits can be drawn in one
        // call. Example: nsps 4, sym_pos 2 and b 8 give 2 starts, which is 4 bits for qpsk.
        uint64_t starts = 0;
        int32_t pos = s->sym_pos;
        for (uint64_t i = 0; i < b; ++i) {
            starts += pos == 0;
            pos = next_pos(pos, nsps);
        }
        const uint64_t nbits = starts * (s->wtype == WFM_QPSK ? 2 : 1);
        if (s->pngen)
            pn_generate(s->pngen, nbits, pnbits, nbits);
        else
            std::memset(pnbits, 0, nbits);
        f.next = pnbits;
    }
    kn_cf32 held(s->cur_re, s->cur_im);
    const bool stuffed = s->filter != nullptr;
    for (uint64_t i = 0; i < b; ++i) {
        const bool start = s->sym_pos == 0;
        // The held symbol is passed as empty, so a type without data repeats its last value.
        if (start) held = take_symbol(s, f, held);
        // With a filter, each symbol appears only at its first sample and the rest are zeros,
        // which the FIR then interpolates.
        out[i] = (stuffed && !start) ? kn_cf32(0.0f, 0.0f) : held;
        s->sym_pos = next_pos(s->sym_pos, nsps);
    }
    // The held symbol is stored so the next block continues from it.
    s->cur_re = held.real();
    s->cur_im = held.imag();
    if (stuffed) fir_execute(s->filter, out, b, out);
}

// Interpolator mode: the start-up outputs are produced once and dropped, then every
// block takes the symbols its outputs need.
void baseband_interp(wfm_synth *s, kn_cf32 *out, uint64_t b, kn_cf32 *in)
{
    pn_feed f{nullptr};
    const kn_cf32 zero(0.0f, 0.0f);
    // Runs once after each reset or change of taps. nsps outputs are produced from real symbols
    // and discarded, so symbols are consumed just as in later blocks. Example: nsps 8 runs as a
    // single piece of 8.
    if (!s->primed) {
        kn_cf32 pin[PRIME_PIECE], pout[PRIME_PIECE];
        uint64_t left = (uint64_t)(s->nsps > 0 ? s->nsps : 1);
        while (left) {
            const uint64_t m = left < PRIME_PIECE ? left : PRIME_PIECE;
            // At most m inputs: the interpolator's rate is at least 1.
            const uint64_t k = resamp_interp_inputs_needed(s->interp, m);
            for (uint64_t j = 0; j < k; ++j) pin[j] = take_symbol(s, f, zero);
            resamp_interp_fill(s->interp, pin, pout, m);
            left -= m;
        }
        s->primed = 1;
    }
    // The in buffer has BLOCK+1 slots to hold the inputs needed for b outputs.
    const uint64_t k = resamp_interp_inputs_needed(s->interp, b);
    for (uint64_t j = 0; j < k; ++j) in[j] = take_symbol(s, f, zero);
    resamp_interp_fill(s->interp, in, out, b);
}

// Phase is kept in cycles and wrapped to [0,1). The per-sample step grows by chirp_step until
// chirp_span and then holds at f_end. Example: freq 0.1, f_end 0.2 and span 100 give a step of
// 0.001, and the step reaches 0.2 at sample 100.
void chirp_carrier(wfm_synth *s, kn_cf32 *car, uint64_t b)
{
    double phi = s->chirp_phase;
    uint64_t c = s->chirp_count;
    for (uint64_t i = 0; i < b; ++i, ++c) {
        const float a = (float)(TWO_PI * phi);
        car[i] = kn_cf32(cosf(a), sinf(a));
        const double x = phi + s->freq_norm + s->chirp_step * (double)(c < s->chirp_span ? c : s->chirp_span);
        phi = x - std::floor(x);
    }
    s->chirp_phase = phi;
    s->chirp_count = c;
}
} // namespace

// Creation and set-up ------------------------------------------------------------------------

KN_API wfm_synth *wfm_synth_create(uint32_t wtype, int32_t snr_mode, uint32_t seed, int32_t nsps,
                                   uint32_t pn_length, uint64_t pn_poly, double fs, double freq, double snr,
                                   double f_end, int32_t lfsr)
{
    // calloc zeroes every field, so all pointers start null and every position and counter starts
    // at zero.
    wfm_synth *s = (wfm_synth *)kn_calloc(1, sizeof(wfm_synth));
    if (!s) return nullptr;
    s->wtype = wtype;
    s->nsps = nsps > 0 ? nsps : 1;
    const kn_cf32 c0 = start_symbol(wtype);
    s->cur_re = c0.real();
    s->cur_im = c0.imag();
    // With fs 0, the normalised frequencies stay 0.
    if (fs != 0) {
        s->freq_norm = freq / fs;
        s->f_end_norm = f_end / fs;
    }
    s->bits_per_symbol = 1;
    bool ok = true;
    if (wtype == WFM_NOISE) {
        s->noise = awgn_create(seed, HALF_SQRT2);
        ok = s->noise != nullptr;
    } else {
        if (wtype != WFM_CHIRP) {
            // A zero frequency makes no oscillator, and the baseband is then output without
            // rotation.
            if (freq != 0) {
                s->osc = lo_create(s->freq_norm);
                ok = s->osc != nullptr;
            }
            if (ok && (pn_type(wtype) || wtype == WFM_DSSS)) {
                const uint64_t poly = pn_poly_or_default(pn_poly, pn_length);
                // No polynomial means no generator. DSSS still succeeds, while PN types fail. A
                // seed of 0 is replaced by 1.
                if (poly) s->pngen = pn_create(poly, seed ? seed : 1, pn_length, lfsr);
                if (pn_type(wtype) && !s->pngen) ok = false;
            }
        }
        // At 100 dB and above, no noise generator is made.
        if (ok && snr < 100) {
            const double ps = per_sample_snr(wtype, snr_mode, snr, s->nsps);
            // a = sqrt(0.5·10^(−ps/10)), since 2.3025851 is ln 10. Example: ps 10 dB gives
            // sqrt(0.05) ≈ 0.224.
            const float a = sqrtf(expf((float)ps * 0.1f * -2.3025851f) * 0.5f);
            s->noise = awgn_create(seed, a);
            ok = s->noise != nullptr;
        }
    }
    // Destroy releases whatever children were already made.
    if (!ok) {
        wfm_synth_destroy(s);
        return nullptr;
    }
    return s;
}

KN_API void wfm_synth_destroy(wfm_synth *s)
{
    if (!s) return;
    free_children(s);
    std::free(s->data);
    std::free(s->symbols);
    std::free(s->code);
    std::free(s);
}

KN_API int32_t wfm_synth_set_rrc(wfm_synth *s, const float *taps, uint64_t n)
{
    // Types without pulses accept the call and ignore it.
    if (!s || !shaped_type(s->wtype)) return KN_OK;
    if (!taps || n == 0) return KN_ERANGE;
    const uint64_t sps = (uint64_t)(s->nsps > 0 ? s->nsps : 1);
    float *scaled = (float *)kn_calloc(n, sizeof(float));
    if (!scaled) return KN_ERANGE;
    // Taps are scaled by √sps. Example: sps 4 multiplies every tap by 2.
    const double g = std::sqrt((double)sps);
    for (uint64_t i = 0; i < n; ++i) scaled[i] = (float)((double)taps[i] * g);
    int32_t rc = KN_ERANGE;
    // A power-of-two sps builds a polyphase interpolator and drops the FIR. Example: 65 taps at
    // sps 8 give 9 taps per phase and a 72-entry bank. Other sps use a FIR over the zero-stuffed
    // stream and drop the interpolator.
    if ((sps & (sps - 1)) == 0) {
        const uint64_t per = n / sps + (n % sps != 0);
        uint64_t count;
        float *bank = kn_mul_ok(sps, per, &count) ? (float *)kn_calloc(count, sizeof(float)) : nullptr;
        resamp *r = nullptr;
        if (bank) {
            wfm_polyphase_bank(scaled, n, sps, per, bank);
            r = resamp_create_custom(sps, per, bank, (double)sps);
            std::free(bank);
        }
        if (r) {
            resamp_destroy(s->interp);
            s->interp = r;
            fir_destroy(s->filter);
            s->filter = nullptr;
            // A new interpolator must be primed again before its next output.
            s->primed = 0;
            rc = KN_OK;
        }
    } else if (fir *f = fir_create_real(scaled, n)) {
        fir_destroy(s->filter);
        s->filter = f;
        resamp_destroy(s->interp);
        s->interp = nullptr;
        rc = KN_OK;
    }
    std::free(scaled);
    return rc;
}

namespace {
// Copies n bytes, each through keep; null when memory runs out.
template <class F> uint8_t *copy_bytes(const uint8_t *src, uint64_t n, F keep)
{
    uint8_t *p = (uint8_t *)kn_calloc(n, 1);
    if (p)
        for (uint64_t i = 0; i < n; ++i) p[i] = keep(src[i]);
    return p;
}

// Frees the old buffer and takes ownership of the new one, which may be null.
void replace_data(wfm_synth *s, uint8_t *data, uint64_t n)
{
    std::free(s->data);
    s->data = data;
    s->data_len = n;
}
} // namespace

KN_API int32_t wfm_synth_set_bits(wfm_synth *s, const uint8_t *bits, uint64_t n, uint32_t bits_per_symbol)
{
    if (!s || s->wtype != WFM_BITS) return KN_OK;
    if (!bits || n == 0 || bits_per_symbol > 3) return KN_ERANGE;
    // Bits are stored as 0 or 1. bits_per_symbol 0 selects on-off keying and 1 to 3 select PSK.
    uint8_t *p = copy_bytes(bits, n, [](uint8_t v) { return (uint8_t)(v != 0); });
    if (!p) return KN_ERANGE;
    replace_data(s, p, n);
    s->data_pos = 0;
    s->bits_per_symbol = bits_per_symbol;
    return KN_OK;
}

KN_API int32_t wfm_synth_set_dsss_chips(wfm_synth *s, const uint8_t *chips, uint64_t n)
{
    if (!s || s->wtype != WFM_DSSS) return KN_OK;
    if (!chips || n == 0) return KN_ERANGE;
    // Chips are copied as given. At one bit per symbol, data_symbol treats any non-zero chip as 1.
    uint8_t *p = copy_bytes(chips, n, [](uint8_t v) { return v; });
    if (!p) return KN_ERANGE;
    replace_data(s, p, n);
    s->data_pos = 0;
    s->bits_per_symbol = 1;
    return KN_OK;
}

KN_API int32_t wfm_synth_set_dsss(wfm_synth *s, const uint8_t *acq, uint64_t acq_len, uint64_t reps,
                                  const uint8_t *code, uint64_t code_len, const uint8_t *sync, uint64_t sync_nbits,
                                  const uint8_t *payload, uint64_t payload_nbits, int32_t crc)
{
    if (!s || s->wtype != WFM_DSSS) return KN_OK;
    // Zero chips means the frame cannot be spread, so nothing is allocated.
    const uint64_t n = wfm_frame_dsss_nchips(acq_len, reps, code_len, sync_nbits, payload_nbits, crc);
    if (n == 0) return KN_ERANGE;
    uint8_t *chips = (uint8_t *)kn_calloc(n, 1);
    if (!chips) return KN_ERANGE;
    int32_t rc = KN_ERANGE;
    if (wfm_frame_dsss_chips(acq, acq_len, reps, code, code_len, sync, sync_nbits, payload, payload_nbits, crc,
                             chips) == n)
        rc = wfm_synth_set_dsss_chips(s, chips, n);
    std::free(chips);
    return rc;
}

KN_API int32_t wfm_synth_set_dsss_cont(wfm_synth *s, const uint8_t *code, uint64_t code_len, uint32_t data_mode,
                                       const uint8_t *data, uint64_t data_len, double chips_per_symbol)
{
    if (!s || s->wtype != WFM_DSSS) return KN_OK;
    // Writing !(x >= 1) also refuses NaN. Mode 2 needs the PN generator made at creation.
    if (!code || code_len == 0 || !(chips_per_symbol >= 1) || data_mode > 2) return KN_ERANGE;
    if ((data_mode == 1 && (!data || data_len == 0)) || (data_mode == 2 && !s->pngen)) return KN_ERANGE;
    const auto low = [](uint8_t v) { return (uint8_t)(v & 1); };
    uint8_t *c = copy_bytes(code, code_len, low);
    uint8_t *d = data_mode == 1 ? copy_bytes(data, data_len, low) : nullptr;
    // Both copies are made before anything is replaced, so a failure leaves the synthesiser as it
    // was.
    if (!c || (data_mode == 1 && !d)) {
        std::free(c);
        std::free(d);
        return KN_ERANGE;
    }
    std::free(s->code);
    s->code = c;
    s->code_len = code_len;
    // Modes 0 and 2 leave the data null with length 0.
    replace_data(s, d, data_mode == 1 ? data_len : 0);
    s->data_mode = data_mode;
    s->chips_per_symbol = chips_per_symbol;
    s->bits_per_symbol = 1;
    // Counters restart, so the first chip rendered fetches a fresh data bit.
    s->cached_data_bit = 0;
    s->chip_count = 0;
    s->cached_data_index = 0;
    return KN_OK;
}

KN_API int32_t wfm_synth_set_symbols(wfm_synth *s, const kn_cf32 *symbols, uint64_t n)
{
    if (!s || s->wtype != WFM_SYMBOLS) return KN_OK;
    if (!symbols || n == 0) return KN_ERANGE;
    kn_cf32 *p = (kn_cf32 *)kn_calloc(n, sizeof(kn_cf32));
    if (!p) return KN_ERANGE;
    std::memcpy((void *)p, symbols, n * sizeof(kn_cf32));
    std::free(s->symbols);
    s->symbols = p;
    s->num_symbols = n;
    s->symbol_index = 0;
    return KN_OK;
}

KN_API void wfm_synth_set_chirp_span(wfm_synth *s, uint64_t span)
{
    // The span is set only once, by the first non-zero call. Example: freq 0 and f_end 0.25 over a
    // span of 1000 give a step of 0.00025 per sample.
    if (!s || s->wtype != WFM_CHIRP || s->chirp_span != 0 || span == 0) return;
    s->chirp_span = span;
    s->chirp_step = (s->f_end_norm - s->freq_norm) / (double)span;
}

// Rewinds positions and children but keeps the loaded data, code, symbols and taps. The
// interpolator primes again on its next output.
KN_API void wfm_synth_reset(wfm_synth *s)
{
    if (!s) return;
    s->sym_pos = 0;
    const kn_cf32 c0 = start_symbol(s->wtype);
    s->cur_re = c0.real();
    s->cur_im = c0.imag();
    s->data_pos = 0;
    s->symbol_index = 0;
    s->chirp_phase = 0;
    s->chirp_count = 0;
    s->cached_data_bit = 0;
    s->chip_count = 0;
    s->cached_data_index = 0;
    if (s->filter) fir_reset(s->filter);
    if (s->interp) resamp_reset(s->interp);
    s->primed = 0;
    if (s->osc) lo_reset(s->osc);
    if (s->noise) awgn_reset(s->noise);
    if (s->pngen) pn_reset(s->pngen);
}

KN_API void wfm_synth_reseed_noise(wfm_synth *s, uint32_t seed)
{
    if (s && s->noise) awgn_reseed(s->noise, seed);
}

// These accessors do not check for a null synthesiser.
KN_API int32_t wfm_synth_get_wtype(const wfm_synth *s) { return (int32_t)s->wtype; }
KN_API void wfm_synth_set_wtype(wfm_synth *s, int32_t v) { s->wtype = (uint32_t)v; }
KN_API int32_t wfm_synth_get_nsps(const wfm_synth *s) { return s->nsps; }
// Only the stored value changes; the taps and noise level set at creation stay as they were.
KN_API void wfm_synth_set_nsps(wfm_synth *s, int32_t v) { s->nsps = v > 0 ? v : 1; }
KN_API int32_t wfm_synth_get_sym_pos(const wfm_synth *s) { return s->sym_pos; }
KN_API void wfm_synth_set_sym_pos(wfm_synth *s, int32_t v) { s->sym_pos = v; }
KN_API float wfm_synth_get_cur_re(const wfm_synth *s) { return s->cur_re; }
KN_API void wfm_synth_set_cur_re(wfm_synth *s, float v) { s->cur_re = v; }
KN_API float wfm_synth_get_cur_im(const wfm_synth *s) { return s->cur_im; }
KN_API void wfm_synth_set_cur_im(wfm_synth *s, float v) { s->cur_im = v; }

// State blob -------------------------------------------------------------------------------

namespace {
// The children in blob order, each with its size, save and restore operations.
template <class F> void each_child(const wfm_synth *s, F f)
{
    // The order is filter, interpolator, oscillator, noise, PN. The size, presence and offsets all
    // depend on this order staying identical in every use.
    f(s->filter != nullptr, s->filter ? fir_state_bytes(s->filter) : 0,
      [&](uint8_t *o) { fir_get_state(s->filter, o); }, [&](const uint8_t *b) { return fir_set_state(s->filter, b); });
    f(s->interp != nullptr, s->interp ? resamp_state_bytes(s->interp) : 0,
      [&](uint8_t *o) { resamp_get_state(s->interp, o); },
      [&](const uint8_t *b) { return resamp_set_state(s->interp, b); });
    f(s->osc != nullptr, s->osc ? lo_state_bytes(s->osc) : 0, [&](uint8_t *o) { lo_get_state(s->osc, o); },
      [&](const uint8_t *b) { return (int32_t)lo_set_state(s->osc, b); });
    f(s->noise != nullptr, s->noise ? awgn_state_bytes(s->noise) : 0,
      [&](uint8_t *o) { awgn_get_state(s->noise, o); }, [&](const uint8_t *b) { return awgn_set_state(s->noise, b); });
    f(s->pngen != nullptr, s->pngen ? pn_state_bytes(s->pngen) : 0, [&](uint8_t *o) { pn_get_state(s->pngen, o); },
      [&](const uint8_t *b) { return (int32_t)pn_set_state(s->pngen, b); });
}
} // namespace

// The size depends on which children exist, so a blob restores only into a synthesiser with the
// same children.
KN_API uint64_t wfm_synth_state_bytes(const wfm_synth *s)
{
    uint64_t total = WFMS_OWN;
    each_child(s, [&](bool, uint64_t bytes, auto &&, auto &&) { total += bytes; });
    return total;
}

KN_API void wfm_synth_get_state(const wfm_synth *s, uint8_t *out)
{
    kn_wr w{kn_blob_write_header(out, WFMS_TAG, WFMS_VERSION, wfm_synth_state_bytes(s))};
    // The order here must match the get chain in wfm_synth_set_state field for field.
    w.put<int32_t>(s->sym_pos)
        .put<float>(s->cur_re)
        .put<float>(s->cur_im)
        .put<uint64_t>(s->data_pos)
        .put<uint64_t>(s->symbol_index)
        .put<double>(s->chirp_phase)
        .put<uint64_t>(s->chirp_count)
        .put<uint64_t>(s->chip_count)
        .put<uint64_t>(s->cached_data_index)
        .put<uint8_t>(s->cached_data_bit)
        .put<uint8_t>(s->primed);
    // One presence byte per child follows the own fields.
    each_child(s, [&](bool present, uint64_t, auto &&, auto &&) { w.put<uint8_t>(present ? 1 : 0); });
    uint8_t *p = out + WFMS_OWN;
    each_child(s, [&](bool present, uint64_t bytes, auto &&save, auto &&) {
        if (!present) return;
        save(p);
        p += bytes;
    });
}

KN_API int32_t wfm_synth_set_state(wfm_synth *s, const uint8_t *blob)
{
    // The header check refuses a blob whose tag, version or total size differs from this
    // synthesiser's.
    const uint64_t total = wfm_synth_state_bytes(s);
    if (kn_blob_check_header(blob, WFMS_TAG, WFMS_VERSION, total) != KN_OK) return KN_EREJECT;
    kn_rd r{blob + KN_BLOB_HDR};
    r.get(s->sym_pos)
        .get(s->cur_re)
        .get(s->cur_im)
        .get(s->data_pos)
        .get(s->symbol_index)
        .get(s->chirp_phase)
        .get(s->chirp_count)
        .get(s->chip_count)
        .get(s->cached_data_index)
        .get(s->cached_data_bit)
        .get(s->primed);
    bool ok = true;
    // Each child's presence in the blob must match this synthesiser exactly, or the blob is
    // refused.
    each_child(s, [&](bool present, uint64_t, auto &&, auto &&) { ok = ok && (r.get<uint8_t>() != 0) == present; });
    if (!ok) return KN_EREJECT;
    uint64_t off = WFMS_OWN;
    each_child(s, [&](bool present, uint64_t bytes, auto &&, auto &&restore) {
        if (!ok || !present) return;
        // Each child's state must fit in the bytes left before it is restored. The first failure
        // stops every later child.
        ok = bytes <= total - off && restore(blob + off) == KN_OK;
        off += bytes;
    });
    return ok ? KN_OK : KN_EREJECT;
}

// Rendering -------------------------------------------------------------------------------

KN_API void wfm_synth_steps(wfm_synth *s, kn_cf32 *out, uint64_t n)
{
    if (!s || !out || n == 0) return;
    // The chirp sweep spans the first call's length. Example: a first call of 48000 samples
    // completes the sweep over those samples.
    if (s->wtype == WFM_CHIRP && s->chirp_span == 0) wfm_synth_set_chirp_span(s, n);
    kn_cf32 car[BLOCK], nz[BLOCK], in[BLOCK + 1];
    uint8_t pnbits[2 * BLOCK];
    const bool chirp = s->wtype == WFM_CHIRP;
    for (uint64_t done = 0; done < n;) {
        // Each pass handles at most BLOCK samples, which the stack buffers hold.
        const uint64_t b = n - done < BLOCK ? n - done : BLOCK;
        kn_cf32 *y = out + done;
        const bool carrier = s->osc || chirp;
        if (s->osc)
            lo_steps(s->osc, b, car, BLOCK);
        else if (chirp)
            chirp_carrier(s, car, b);
        if (s->noise) awgn_generate(s->noise, b, nz, BLOCK);
        // Tone, chirp and noise types hold one constant: 1 for the first two, so the carrier
        // shows, and 0 for noise.
        if (!shaped_type(s->wtype)) {
            const kn_cf32 held(s->cur_re, s->cur_im);
            for (uint64_t i = 0; i < b; ++i) y[i] = held;
        } else if (s->interp) {
            baseband_interp(s, y, b, in);
        } else {
            baseband_direct(s, y, b, pnbits);
        }
        // Complex multiply of the baseband by the carrier.
        if (carrier)
            for (uint64_t i = 0; i < b; ++i) {
                const float br = y[i].real(), bi = y[i].imag(), cr = car[i].real(), ci = car[i].imag();
                y[i] = kn_cf32(br * cr - bi * ci, br * ci + bi * cr);
            }
        // Noise is added after mixing, so it is never rotated by the carrier.
        if (s->noise)
            for (uint64_t i = 0; i < b; ++i) y[i] = kn_cf32(y[i].real() + nz[i].real(), y[i].imag() + nz[i].imag());
        done += b;
    }
}

// Advances only the noise generator. Symbols, data and carrier stay where they are, and output is
// zeros when there is no noise.
KN_API void wfm_synth_noise_steps(wfm_synth *s, kn_cf32 *out, uint64_t n)
{
    if (!s || !out || n == 0) return;
    if (!s->noise) {
        std::memset((void *)out, 0, n * sizeof(kn_cf32));
        return;
    }
    for (uint64_t done = 0; done < n;) {
        const uint64_t m = n - done < BLOCK ? n - done : BLOCK;
        awgn_generate(s->noise, m, out + done, m);
        done += m;
    }
}
