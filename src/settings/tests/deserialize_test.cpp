/*
 * Checks how a JSON value becomes an AppSettings record, and the exact message when it does not.
 * The record and those nested in it may come as an object, read by key, or as an array, read by
 * position in declaration order. Missing fields of the top record take defaults, while nested
 * records have some required fields. Most of the input is JSON text passed through read(); the
 * last tests build JSON from a record and expect the same record back.
 */
#include "settings/deserialize.h"

#include "settings/defaults.h"
#include "settings/json_forms.h"
#include "json/reader.h"

#include <gtest/gtest.h>

namespace sonvera::settings {
namespace {

// Calling value() on the parse result means the text must be valid JSON, so the errors the tests
// see come from deserialize_settings.
std::expected<AppSettings, json::Error> read(std::string_view text) {
    return deserialize_settings(json::parse(text).value());
}

TEST(Deserialize, RefusesWithTheExactTexts) {
    struct Case {
        const char * json;
        const char * error;
    };
    // An invalid type is the wrong kind of JSON value, an invalid value the right kind out of
    // range: 300.0 is refused for u64 though it is whole, 4294967296 is 2^32, one past the u32
    // maximum, and 70000 exceeds the u16 maximum of 65535. log_level differs for -1, which counts
    // as an invalid type, where 0 is an invalid value. An enum may be a string or a map with a
    // single key whose value is null; {} and {"top": 1} break that rule.
    const Case cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct AppSettings"},
        {"null", "invalid type: null, expected struct AppSettings"},
        {"3", "invalid type: integer `3`, expected struct AppSettings"},
        {R"({"audio_feedback": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"audio_feedback": null})", "invalid type: null, expected a boolean"},
        {R"({"hold_threshold_ms": 300.0})", "invalid type: floating point `300.0`, expected u64"},
        {R"({"hold_threshold_ms": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"history_limit": -1})", "invalid value: integer `-1`, expected usize"},
        {R"({"settings_schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"selected_channel": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"audio_feedback_volume": "loud"})", "invalid type: string \"loud\", expected f32"},
        {R"({"word_correction_threshold": true})", "invalid type: boolean `true`, expected f64"},
        {R"({"selected_language": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"selected_microphone": false})", "invalid type: boolean `false`, expected a string"},
        {R"({"spoken_languages": "en"})", "invalid type: string \"en\", expected a sequence"},
        {R"({"custom_words": ["a", 2]})", "invalid type: integer `2`, expected a string"},
        {R"({"post_process_models": []})", "invalid type: sequence, expected a map"},
        {R"({"post_process_api_keys": {"openai": 1}})", "invalid type: integer `1`, expected a string"},
        {R"({"bindings": []})", "invalid type: sequence, expected a map"},
        {R"({"post_process_providers": {}})", "invalid type: map, expected a sequence"},
        {R"({"theme": null})", "invalid type: null, expected string or map"},
        {R"({"overlay_position": {"top": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"overlay_position": {}})", "invalid value: map, expected map with a single key"},
        {R"({"overlay_position": "left"})",
         "unknown variant `left`, expected one of `top`, `bottom`, `none`"},
        {R"({"vad_backend": "other"})", "unknown variant `other`, expected `silero` or `earshot`"},
        {R"({"shortcut_activation": "Toggle"})",
         "unknown variant `Toggle`, expected one of `toggle`, `push_to_talk`, `hold_or_toggle`"},
        {R"({"log_level": 0})", "invalid value: integer `0`, expected 1-5"},
        {R"({"log_level": -1})",
         "invalid type: integer `-1`, expected a string or integer representing log level"},
        {R"({"log_level": "verbose"})",
         "unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
        {R"({"transcribe_gpu_device": true})", "transcribe GPU device must be a string, integer, or null"},
        {R"({"transcribe_gpu_device": []})", "transcribe GPU device must be a string, integer, or null"},
        {R"({"post_process_providers": [{"id": "x", "base_url": "u"}]})", "missing field `label`"},
        {R"({"post_process_providers": [["a", "b"]]})",
         "invalid length 2, expected struct PostProcessProvider with 7 elements"},
        {R"({"post_process_providers": [["a", "b", "c", false, null, false, "openai", 1]]})",
         "invalid length 8, expected fewer elements in array"},
        {R"({"post_process_providers": [{"id": "x", "label": "l", "base_url": "u", "api_format": "gemini"}]})",
         "unknown variant `gemini`, expected `openai` or `anthropic`"},
        {R"({"post_process_providers": [7]})",
         "invalid type: integer `7`, expected struct PostProcessProvider"},
        {R"({"bindings": {"t": {"id": "t", "name": "n", "description": "d", "default_binding": "x"}}})",
         "missing field `current_binding`"},
        {R"({"bindings": {"t": ["a", "b"]}})",
         "invalid length 2, expected struct ShortcutBinding with 5 elements"},
        {R"({"post_process_prompts": [{"id": "p", "name": "n"}]})", "missing field `prompt`"},
        {R"({"post_process_prompts": [["p"]]})",
         "invalid length 1, expected struct LLMPrompt with 3 elements"},
        // The first failing member in byte order wins.
        {R"({"vad_enabled": "no", "audio_feedback": "yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        // A nested record's element errors come before its missing fields.
        {R"({"bindings": {"t": {"name": 1}}})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read(c.json);
        // Ends the test at the first case that is wrongly accepted, because there is no error to
        // read on a success.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(Deserialize, MissingKeysTakeTheirOwnDefaults) {
    auto empty = read("{}");
    ASSERT_TRUE(empty.has_value());
    AppSettings expected = default_settings(std::vector<std::string>{"zh-TW"});
    // Missing bindings read as an empty map, although the built-in record has three.
    expected.bindings.clear();
    // The zh-TW preference would give traditional_tw, but a missing chinese_script reads as
    // as_transcribed.
    expected.chinese_script = ChineseScript::as_transcribed;
    EXPECT_EQ(*empty, expected);
    // An empty array is a record with every position missing, so it gives the same defaults as {}.
    EXPECT_EQ(read("[]").value(), expected);
    EXPECT_EQ(read(R"({"push_to_talk": true})").value(), expected); // unknown keys are skipped unread
    EXPECT_EQ(read(R"({"push_to_talk": {"deep": [1, 2, {}]}})").value(), expected);
}

TEST(Deserialize, ReadsTheAcceptedForms) {
    // One record with the looser spellings: an integer for a float, legacy enum names, a log level
    // in capitals, an enum as a map, the largest u64 (2^64 - 1) and nested records as arrays. The
    // second provider has an unknown key, extra, which is skipped.
    auto s = read(R"({"audio_feedback_volume": 1, "selected_channel": 0, "overlay_position": "none",
                     "chinese_script": "traditional", "log_level": "WARN", "transcribe_gpu_device": 1.5,
                     "theme": {"dark": null}, "hold_threshold_ms": 18446744073709551615,
                     "clamshell_microphone": null, "custom_filler_words": [],
                     "bindings": {"foo": ["transcribe", "n", "d", "a", "b"]},
                     "post_process_providers": [["p", "P", "http://x"],
                                                {"id": "q", "label": "Q", "base_url": "u", "extra": 1}],
                     "post_process_prompts": [["i", "n", "t"]]})");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->audio_feedback_volume, 1.0f);
    EXPECT_EQ(s->selected_channel, 0);
    EXPECT_EQ(s->overlay_position, OverlayPosition::bottom);
    EXPECT_EQ(s->chinese_script, ChineseScript::traditional_tw);
    EXPECT_EQ(s->log_level, LogLevel::warn);
    // A number is accepted for the device but selects none; 0 below does the same, while a string
    // is kept.
    EXPECT_EQ(s->transcribe_gpu_device, std::nullopt);
    EXPECT_EQ(s->theme, Theme::dark);
    EXPECT_EQ(s->hold_threshold_ms, 18446744073709551615u);
    // An empty list stays a list, distinct from the null that means no value.
    EXPECT_EQ(s->custom_filler_words, std::vector<std::string>{});
    ASSERT_EQ(s->bindings.size(), 1u);
    EXPECT_EQ(s->bindings.at("foo").id, "transcribe"); // the map key is not compared with the id
    ASSERT_EQ(s->post_process_providers.size(), 2u);
    // Three of the seven elements are enough: the last four become false, no endpoint, false and
    // openai. With two elements the record is refused, as the error table shows.
    EXPECT_EQ(s->post_process_providers[0], (PostProcessProvider{"p", "P", "http://x", false, std::nullopt,
                                                                 false, PostProcessApiFormat::openai}));
    EXPECT_EQ(s->post_process_providers[1].id, "q");
    EXPECT_EQ(s->post_process_prompts, (std::vector<LLMPrompt>{{"i", "n", "t"}}));
    EXPECT_EQ(read(R"({"transcribe_gpu_device": 0})")->transcribe_gpu_device, std::nullopt);
    EXPECT_EQ(read(R"({"transcribe_gpu_device": "cuda:0"})")->transcribe_gpu_device, "cuda:0");
    EXPECT_EQ(read(R"({"log_level": 3})")->log_level, LogLevel::info);
}

TEST(Deserialize, ArrayFormReadsByPosition) {
    AppSettings full = default_settings(std::vector<std::string>{});
    full.hold_threshold_ms = 42;
    // overlay_style is the last field and leaves its default, live, so a slip in position would
    // break the comparison.
    full.overlay_style = OverlayStyle::minimal;
    json::Value stored = to_json_value(full);
    json::Array by_position;
    // The fields are visited in declaration order, which the array form needs, while the stored
    // object is sorted by key; looking each value up by key turns one order into the other. The
    // trailing auto... takes whatever further arguments a field brings.
    for_each_field(full, [&](std::string_view key, const auto &, auto...) {
        by_position.push_back(*stored.as_object().find(key));
    });
    EXPECT_EQ(deserialize_settings(json::Value::array(by_position)).value(), full);
    // This 67th element is one more than the 66 fields, so even a null is refused.
    by_position.push_back(json::Value::null());
    EXPECT_EQ(deserialize_settings(json::Value::array(by_position)).error().message,
              "invalid length 67, expected fewer elements in array");
    // The first three positions are settings_schema_version, bindings and shortcut_activation; the
    // rest are missing and take defaults.
    auto partial = read("[1, {}, \"toggle\"]");
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->settings_schema_version, 1u);
    EXPECT_EQ(partial->shortcut_activation, ShortcutActivation::toggle);
    EXPECT_EQ(read("[1, {}, 5]").error().message, "invalid type: integer `5`, expected string or map");
}

TEST(Deserialize, StoredFormReadsBackEqual) {
    // No API key is set here: the stored form blanks keys, so one would not come back and the
    // records would differ.
    AppSettings s = default_settings(std::vector<std::string>{});
    s.selected_microphone = "USB";
    s.custom_filler_words = std::vector<std::string>{"um"};
    s.spoken_languages = {"de", "en"};
    s.transcribe_gpu_device = "dev";
    // Neither 0.3 nor 0.35f has an exact binary form, so equality also tests that enough digits
    // are written and that the volume survives widening to double and back.
    s.word_correction_threshold = 0.3;
    s.audio_feedback_volume = 0.35f;
    EXPECT_EQ(deserialize_settings(to_json_value(s)).value(), s);
    EXPECT_EQ(deserialize_settings(json::parse(write_json(s).value()).value()).value(), s);
}

} // namespace
} // namespace sonvera::settings
