#pragma once
// The trained models that set-up converts, in its cache (SONVERA_CACHE, else ~/.cache/sonvera).

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::filesystem::path cached_model(const std::string & file) {
    const char * cache = std::getenv("SONVERA_CACHE");
    const char * home = std::getenv("HOME");
    const std::filesystem::path root = cache && *cache ? std::filesystem::path(cache)
                                                       : std::filesystem::path(home ? home : "") / ".cache" / "sonvera";
    return root / "models" / "gguf" / file;
}
