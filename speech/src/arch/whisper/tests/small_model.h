#pragma once

// A Whisper model file of small geometry (32 wide, 4 heads, one block each side, 80 mels, 200-frame
// windows, 128 tokens) with seeded random weights, written by the test GGUF writer. Each field can be
// changed before writing, to make the faults the loader must refuse.

#include <ggml.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace whisper_test {

// Token ids of the small vocabulary: 96 regular pieces (byte-level, and "ab"), then the specials.
inline constexpr int small_eot = 96;
inline constexpr int small_sot = 97;
inline constexpr int small_en = 98;
inline constexpr int small_de = 99;
inline constexpr int small_translate = 100;
inline constexpr int small_transcribe = 101;
inline constexpr int small_prev = 103;
inline constexpr int small_no_timestamps = 105;

struct SmallModel {
    int d = 32;
    int heads = 4;
    int enc_layers = 1;
    int dec_layers = 1;
    int ffn = 64;
    int mels = 80;
    int source_positions = 100;
    int target_positions = 32;
    int vocab = 128;
    ggml_type matrix_type = GGML_TYPE_F32;
    std::map<std::string, ggml_type> types;               // per-tensor storage types
    std::vector<std::string> omit;                        // tensors left out
    std::map<std::string, std::vector<int64_t>> shapes;   // shapes written in place of the proper ones
    std::function<void(test_support::GgufWriter &)> edit; // runs last: overwrite or add keys

    bool write(const std::string & path, std::string & why) const;
};

} // namespace whisper_test
