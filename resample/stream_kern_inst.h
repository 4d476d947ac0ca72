// Internal header: included by the library's own sources only, nothing in it is exported.
// Named instantiations of the kernel bodies for one variant (KN_V traits, KN_SUFFIX names).
void KN_SUFFIX(kn_fir_real)(const float *h, uint64_t taps, const float *w, uint64_t n, float *y)
{
    fir_body<KN_V, false>(h, taps, w, n, y);
}
void KN_SUFFIX(kn_fir_cplx)(const float *h, uint64_t taps, const float *w, uint64_t n, float *y)
{
    fir_body<KN_V, true>(h, taps, w, n, y);
}
void KN_SUFFIX(kn_rows)(const float *line, const uint32_t *end, const uint32_t *row, uint64_t count,
                        const float *bank, uint64_t T, float *y)
{
    rows_body<KN_V>(line, end, row, count, bank, T, y);
}
uint64_t KN_SUFFIX(kn_tpose)(const kn_tpose_args &a, uint32_t *pos, const float *x, uint64_t n, float *y, uint64_t cap)
{
    return tpose_body<KN_V>(a, pos, x, n, y, cap);
}
void KN_SUFFIX(kn_hb_fir)(const float *L, uint64_t w, uint64_t n, uint64_t lo, const float *t, uint64_t m, uint64_t J,
                          float *out, bool diff)
{
    if (diff)
        hb_body<KN_V, true>(L, w, n, lo, t, m, J, out);
    else
        hb_body<KN_V, false>(L, w, n, lo, t, m, J, out);
}
