#include "chinese_script/chinese_script.h"

#include <gtest/gtest.h>

namespace sonvera {
namespace {

TEST(ChineseScript, ConvertsToEachTargetScript) {
    EXPECT_EQ(convert_chinese_script("我們說漢語", false, ChineseScript::simplified), "我们说汉语");
    EXPECT_EQ(convert_chinese_script("我们说汉语", false, ChineseScript::traditional_tw), "我們說漢語");
    EXPECT_EQ(convert_chinese_script("我们说汉语", false, ChineseScript::traditional_hk), "我們説漢語");
    // The Taiwan and Hong Kong tables differ in their variant characters.
    EXPECT_EQ(convert_chinese_script("着", false, ChineseScript::traditional_tw), "著");
    EXPECT_EQ(convert_chinese_script("着", false, ChineseScript::traditional_hk), "着");
}

TEST(ChineseScript, CantoneseReadsHongKongVariants) {
    EXPECT_EQ(chinese_conversion_config(ChineseScript::simplified, true), "hk2s.json");
    EXPECT_EQ(chinese_conversion_config(ChineseScript::simplified, false), "tw2sp.json");
    // "衞" is the Hong Kong form of "衛"; only the Hong Kong table knows it.
    EXPECT_EQ(convert_chinese_script("衞生", true, ChineseScript::simplified), "卫生");
    EXPECT_EQ(convert_chinese_script("衞生", false, ChineseScript::simplified), "衞生");
}

TEST(ChineseScript, AsTranscribedAndEmptyTextStayUnchanged) {
    EXPECT_EQ(convert_chinese_script("我們說漢語", false, ChineseScript::as_transcribed), "我們說漢語");
    EXPECT_EQ(convert_chinese_script("", true, ChineseScript::simplified), "");
    EXPECT_EQ(convert_chinese_script("plain English", false, ChineseScript::simplified), "plain English");
}

} // namespace
} // namespace sonvera
