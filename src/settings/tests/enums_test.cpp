/*
 * Checks the conversions between enum values and their names: the JSON name, the debug name and
 * the reading of current and legacy spellings. Reading takes more names than writing gives, so a
 * legacy name that is read and written again comes out as the current one. Log levels have rules
 * of their own, with letter case ignored and integers accepted.
 */
#include "settings/enums.h"

#include "json/reader.h"

#include <gtest/gtest.h>

namespace sonvera::settings {
namespace {

json::Value parsed(std::string_view text) {
    return json::parse(text).value();
}

TEST(Enums, NamesRoundTripAndLegacyNamesReadAsTheirVariant) {
    EXPECT_EQ(json_name(ShortcutActivation::hold_or_toggle), "hold_or_toggle");
    EXPECT_EQ(debug_name(ShortcutActivation::hold_or_toggle), "HoldOrToggle");
    // The trailing underscore is there because auto is a C++ keyword; the JSON name has none.
    EXPECT_EQ(json_name(TypingTool::auto_), "auto");
    EXPECT_EQ(debug_name(PostProcessApiFormat::openai), "OpenAi");
    EXPECT_EQ(from_name<OverlayPosition>("none"), OverlayPosition::bottom);
    EXPECT_EQ(json_name(*from_name<OverlayPosition>("none")), "bottom");
    EXPECT_EQ(chinese_script_from_name("traditional").value(), ChineseScript::traditional_tw);
    EXPECT_EQ(json_name(ChineseScript::traditional_tw), "traditional_tw");
    EXPECT_EQ(overlay_position_from_json("none").value(), OverlayPosition::bottom);
    // Letter case counts here, unlike for log levels.
    EXPECT_EQ(from_name<ShortcutActivation>("Toggle"), std::nullopt);
    // These underscore spellings are refused; the message lists the accepted ones, such as min2.
    for (const char * name : {"min_2", "hour_1", "sec_15"})
        EXPECT_EQ(model_unload_timeout_from_json(name).error().message,
                  std::string("unknown variant `") + name +
                      "`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, "
                      "`sec15`");
    for (const char * name : {"days_3", "weeks_2", "months_3"})
        EXPECT_FALSE(from_name<RecordingRetentionPeriod>(name).has_value());
    // The message lists traditional as a name of its own, although it reads as traditional_tw.
    EXPECT_EQ(chinese_script_from_name("cantonese").error().message,
              "unknown variant `cantonese`, expected one of `as_transcribed`, `simplified`, `traditional`, "
              "`traditional_tw`, `traditional_hk`");
}

TEST(Enums, LogLevelIgnoresLetterCaseAndTakesOneToFive) {
    struct Case {
        const char * json;
        const char * result;
    };
    // The result column holds either the level's name or the error text. 0 and 6 lie just outside
    // the range and are invalid values, -1 and 2.0 count as the wrong type, and an unknown name is
    // quoted in its original case.
    const Case cases[] = {
        {R"("WARN")", "warn"},
        {R"("Debug")", "debug"},
        {R"("DEBUG")", "debug"},
        {"3", "info"},
        {"1", "trace"},
        {"5", "error"},
        {"0", "invalid value: integer `0`, expected 1-5"},
        {"6", "invalid value: integer `6`, expected 1-5"},
        {"-1", "invalid type: integer `-1`, expected a string or integer representing log level"},
        {"2.0", "invalid type: floating point `2.0`, expected a string or integer representing log level"},
        {"null", "invalid type: null, expected a string or integer representing log level"},
        {R"({"warn": null})", "invalid type: map, expected a string or integer representing log level"},
        {R"("Verbose")",
         "unknown variant `Verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.json);
        auto level = log_level_from_value(parsed(c.json));
        EXPECT_EQ(level ? std::string(json_name(*level)) : level.error().message, c.result);
    }
}

} // namespace
} // namespace sonvera::settings
