#pragma once

// Parakeet (FastConformer with a TDT, RNN-T or CTC head) from a transformers checkpoint folder.

#include "model_convert/config_json.h"
#include "model_convert/file_type.h"
#include "model_convert/gguf_builder.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvera::model_convert {

struct BufferedMenus {
    std::vector<int32_t> left, chunk, right; // in encoder frames
};

struct ParakeetOptions {
    // A torch file {"state": VAD head state dict, "settings": dict}: the voice-activity head for long audio.
    std::optional<std::filesystem::path> vad_head;
    // Marks the model for buffered streaming with these menus.
    std::optional<BufferedMenus> buffered;
};

std::expected<GgufBuilder, std::string> build_parakeet(const std::filesystem::path & source_dir,
                                                       FileType file_type, const ParakeetOptions & options);
std::expected<GgufBuilder, std::string> build_parakeet(const std::filesystem::path & source_dir,
                                                       FileType file_type);

// An offline FastConformer TDT, RNN-T or CTC model in the one .nemo archive of `source_dir`, as NVIDIA
// publishes it (a hybrid model's CTC decoder is left out); the pieces come from its tokenizer.model.
std::expected<GgufBuilder, std::string> build_parakeet_nemo(const std::filesystem::path & source_dir,
                                                            FileType file_type);

// The log-mel front end's settings.
struct MelFrontend {
    int64_t sampling_rate = 16000, hop_length = 160, n_fft = 512, win_length = 400;
    double preemphasis = 0.97;
};

// The settings of a feature extractor (sampling_rate, hop_length, n_fft, win_length, preemphasis), each
// defaulting to the transformers extractor's.
std::expected<MelFrontend, std::string> read_mel_frontend(const JsonFile & file,
                                                          const json::Value & settings);

struct TokenPieces {
    std::vector<std::string> pieces;
    std::vector<int32_t> types;
    std::optional<std::vector<float>> scores;
};

// The first `count` pieces, their types and scores from `dir`/tokenizer.json (the unknown piece typed 2,
// special added tokens 3); placeholders where the processor was not saved.
std::expected<TokenPieces, std::string> read_pieces(const std::filesystem::path & dir, size_t count);

// Refuses a transformers encoder_config the FastConformer model files cannot hold (activation, bias switches,
// subsampling, grouped heads).
std::expected<void, std::string> check_parakeet_encoder(const JsonFile & file, const json::Value & enc);

// The encoder's geometry keys of a FastConformer model file, each under `prefix` ("stt.<family>.encoder.").
std::expected<void, std::string> write_encoder_keys(GgufBuilder & builder, const JsonFile & file,
                                                    const json::Value & enc, std::string_view prefix);
// The log-mel front end's keys (a Hann window, no dither, 0 Hz up to half the sample rate).
std::expected<void, std::string> write_mel_frontend_keys(GgufBuilder & builder, int64_t num_mels,
                                                         const MelFrontend & front,
                                                         std::string_view normalize);

// The transformers FastConformer encoder's names ("encoder.…") and ours, as (source, target) patterns.
std::vector<std::pair<std::string, std::string>> parakeet_encoder_rules();

// The transformers config and front end a NeMo model_config.yaml describes (an offline FastConformer, with
// `n_pieces` pieces before the blank); the families built on NeMo's FastConformer take its encoder_config.
std::expected<std::pair<json::Value, MelFrontend>, std::string> config_from_nemo(const JsonFile & file,
                                                                                 size_t n_pieces);

} // namespace sonvera::model_convert
