// The post-processing commands through the table: providers, keys in the Secret Service and never in
// the file or an answer, prompts with unique identifiers, and the post-processing switch.
#include "world.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace sonvera::commands::testing {
namespace {

std::string file_text() {
    std::ifstream in(world().env->store_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void expect_refused(const std::string & command, const std::string & args, const std::string & text) {
    const auto before = stored();
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << ' ' << args;
    EXPECT_EQ(answer.body, json::quote(text).value()) << command << ' ' << args;
    EXPECT_EQ(stored(), before) << command;
}

TEST(PostProcessCommands, ProvidersAreFoundByIdAndOnlyTheCustomOneIsEditable) {
    world();
    EXPECT_TRUE(call("set_post_process_provider", R"({"providerId":"groq"})").ok);
    EXPECT_EQ(stored().post_process_provider_id, "groq");
    expect_refused("set_post_process_provider", R"({"providerId":"Groq"})", "Provider 'Groq' not found");

    expect_refused("change_post_process_base_url_setting", R"({"providerId":"openai","baseUrl":"http://x"})",
                   "Provider 'OpenAI' does not allow editing the base URL");
    expect_refused("change_post_process_api_format_setting",
                   R"({"providerId":"openai","apiFormat":"anthropic"})",
                   "Provider 'OpenAI' does not allow changing the API format");
    expect_refused("change_post_process_base_url_setting", R"({"providerId":"nope","baseUrl":"http://x"})",
                   "Provider 'nope' not found");
    expect_refused(
        "change_post_process_api_format_setting", R"({"providerId":"custom","apiFormat":"Anthropic"})",
        "invalid args `apiFormat` for command `change_post_process_api_format_setting`: unknown variant "
        "`Anthropic`, expected `openai` or `anthropic`");

    EXPECT_TRUE(call("change_post_process_base_url_setting",
                     R"({"providerId":"custom","baseUrl":"http://127.0.0.1:8080/v1/"})")
                    .ok);
    EXPECT_TRUE(call("change_post_process_api_format_setting",
                     R"({"providerId":"custom","apiFormat":{"anthropic":null}})")
                    .ok);
    const auto s = stored();
    auto custom = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                               [](auto & p) { return p.id == "custom"; });
    ASSERT_NE(custom, s.post_process_providers.end());
    EXPECT_EQ(custom->base_url, "http://127.0.0.1:8080/v1/");
    EXPECT_EQ(custom->api_format, settings::PostProcessApiFormat::anthropic);
}

TEST(PostProcessCommands, KeysGoToTheSecretServiceAndNeverIntoTheFileOrAnAnswer) {
    world();
    const std::string key = "sk-test-4f1d9c0e7b";
    auto answer =
        call("change_post_process_api_key_setting", R"({"providerId":"groq","apiKey":")" + key + R"("})");
    EXPECT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "null");
    EXPECT_EQ(stored().post_process_api_keys.at("groq"), key);
    EXPECT_EQ(world().secrets->get("groq").value(), key);
    // A store of its own sees the item only when it reached the session's Secret Service.
    auto service = settings::make_libsecret_store("org.sonvera.Sonvera.setting-commands-test");
    EXPECT_EQ(service->get("groq").value(), key);
    EXPECT_EQ(file_text().find(key), std::string::npos);

    auto refused =
        call("change_post_process_api_key_setting", R"({"providerId":"nobody","apiKey":")" + key + R"("})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body.find(key), std::string::npos) << refused.body;

    // The empty key is stored as such: the secret goes.
    EXPECT_TRUE(call("change_post_process_api_key_setting", R"({"providerId":"groq","apiKey":""})").ok);
    EXPECT_EQ(stored().post_process_api_keys.at("groq"), "");
    EXPECT_EQ(world().secrets->get("groq").value(), std::nullopt);

    EXPECT_TRUE(
        call("change_post_process_model_setting", R"({"providerId":"groq","model":"llama-3.1-8b"})").ok);
    EXPECT_EQ(stored().post_process_models.at("groq"), "llama-3.1-8b");
    expect_refused("change_post_process_model_setting", R"({"providerId":"ghost","model":"m"})",
                   "Provider 'ghost' not found");
}

TEST(PostProcessCommands, PromptsKeepUniqueIdsAndTheSelectionFollowsDeletes) {
    world();
    world().services->now_ms = [] { return std::uint64_t{1'700'000'000'123}; };
    const auto selected_before = stored().post_process_selected_prompt_id;
    auto first = call("add_post_process_prompt", R"({"name":"Tidy","prompt":"Fix ${output}"})");
    EXPECT_EQ(first.body, R"({"id":"prompt_1700000000123","name":"Tidy","prompt":"Fix ${output}"})");
    // A second prompt in the same millisecond gets the next free number.
    auto second = call("add_post_process_prompt", R"({"name":"Short","prompt":"Shorten"})");
    EXPECT_EQ(second.body, R"({"id":"prompt_1700000000124","name":"Short","prompt":"Shorten"})");
    auto s = stored();
    EXPECT_EQ(s.post_process_prompts.back().id, "prompt_1700000000124");
    EXPECT_EQ(s.post_process_selected_prompt_id, selected_before);

    EXPECT_TRUE(
        call("update_post_process_prompt", R"({"id":"prompt_1700000000123","name":"Tidier","prompt":"p"})")
            .ok);
    s = stored();
    auto tidy = std::find_if(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                             [](auto & p) { return p.id == "prompt_1700000000123"; });
    ASSERT_NE(tidy, s.post_process_prompts.end());
    EXPECT_EQ(tidy->name, "Tidier");
    expect_refused("update_post_process_prompt", R"({"id":"x","name":"n","prompt":"p"})",
                   "Prompt with id 'x' not found");
    expect_refused("set_post_process_selected_prompt", R"({"id":"x"})", "Prompt with id 'x' not found");
    expect_refused("delete_post_process_prompt", R"({"id":"x"})", "Prompt with id 'x' not found");

    // Deleting the selected prompt selects the first one left; deleting another keeps the selection.
    EXPECT_TRUE(call("set_post_process_selected_prompt", R"({"id":"prompt_1700000000123"})").ok);
    EXPECT_TRUE(call("delete_post_process_prompt", R"({"id":"prompt_1700000000124"})").ok);
    EXPECT_EQ(stored().post_process_selected_prompt_id, "prompt_1700000000123");
    EXPECT_TRUE(call("delete_post_process_prompt", R"({"id":"prompt_1700000000123"})").ok);
    s = stored();
    ASSERT_FALSE(s.post_process_prompts.empty());
    EXPECT_EQ(s.post_process_selected_prompt_id, s.post_process_prompts.front().id);
    // The list never empties.
    while (stored().post_process_prompts.size() > 1)
        ASSERT_TRUE(call("delete_post_process_prompt",
                         R"({"id":")" + stored().post_process_prompts.back().id + R"("})")
                        .ok);
    expect_refused("delete_post_process_prompt",
                   R"({"id":")" + stored().post_process_prompts.front().id + R"("})",
                   "Cannot delete the last prompt");
    expect_refused("delete_post_process_prompt", R"({"id":"x"})", "Cannot delete the last prompt");
}

TEST(PostProcessCommands, TheSwitchRegistersTheBindingWithTheBackEndInForce) {
    world();
    ASSERT_TRUE(settings::update_settings(*world().env, [](settings::AppSettings & s) {
        s.keyboard_implementation = settings::KeyboardImplementation::os_shortcuts;
    }));
    world().record.take();
    EXPECT_TRUE(call("change_post_process_enabled_setting", R"({"enabled":true})").ok);
    EXPECT_TRUE(stored().post_process_enabled);
    EXPECT_EQ(world().record.take(),
              (std::vector<std::string>{"register transcribe_with_post_process os_shortcuts", "reconcile"}));
    EXPECT_TRUE(call("change_post_process_enabled_setting", R"({"enabled":false})").ok);
    EXPECT_EQ(
        world().record.take(),
        (std::vector<std::string>{"unregister transcribe_with_post_process os_shortcuts", "reconcile"}));
}

} // namespace
} // namespace sonvera::commands::testing
