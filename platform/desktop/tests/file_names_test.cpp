// File names from a chooser or a drop: UTF-8 ones pass unchanged, others are refused with their display
// form, never thrown at the JSON writer inside a GTK callback.
#include "impl.h"

#include <gtest/gtest.h>

namespace {

TEST(FileNames, NamesThatAreNotUtf8AreRefusedWithAReadableForm) {
    auto names = desktop::split_file_names({"/home/u/Sprache.wav", "/home/u/caf\xe9.wav", "/tmp/\xc3\xa9t\xc3\xa9.m4a"});
    EXPECT_EQ(names.usable, (std::vector<std::string>{"/home/u/Sprache.wav", "/tmp/\xc3\xa9t\xc3\xa9.m4a"}));
    ASSERT_EQ(names.refused.size(), 1u);
    const std::string & shown = names.refused[0];
    EXPECT_TRUE(g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr)) << shown;
    EXPECT_NE(shown.find("/home/u/caf"), std::string::npos) << shown;
    const std::string text = desktop::refused_file_names_text(names.refused);
    EXPECT_NO_THROW((void)nlohmann::json(text).dump());
    EXPECT_NE(text.find("not valid UTF-8"), std::string::npos);
}

} // namespace
