/*
 * Runs the chat and messages calls against a local mock provider and checks both sides: the
 * requests the mock recorded and the result the caller gets. Tests queue the mock's answers before
 * the call that uses them, and the answers are consumed in the order they were pushed. Results
 * have two layers: the outer one holds an error text on failure, the inner optional is empty when
 * the provider answered without usable text. Many expectations compare exact strings, so changes
 * to field order or error wording show up here.
 */
#include "llm_client/chat_client.h"

#include "mock_provider.h"
#include "json/reader.h"
#include "json/writer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sonvera::llm_client {
namespace {

using settings::PostProcessApiFormat;
using settings::PostProcessProvider;
using testing::chat_answer;
using testing::json_response;
using testing::MockProvider;

std::unique_ptr<MockProvider> start_mock() {
    auto mock = MockProvider::start();
    EXPECT_TRUE(mock) << mock.error();
    return std::move(*mock);
}

// The id and the address matter beyond routing: the reasoning fields of a request depend on both,
// as ReasoningFieldsFollowTheProvider shows.
PostProcessProvider provider_at(const std::string & base_url, std::string id = "custom",
                                PostProcessApiFormat format = PostProcessApiFormat::openai) {
    PostProcessProvider p;
    p.id = std::move(id);
    p.label = "Test";
    p.base_url = base_url;
    p.api_format = format;
    return p;
}

// Much shorter than the default limits of 15 and 120 seconds, so a call that hangs fails its test
// within about 5 seconds.
CallOptions quick() {
    CallOptions options;
    options.limits.connect_timeout = std::chrono::milliseconds(2000);
    options.limits.total_timeout = std::chrono::milliseconds(5000);
    return options;
}

// The smallest useful schema; it shows up unchanged inside "json_schema" in the expected request
// body.
json::Value schema() {
    return json::Value::object({{"type", json::Value::string("object")}});
}

TEST(ChatCompletion, SendsTheDocumentedRequestAndReadsTheFirstChoice) {
    auto mock = start_mock();
    mock->push(chat_answer("Hello, world."));
    // The address ends in two slashes, yet the expected target is "/v1/chat/completions", so all
    // trailing slashes must be trimmed before the path is added.
    auto answer = send_chat_completion(provider_at(mock->base_url() + "/v1//"), "sk-test", "gpt-x",
                                       "hello world", "Fix it.", schema(), true, quick());
    ASSERT_TRUE(answer) << answer.error();
    // The fallback text makes a successful answer without content show up as a mismatch.
    EXPECT_EQ(answer->value_or("<none>"), "Hello, world.");

    const auto requests = mock->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto & r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Referer"), std::string(product_site));
    EXPECT_EQ(r.header("User-Agent"), "Sonvera/1.0 (+" + std::string(product_site) + ")");
    EXPECT_EQ(r.header("X-Title"), "Sonvera");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
    EXPECT_FALSE(r.header("x-api-key"));
    // Compared as a whole string, which fixes the field order: system message before user message,
    // and the reasoning field last.
    EXPECT_EQ(r.body,
              R"({"model":"gpt-x","messages":[{"role":"system","content":"Fix it."},)"
              R"({"role":"user","content":"hello world"}],"stream":false,)"
              R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output",)"
              R"("strict":true,"schema":{"type":"object"}}},"reasoning_effort":"none"})");
}

TEST(ChatCompletion, EmptyKeySendsNoCredentialAndABadKeyFailsBeforeSending) {
    auto mock = start_mock();
    mock->push(chat_answer("ok"));
    ASSERT_TRUE(send_chat_completion(provider_at(mock->base_url()), "", "m", "u", std::nullopt, std::nullopt,
                                     false, quick()));
    auto requests = mock->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[0].header("X-Title"), "Sonvera");
    // Without a system prompt, a schema or the reasoning flag, those fields are absent altogether
    // rather than sent as null.
    EXPECT_EQ(requests[0].body, R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":false})");

    // A transcript that is not valid UTF-8 is sent with replacement characters, never as an empty body.
    mock->push(chat_answer("ok"));
    // The byte 0xFF cannot occur in valid UTF-8, so it has to arrive as U+FFFD.
    ASSERT_TRUE(send_chat_completion(provider_at(mock->base_url()), "", "m", "bad \xff byte", std::nullopt,
                                     std::nullopt, false, quick()));
    EXPECT_NE(mock->requests().back().body.find("bad \uFFFD byte"), std::string::npos);

