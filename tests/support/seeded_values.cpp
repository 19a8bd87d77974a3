#include "support/seeded_values.h"

namespace test_support {

std::vector<float> seeded_values(size_t count, uint64_t seed, float scale) {
    // splitmix64: tiny, well distributed, and not tied to a standard library's distribution code.
    uint64_t state = seed;
    std::vector<float> values(count);
    for (float & v : values) {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        const float unit = static_cast<float>(z >> 40) / static_cast<float>(1ull << 24);  // [0, 1)
        v = (unit * 2.0f - 1.0f) * scale;
    }
    return values;
}

}  // namespace test_support
