// The substitution of U+FFFD for maximal invalid subparts, as the Unicode Standard recommends it
// (chapter 3, "U+FFFD Substitution of Maximal Subparts").
#include "utf8/utf8.h"

#include <gtest/gtest.h>

namespace sonvera::utf8 {
namespace {

TEST(Utf8, EachMaximalInvalidSubpartBecomesOneReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string_view bytes;
        std::string lossy;
    } cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
        {"a\x80\x62", "a" + r + "b"},
        {"\xE2\x82", r},           // cut off at the end
        {"\xE2\x82\x41", r + "A"}, // cut off before an ASCII letter
        {"\xF0\x9F\x98", r},
        {"\xC0\xAF", r + r},                 // overlong: the lead byte can never start a character
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"}, // the Standard's own example
    };
    for (const auto & c : cases) {
        EXPECT_EQ(lossy(c.bytes), c.lossy) << c.bytes;
        EXPECT_EQ(is_valid(c.bytes), c.lossy == c.bytes) << c.bytes;
    }
}

} // namespace
} // namespace sonvera::utf8
