#pragma once

#include "managers/model/model_info.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonvera::models {

// The address of the legacy Whisper files' old host, still named in their records (and the mirror of hub
// files).
inline constexpr std::string_view model_download_base_url = "https://models.sonvera.org";
// The hub organisation of our converted models.
inline constexpr std::string_view hub_organisation = "sonvera";

// The five built-in Whisper records, in their fixed order.
std::vector<ModelInfo> builtin_whisper_models();
std::span<const std::string_view> whisper_language_codes();

// How a built-in Whisper file is made: converted from the checkpoint that the catalog model of this id
// names as its maker's, at this quantisation (the nearest one the converter writes to the file's own).
struct BuiltinMakerRoad {
    std::string_view catalog_model_id;
    std::string_view quantisation;
};
std::optional<BuiltinMakerRoad> builtin_maker_road(std::string_view model_id);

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
