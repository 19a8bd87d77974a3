#pragma once

// A Qwen3-ASR model file of small geometry with seeded random weights, written by the test GGUF writer.
// Each field can be changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace qwen3_asr_test {

struct SmallModel {
    int enc_layers = 1;
    int d = 16;
    int enc_heads = 2;
    int enc_ffn = 32;
    int mels = 16;
    int downsample = 4;
    int n_window = 50;
    int h = 32;
    int dec_layers = 1;
    int dec_heads = 4;
    int kv_heads = 2;
    int head_dim = 8;
    int inter = 48;
    int max_positions = 4096;
    // Pieces: "A", "B", the chat pieces, the audio pieces, "<asr_text>", then fillers up to `vocab`.
    int vocab = 32;
    int eos = 1;
    // 0 makes every logit 0: the argmax is then always token 0.
    float output_norm = 1.0f;
    ggml_type matrix_type = GGML_TYPE_F32;
    std::vector<std::string> omit_pieces; // chat or audio pieces left out (replaced by fillers)
    // Runs on the writer after every key and tensor was added (to overwrite or remove keys).
    std::function<void(test_support::GgufWriter &)> edit;
    std::vector<std::string> omit; // tensors left out of the file
    std::string retyped;           // a tensor written as `retyped_as`
    ggml_type retyped_as = GGML_TYPE_F16;

    std::vector<std::string> pieces() const;
    void fill(test_support::GgufWriter & w) const;
    bool write(const std::string & path, std::string & why) const;
};

// Token ids of the small vocabulary.
inline constexpr int id_a = 0;
inline constexpr int id_b = 1;
inline constexpr int id_audio_start = 8;
inline constexpr int id_audio_end = 9;
inline constexpr int id_audio = 10;
inline constexpr int id_asr_text = 11;

} // namespace qwen3_asr_test
