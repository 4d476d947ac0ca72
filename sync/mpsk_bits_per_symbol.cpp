/*
 * Bits per symbol: 1, 2, 3 for M = 2, 4, 8; else 0.
 */
#include "sync/mpsk_core.h"

KN_API int mpsk_bits_per_symbol(int M) { return M == 2 ? 1 : M == 4 ? 2 : M == 8 ? 3 : 0; }
