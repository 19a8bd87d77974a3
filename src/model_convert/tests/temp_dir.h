#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// A fresh directory removed with everything in it at the end of a test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "model_convert_XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir &) = delete;
    TempDir & operator=(const TempDir &) = delete;
};
