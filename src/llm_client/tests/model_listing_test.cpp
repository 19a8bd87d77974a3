/*
 * Checks model listing from the settings down to the bytes on the wire. One test feeds parsed JSON
 * straight to the name extraction; the others build settings with one configurable provider, call
 * the fetch, and compare both its result and what the loopback double recorded. A response must be
 * pushed before the fetch it is meant for, since the double answers with 404 when its script is
 * empty.
 */
#include "llm_client/model_listing.h"

#include "mock_provider.h"
#include "settings/defaults.h"
#include "json/reader.h"

#include <gtest/gtest.h>

namespace sonvera::llm_client {
namespace {

using testing::json_response;
using testing::MockProvider;

// Builds settings with the provider under test plus an on-device one. The id is copied rather than
// moved because it also forms the label and the key's map entry.
settings::AppSettings
with_provider(std::string id, std::string base_url, std::string key,
              settings::PostProcessApiFormat format = settings::PostProcessApiFormat::openai) {
    settings::AppSettings s;
    s.post_process_providers.push_back(
        {id, "Label " + id, std::move(base_url), false, std::nullopt, false, format});
    s.post_process_providers.push_back({"apple_intelligence", "Apple Intelligence",
                                        "apple-intelligence://local", false, std::nullopt, true,
                                        settings::PostProcessApiFormat::openai});
    // An empty key leaves no map entry at all, while a key of blanks is stored as it is; the tests
    // below use both cases.
    if (!key.empty())
        s.post_process_api_keys[id] = std::move(key);
    return s;
}

// Names come from a "data" array or a top-level array. An entry may be a plain string or an
// object, where a string "id" is taken and "name" steps in when the id is missing or, like 7, not
// a string. Entries with neither are skipped, duplicates and surrounding spaces are kept, and any
// other document shape here gives an empty list, not an error.
TEST(ModelListing, NamesFromEachAnswerForm) {
    struct Case {
        const char * answer;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {R"({"data":[{"id":"a"},{"name":"b"},{"id":7,"name":"c"},"d",{}]})", {"a", "b", "c"}},
        {R"(["x",1,"y"])", {"x", "y"}},
        {R"({"models":[{"id":"a"}]})", {}},
        {R"({"data":{"id":"a"}})", {}},
        {R"("text")", {}},
        {R"({"data":[{"id":"dup"},{"id":"dup"},{"id":" spaced "}]})", {"dup", "dup", " spaced "}},
    };
    for (const auto & c : cases)
        EXPECT_EQ(model_names(json::parse(c.answer).value()), c.names) << c.answer;
}

TEST(ModelListing, RequestsTheModelsEndpointWithTheProvidersCredential) {
    auto mock = MockProvider::start();
    ASSERT_TRUE(mock) << mock.error();
    (*mock)->push(json_response(R"({"object":"list","data":[{"id":"gpt-a"},{"id":"gpt-b"}]})"));
    // The base URL ends in a slash here, and the target checked below must still have a single
    // slash before "models".
    auto names =
        fetch_post_process_models(with_provider("openai", (*mock)->base_url() + "/v1/", "sk-1"), "openai");
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"gpt-a", "gpt-b"}));
    const auto r = (*mock)->requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/models");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-1");
    EXPECT_TRUE(r.body.empty());

    (*mock)->push(json_response(R"({"data":[{"id":"claude-a"}]})"));
    auto anthropic = fetch_post_process_models(
        with_provider("anthropic", (*mock)->base_url(), "ak", settings::PostProcessApiFormat::anthropic),
        "anthropic");
    ASSERT_TRUE(anthropic);
    // The same double serves the whole test, so the latest request is at the back of the record,
    // not at index 0.
    EXPECT_EQ((*mock)->requests().back().header("x-api-key"), "ak");

    (*mock)->push(json_response(R"({"error":{"message":"bad key"}})", 401, "Unauthorized"));
    // A refusal by the server keeps the status, the reason and the unparsed body in the error, so
    // the provider's own message reaches the user.
    auto refused = fetch_post_process_models(with_provider("openai", (*mock)->base_url(), "sk-1"), "openai");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              R"(Model list request failed (401 Unauthorized): {"error":{"message":"bad key"}})");

    (*mock)->push(json_response("<html>"));
    // The status is 200 this time, so the failure comes from decoding the body and the error text
    // does not quote that body.
    auto garbled = fetch_post_process_models(with_provider("openai", (*mock)->base_url(), "sk-1"), "openai");
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error(),
              "Failed to parse model list response (kind: decode): error decoding response body");
}

TEST(ModelListing, RefusalsBeforeAnyRequest) {
    // The key is three spaces, which must count as no key. No double runs in this test: each
    // outcome is settled from the settings alone.
    auto s = with_provider("openai", "http://127.0.0.1:9", "   ");
    auto missing = fetch_post_process_models(s, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Provider 'nope' not found");
    auto blank_key = fetch_post_process_models(s, "openai");
    ASSERT_FALSE(blank_key);
    EXPECT_EQ(blank_key.error(),
              "API key is required for Label openai. Please add an API key to list available models.");
    // The on-device provider has no key either, yet it succeeds with its one fixed name.
    auto on_device = fetch_post_process_models(s, "apple_intelligence");
    ASSERT_TRUE(on_device);
    EXPECT_EQ(*on_device, std::vector<std::string>{"Apple Intelligence"});
}

// The custom provider's usual address is a local model server on port 11434; it lists without a key.
TEST(ModelListing, CustomEndpointOnTheLocalServerPort) {
    // The port is fixed here, so a real model server on the machine can already hold it; that
    // skips the test instead of failing it.
    auto local = MockProvider::start(11434);
    if (!local)
        GTEST_SKIP() << "127.0.0.1:11434 is taken on this machine (" << local.error()
                     << "); the local-server double cannot run";
    (*local)->push(json_response(R"({"object":"list","data":[{"id":"llama3.2:latest","object":"model"}]})"));
    auto names =
        fetch_post_process_models(with_provider("custom", "http://127.0.0.1:11434/v1", ""), "custom");
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, std::vector<std::string>{"llama3.2:latest"});
    const auto r = (*local)->requests().at(0);
    EXPECT_EQ(r.target, "/v1/models");
    // The header must be absent altogether, not sent with an empty credential.
    EXPECT_FALSE(r.header("Authorization"));
}

} // namespace
} // namespace sonvera::llm_client