    // A line break cannot be part of a header value, so the key is refused while the headers are
    // being built.
    auto bad = send_chat_completion(provider_at(mock->base_url()), "sk\nx", "m", "u", std::nullopt,
                                    std::nullopt, false, quick());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid authorization header value: failed to parse header value");
    // The messages call puts the key in another header, hence the different wording of its error.
    auto bad_anthropic =
        send_anthropic_messages(provider_at(mock->base_url(), "anthropic", PostProcessApiFormat::anthropic),
                                "sk\x01", "m", "p", quick());
    ASSERT_FALSE(bad_anthropic);
    EXPECT_EQ(bad_anthropic.error(), "Invalid API key header value: failed to parse header value");
    // Still the two requests from the valid calls above: neither bad key led to a request.
    EXPECT_EQ(mock->requests().size(), 2u);
}

// Checks which reasoning field is sent: the "openrouter" id gets a "reasoning" object, while an
// address containing the DeepSeek host gets "thinking".
TEST(ChatCompletion, ReasoningFieldsFollowTheProvider) {
    auto mock = start_mock();
    for (int i = 0; i < 2; ++i)
        mock->push(chat_answer("ok"));
    ASSERT_TRUE(send_chat_completion(provider_at(mock->base_url(), "openrouter"), "", "m", "u", std::nullopt,
                                     std::nullopt, true, quick()));
    // The host name sits in the path so that the mock can still receive the call. Its mixed case
    // shows that the match ignores case, and the "openrouter" id shows that the address takes
    // precedence over the id.
    auto deepseek = provider_at(mock->base_url() + "/API.DeepSeek.com", "openrouter");
    ASSERT_TRUE(send_chat_completion(deepseek, "", "m", "u", std::nullopt, std::nullopt, true, quick()));
    auto requests = mock->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(R"("reasoning":{"effort":"none","exclude":true})"), std::string::npos);
    EXPECT_NE(requests[1].body.find(R"("thinking":{"type":"disabled"})"), std::string::npos);
    // This search also rules out "reasoning_effort", which contains the same word.
    EXPECT_EQ(requests[1].body.find("reasoning"), std::string::npos);
}

// A 422 answer to a request with reasoning fields leads to one retry without them. Once that retry
// succeeds, later calls for the same address and model leave the fields out from the start.
TEST(ChatCompletion, RejectedReasoningIsRetriedOnceAndRemembered) {
    auto mock = start_mock();
    mock->push(json_response(R"({"error":"unknown field reasoning_effort"})", 422, "Unprocessable Entity"));
    mock->push(chat_answer("retried"));
    mock->push(chat_answer("second call"));
    const auto p = provider_at(mock->base_url() + "/v1/");
    auto first = send_chat_completion(p, "", "model-a", "u", std::nullopt, std::nullopt, true, quick());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->value_or(""), "retried");
    // Same base address (trailing slash trimmed) and model: no reasoning field, one request.
    auto second = send_chat_completion(provider_at(mock->base_url() + "/v1"), "", "model-a", "u",
                                       std::nullopt, std::nullopt, true, quick());
    ASSERT_TRUE(second);
    auto requests = mock->requests();
    // Two requests from the first call, refused and retried, and one from the second.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].body.find("reasoning_effort"), std::string::npos);
    EXPECT_EQ(requests[1].body.find("reasoning_effort"), std::string::npos);
    EXPECT_EQ(requests[2].body.find("reasoning_effort"), std::string::npos);

    // Another model on the same endpoint still gets the fields first.
    mock->push(chat_answer("other model"));
    ASSERT_TRUE(send_chat_completion(p, "", "model-b", "u", std::nullopt, std::nullopt, true, quick()));
    EXPECT_NE(mock->requests().back().body.find("reasoning_effort"), std::string::npos);
}

// A retry that fails as well must not be remembered, or one unrelated 400 would switch the
// reasoning fields off for later calls.
TEST(ChatCompletion, FailedRetryAndServerErrorsAreErrorTexts) {
    auto mock = start_mock();
    mock->push(json_response("first refusal", 400, "Bad Request"));
    mock->push(json_response("second refusal", 400, "Bad Request"));
    const auto p = provider_at(mock->base_url() + "/retry-fails");
    auto failed = send_chat_completion(p, "", "m", "u", std::nullopt, std::nullopt, true, quick());
    ASSERT_FALSE(failed);
    // The caller sees the answer to the retry, not the first refusal.
    EXPECT_EQ(failed.error(), "API request failed with status 400 Bad Request: second refusal");
    // Nothing remembered: the next call sends the fields again.
    mock->push(chat_answer("ok"));
    ASSERT_TRUE(send_chat_completion(p, "", "m", "u", std::nullopt, std::nullopt, true, quick()));
    EXPECT_NE(mock->requests().back().body.find("reasoning_effort"), std::string::npos);

    // A 500 is not a refusal of the fields: no retry.
    mock->push(json_response("boom", 500, "Internal Server Error"));
    auto server = send_chat_completion(provider_at(mock->base_url() + "/five"), "", "m", "u", std::nullopt,
                                       std::nullopt, true, quick());
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), "API request failed with status 500 Internal Server Error: boom");
    // Two requests from the failed call, one from the call after it and one for the 500; a retry
    // after the 500 would make five.
    EXPECT_EQ(mock->requests().size(), 4u);
}

