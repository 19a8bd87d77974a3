/*
 * Checks the forms made from an AppSettings record. to_json_value gives the stored form, with
 * sorted keys, and write_json the answer form, with keys in declaration order; both have the same
 * 66 keys and can be read back through deserialize_settings. They differ in the float volume,
 * which the stored form widens to double, and in API keys, which the stored form blanks and the
 * answer form keeps. debug_text is a third form, for reading by people, with set keys redacted.
 */
#include "settings/json_forms.h"

#include "settings/defaults.h"
#include "settings/deserialize.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvera::settings {
namespace {

// An empty list keeps the default record independent of the machine's locale.
const std::vector<std::string> no_languages;

std::string stored_text(const AppSettings & s) {
    return json::write(to_json_value(s)).value();
}

TEST(Forms, StoredDefaultRecordHasAll66KeysInByteOrder) {
    json::Value stored = to_json_value(default_settings(no_languages));
    const auto & members = stored.as_object().members();
    ASSERT_EQ(members.size(), 66u);
    EXPECT_EQ(members.front().name, "always_on_microphone");
    EXPECT_EQ(members.back().name, "word_correction_threshold");
    EXPECT_TRUE(
        std::is_sorted(members.begin(), members.end(),
                       [](const json::Member & a, const json::Member & b) { return a.name < b.name; }));
    std::vector<std::string> nulls;
    for (const auto & m : members)
        if (m.value.is_null())
            nulls.push_back(m.name);
    // Empty optionals are stored as null rather than left out, which keeps the key count at 66.
    EXPECT_EQ(nulls, (std::vector<std::string>{"clamshell_microphone", "custom_filler_words",
                                               "external_script_path", "post_process_selected_prompt_id",
                                               "selected_channel", "selected_microphone",
                                               "selected_output_device", "transcribe_gpu_device"}));
    // A whole float keeps its decimal point, so it stays a floating-point number in the text.
    EXPECT_EQ(json::write(*stored.as_object().find("audio_feedback_volume")).value(), "1.0");
    // Nested objects are sorted too.
    const json::Value & provider = stored.as_object().find("post_process_providers")->as_array()[0];
    std::vector<std::string> names;
    for (const auto & m : provider.as_object())
        names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"allow_base_url_edit", "api_format", "base_url", "id", "label",
                                               "models_endpoint", "supports_structured_output"}));
    const json::Value & binding =
        stored.as_object().find("bindings")->as_object().find("cancel")->as_object().members()[0].value;
    EXPECT_EQ(binding.as_string(), "escape"); // "current_binding" comes first
}

TEST(Forms, AnswerFormFollowsDeclarationOrder) {
    std::string text = write_json(default_settings(no_languages)).value();
    json::Value answer = json::parse(text).value();
    const auto & members = answer.as_object().members();
    ASSERT_EQ(members.size(), 66u);
    EXPECT_EQ(members.front().name, "settings_schema_version");
    EXPECT_EQ(members[1].name, "bindings");
    EXPECT_EQ(members.back().name, "overlay_style");
    // Parsing keeps the member order, so writing the parsed value gives the same bytes again.
    EXPECT_EQ(json::write(answer).value(), text); // compact: no whitespace between tokens
    EXPECT_EQ(text.rfind("{\"settings_schema_version\":2,\"bindings\":{", 0), 0u);
    const json::Value & provider = answer.as_object().find("post_process_providers")->as_array()[0];
    EXPECT_EQ(
        json::write(provider).value(),
        R"({"id":"openai","label":"OpenAI","base_url":"https://api.openai.com/v1","allow_base_url_edit":false,)"
        R"("models_endpoint":"/models","supports_structured_output":true,"api_format":"openai"})");
}

