#pragma once

// Binds the tiny FastConformer of the golden file to the encoder's weight records.

#include "blocks/fastconformer_encoder.h"
#include "golden_file.h"

namespace blocks_test {

// Every weight converted to `type` (F32 keeps the golden tensors as they are); norms and biases stay F32.
struct FastConformerModel {
    FastConformerModel(const GoldenFile & golden, ggml_type matrix_type);
    ~FastConformerModel();
    FastConformerModel(const FastConformerModel &) = delete;
    FastConformerModel & operator=(const FastConformerModel &) = delete;

    murmex::parakeet::EncoderWeights weights;
    murmex::parakeet::EncoderWeights causal_weights; // same, with the causal front's output weight
    murmex::parakeet::HParams hp;
    ggml_context * data = nullptr;
};

// Sinusoidal column of relative distance `dist` (element 2i sin, 2i + 1 cos).
void fill_pos_column(float * col, int d_model, double dist);
// [d_model, P] with column c = distance z - c.
std::vector<float> pos_table(int d_model, int64_t columns, int64_t z);

} // namespace blocks_test
