// Type registration hooks of module ber, one pair per binding source.
#pragma once

#include "common/kn_py.h"
