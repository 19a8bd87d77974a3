#pragma once

// Packing several utterances' features into one zero-padded batch, and the masks that go with it.

#include <ggml.h>

#include <vector>

namespace murmex {

// out = B x rows x T floats, utterance-major; utterance i's row r at (i*rows + r)*T, its own length copied.
void pack_batch_features(std::vector<float> & out, const std::vector<std::vector<float>> & features,
                         const std::vector<int> & lengths, int rows, int T);

// B x T masks: key padding holds 0 for valid frames and -1e30 elsewhere; validity holds 1 and 0.
std::vector<float> key_padding_mask(const std::vector<int> & lengths, int T, int B);
std::vector<float> valid_mask(const std::vector<int> & lengths, int T, int B);

// Builds the mask on the host and copies it into the tensor in one transfer; a null tensor is skipped.
void upload_key_padding_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int B);
void upload_valid_mask(ggml_tensor * tensor, const std::vector<int> & lengths, int T, int B);

}  // namespace murmex
