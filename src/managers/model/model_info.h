#pragma once

#include "catalog/model_source.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::models {

using catalog::HuggingFaceSource;
using catalog::LocalSource;
using catalog::ModelSource;
using catalog::UrlSource;

// One speech model as the application knows it. A plain value: copies share nothing.
struct ModelInfo {
    std::string id;
    std::string name;
    std::string description;
    std::string filename;
    ModelSource source = LocalSource{};
    std::uint64_t size_mb = 0;
    bool is_downloaded = false;
    bool is_downloading = false;
    std::uint64_t partial_size = 0;
    float accuracy_score = 0;
    float speed_score = 0;
    bool supports_translation = false;
    bool is_recommended = false;
    std::vector<std::string> supported_languages;
    bool supports_language_selection = false;
    bool is_custom = false;
    bool supports_streaming = false;
    bool supports_language_detection = false;
    // Why the catalog cannot download it ("gated", "no-converter", ...); none when it can.
    std::optional<std::string> download_unavailable;
};

// The registry: model id -> record.
using ModelMap = std::map<std::string, ModelInfo>;

// "zh-Hans" and "zh-Hant" become "zh"; repeats are dropped, the first one kept.
std::vector<std::string> collect_language_codes(const std::vector<std::string> & codes);

inline constexpr std::uint32_t no_display_position = 0xFFFFFFFFu;

// Registry id of a featured catalog entry -> its position, built once.
const std::map<std::string, std::uint32_t> & build_model_position_map();
std::uint32_t model_display_position(std::string_view model_id);

// The order of every model list: position, recommended, accuracy, speed, name.
bool model_list_before(const ModelInfo & a, const ModelInfo & b);
void sort_model_list(std::vector<ModelInfo> & models);

} // namespace sonvera::models
