#pragma once

// The converter's entry point: a model maker's checkpoint folder in, one of our model files out.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

struct ConvertRequest {
    std::string converter;                       // the family, e.g. "whisper"
    std::filesystem::path source_dir;            // the maker's files, as in a hub snapshot folder
    std::string quantisation;                    // catalog key: "F32", "F16", "BF16", "Q8_0", "Q6_K", ...
    std::filesystem::path output;                // the model file to write
    std::map<std::string, std::string> metadata; // string keys added to the file, e.g. general.license
};

struct ConvertProgress {
    std::size_t tensors_done = 0, tensors_total = 0;
};

// Converts and writes `request.output` through `<output>.partial`. On an error or a cancel (`cancelled`
// is asked between tensors) neither file is left. `progress` is called after every tensor.
std::expected<void, std::string>
convert_checkpoint(const ConvertRequest & request,
                   const std::function<void(const ConvertProgress &)> & progress,
                   const std::function<bool()> & cancelled);

bool has_converter(std::string_view converter);

// A file a converter reads from the source folder, by the name the maker gives it.
struct SourceFile {
    std::string name;
    bool required = true;
};

// What `converter` reads; empty for an unknown converter. A sharded checkpoint's index
// ("model.safetensors.index.json") stands in for "model.safetensors" and names its shards.
std::vector<SourceFile> source_files(std::string_view converter);

} // namespace sonvera::model_convert
