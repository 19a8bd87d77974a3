#pragma once

// A Canary-Qwen model file of small geometry with seeded random weights and a byte-level vocabulary,
// written by the test GGUF writer. Each field can be changed before writing, to make the faults the loader
// must refuse.

#include <ggml.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace canary_qwen_test {

// Ids of the pieces after the 256 byte pieces.
inline constexpr int id_im_start = 256;
inline constexpr int id_im_end = 257;
inline constexpr int id_user = 258;
inline constexpr int id_assistant = 259;
inline constexpr int id_audio = 260;
inline constexpr int id_endoftext = 261;
inline constexpr int small_vocab = 262;

struct SmallModel {
    int enc_layers = 1;
    int d = 16;
    int enc_heads = 2;
    int enc_ff = 32;
    int kernel = 3;
    int channels = 4;
    int mels = 128;
    int subsampling = 8;
    int hidden = 32;
    int dec_layers = 1;
    int heads = 4;
    int kv_heads = 2;
    int head_dim = 8;
    int inter = 48;
    int max_positions = 2048;
    int vocab = small_vocab;
    int eos = id_im_end;
    int audio_locator = id_audio;
    // 0 makes every logit 0: the argmax is then always token 0.
    float output_norm = 1.0f;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    std::vector<std::string> omit_pieces; // pieces renamed so the lookup misses them
    std::function<void(test_support::GgufWriter &)> edit; // runs after every key and tensor was added
    std::vector<std::string> omit;                         // tensors left out of the file
    std::string retyped;                                   // a tensor written as `retyped_as`
    ggml_type retyped_as = GGML_TYPE_F16;

    std::vector<std::string> pieces() const;
    void fill(test_support::GgufWriter & w) const;
    bool write(const std::string & path, std::string & why) const;
};

// The byte-level piece of one byte.
std::string byte_piece(unsigned char byte);

} // namespace canary_qwen_test
