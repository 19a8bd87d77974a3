/*
 * Checks the built-in settings record and the migration that brings a record's post-processing
 * providers up to date with it. The plain tests hand the preferred languages in as a list, so the
 * results do not hang on the machine's locale. The migration tests share a fixture that starts
 * from the default record; a test alters parts of it, runs the migration and looks at the return
 * value, the record and the captured log lines. A true return means that something was changed.
 */
#include "settings/defaults.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "settings/log.h"

namespace sonvera::settings {
namespace {

TEST(Defaults, BuiltInRecordParts) {
    AppSettings s = default_settings(std::vector<std::string>{});
    EXPECT_EQ(s.bindings.size(), 3u);
    EXPECT_EQ(s.bindings.at("transcribe_with_post_process").current_binding, "option+shift+space");
    EXPECT_EQ(s.bindings.at("cancel").default_binding, "escape");
    EXPECT_EQ(s.whats_new_last_seen_version, "1.0.2");
    ASSERT_EQ(s.post_process_providers.size(), 9u);
    EXPECT_EQ(s.post_process_providers.front().id, "openai");
    EXPECT_EQ(s.post_process_providers.back().id, "custom");
    EXPECT_TRUE(s.post_process_providers.back().allow_base_url_edit);
    EXPECT_EQ(s.post_process_providers[6].models_endpoint, std::nullopt);
    EXPECT_EQ(s.post_process_api_keys.size(), 9u);
    EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
    EXPECT_EQ(s.post_process_models.at("openai"), "");
    ASSERT_EQ(s.post_process_prompts.size(), 1u);
    const std::string & prompt = s.post_process_prompts[0].prompt;
    // Length, newline count and opening pin the long prompt without repeating it, so an edit to
    // its text has to change these numbers.
    EXPECT_EQ(prompt.size(), 934u);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 17);
    EXPECT_EQ(prompt.rfind("<transcript>\n${output}\n</transcript>\n\n", 0), 0u);
    EXPECT_EQ(s.post_process_selected_prompt_id, std::nullopt);
}

TEST(Defaults, LanguageAndScriptComeFromThePreferredLanguages) {
    EXPECT_EQ(app_language_from(std::vector<std::string>{"de_DE"}), "de-DE");
    EXPECT_EQ(app_language_from(std::vector<std::string>{}), "en");
    // 0xC3 opens a two-byte UTF-8 sequence and '(' cannot continue it, so the tag is invalid and
    // English is used.
    EXPECT_EQ(app_language_from(std::vector<std::string>{"\xc3("}), "en");
    // en-US yields no Chinese script, so the search goes on to the next preferred language.
    EXPECT_EQ(chinese_script_from(std::vector<std::string>{"en-US", "zh-Hant-TW"}),
              ChineseScript::traditional_tw);
    EXPECT_EQ(chinese_script_from(std::vector<std::string>{"fr-FR"}), ChineseScript::as_transcribed);
    EXPECT_EQ(default_settings(std::vector<std::string>{"yue"}).chinese_script,
              ChineseScript::traditional_hk);
}

class ProviderMigration : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
        // The logger outlives the test, so TearDown has to take this sink off again. It removes
        // the last one, which is right as long as no test adds a sink and leaves it there.
        settings_log().sinks().push_back(sink_);
        previous_level_ = settings_log().level();
        settings_log().set_level(spdlog::level::debug);
        s_ = default_settings(std::vector<std::string>{});
    }
    void TearDown() override {
        settings_log().sinks().pop_back();
        settings_log().set_level(previous_level_);
    }
    // The id must exist, since the result of find_if is dereferenced unchecked. Erasing from or
    // adding to the list can invalidate the reference.
    PostProcessProvider & provider(std::string_view id) {
        return *std::find_if(s_.post_process_providers.begin(), s_.post_process_providers.end(),
                             [&](const auto & p) { return p.id == id; });
    }
    // Copies the payloads because they are views into the temporary that last_raw() returns.
    std::vector<std::string> raw() {
        std::vector<std::string> out;
        for (const auto & m : sink_->last_raw())
            out.emplace_back(m.payload.data(), m.payload.size());
        return out;
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum previous_level_ = spdlog::level::info;
    AppSettings s_;
};

TEST_F(ProviderMigration, MatchingRecordIsLeftAlone) {
    EXPECT_FALSE(migrate_post_process_providers(s_));
    EXPECT_TRUE(raw().empty());
}

TEST_F(ProviderMigration, BringsBuiltInFieldsUpToDate) {
    provider("groq").api_format = PostProcessApiFormat::anthropic;
    // This edit on custom survives the migration, while the same edit on groq is undone.
    provider("custom").api_format = PostProcessApiFormat::anthropic;
    provider("anthropic").supports_structured_output = true;
    provider("openai").label = "Mine";
    EXPECT_TRUE(migrate_post_process_providers(s_));
    EXPECT_EQ(provider("groq").api_format, PostProcessApiFormat::openai);
    EXPECT_EQ(provider("custom").api_format, PostProcessApiFormat::anthropic);
    EXPECT_FALSE(provider("anthropic").supports_structured_output);
    EXPECT_EQ(provider("openai").label, "Mine");
    // The messages follow the migration's own walk, not the order of the edits above: anthropic
    // comes before groq.
    EXPECT_EQ(raw(), (std::vector<std::string>{
                         "Updating supports_structured_output for provider 'anthropic' from true to false",
                         "Updating api_format for provider 'groq' from Anthropic to OpenAi"}));
}

TEST_F(ProviderMigration, AddsMissingProvidersKeysAndModels) {
    s_.post_process_providers.erase(s_.post_process_providers.begin() + 7); // bedrock_mantle
    s_.post_process_providers.push_back(
        {"mine", "Mine", "u", true, std::nullopt, false, PostProcessApiFormat::openai});
    s_.post_process_api_keys.erase("zai");
    s_.post_process_api_keys["groq"] = "kept";
    s_.post_process_models.erase("cerebras");
    s_.post_process_models["apple_intelligence"] = "";
    s_.post_process_models["openai"] = "gpt";
    EXPECT_TRUE(migrate_post_process_providers(s_));
    // The missing provider is appended after the user's own entry, not put back at index 7.
    EXPECT_EQ(s_.post_process_providers.back().id, "bedrock_mantle");
    EXPECT_EQ(s_.post_process_providers[s_.post_process_providers.size() - 2].id, "mine");
    EXPECT_EQ(s_.post_process_api_keys.at("zai"), "");
    EXPECT_EQ(s_.post_process_api_keys.at("groq"), "kept");
    EXPECT_EQ(s_.post_process_models.at("cerebras"), "");
    // An empty model is filled in where the built-in one has a name; the gpt set for openai is
    // kept.
    EXPECT_EQ(s_.post_process_models.at("apple_intelligence"), "Apple Intelligence");
    EXPECT_EQ(s_.post_process_models.at("openai"), "gpt");
    // A second run finds nothing left to change.
    EXPECT_FALSE(migrate_post_process_providers(s_));
}

} // namespace
} // namespace sonvera::settings
