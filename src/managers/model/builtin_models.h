#pragma once

#include "managers/model/model_info.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sonvera::models {

// Where the legacy Whisper files (and the mirror of hub files) are downloaded from.
inline constexpr std::string_view model_download_base_url = "https://models.sonvera.org";
// The hub organisation of our converted models.
inline constexpr std::string_view hub_organisation = "sonvera";

// The five built-in Whisper records, in their fixed order.
std::vector<ModelInfo> builtin_whisper_models();
std::span<const std::string_view> whisper_language_codes();

// A model of an earlier release whose files may still lie in the models folder.
struct RetiredModel {
    std::string_view id;
    std::string_view name;
    std::vector<std::string_view> legacy_paths; // relative to the models folder
    std::string_view replacement_repository;    // repository name in the hub organisation
    std::uint64_t size_mb;
};

std::span<const RetiredModel> retired_models();

} // namespace sonvera::models
