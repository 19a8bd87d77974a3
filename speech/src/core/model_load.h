#pragma once

#include "murmex.h"

namespace murmex {

// 0 when the model serves at least one role and has the hooks each of its roles needs; else 2.
murmex_status check_model_roles(murmex_model * model);

}  // namespace murmex
