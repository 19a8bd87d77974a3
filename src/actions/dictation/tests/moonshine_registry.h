/*
 * Points a real transcription manager at one fixed model file, so tests need no model catalogue.
 * Nothing here checks that the file exists; the tests do that first with the same path function.
 */
#pragma once

// The trained Moonshine tiny model of the model cache, as the only model the registry knows.

#include "managers/transcription/ports.h"

#include <cstdlib>
#include <filesystem>

namespace sonvera::actions::testing {

// An unset or empty SONVERA_CACHE falls back to .cache/sonvera under HOME; without HOME that path
// is relative to the working directory.
inline std::filesystem::path cached_moonshine_tiny() {
    const char * cache = std::getenv("SONVERA_CACHE");
    const char * home = std::getenv("HOME");
    const std::filesystem::path root = cache && *cache
                                           ? std::filesystem::path(cache)
                                           : std::filesystem::path(home ? home : "") / ".cache" / "sonvera";
    return root / "models" / "gguf" / "moonshine-tiny-Q8_0.gguf";
}

// The id is not looked up: any id gets the same file, and reported capabilities are dropped.
class MoonshineRegistry final : public transcription::ModelRegistry {
public:
    std::optional<models::ModelInfo> get_model_info(std::string_view id) const override {
        models::ModelInfo record;
        record.id = std::string(id);
        record.name = "Moonshine Tiny";
        record.is_downloaded = true;
        record.supported_languages = {"en"};
        return record;
    }
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view) override {
        return cached_moonshine_tiny();
    }
    void record_capabilities(std::string_view, const worker_protocol::LoadedInfo &) override {}
};

} // namespace sonvera::actions::testing
