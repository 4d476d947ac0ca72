// Detection theory: thresholds, detection probabilities, dwell and look counts, Gaussian
// approximations and verify-count rules, over the generalised Marcum Q function.
// Pure functions: no state, no allocation, safe from any thread.
//
// Conventions: amp is the per-sample signal amplitude over the RMS of the complex noise;
// T is an envelope threshold in units of one quadrature's noise standard deviation of the
// coherent sum; the power forms take a power threshold normalised to the noise power.
#pragma once

#include "common/clib_common.h"

// Probability that a non-central chi variable with 2M degrees of freedom and
// non-centrality a exceeds b. 1 for b <= 0; NaN for M < 1 or NaN arguments.
KN_API double marcum_q(int M, double a, double b);

KN_API double det_threshold(double pfa);
KN_API double det_pd(int n, double amp, double T);
KN_API int det_dwell(int nmax, double amp, double pd, double pfa);
KN_API double det_snr(int n, double pd, double pfa);
KN_API double det_threshold_noncoherent(int K, double pfa);
KN_API double det_pd_noncoherent(int n, int K, double amp, double T);
KN_API int det_n_noncoh(int n, int Kmax, double amp, double pd, double pfa);
KN_API double det_q_inv(double p);
KN_API int det_dwell_gauss(double d, double k, double pd, double pfa);
KN_API double det_threshold_gauss(double d, double pd, double pfa);
KN_API double det_ema_alpha(double a_db, double b_db);
KN_API int det_verify_count(double p, double target);
KN_API double det_verify_delay(int n, double p);
KN_API double det_threshold_f(int n, double pfa);
KN_API double det_threshold_power(double pfa);
KN_API double det_pd_power(int n, double snr, double T);
KN_API int det_dwell_power(int nmax, double snr, double pd, double pfa);
KN_API double det_snr_power(int n, double pd, double pfa);
