// What the README tells a user the application does not do stays true of the code: the updater is locked
// and the pages' content security policy is the one the web view sends.
#include "app/context.h"
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace sonvera::app {
namespace {

// The README with every run of white space made one space, so wrapped lines read as one.
std::string readme_text() {
    std::ifstream in(std::string(SONVERA_SOURCE_DIR) + "/README.md");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

TEST(ReadmeClaims, TheLockedUpdaterAndTheContentSecurityPolicyAreStatedAsBuilt) {
    const std::string readme = readme_text();
    ASSERT_FALSE(readme.empty());
    EXPECT_TRUE(updater::update_checks_locked());
    EXPECT_NE(readme.find("The updater is always locked: there is no update feed and no key"), std::string::npos);
    const std::string policy = content_security_policy();
    const auto at = readme.find(policy);
    ASSERT_NE(at, std::string::npos) << "the README names the policy the web view sends: " << policy;
    // The whole policy, quoted as code.
    EXPECT_EQ(readme.substr(at - 1, 1), "`");
    EXPECT_EQ(readme.substr(at + policy.size(), 1), "`");
}

} // namespace
} // namespace sonvera::app
