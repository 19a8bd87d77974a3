/*
 * Compares the library's version as text, not as a pointer, with the expected release.
 */
#include <gtest/gtest.h>

#include "murmex.h"

#include <string_view>

TEST(Version, IsTheReleasedVersion) {
    EXPECT_EQ(std::string_view(murmex_version()), "0.4.0");
}
