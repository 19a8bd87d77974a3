#pragma once

// Reproducible test inputs: count values from a normal distribution of unit spread around mean.

#include <cstddef>
#include <random>
#include <vector>

namespace murmex_test {

inline std::vector<float> random_values(size_t count, unsigned seed, float mean = 0.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(mean, 1.0f);
    std::vector<float> v(count);
    for (float & x : v) {
        x = dist(gen);
    }
    return v;
}

} // namespace murmex_test
