/*
 * Checks the word limit, the choice between structured and plain answers, and the record's
 * contents. A scripted model returns preset results and remembers the texts it was given, so a
 * test can see both what came out and what reached the model. The last test goes through the C
 * entry points to the platform's real system model.
 */
#include "apple_intelligence.h"
#include "on_device_model.h"

#include <gtest/gtest.h>

#include <memory>

namespace sonvera::bridge {
namespace {

// By default the model is usable, the structured attempt fails and the plain one succeeds, so an
// untouched instance takes the fallback path.
struct ScriptedModel final : OnDeviceModel {
    std::string reason;
    std::expected<std::string, std::string> structured = std::unexpected(std::string("no schema"));
    std::expected<std::string, std::string> plain = std::string("plain answer");
    std::string seen_instructions, seen_content;

    std::string unavailable_reason() const override { return reason; }
    std::expected<std::string, std::string> respond_structured(const std::string & instructions,
                                                               const std::string & content) override {
        // Only the structured call records its input; it comes first whenever the model is usable.
        seen_instructions = instructions;
        seen_content = content;
        return structured;
    }
    std::expected<std::string, std::string> respond_plain(const std::string &, const std::string &) override {
        return plain;
    }
};

using Record = std::unique_ptr<AppleLLMResponse, void (*)(AppleLLMResponse *)>;
// The deleter is the bridge's own free function, so each record is released the way a C caller
// would do it.
Record run(OnDeviceModel & model, const char * system, const char * user, int32_t limit) {
    return Record(process_with_model(model, system, user, limit), free_apple_llm_response);
}

TEST(OnDeviceBridge, WordLimit) {
    struct Case {
        const char * answer;
        int32_t limit;
        const char * expected;
    };
    // With exactly as many words as the limit, the double space stays; one word more and the
    // answer is rejoined with single spaces. The line separator, no-break space and ideographic
    // space split words too, giving five in the fifth case.
    const Case cases[] = {
        {"one  two three\tfour", 3, "one two three"},
        {"one  two three", 3, "one  two three"},
        {"one two three four", 0, "one two three four"},
        {"one two three four", -7, "one two three four"},
        {"  lead\u2028line\u00a0nbsp\u3000ideo rest", 3, "lead line nbsp"},
        {"", 2, ""},
    };
    for (const auto & c : cases)
        EXPECT_EQ(limit_words(c.answer, c.limit), c.expected) << c.answer << " / " << c.limit;
}

TEST(OnDeviceBridge, StructuredFailureFallsBackToPlainWithoutTrace) {
    ScriptedModel model;
    auto record = run(model, "sys", "user text", 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->success, 1);
    EXPECT_STREQ(record->response, "plain answer");
    EXPECT_EQ(record->error, nullptr);

    model.structured = std::string("cleaned");
    record = run(model, "sys", "user", 0);
    EXPECT_STREQ(record->response, "cleaned");

    // Both attempts fail with different texts, which shows that the plain error is the one
    // reported.
    model.structured = std::unexpected(std::string("first"));
    model.plain = std::unexpected(std::string("the plain attempt failed"));
    record = run(model, "sys", "user", 0);
    EXPECT_EQ(record->success, 0);
    EXPECT_EQ(record->response, nullptr);
    EXPECT_STREQ(record->error, "the plain attempt failed");

    model.plain = std::unexpected(std::string());
    record = run(model, "sys", "user", 0);
    EXPECT_STREQ(record->error, "Unknown error");
}

TEST(OnDeviceBridge, UnavailableModelAndInvalidText) {
    ScriptedModel model;
    model.reason = "Apple Intelligence is not currently available on this device.";
    auto record = run(model, "sys", "user", 0);
    EXPECT_EQ(record->success, 0);
    EXPECT_STREQ(record->error, "Apple Intelligence is not currently available on this device.");
    // Nothing was recorded, so the refusal came before the model was asked.
    EXPECT_TRUE(model.seen_content.empty());

    model.reason.clear();
    record = run(model, "bad \xff byte", "ok", 0);
    EXPECT_EQ(record->success, 1);
    // The single byte FF becomes one replacement character before the model sees it.
    EXPECT_EQ(model.seen_instructions, "bad \uFFFD byte");
}

TEST(OnDeviceBridge, ThisPlatformHasNoSystemModel) {
    EXPECT_EQ(is_apple_intelligence_available(), 0);
    Record record(process_text_with_system_prompt_apple("s", "u", 0), free_apple_llm_response);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->success, 0);
    EXPECT_EQ(record->response, nullptr);
    EXPECT_STREQ(record->error, "Apple Intelligence is not currently available on this device.");
    // Null must be accepted without a crash.
    free_apple_llm_response(nullptr);
}

} // namespace
} // namespace sonvera::bridge