TEST(Forms, VolumeIsWidenedWhenStoredAndKeptWhenAnswered) {
    AppSettings s = default_settings(no_languages);
    s.audio_feedback_volume = 0.8f;
    std::string stored = stored_text(s);
    std::string answer = write_json(s).value();
    // 0.8f is only the float nearest to 0.8, and widened to double it is written as
    // 0.800000011920929; the answer form writes the short 0.8. The comma in the pattern marks the
    // end of the number, so the second search cannot match the long spelling.
    EXPECT_NE(stored.find("\"audio_feedback_volume\":0.800000011920929,"), std::string::npos);
    EXPECT_NE(answer.find("\"audio_feedback_volume\":0.8,"), std::string::npos);
    for (const std::string & text : {stored, answer}) {
        auto back = deserialize_settings(json::parse(text).value());
        ASSERT_TRUE(back.has_value());
        // Narrowing to float brings both spellings back to the same value.
        EXPECT_EQ(back->audio_feedback_volume, 0.8f);
    }
}

TEST(Forms, NonFiniteFloatsOptionalsAndEmptyCollections) {
    AppSettings s = default_settings(no_languages);
    // JSON has no NaN or infinity, so both are written as null.
    s.audio_feedback_volume = std::numeric_limits<float>::quiet_NaN();
    s.word_correction_threshold = std::numeric_limits<double>::infinity();
    // 0 is a real channel and must not turn into null, which stands for no channel. The empty word
    // list likewise stays an array until reset() below empties the optional.
    s.selected_channel = 0;
    s.custom_filler_words = std::vector<std::string>{};
    s.bindings.clear();
    s.post_process_prompts.clear();
    for (const std::string & text : {stored_text(s), write_json(s).value()}) {
        json::Value v = json::parse(text).value();
        const json::Object & o = v.as_object();
        EXPECT_TRUE(o.find("audio_feedback_volume")->is_null());
        EXPECT_TRUE(o.find("word_correction_threshold")->is_null());
        EXPECT_EQ(o.find("selected_channel")->as_unsigned(), 0u);
        EXPECT_TRUE(o.find("custom_filler_words")->is_array());
        EXPECT_TRUE(o.find("bindings")->as_object().empty());
        EXPECT_TRUE(o.find("post_process_prompts")->as_array().empty());
        EXPECT_EQ(o.size(), 66u);
    }
    s.selected_channel.reset();
    s.custom_filler_words.reset();
    EXPECT_NE(stored_text(s).find("\"selected_channel\":null"), std::string::npos);
    EXPECT_NE(write_json(s).value().find("\"custom_filler_words\":null"), std::string::npos);
}

TEST(Forms, ApiKeysNeverReachTheStoredFormOrTheDebugText) {
    AppSettings s = default_settings(no_languages);
    s.post_process_api_keys["openai"] = "sk-secret";
    EXPECT_EQ(stored_text(s).find("sk-secret"), std::string::npos);
    // The provider's entry stays in the stored form with an empty string, while the answer form
    // carries the secret in full.
    EXPECT_NE(stored_text(s).find("\"openai\":\"\""), std::string::npos);
    EXPECT_NE(write_json(s).value().find("\"openai\":\"sk-secret\""), std::string::npos);
    std::string debug = debug_text(s);
    EXPECT_EQ(debug.find("sk-secret"), std::string::npos);
    // A set key is replaced by the marker and an empty one is shown as empty, so the text still
    // tells which providers have a key.
    EXPECT_NE(debug.find("\"openai\": \"[REDACTED]\""), std::string::npos);
    EXPECT_NE(debug.find("\"groq\": \"\""), std::string::npos);
    EXPECT_EQ(debug.rfind("AppSettings { settings_schema_version: 2, bindings: {", 0), 0u);
    EXPECT_NE(debug.find("shortcut_activation: HoldOrToggle"), std::string::npos);
    // The closing brace right after Live shows that overlay_style is the last field.
    EXPECT_NE(debug.find("overlay_style: Live }"), std::string::npos);
}

TEST(Forms, StringsToJsonArrayKeepsOrder) {
    // Input in reverse alphabetical order shows that the array is not sorted, unlike the stored
    // object keys.
    EXPECT_EQ(json::write(strings_to_json_array({"b", "a"})).value(), R"(["b","a"])");
    EXPECT_EQ(json::write(strings_to_json_array({})).value(), "[]");
}

} // namespace
} // namespace sonvera::settings
