#pragma once

// Writes tiny Parakeet model files with seeded random weights: every head kind and optional feature, and
// a "scripted joint" variant whose joint passes encoder frames straight through as logits.

#include "support/gguf_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parakeet_test {

struct FixtureOptions {
    std::string head = "tdt"; // "tdt", "rnnt", "ctc"
    std::string conv_norm = "batch_norm";
    std::string style = "regular";
    bool use_bias = true;
    bool prompt = false;
    bool vad = false;
    // The VAD head's output layer with zero weights: every frame's probability is sigmoid(vad_bias).
    bool vad_constant = false;
    float vad_bias = 0.0f;
    // Layer-0 speaker kernels (multi-speaker models), with a background kernel beside them.
    bool speaker_kernels = false;
    bool background_kernel = true;
    // An embedded streaming diarizer under "sortformer." whose speaker head ignores the audio: every frame
    // gives speaker s the probability diarizer_probs[s] (empty: no diarizer).
    std::vector<float> diarizer_probs;
    bool scripted_joint = false; // d_model = joint hidden = classes; identity joint with relu
    int32_t max_symbols = 10;
    std::string symbol_budget = "per_frame";
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};
    uint64_t seed = 3;
    float blank_bias = 2.0f;
    ggml_type matrix_type = GGML_TYPE_F32;
};

inline const std::vector<std::string> & fixture_pieces() {
    static const std::vector<std::string> pieces = {"<unk>", "\u2581the", "\u2581qu", "ick", "\u2581fox",
                                                    "s",     "<en-US>",   "\u2581a",  "b",   "\u2581brown"};
    return pieces;
}

// Keys and tensors of the model; callers may override keys before writing.
void fill_fixture(test_support::GgufWriter & w, const FixtureOptions & o);
std::string write_fixture(const std::string & path, const FixtureOptions & o);

int32_t fixture_d_model(const FixtureOptions & o);

} // namespace parakeet_test
