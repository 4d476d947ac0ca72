// Framing options of a scene source: whether it asks for a frame, the frame description
// they make, and the verdict on them (null, or a constant text saying why they are refused);
// the SNR conversion of a source to per-sample SNR; and the bridge that makes a fully loaded
// synthesiser from a source.
#pragma once

#include "wfm/wfm_frame.h"
#include "wfm/wfm_scene.h"

// 1 when the source asks for framing (an explicit description, an acquisition code sent at
// least once, a sync word, or any of asm, rs_depth, interleave, randomise, conv); 0 also for null.
KN_API int wfm_source_has_frame(const wfm_source *src);
// Fills desc from the source's options (a copy of its explicit description when it has one,
// borrowing the source's literal bits): 0, or -1.
KN_API int wfm_source_describe_frame(const wfm_source *src, wfm_frame_desc *desc);
// Null when the framing options are acceptable, else a constant reason text.
KN_API const char *wfm_source_frame_error(const wfm_source *src);

// ---- SNR conversion of sources ------------------------------------------------------------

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

// ---- bridge: synthesisers made from sources ------------------------------------------------
struct wfm_synth;

// Loads a pn, bpsk, qpsk or bits synthesiser with the source's framed bits (or, for bits
// without framing, its payload as it stands): 0 on success or when nothing applies, -1 on
// failure.
KN_API int32_t wfm_source_attach_frame(wfm_synth *synth, const wfm_source *src);
// Loads a dsss synthesiser with the source's burst chips or its continuous configuration
// (fs sets the chips per data symbol): 0 on success or when nothing applies, -1 on failure.
KN_API int32_t wfm_source_attach_dsss(wfm_synth *synth, const wfm_source *src, double fs);
// Chips of a burst dsss source's spread frame and acquisition codes; 0 for any other
// source or a frame that does not describe.
KN_API uint64_t wfm_source_dsss_nchips(const wfm_source *src);
// A new synthesiser made and loaded from the source at rate fs, or null when the source is
// incomplete, its framing is refused or a step fails.
KN_API wfm_synth *wfm_source_to_synth(const wfm_source *src, double fs);
