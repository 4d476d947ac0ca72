#include "wfm/rs_core.h"

#include <numeric>

namespace {

constexpr uint8_t LOG_ZERO = 255;

// Product of two field elements through the tables; each logarithm is below nn, so the
// sum stays inside the doubled exponent table.
inline uint8_t gmul(const rs_codec *c, uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0) return 0;
    return c->alpha_to[c->index_of[a] + c->index_of[b]];
}

// alpha^e for any exponent: reduced modulo nn first.
inline uint8_t gpow(const rs_codec *c, uint64_t e) { return c->alpha_to[e % c->nn]; }

inline uint8_t ginv(const rs_codec *c, uint8_t a) { return c->alpha_to[(c->nn - c->index_of[a]) % c->nn]; }

// Exponent of root j, prim * (fcr + j) mod nn. fcr may be any u32: every factor is
// reduced first, so no product wraps.
inline uint64_t root_exp(const rs_codec *c, uint32_t j)
{
    const uint64_t nn = c->nn;
    return (uint64_t)(c->prim % nn) * (((uint64_t)c->fcr % nn + j) % nn) % nn;
}

// Polynomial with coefficient of x^i at index i, evaluated at x.
inline uint8_t poly_eval(const rs_codec *c, const uint8_t *p, uint32_t deg, uint8_t x)
{
    uint8_t acc = 0;
    for (uint32_t i = deg + 1; i-- > 0;) acc = (uint8_t)(gmul(c, acc, x) ^ p[i]);
    return acc;
}

} // namespace

KN_API int rs_code_valid(const rs_params *p)
{
    if (!p || p->m < 2 || p->m > 8) return 0;
    const uint32_t size = 1u << p->m, nn = size - 1, poly = p->poly & 0xFFFFu;
    if (poly == 0 || poly >= size || (poly & 1u) == 0) return 0;
    if (p->nroots < 2 || p->nroots > RS_MAX_ROOTS || p->nroots % 2 != 0 || p->nroots >= nn) return 0;
    if (p->prim == 0 || std::gcd(p->prim, nn) != 1) return 0;
    return 1;
}

KN_API int rs_init(rs_codec *c, const rs_params *p)
{
    if (!c || !rs_code_valid(p)) return 0;
    std::memset(c, 0, sizeof *c);
    c->m = p->m;
    c->poly = p->poly & 0xFFFFu;
    c->nroots = p->nroots;
    c->fcr = p->fcr;
    c->prim = p->prim;
    const uint32_t size = 1u << p->m;
    c->nn = size - 1;
    c->kk = c->nn - c->nroots;
    c->t = c->nroots / 2;
    std::memset(c->index_of, LOG_ZERO, sizeof c->index_of);

    uint32_t x = 1;
    for (uint32_t i = 0; i < c->nn; i++) {
        if (c->index_of[x] != LOG_ZERO) return 0; // met twice: not primitive
        c->alpha_to[i] = (uint8_t)x;
        c->index_of[x] = (uint8_t)i;
        x <<= 1;
        if (x & size) x ^= size | c->poly;
    }
    if (x != 1) return 0;
    for (uint32_t i = c->nn; i < 2 * c->nn - 1; i++) c->alpha_to[i] = c->alpha_to[i - c->nn];

    // g(x) = prod_j (x + alpha^root_exp(j)), multiplied out from g = 1.
    c->genpoly[0] = 1;
    for (uint32_t j = 0; j < c->nroots; j++) {
        const uint8_t r = gpow(c, root_exp(c, j));
        for (uint32_t i = j + 1; i > 0; i--) c->genpoly[i] = (uint8_t)(c->genpoly[i - 1] ^ gmul(c, c->genpoly[i], r));
        c->genpoly[0] = gmul(c, c->genpoly[0], r);
    }
    return 1;
}

KN_API const uint8_t *rs_generator(const rs_codec *c) { return c ? c->genpoly : nullptr; }

// A symbol is the low m bits of its byte; higher bits (possible only for m < 8) are not
// part of the field and are ignored when reading data and codewords.
KN_API void rs_encode(const rs_codec *c, const uint8_t *data, uint8_t *parity)
{
    const uint32_t nr = c->nroots;
    uint8_t reg[RS_MAX_ROOTS] = {}; // reg[i]: coefficient of x^i of the running remainder
    for (uint32_t k = 0; k < c->kk; k++) {
        const uint8_t fb = (uint8_t)((data[k] & c->nn) ^ reg[nr - 1]);
        for (uint32_t i = nr - 1; i > 0; i--) reg[i] = (uint8_t)(reg[i - 1] ^ gmul(c, fb, c->genpoly[i]));
        reg[0] = gmul(c, fb, c->genpoly[0]);
    }
    for (uint32_t i = 0; i < nr; i++) parity[i] = reg[nr - 1 - i];
}

