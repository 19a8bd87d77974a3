#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace sonvera::sqlite {

// A database file in a fresh temporary folder, removed with the folder.
class TempDb : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        dir_ = std::filesystem::temp_directory_path() / ("sonvera-sqlite-" + std::to_string(seed()));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / "test.db";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

} // namespace sonvera::sqlite
