#pragma once

// One converter per model family: it opens the maker's files, checks the checkpoint is one our model
// file can hold, and fills a builder with the family's keys and tensors (whose sources keep the
// checkpoint open until the file is written).

#include "model_convert/convert.h"
#include "model_convert/gguf_builder.h"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace sonvera::model_convert {

using BuildModel = std::expected<GgufBuilder, std::string> (*)(const std::filesystem::path & source_dir,
                                                               FileType file_type);

struct Family {
    std::string_view converter;
    BuildModel build;
    std::span<const SourceFile> files;
};

// Every family the application converts (families.cpp).
std::span<const Family> families();
const Family * find_family(std::string_view converter);

} // namespace sonvera::model_convert
