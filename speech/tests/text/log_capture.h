#pragma once

// Collects the library's log lines for the length of one test.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

class LogCapture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The captured lines at `level`, in order.
    std::vector<std::string> at_level(int level) const;

    std::vector<std::pair<int, std::string>> lines;
};
