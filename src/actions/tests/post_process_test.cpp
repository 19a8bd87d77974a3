/*
 * Exercises the post-processing step against a mock HTTP provider and a fake on-device model,
 * checking both the returned text and the requests sent. Each test builds its settings with
 * configured(), pushes the answers it needs before the call that uses them, then reads the mock's
 * recorded requests. The on-device tests share fake_model, last_max_tokens and process_calls,
 * which outlive a single test, so they set what they depend on first.
 */
#include "actions/post_process.h"

#include "mock_provider.h"
#include "on_device_model.h"
#include "json/writer.h"

#include <gtest/gtest.h>

namespace sonvera::actions {
namespace {

using llm_client::testing::chat_answer;
using llm_client::testing::json_response;
using llm_client::testing::MockProvider;
using settings::PostProcessApiFormat;

// The on-device model the tests put behind the bridge's entry points.
struct FakeModel final : bridge::OnDeviceModel {
    // Read by fake_bridge's availability function and by unavailable_reason, so one switch governs
    // both.
    bool available = true;
    // Returned by the structured and the plain call alike, so a test need not know which one the
    // bridge picks.
    std::expected<std::string, std::string> answer = std::string("on-device answer");
    std::string unavailable_reason() const override { return available ? "" : "not here"; }
    std::expected<std::string, std::string> respond_structured(const std::string &,
                                                               const std::string &) override {
        return answer;
    }
    std::expected<std::string, std::string> respond_plain(const std::string &, const std::string &) override {
        return answer;
    }
};
// Global because the bridge's entry points are plain function pointers: the lambdas in fake_bridge
// can't capture a model.
FakeModel fake_model;
// Starts at a value that no case below expects, so a check against 0 cannot pass unless the model
// was called.
int32_t last_max_tokens = 12345;
int process_calls = 0;

// Replaces two of the three entry points. The release function keeps its default, so records made
// by process_with_model go back through free_apple_llm_response.
OnDeviceBridge fake_bridge() {
    OnDeviceBridge b;
    b.is_available = [] { return fake_model.available ? 1 : 0; };
    // Notes the limit and the call before handing over to the real record-building code, so
    // strings and errors still take the C route.
    b.process = [](const char * s, const char * u, int32_t n) {
        last_max_tokens = n;
        ++process_calls;
        return bridge::process_with_model(fake_model, s, u, n);
    };
    return b;
}

// Tests that go through post_process_transcription pass this, which keeps them off the system's
// own model and bounds how long a request may hang.
PostProcessServices services() {
    PostProcessServices s;
    s.bridge = fake_bridge();
    s.limits.connect_timeout = std::chrono::milliseconds(2000);
    s.limits.total_timeout = std::chrono::milliseconds(5000);
    return s;
}

// Settings that pass each check, with "groq" selected. The URL, the structured flag and the format
// apply to that provider alone; the on-device one is set to structured because its branch lies on
// that path.
settings::AppSettings configured(const std::string & base_url, bool structured,
                                 PostProcessApiFormat format = PostProcessApiFormat::openai,
                                 std::string prompt = "Clean this: ${output}") {
    settings::AppSettings s;
    s.post_process_providers = {{"groq", "Groq", base_url, false, std::nullopt, structured, format},
                                {"apple_intelligence", "Apple Intelligence", "apple-intelligence://local",
                                 false, std::nullopt, true, PostProcessApiFormat::openai}};
    s.post_process_provider_id = "groq";
    // The spaces around model-1 are expected again in the request bodies compared below, which
    // shows that the name is not trimmed on the way.
    s.post_process_models = {{"groq", " model-1 "}, {"apple_intelligence", "Apple Intelligence"}};
    s.post_process_api_keys = {{"groq", "gk"}};
    s.post_process_prompts = {{"p1", "Default", std::move(prompt)}};
    s.post_process_selected_prompt_id = "p1";
    return s;
}

std::unique_ptr<MockProvider> start_mock() {
    auto mock = MockProvider::start();
    EXPECT_TRUE(mock) << mock.error();
    return std::move(*mock);
}

// Takes away one requirement at a time from working settings. The request count at the end tells a
// skip from a failed request, as both return std::nullopt.
TEST(PostProcess, EachMissingPieceSkipsWithoutARequest) {
    auto mock = start_mock();
    const auto base = configured(mock->base_url(), false);
    struct Case {
        const char * name;
        std::function<void(settings::AppSettings &)> spoil;
        // Lets the cases that spoil the settings leave the transcript out; only the blank
        // transcript gives its own.
        std::string transcript = "hello";
    };
    const Case cases[] = {
        {"blank transcript", [](auto &) {}, " \n\t "},
        {"unknown provider", [](auto & s) { s.post_process_provider_id = "gone"; }},
        {"blank model", [](auto & s) { s.post_process_models["groq"] = "   "; }},
        {"absent model", [](auto & s) { s.post_process_models.erase("groq"); }},
        {"no prompt selected", [](auto & s) { s.post_process_selected_prompt_id.reset(); }},
        {"prompt not found", [](auto & s) { s.post_process_selected_prompt_id = "p9"; }},
        {"blank prompt", [](auto & s) { s.post_process_prompts[0].prompt = "\n  "; }},
    };
    for (const auto & c : cases) {
        // A fresh copy for each case, otherwise earlier damage would remain and hide what the
        // later ones test.
        auto s = base;
        c.spoil(s);
        EXPECT_EQ(post_process_transcription(s, c.transcript, services()), std::nullopt) << c.name;
    }
    EXPECT_TRUE(mock->requests().empty());
}

// Covers answers that follow the schema and those that don't, then the request itself. Each answer
// here arrives with success, so none may cause a plain request.
TEST(PostProcess, StructuredRequestAndItsAnswers) {
    auto mock = start_mock();
    const auto s = configured(mock->base_url(), true, PostProcessApiFormat::openai, "${output}");
    struct Case {
        std::string content;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {R"({"transcription":"Hello\u200b there."})", "Hello there."},
        {"<think>hmm</think>\n"
         R"({"transcription":"After thought."})",
         "After thought."},
        {R"("just a string")", R"("just a string")"},
        {"[1,2]", "[1,2]"},
        {R"({"transcription":7})", R"({"transcription":7})"},
        {"not json\u200b", "not json"},
    };
    for (const auto & c : cases) {
        mock->push(chat_answer(c.content));
        EXPECT_EQ(post_process_transcription(s, "hello there", services()), c.result) << c.content;
    }
    // The request of the first case, sent with "hello there" like the others.
    const auto first = mock->requests().at(0);
    // The placeholder-only prompt gives an empty system message; the model goes as stored.
    EXPECT_EQ(
        first.body.substr(0, 95),
        R"({"model":" model-1 ","messages":[{"role":"system","content":""},{"role":"user","content":"hello)");
    // Compares the serialised schema as text, so a change of wording or key order in
    // transcription_schema shows up here.
    EXPECT_NE(first.body.find(
                  R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output",)"
                  R"("strict":true,"schema":{"additionalProperties":false,"properties":{"transcription":)"
                  R"({"description":"The cleaned and processed transcription text","type":"string"}},)"
                  R"("required":["transcription"],"type":"object"}}})"),
              std::string::npos)
        << first.body;
    // groq is not a provider that gets the reasoning fields.
    EXPECT_EQ(first.body.find("reasoning"), std::string::npos);

    // A structured answer without content ends the step: no plain request follows.
    const auto before = mock->requests().size();
    // Null content is a successful request with an empty optional, unlike the server error in the
    // next test.
    mock->push(json_response(R"({"choices":[{"message":{"content":null}}]})"));
    EXPECT_EQ(post_process_transcription(s, "hello", services()), std::nullopt);
    EXPECT_EQ(mock->requests().size(), before + 1);
}

// A server error on the structured request has to lead to exactly one more request, built from the
// same settings in the plain form.
TEST(PostProcess, FailedStructuredRequestFallsBackToThePlainPrompt) {
    auto mock = start_mock();
    const auto s =
        configured(mock->base_url(), true, PostProcessApiFormat::openai, "A: ${output} B: ${output}");
    // Queued in the order of use: the first answers the structured request, the second the plain
    // one.
    mock->push(json_response("down", 500, "Internal Server Error"));
    mock->push(chat_answer("  <think>x</think>  Fixed.\u200d "));
    // The reasoning block and the spaces on both sides of it go, then U+200D; the final space
    // stays because a plain answer is not trimmed at its end.
    EXPECT_EQ(post_process_transcription(s, "words", services()), "Fixed. ");
    auto requests = mock->requests();
    ASSERT_EQ(requests.size(), 2u);
    // One user message with both placeholders filled, and neither a system message nor a
    // response_format.
    EXPECT_EQ(
        requests[1].body,
        R"({"model":" model-1 ","messages":[{"role":"user","content":"A: words B: words"}],"stream":false})");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer gk");

    // Both failing: the transcript stands.
    mock->push(json_response("down", 500, "Internal Server Error"));
    mock->push(json_response("still down", 500, "Internal Server Error"));
    EXPECT_EQ(post_process_transcription(s, "words", services()), std::nullopt);
    // Two calls with two requests each; a third attempt would raise the count.
    EXPECT_EQ(mock->requests().size(), 4u);
}

TEST(PostProcess, PlainPathFormatsAndEmptyAnswers) {
    auto mock = start_mock();
    // Without a placeholder the transcript has no way into the request, which the check for
    // "words" after the loop relies on.
    auto s = configured(mock->base_url(), false, PostProcessApiFormat::openai, "No placeholder here");
    // A blank rewrite counts as none, so the dictation keeps its words.
    for (auto blank : {"", " \n ", "<think>only thoughts</think>  ", "\u200b"}) {
        // The blanks get there by different routes: white space is blank from the start, the
        // reasoning block is cut off, and U+200B is removed, leaving an empty string.
        mock->push(chat_answer(blank));
        EXPECT_EQ(post_process_transcription(s, "words", services()), std::nullopt) << blank;
    }
    EXPECT_EQ(mock->requests().back().body.find("words"), std::string::npos);
    // The structured path accepts this one, since the member is a string; only the final check in
    // post_process_transcription rejects its single space.
    mock->push(json_response(R"({"choices":[{"message":{"content":"{\"transcription\":\" \"}"}}]})"));
    auto structured = s;
    structured.post_process_providers[0].supports_structured_output = true;
    EXPECT_EQ(post_process_transcription(structured, "words", services()), std::nullopt);

