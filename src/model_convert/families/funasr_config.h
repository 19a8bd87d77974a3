#pragma once

// What FunASR's published folders share: config.yaml with its SAN-M encoder and WavFrontend settings (the
// classes' defaults where it is silent), and the encoder's tensor names in FunASR's SenseVoice layout.

#include "model_convert/config_json.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvera::model_convert {

struct SanmEncoder {
    std::uint32_t d_model, n_heads, d_ff, n_blocks, tp_blocks, kernel_size, sanm_shift;
};

struct WavFrontend {
    std::uint32_t num_mels, lfr_m, lfr_n, sample_rate, win_length, hop_length, d_input;
};

// config.yaml of the folder, a mapping.
std::expected<JsonFile, std::string> read_funasr_config(const std::filesystem::path & dir);

// Refuses a config whose `key` does not name the class given beside it.
std::expected<void, std::string>
require_classes(const JsonFile & config,
                std::initializer_list<std::pair<const char *, const char *>> classes);

// The mapping under `key`; an empty one when absent.
std::expected<const json::Value *, std::string> optional_config_section(const JsonFile & config, std::string_view key);

std::expected<SanmEncoder, std::string> read_sanm_encoder(const JsonFile & config,
                                                          const json::Value & section);
// Also checks the config's `input_size`, when given, against the stacked features.
std::expected<WavFrontend, std::string> read_wav_frontend(const JsonFile & config,
                                                          const json::Value & section);

// The front-end keys of a WavFrontend: Kaldi's filter bank over Hamming windows, frames stacked.
void write_wav_frontend(GgufBuilder & builder, const WavFrontend & frontend, std::string_view normalize);

// Pairs of (source, ours) rule texts for the encoder's stacks and norms under `prefix` ("encoder.").
void add_sanm_rules(std::vector<std::string> & texts, std::string_view prefix);

// A FunASR model.pt opened and its tensors renamed by `names`, with our names of the encoder's layers (the
// first, the transcription and the timestamp layers). Layer counts past the checkpoint's tensors and
// encoder tensors of layers the config does not have are refused.
struct FunasrCheckpoint {
    SharedCheckpoint model;
    std::vector<std::string> layers;
    std::map<std::string, std::size_t> index_of; // our name to the checkpoint's index
};
std::expected<FunasrCheckpoint, std::string> open_funasr_checkpoint(const std::filesystem::path & path,
                                                                    const NameMap & names,
                                                                    const SanmEncoder & encoder);

// Every renamed tensor, in our names' order: the FSMN kernels as convolutions, `vectors` and tensors of
// fewer than two dimensions as vectors, the rest as matrices.
std::vector<PlannedTensor> plan_tensors(const FunasrCheckpoint & checkpoint,
                                        std::initializer_list<std::string_view> vectors = {});

// "source lacks tensors: ..." for the first twenty of `ours` the checkpoint does not have.
std::expected<void, std::string> require_ours(const FunasrCheckpoint & checkpoint,
                                              const std::vector<std::string> & ours);

} // namespace sonvera::model_convert