// Separates an answer without text from a broken one. Null or missing content and an empty choices
// list succeed with no value, whereas a missing or duplicated "choices" key and invalid JSON are
// decode errors. An empty string remains a value, and a "length" finish is an error even though
// text is present.
TEST(ChatCompletion, AnswerShapes) {
    struct Case {
        // An empty error means the call must succeed, and content is compared only then.
        const char * body;
        std::optional<std::string> content;
        std::string error;
    };
    const Case cases[] = {
        {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first", ""},
        {R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}]})", std::nullopt, ""},
        {R"({"choices":[{"message":{}}]})", std::nullopt, ""},
        {R"({"choices":[]})", std::nullopt, ""},
        {R"({"choices":[{"message":{"content":""}}]})", "", ""},
        {R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})", std::nullopt,
         "Response was truncated at the provider's output token limit"},
        {R"({"object":"chat.completion"})", std::nullopt,
         "Failed to parse API response (kind: decode): error decoding response body"},
        {R"({"choices":[],"choices":[]})", std::nullopt,
         "Failed to parse API response (kind: decode): error decoding response body"},
        {"not json", std::nullopt,
         "Failed to parse API response (kind: decode): error decoding response body"},
    };
    auto mock = start_mock();
    for (const auto & c : cases) {
        // One answer is queued per round, so each case is answered with its own body.
        mock->push(json_response(c.body));
        auto answer = send_chat_completion(provider_at(mock->base_url()), "", "m", "u", std::nullopt,
                                           std::nullopt, false, quick());
        if (!c.error.empty()) {
            ASSERT_FALSE(answer) << c.body;
            EXPECT_EQ(answer.error(), c.error) << c.body;
        } else {
            ASSERT_TRUE(answer) << c.body << ": " << answer.error();
            EXPECT_EQ(*answer, c.content) << c.body;
        }
    }
}

// Only text blocks count: the "thinking" block is skipped, and "Hello" and ", there" are joined
// without a separator.
TEST(AnthropicMessages, SendsTheMessagesRequestAndJoinsTextBlocks) {
    auto mock = start_mock();
    mock->push(json_response(
        R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hello"},{"type":"text","text":", there"}],"stop_reason":"end_turn"})"));
    const auto p = provider_at(mock->base_url() + "/v1/", "anthropic", PostProcessApiFormat::anthropic);
    auto answer = send_anthropic_messages(p, "ak-1", "claude-x", "the prompt", quick());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value_or(""), "Hello, there");
    const auto r = mock->requests().at(0);
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "ak-1");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(r.header("Authorization"));
    // The limit of 4096 sent here is the number that the truncation error below reports.
    EXPECT_EQ(
        r.body,
        R"({"model":"claude-x","max_tokens":4096,"messages":[{"role":"user","content":"the prompt"}]})");

    // Unlike a chat answer, an empty text block here gives no value instead of an empty string. A
    // block without a "type" makes the whole answer a decode error, even though it carries text.
    struct Case {
        const char * body;
        std::optional<std::string> content;
        std::string error;
    };
    const Case cases[] = {
        {R"({"content":[{"type":"tool_use"}]})", std::nullopt, ""},
        {R"({"content":[{"type":"text","text":""}]})", std::nullopt, ""},
        {R"({"content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens"})", std::nullopt,
         "Response was truncated at the 4096 token limit"},
        {R"({"content":[{"text":"untagged"}]})", std::nullopt,
         "Failed to parse API response (kind: decode): error decoding response body"},
    };
    for (const auto & c : cases) {
        mock->push(json_response(c.body));
        auto got = send_anthropic_messages(p, "", "m", "p", quick());
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got) << c.body;
            EXPECT_EQ(*got, c.content) << c.body;
        }
    }
    // Without a key no credential header at all.
    EXPECT_FALSE(mock->requests().back().header("x-api-key"));
    // The version header goes out only together with a key.
    EXPECT_FALSE(mock->requests().back().header("anthropic-version"));
}