    // An unreachable provider: nothing comes back, nothing is thrown.
    auto unreachable = configured("http://127.0.0.1:1", false);
    EXPECT_EQ(post_process_transcription(unreachable, "words", services()), std::nullopt);

    // The format alone selects the other client function, seen here by the target path and the key
    // header.
    auto anthropic = configured(mock->base_url(), false, PostProcessApiFormat::anthropic);
    mock->push(json_response(R"({"content":[{"type":"text","text":"Clean."}],"stop_reason":"end_turn"})"));
    EXPECT_EQ(post_process_transcription(anthropic, "dirty", services()), "Clean.");
    const auto r = mock->requests().back();
    EXPECT_EQ(r.target, "/messages");
    EXPECT_EQ(r.header("x-api-key"), "gk");
    EXPECT_NE(r.body.find(R"("content":"Clean this: dirty")"), std::string::npos);
}

TEST(PostProcess, CustomProviderGetsTheReasoningFields) {
    auto mock = start_mock();
    auto s = configured(mock->base_url(), false);
    // The id must change in the provider record, the selection and the model map together, or the
    // step would skip. No API key is stored under "custom", so an empty one is passed on.
    s.post_process_providers[0].id = "custom";
    s.post_process_provider_id = "custom";
    s.post_process_models["custom"] = "m";
    mock->push(chat_answer("ok"));
    EXPECT_EQ(post_process_transcription(s, "words", services()), "ok");
    EXPECT_NE(mock->requests().back().body.find(R"("reasoning_effort":"none")"), std::string::npos);
}

