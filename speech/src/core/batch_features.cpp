/*
 * Lays features of different lengths into one rectangular batch and builds B x T masks that tell
 * real frames from padding. Packing and masks clamp the same lengths to 0..T, so frame t of
 * utterance b is marked valid exactly when t lies below its clamped length. The upload functions
 * build a mask in host memory and hand it to the backend.
 */
#include "core/batch_features.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstddef>

namespace murmex {
namespace {

// A batch index past the end of the list counts as length 0, so that utterance is all padding.
int length_of(const std::vector<int> & lengths, int b) {
    return static_cast<size_t>(b) < lengths.size() ? lengths[static_cast<size_t>(b)] : 0;
}

std::vector<float> build_mask(const std::vector<int> & lengths, int T, int B, float valid, float invalid) {
    if (T < 1 || B < 1) {
        return {};
    }
    // Starts with every frame invalid, then overwrites the head of each row: lengths {2, 3} with T
    // = 3 give valid, valid, invalid for the first row and three valid for the second.
    std::vector<float> mask(static_cast<size_t>(B) * static_cast<size_t>(T), invalid);
    for (int b = 0; b < B; ++b) {
        const int valid_frames = std::clamp(length_of(lengths, b), 0, T);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b) * T, valid_frames, valid);
    }
    return mask;
}

void upload(ggml_tensor * tensor, const std::vector<float> & mask) {
    // An empty mask, which build_mask returns for T or B below 1, leaves the tensor's contents
    // untouched.
    if (tensor != nullptr && !mask.empty()) {
        ggml_backend_tensor_set(tensor, mask.data(), 0, mask.size() * sizeof(float));
    }
}

}  // namespace

void pack_batch_features(std::vector<float> & out, const std::vector<std::vector<float>> & features,
                         const std::vector<int> & lengths, int rows, int T) {
    const int B = static_cast<int>(features.size());
    out.clear();
    if (B <= 0 || rows <= 0 || T <= 0) {
        return;
    }
    // The zeros are the padding; the loops below write only the frames that exist.
    out.assign(static_cast<size_t>(B) * static_cast<size_t>(rows) * static_cast<size_t>(T), 0.0f);
    for (int i = 0; i < B; ++i) {
        const std::vector<float> & source = features[static_cast<size_t>(i)];
        const int length = length_of(lengths, i);
        const int copy = std::clamp(length, 0, T);
        for (int r = 0; r < rows; ++r) {
            // Source rows lie length apart, not T apart. With length 3 and T = 5, row 1 is read
            // from offset 3 and written at offset 5; with length 7 and T = 5 it is read from 7 and
            // cut to 5 frames.
            const size_t from = static_cast<size_t>(r) * static_cast<size_t>(std::max(length, 0));
            // A row that would read past the end of its source stays zero, as does one of length
            // 0.
            if (copy == 0 || from + static_cast<size_t>(copy) > source.size()) {
                continue;
            }
            std::copy_n(source.begin() + static_cast<ptrdiff_t>(from), copy,
                        out.begin() + static_cast<ptrdiff_t>((static_cast<size_t>(i) * rows + r) * T));
        }
    }
}

std::vector<float> key_padding_mask(const std::vector<int> & lengths, int T, int B) {
    return build_mask(lengths, T, B, 0.0f, -1e30f);
}

std::vector<float> valid_mask(const std::vector<int> & lengths, int T, int B) {
    return build_mask(lengths, T, B, 1.0f, 0.0f);
}

void upload_key_padding_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int B) {
    if (tensor != nullptr) {
        upload(tensor, key_padding_mask(lengths, T, B));
    }
}

void upload_valid_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int B) {
    if (tensor != nullptr) {
        upload(tensor, valid_mask(lengths, T, B));
    }
}

}  // namespace murmex
