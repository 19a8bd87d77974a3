#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// Reproducible pseudo-random values, uniform in [-scale, scale), the same on every machine.
std::vector<float> seeded_values(size_t count, uint64_t seed, float scale = 1.0f);

}  // namespace test_support
