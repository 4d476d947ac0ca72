// Loop filter: the bilinear design of a type-2 loop's proportional and integral gains.
#include "sync/loop_filter.h"

#include <cmath>
#include <cstdlib>

namespace {
constexpr char LPFL_TAG[4] = {'L', 'P', 'F', 'L'};
constexpr uint64_t LPFL_BLOB = 64;
} // namespace

// Example: bn = 0.01 and zeta = 0.7071 give 4 zeta^2 + 1 = 3, so wn = 0.05657 / 3 ≈ 0.01886.
KN_API double loop_filter_wn(double bn, double zeta) { return 8.0 * zeta * bn / (4.0 * zeta * zeta + 1.0); }

KN_API void loop_filter_init(loop_filter *lf, double bn, double zeta, double scale)
{
    // Continuing with scale 1: th ≈ 0.01886 and d ≈ 4 + 0.05334 + 0.00036 ≈ 4.0537. That gives kp
    // ≈ 0.1067 / 4.0537 ≈ 0.0263 and ki ≈ 0.00142 / 4.0537 ≈ 0.000351.
    const double th = loop_filter_wn(bn, zeta) * scale;
    const double d = 4.0 + 4.0 * zeta * th + th * th;
    lf->kp = 8.0 * zeta * th / d;
    lf->ki = 4.0 * th * th / d;
    lf->bn = bn;
    lf->zeta = zeta;
    lf->scale = scale;
}

KN_API loop_filter *loop_filter_create(double bn, double zeta, double scale)
{
    // NaN already fails the comparisons on the next line, but +infinity would pass them; this
    // check rejects both.
    if (!(std::isfinite(bn) && std::isfinite(zeta) && std::isfinite(scale))) return nullptr;
    if (!(bn >= 0 && zeta > 0 && scale > 0)) return nullptr;
    loop_filter *lf = (loop_filter *)std::calloc(1, sizeof(loop_filter));
    if (lf) loop_filter_init(lf, bn, zeta, scale);
    return lf;
}

KN_API void loop_filter_destroy(loop_filter *lf) { std::free(lf); }

KN_API void loop_filter_configure(loop_filter *lf, double bn, double zeta, double scale)
{
    // integ is not written by loop_filter_init, so the accumulated integrator carries over to the
    // new gains.
    loop_filter_init(lf, bn, zeta, scale);
}

KN_API void loop_filter_reset(loop_filter *lf) { lf->integ = 0; }

KN_API void loop_filter_steps(loop_filter *lf, const double *e, double *out, uint64_t n)
{
    for (uint64_t k = 0; k < n; ++k) out[k] = loop_filter_update(lf, e[k]);
}

KN_API uint64_t loop_filter_state_bytes(const loop_filter *) { return LPFL_BLOB; }

KN_API void loop_filter_get_state(const loop_filter *lf, uint8_t *out)
{
    kn_wr{kn_blob_write_header(out, LPFL_TAG, 1, LPFL_BLOB)}
        .put(lf->kp).put(lf->ki).put(lf->integ).put(lf->bn).put(lf->zeta).put(lf->scale);
}

KN_API int loop_filter_set_state(loop_filter *lf, const uint8_t *blob)
{
    if (kn_blob_check_header(blob, LPFL_TAG, 1, LPFL_BLOB) != KN_OK) return KN_EREJECT;
    // Fields are read in the order get_state wrote them; the stored gains replace the current ones
    // without being re-derived from bn, zeta and scale.
    kn_rd{blob + KN_BLOB_HDR}.get(lf->kp).get(lf->ki).get(lf->integ).get(lf->bn).get(lf->zeta).get(lf->scale);
    return KN_OK;
}
