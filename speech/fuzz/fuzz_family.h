#pragma once

#include "core/arch_ops.h"

namespace fuzz_family {

// A family named "fuzz" that reads what a real family reads: common and family keys, language lists,
// a bound weight and its data.
extern const murmex::ArchOps ops;

} // namespace fuzz_family
