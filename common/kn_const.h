// Internal header: included by the library's own sources only, nothing in it is exported.
// The named constants live with the shared conventions.
#pragma once

#include "common/clib_common.h"
