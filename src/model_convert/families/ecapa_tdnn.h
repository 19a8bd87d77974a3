#pragma once

// The speechbrain ECAPA-TDNN language identifier (embedding_model.ckpt, classifier.ckpt,
// label_encoder.txt) to our file.

#include "model_convert/file_type.h"
#include "model_convert/gguf_builder.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

struct LanguageLabels {
    std::vector<std::string> codes, names;
};

// speechbrain's label_encoder.txt: `'en: English' => 20` lines in index order, up to the extras.
std::expected<LanguageLabels, std::string> read_label_encoder(std::string_view text);

// speechbrain's triangular mel filters as [n_mels, n_fft / 2 + 1], row-major, in float64.
std::vector<double> speechbrain_filterbank(size_t n_mels, size_t n_fft, double sample_rate);

std::expected<GgufBuilder, std::string> build_ecapa_tdnn(const std::filesystem::path & source_dir,
                                                         FileType file_type);

} // namespace sonvera::model_convert
