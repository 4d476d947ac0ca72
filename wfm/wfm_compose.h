// SNR conversion of scene sources: an SNR given per bit, per symbol, per sample or "auto"
// becomes the per-sample SNR that sets a noise amplitude.
#pragma once

#include "common/clib_common.h"

struct wfm_source;

// Per-sample SNR in dB. N = sps (1 when not positive); for dsss the samples per data symbol
// replace it: sps_sym when positive, else N * nchips when nchips is not 0, else N. Mode 0
// (auto) converts bpsk, qpsk and dsss only; 2 (ebno) and 3 (esno) convert every type, ebno
// adding 3.0103 dB for qpsk; 1 (fs) and any other mode leave snr as it is.
KN_API double wfm_snr_over_fs(uint32_t snr_mode, uint32_t type, int32_t sps, uint64_t nchips, double sps_sym,
                              double snr);
// The SNR and mode to create the source's synthesiser with: a dsss source below 100 dB is
// converted here (its data-symbol length needs fs and the data code) and handed over per
// sample (mode 1); every other source keeps its snr and mode.
KN_API double wfm_source_create_snr(const wfm_source *src, uint32_t *mode_out, double fs, double snr);
