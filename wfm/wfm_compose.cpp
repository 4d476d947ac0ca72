// SNR conversion of scene sources.
#include "wfm/wfm_compose.h"

#include <cmath>

#include "wfm/wfm_json.h"

// 10 log10(2): the bits per QPSK symbol, in dB.
static const double QPSK_BITS_DB = 3.010299956639812;

KN_API double wfm_snr_over_fs(uint32_t snr_mode, uint32_t type, int32_t sps, uint64_t nchips, double sps_sym,
                              double snr)
{
    double n = sps > 0 ? (double)sps : 1.0;
    if (type == WFM_DSSS) {
        if (sps_sym > 0.0) n = sps_sym;
        else if (nchips) n *= (double)nchips;
        if (!(n > 0.0)) n = 1.0;
    }
    const double per_symbol = 10.0 * std::log10(n);
    switch (snr_mode) {
    case 0:
        if (type == WFM_BPSK || type == WFM_QPSK || type == WFM_DSSS) return snr - per_symbol;
        return snr;
    case 2:
        return (type == WFM_QPSK ? snr + QPSK_BITS_DB : snr) - per_symbol;
    case 3:
        return snr - per_symbol;
    default:
        return snr;
    }
}

KN_API double wfm_source_create_snr(const wfm_source *src, uint32_t *mode_out, double fs, double snr)
{
    if (!src) return snr;
    if (mode_out) *mode_out = src->snr_mode;
    if (src->type != WFM_DSSS || !(snr < 100.0)) return snr;
    const double sps_sym = fs > 0.0 && src->symbol_rate > 0.0 ? fs / src->symbol_rate : 0.0;
    if (mode_out) *mode_out = 1;
    return wfm_snr_over_fs(src->snr_mode, WFM_DSSS, src->sps, src->data_code.nbits, sps_sym, snr);
}
