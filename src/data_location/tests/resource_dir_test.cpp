#include "data_location/data_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using sonvera::data_location::resource_dir_for;

namespace {

// A build tree keeps "resources/" beside the executable; an installed tree keeps it in share/sonvera.
TEST(ResourceDir, FoundBesideTheExecutableOrUnderShareOnceInstalled) {
    const fs::path root = fs::temp_directory_path() / ("sonvera-resources-" + std::to_string(::getpid()));
    fs::remove_all(root);
    struct Case {
        const char * made;   // the resource folder that exists, relative to root
        const char * expect; // the answer for an executable in root/usr/bin, relative to root
    };
    const Case cases[] = {
        {"usr/bin/resources", "usr/bin"},
        {"usr/share/sonvera/resources", "usr/share/sonvera"},
        {nullptr, "usr/bin"}, // neither: beside the executable, where the errors will name the file
    };
    for (const auto & c : cases) {
        fs::remove_all(root);
        fs::create_directories(root / "usr/bin");
        if (c.made)
            fs::create_directories(root / c.made);
        EXPECT_EQ(resource_dir_for(root / "usr/bin"), root / c.expect) << (c.made ? c.made : "none");
    }
    // Both present: the build tree's own copy wins, so a build never runs on installed resources.
    fs::create_directories(root / "usr/bin/resources");
    fs::create_directories(root / "usr/share/sonvera/resources");
    EXPECT_EQ(resource_dir_for(root / "usr/bin"), root / "usr/bin");
    fs::remove_all(root);
}

} // namespace