// The URL belongs to the provider that isn't selected, so no HTTP answer is needed here.
TEST(PostProcess, OnDeviceProvider) {
    auto s = configured("http://127.0.0.1:1", true);
    s.post_process_provider_id = "apple_intelligence";
    struct Case {
        const char * model;
        int32_t limit;
    };
    // White space around the number and a plus sign are accepted. 99999999999 does not fit 32 bits
    // and "3x" has a trailing letter, so both give 0, as a plain name does.
    for (const Case c : {Case{"Apple Intelligence", 0}, Case{" 300 ", 300}, Case{"-5", -5}, Case{"+7", 7},
                         Case{"99999999999", 0}, Case{"3x", 0}}) {
        s.post_process_models["apple_intelligence"] = c.model;
        fake_model = {};
        fake_model.answer = std::string("Clean\u200b text");
        EXPECT_EQ(post_process_transcription(s, "dirty", services()), "Clean text");
        EXPECT_EQ(last_max_tokens, c.limit) << c.model;
    }

    // Reset here because the loop above has already called the model several times.
    process_calls = 0;
    fake_model.available = false;
    EXPECT_EQ(post_process_transcription(s, "dirty", services()), std::nullopt);
    EXPECT_EQ(process_calls, 0);

    // Restores availability, so the next two results come from the answer and not from the check
    // before it.
    fake_model = {};
    fake_model.answer = std::string(" \n ");
    EXPECT_EQ(post_process_transcription(s, "dirty", services()), std::nullopt);
    fake_model.answer = std::unexpected(std::string("model busy"));
    EXPECT_EQ(post_process_transcription(s, "dirty", services()), std::nullopt);
    // A sign needs digits after it, and a second sign is not a digit.
    EXPECT_EQ(apple_token_limit("-"), 0);
    EXPECT_EQ(apple_token_limit("+-3"), 0);
}

// Calls call_apple_llm directly to see the error texts, which post_process_transcription only
// logs.
TEST(PostProcess, OnDeviceCallRecordHandling) {
    // The explicit length keeps the nul inside the view; without it the view would end after "ab".
    // The reported position counts from 0.
    auto nul = call_apple_llm(std::string_view("ab\0c", 4), "user", 0, fake_bridge());
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "nul byte found in provided data at position: 2");

    OnDeviceBridge null_record = fake_bridge();
    null_record.process = [](const char *, const char *, int32_t) -> AppleLLMResponse * { return nullptr; };
    auto none = call_apple_llm("s", "u", 0, null_record);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Null response from Apple LLM");

    // The system bridge of this platform: reported unavailable, record freed by the caller.
    auto system = call_apple_llm("s", "u", 0);
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error(), "Apple Intelligence is not currently available on this device.");
}

} // namespace
} // namespace sonvera::actions