KN_API void rs_syndromes(const rs_codec *c, const uint8_t *cw, uint8_t *s)
{
    for (uint32_t j = 0; j < c->nroots; j++) {
        const uint8_t x = gpow(c, root_exp(c, j));
        uint8_t acc = 0;
        for (uint32_t i = 0; i < c->nn; i++) acc = (uint8_t)(gmul(c, acc, x) ^ (cw[i] & c->nn));
        s[j] = acc;
    }
}

KN_API int rs_codeword_ok(const rs_codec *c, const uint8_t *cw)
{
    uint8_t s[RS_MAX_ROOTS];
    rs_syndromes(c, cw, s);
    for (uint32_t j = 0; j < c->nroots; j++)
        if (s[j]) return 0;
    return 1;
}

KN_API int rs_decode(const rs_codec *c, uint8_t *cw)
{
    const uint32_t nr = c->nroots;
    uint8_t s[RS_MAX_ROOTS];
    rs_syndromes(c, cw, s);
    bool clean = true;
    for (uint32_t j = 0; j < nr; j++) clean = clean && s[j] == 0;
    if (clean) return 0;

    // Berlekamp-Massey: error locator lambda (lambda[0] = 1) of length L.
    uint8_t lambda[RS_MAX_ROOTS + 1] = {1}, b[RS_MAX_ROOTS + 1] = {1}, tmp[RS_MAX_ROOTS + 1];
    uint32_t L = 0;
    for (uint32_t r = 0; r < nr; r++) {
        uint8_t delta = 0;
        for (uint32_t i = 0; i <= L && i <= r; i++) delta ^= gmul(c, lambda[i], s[r - i]);
        if (delta == 0) {
            std::memmove(b + 1, b, nr);
            b[0] = 0;
            continue;
        }
        std::memcpy(tmp, lambda, sizeof tmp);
        for (uint32_t i = 1; i <= nr; i++) tmp[i] ^= gmul(c, delta, b[i - 1]);
        if (2 * L <= r) {
            const uint8_t dinv = ginv(c, delta);
            for (uint32_t i = 0; i <= nr; i++) b[i] = gmul(c, lambda[i], dinv);
            L = r + 1 - L;
        } else {
            std::memmove(b + 1, b, nr);
            b[0] = 0;
        }
        std::memcpy(lambda, tmp, sizeof tmp);
    }
    if (L == 0 || L > c->t) return -1;

    // Chien search: position k (power of x) is in error when lambda(alpha^(-prim k)) = 0.
    uint32_t loc[RS_MAX_ROOTS / 2];
    uint32_t found = 0;
    const uint64_t prim = c->prim % c->nn;
    for (uint32_t k = 0; k < c->nn; k++) {
        const uint8_t xinv = gpow(c, c->nn - prim * k % c->nn);
        if (poly_eval(c, lambda, L, xinv) == 0) {
            if (found == L) return -1;
            loc[found++] = k;
        }
    }
    if (found != L) return -1;

    // Forney: omega = S lambda mod x^nroots; error value X^(1-fcr) omega(X^-1) / lambda'(X^-1).
    uint8_t omega[RS_MAX_ROOTS] = {};
    for (uint32_t i = 0; i < nr; i++)
        for (uint32_t j = 0; j <= i && j <= L; j++) omega[i] ^= gmul(c, s[i - j], lambda[j]);
    uint8_t dlambda[RS_MAX_ROOTS + 1] = {}; // formal derivative: odd terms only
    for (uint32_t i = 1; i <= L; i += 2) dlambda[i - 1] = lambda[i];

    uint8_t value[RS_MAX_ROOTS / 2];
    const uint64_t one_minus_fcr = (1 + (uint64_t)c->nn - (uint64_t)c->fcr % c->nn) % c->nn;
    for (uint32_t e = 0; e < found; e++) {
        const uint64_t xexp = prim * loc[e] % c->nn;
        const uint8_t xinv = gpow(c, c->nn - xexp);
        const uint8_t den = poly_eval(c, dlambda, L, xinv);
        if (den == 0) return -1;
        const uint8_t num = gmul(c, gpow(c, xexp * one_minus_fcr), poly_eval(c, omega, nr - 1, xinv));
        value[e] = gmul(c, num, ginv(c, den));
    }
    // Written only once every value is known, so a failure leaves the word unchanged.
    for (uint32_t e = 0; e < found; e++) cw[c->nn - 1 - loc[e]] ^= value[e];
    return (int)L;
}
