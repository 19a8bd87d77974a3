/*
 * Runs the two provider commands through the shared command table, with a local mock server in the
 * place of the custom provider. The listing test first stores the mock's address with the base URL
 * command, so the model request takes it from the settings.
 */
#include "commands/post_process_table/post_process_model_commands.h"

#include "mock_provider.h"
#include "world.h"

#include <gtest/gtest.h>

namespace sonvera::commands::testing {
namespace {

using llm_client::testing::json_response;
using llm_client::testing::MockProvider;

void install_once() {
    // A static local runs its initialiser once, so the handlers go into the shared table a single
    // time whichever test comes first.
    static const bool installed = [] {
        install_post_process_model_commands(world().table);
        return true;
    }();
    (void)installed;
}

TEST(PostProcessModelCommands, ListsTheCustomProvidersModelsFromItsEndpoint) {
    install_once();
    auto mock = MockProvider::start();
    ASSERT_TRUE(mock) << mock.error();
    (*mock)->push(json_response(R"({"data":[{"id":"local-a"},{"name":"local-b"}]})"));
    ASSERT_TRUE(call("change_post_process_base_url_setting",
                     R"({"providerId":"custom","baseUrl":")" + (*mock)->base_url() + R"(/v1/"})")
                    .ok);
    auto listed = call("fetch_post_process_models", R"({"providerId":"custom"})");
    ASSERT_TRUE(listed.ok) << listed.body;
    // The second entry has no id, so its name is listed instead.
    EXPECT_EQ(listed.body, R"(["local-a","local-b"])");
    // The stored base URL ends in a slash, yet the request path has a single one between v1 and
    // models.
    EXPECT_EQ((*mock)->requests().at(0).target, "/v1/models");

    auto keyless = call("fetch_post_process_models", R"({"providerId":"groq"})");
    EXPECT_FALSE(keyless.ok);
    EXPECT_EQ(keyless.body,
              R"("API key is required for Groq. Please add an API key to list available models.")");
    auto unknown = call("fetch_post_process_models", R"({"providerId":"nope"})");
    EXPECT_EQ(unknown.body, R"("Provider 'nope' not found")");
    auto on_device = call("fetch_post_process_models", R"({"providerId":"apple_intelligence"})");
    EXPECT_EQ(on_device.body, R"(["Apple Intelligence"])");
}

TEST(PostProcessModelCommands, OnDeviceModelIsNotAvailableHere) {
    install_once();
    auto answer = call("check_apple_intelligence_available", "{}");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, "false");
}

} // namespace
} // namespace sonvera::commands::testing
