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

// Single-look envelope threshold sqrt(-2 ln pfa) for a false-alarm probability pfa in
// (0, 1); pfa is taken as it comes (0 gives +inf, a negative pfa NaN).
KN_API double det_threshold(double pfa);
// Coherent detection probability marcum_q(1, sqrt(2n) amp, T) of a sum of n >= 1 samples of
// amplitude amp (linear, over the complex noise RMS) against the envelope threshold T.
KN_API double det_pd(int n, double amp, double T);
// Least n in 1 .. nmax whose det_pd at det_threshold(pfa) reaches pd (probabilities in
// (0, 1)), or -1 when none does.
KN_API int det_dwell(int nmax, double amp, double pd, double pfa);
// The amplitude amp (linear) for which det_pd(n, amp, det_threshold(pfa)) = pd, by doubling
// and 64 bisections. NaN for n < 1, pfa outside (0, 1) or a NaN pd; +inf for pd above 1.
KN_API double det_snr(int n, double pd, double pfa);
// Envelope threshold T with marcum_q(K, 0, T) = pfa for K looks combined non-coherently
// (T^2 is the upper-pfa quantile of chi-square with 2K degrees of freedom), by 100
// bisections; det_threshold(pfa) for K < 2.
KN_API double det_threshold_noncoherent(int K, double pfa);
// Detection probability marcum_q(K, sqrt(2 n K) amp, T) of K non-coherent looks of n
// coherent samples each, at amplitude amp (linear) and envelope threshold T.
KN_API double det_pd_noncoherent(int n, int K, double amp, double T);
// Least look count K in 1 .. Kmax whose det_pd_noncoherent, at K's own threshold
// det_threshold_noncoherent(K, pfa), reaches pd with n coherent samples per look; -1 when
// even Kmax looks miss pd.
KN_API int det_n_noncoh(int n, int Kmax, double amp, double pd, double pfa);
// Inverse of the Gaussian tail Q(x) = erfc(x / sqrt 2) / 2 for p in (0, 1) (closed-form
// start and four Newton steps); 0 for p <= 0, p >= 1 or NaN.
KN_API double det_q_inv(double p);
// Gaussian-approximation dwell: ceil(k ((Q^-1(pfa) - Q^-1(pd)) / d)^2) samples for a
// deflection d > 0 per sample and a variance factor k > 0, clamped to 1 .. 2147483647.
// -1 unless d > 0, k > 0, pd and pfa in (0, 1) and pd > pfa.
KN_API int det_dwell_gauss(double d, double k, double pd, double pfa);
// Gaussian-approximation threshold d Q^-1(pfa) / (Q^-1(pfa) - Q^-1(pd)), in the units of the
// deflection d. 0 for d <= 0 or NaN, pd or pfa outside (0, 1), pd <= pfa or a
// non-positive denominator.
KN_API double det_threshold_gauss(double d, double pd, double pfa);
// Smoothing factor 2 c / (c + e) of an exponential average, c = 10^(a_db / 10) and
// e = 10^(b_db / 10) (2 / (N + 1) for N = 10^((b_db - a_db) / 10)); 1 when a_db >= b_db.
KN_API double det_ema_alpha(double a_db, double b_db);
// Least n >= 1 with p^n <= target (p: per-trial probability, target: wanted probability).
// 1 for p <= 0 or p <= target; 2147483647 for p >= 1, a target <= 0 or a count beyond
// the int range.
KN_API int det_verify_count(double p, double target);
// Mean number of trials until n consecutive successes of probability p,
// (1 - p^n) / ((1 - p) p^n), n below 1 taken as 1. n for p >= 1; +inf for p <= 0.
KN_API double det_verify_delay(int n, double p);
// Threshold f with P(X1 / X2 > f) = pfa for independent chi-square X1, X2 of n degrees of
// freedom each, by 200 bisections over the incomplete beta. 0 for n < 1 or pfa outside
// (0, 1).
KN_API double det_threshold_f(int n, double pfa);
// Single-look power threshold -ln pfa, normalised to the noise power of the sum; pfa is
// taken as it comes (0 gives +inf, a negative pfa NaN).
KN_API double det_threshold_power(double pfa);
// Detection probability marcum_q(1, sqrt(2 snr n), sqrt(2T)) of n >= 1 samples at the
// per-sample power ratio snr (linear) against the power threshold T.
KN_API double det_pd_power(int n, double snr, double T);
// Least n in 1 .. nmax whose det_pd_power at -ln pfa reaches pd, or -1 when none does.
KN_API int det_dwell_power(int nmax, double snr, double pd, double pfa);
// The per-sample power ratio (linear) that reaches pd at pfa over n samples: det_snr squared.
KN_API double det_snr_power(int n, double pd, double pfa);
