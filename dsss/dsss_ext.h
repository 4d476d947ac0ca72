// Type registration hooks of module dsss, one pair per binding source.
#pragma once

#include "common/kn_py.h"
