// Named instantiations of the kernel bodies for one variant (KN_V traits, KN_SUFFIX names).
void KN_SUFFIX(kn_fir_real)(const float *h, uint64_t taps, const float *w, uint64_t n, float *y)
{
    fir_body<KN_V, false>(h, taps, w, n, y);
}
void KN_SUFFIX(kn_fir_cplx)(const float *h, uint64_t taps, const float *w, uint64_t n, float *y)
{
    fir_body<KN_V, true>(h, taps, w, n, y);
}
