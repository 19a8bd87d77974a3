#pragma once

// The stretches of one recording that a batch golden names ("batch.starts" and "batch.counts", in samples).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace murmex_test {

// A pointer to the first sample of each stretch; empty when the lists differ in length or a stretch does not
// lie inside the recording.
inline std::vector<const float *> batch_stretches(const std::vector<float> & audio,
                                                  const std::vector<int32_t> & starts,
                                                  const std::vector<int32_t> & counts) {
    std::vector<const float *> out;
    if (starts.size() != counts.size()) {
        return out;
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        if (starts[i] < 0 || counts[i] < 1 ||
            static_cast<size_t>(starts[i]) + static_cast<size_t>(counts[i]) > audio.size()) {
            return {};
        }
        out.push_back(audio.data() + starts[i]);
    }
    return out;
}

} // namespace murmex_test