// Covers two failures whose kinds must differ: a provider that accepts the connection but answers
// too late, and one that cannot be reached at all.
TEST(ChatCompletion, TimeLimitsEndASlowOrAbsentProvider) {
    auto mock = start_mock();
    auto slow = chat_answer("late");
    // The answer is held back for 10 seconds against a limit of 300 milliseconds, so the time
    // limit is certain to end the call first.
    slow.delay = std::chrono::milliseconds(10'000);
    mock->push(slow);
    CallOptions options = quick();
    options.limits.total_timeout = std::chrono::milliseconds(300);
    auto answer = send_chat_completion(provider_at(mock->base_url()), "", "m", "u", std::nullopt,
                                       std::nullopt, false, options);
    ASSERT_FALSE(answer);
    // The kinds leave out "connect" because the connection to the mock already stood when time ran
    // out. Only the beginning is compared, since the causes that follow are libcurl's own wording.
    EXPECT_TRUE(answer.error().starts_with("HTTP request failed (kind: request, timeout, url: " +
                                           mock->base_url() + "/chat/completions): caused by: "))
        << answer.error();

    // A port bound but not listening refuses connections, and stays ours for the whole test.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    // The port stays zero, so bind picks a free one, and getsockname then reads back which one it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    // The socket address holds the port in network byte order, so it is converted before it goes
    // into the URL.
    const std::uint16_t closed_port = ntohs(address.sin_port);
    auto refused = send_chat_completion(provider_at(fmt::format("http://127.0.0.1:{}", closed_port)), "", "m",
                                        "u", std::nullopt, std::nullopt, false, quick());
    ASSERT_FALSE(refused);
    // A refused connection sets both connect and request, but not timeout.
    EXPECT_TRUE(refused.error().starts_with(fmt::format("HTTP request failed (kind: connect, request, url: "
                                                        "http://127.0.0.1:{}/chat/completions): caused by: ",
                                                        closed_port)))
        << refused.error();
    ::close(holder);
}

// Checks the credential rule of the redirect loop from both sides: the key is dropped for a
// foreign origin and kept within the provider's own.
TEST(ChatCompletion, KeyNeverFollowsARedirectToAnotherOrigin) {
    auto provider = start_mock();
    auto elsewhere = start_mock();
    elsewhere->push(chat_answer("from elsewhere"));
    // A 307 keeps the method and body, so the second mock must see a POST; a 302 would have turned
    // it into a GET.
    provider->push(
        {307, "Temporary Redirect", {{"Location", elsewhere->base_url() + "/v1/chat/completions"}}, "", {}});
    auto answer = send_chat_completion(provider_at(provider->base_url()), "sk-secret", "m", "u", std::nullopt,
                                       std::nullopt, false, quick());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value_or(""), "from elsewhere");
    const auto moved = elsewhere->requests().at(0);
    EXPECT_EQ(moved.method, "POST");
    EXPECT_FALSE(moved.header("Authorization"));
    // Headers not marked as credentials still go along, so only the key is missing.
    EXPECT_EQ(moved.header("X-Title"), "Sonvera");

    // Within the provider's own origin the key goes along.
    provider->push({308, "Permanent Redirect", {{"Location", "/v2/chat/completions"}}, "", {}});
    provider->push(chat_answer("moved"));
    ASSERT_TRUE(send_chat_completion(provider_at(provider->base_url()), "sk-secret", "m", "u", std::nullopt,
                                     std::nullopt, false, quick()));
    const auto same = provider->requests().back();
    EXPECT_EQ(same.target, "/v2/chat/completions");
    EXPECT_EQ(same.header("Authorization"), "Bearer sk-secret");
}

// Hiding the key and cutting the text are separate steps: debug mode lifts the cut but never shows
// the key.
TEST(ChatCompletion, ErrorBodiesLoseTheKeyAndAreCutOutsideDebugMode) {
    auto mock = start_mock();
    // 43 characters of message plus 1000 of filler. With the 13-character key replaced by the 10
    // of "[REDACTED]", 1040 remain, which is why the full text must exceed 1000 and the cut one
    // stay below 400.
    const std::string long_body = "Incorrect API key provided: sk-secret-123. " + std::string(1000, 'x');
    mock->push(json_response(long_body, 401, "Unauthorized"));
    mock->push(json_response(long_body, 401, "Unauthorized"));
    auto options = quick();
    auto cut = send_chat_completion(provider_at(mock->base_url()), "sk-secret-123", "m", "u", std::nullopt,
                                    std::nullopt, false, options);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().find("sk-secret-123"), std::string::npos);
    EXPECT_NE(cut.error().find("Incorrect API key provided: [REDACTED]. "), std::string::npos);
    EXPECT_LT(cut.error().size(), 400u);
    // The same options with only this flag changed, so any difference between the two errors comes
    // from debug mode.
    options.debug_mode = true;
    auto whole = send_chat_completion(provider_at(mock->base_url()), "sk-secret-123", "m", "u", std::nullopt,
                                      std::nullopt, false, options);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().find("sk-secret-123"), std::string::npos);
    EXPECT_GT(whole.error().size(), 1000u);
}

} // namespace
} // namespace sonvera::llm_client
