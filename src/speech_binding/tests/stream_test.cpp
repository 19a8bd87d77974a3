// The binding's streams on a fake speech library that has the stream functions.
#include "fake_murmex.h"
#include "speech_binding/run.h"
#include "speech_binding/stream.h"

#include <gtest/gtest.h>

namespace sonvera::murmex_cpp {
namespace {

using worker_protocol::RunOptions;
using worker_protocol::StreamOptions;

// Two sessions share one model, so a test can hold the model with a stream on one and probe it
// from the other. Members are destroyed in reverse order, so both sessions go before the fixture's
// model handle.
class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake's script and counts outlive a single test; without this, a status set by one
        // test would reach the next.
        fake_murmex::reset();
        auto loaded = load_model("/m.gguf", {});
        ASSERT_TRUE(loaded);
        model = *loaded;
        auto a = session_init(model);
        auto b = session_init(model);
        ASSERT_TRUE(a && b);
        first.emplace(std::move(*a));
        second.emplace(std::move(*b));
    }

    // The probe for a free model. It is false for a run refused for whatever reason, so tests that
    // care about the cause check the error themselves.
    bool run_works(const Session & session) { return run(session, RunOptions{}, samples).has_value(); }

    Model model;
    // Optional because the sessions come from session_init in SetUp, after the fixture has been
    // constructed.
    std::optional<Session> first;
    std::optional<Session> second;
    const std::vector<float> samples = std::vector<float>(160, 0.0f);
};

TEST_F(Streams, AnOpenStreamHoldsTheModel) {
    auto stream = stream_begin(*first, RunOptions{}, StreamOptions{});
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->owns_stream_flag());

    auto again = stream_begin(*second, RunOptions{}, StreamOptions{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "model busy: a stream is already active on this model");
    auto busy = run(*second, RunOptions{}, samples);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(),
              "model busy: a stream is active on this model; finish or drop it before run()");

    auto update = stream_feed(*stream, samples);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->revision, 1);
    // The 160 samples count as 10 ms, that is 16 samples per millisecond.
    EXPECT_EQ(update->input_received_ms, 10);
    EXPECT_TRUE(update->tentative_changed);
    const auto text = stream_text(*first);
    // The full text is the committed part followed by the tentative one: "hello " and "wor".
    EXPECT_EQ(text.full, "hello wor");
    EXPECT_EQ(text.committed, "hello ");
    EXPECT_EQ(text.tentative, "wor");

    auto final_update = stream_finalize(*stream);
    ASSERT_TRUE(final_update);
    EXPECT_TRUE(final_update->is_final);
    // The stream object still exists here, so it is finalizing that released the model, not
    // destruction.
    EXPECT_TRUE(run_works(*second));
    // A finalized stream still resets the library's stream when dropped, once more.
    const int resets = fake_murmex::calls().resets;
    stream_reset(*stream);
    EXPECT_EQ(fake_murmex::calls().resets, resets + 1);
}

TEST_F(Streams, AFeedThatFailsTheStreamReleasesTheModel) {
    auto stream = stream_begin(*first, RunOptions{}, StreamOptions{});
    ASSERT_TRUE(stream);
    fake_murmex::script().feed_status = 1;
    // The state, not the failed status, is what ends the stream: the next test fails a feed
    // without changing the state, and there the stream keeps the model.
    fake_murmex::script().state_after_feed = MURMEX_STREAM_FAILED;
    auto failed = stream_feed(*stream, samples);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "invalid argument: stream feed: invalid argument (status 1)");
    EXPECT_FALSE(stream->owns_stream_flag());
    EXPECT_TRUE(run_works(*second));
    // Finalize still reaches the library.
    const int finalizes = fake_murmex::calls().finalizes;
    (void)stream_finalize(*stream);
    EXPECT_EQ(fake_murmex::calls().finalizes, finalizes + 1);
}

TEST_F(Streams, AFailedFeedThatKeepsTheStreamKeepsTheModel) {
    auto stream = stream_begin(*first, RunOptions{}, StreamOptions{});
    ASSERT_TRUE(stream);
    // The state after a feed stays at the script's default of 1, so the call fails but the stream
    // lives on and the second session is still refused.
    fake_murmex::script().feed_status = 8;
    EXPECT_FALSE(stream_feed(*stream, samples));
    EXPECT_TRUE(stream->owns_stream_flag());
    EXPECT_FALSE(run_works(*second));
}

TEST_F(Streams, FinalizeThatFailsStillReleasesTheModel) {
    auto stream = stream_begin(*first, RunOptions{}, StreamOptions{});
    ASSERT_TRUE(stream);
    fake_murmex::script().finalize_status = 8;
    auto failed = stream_finalize(*stream);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "backend error: stream finalize: backend error (status 8)");
    // The caller gets the error, yet the model is free even while the stream object is still in
    // scope.
    EXPECT_TRUE(run_works(*second));
}

TEST_F(Streams, DroppingAStreamResetsItAndFreesTheModel) {
    {
        auto stream = stream_begin(*first, RunOptions{}, StreamOptions{});
        ASSERT_TRUE(stream);
    }
    // SetUp zeroed the counts, so the total covers this test alone: leaving the block above caused
    // exactly one reset.
    EXPECT_EQ(fake_murmex::calls().resets, 1);
    EXPECT_TRUE(run_works(*second));
    // After the reset there is no text: three empty strings.
    const auto text = stream_text(*first);
    EXPECT_EQ(text, (worker_protocol::StreamText{}));
}

TEST_F(Streams, BeginFailuresLeaveTheModelFree) {
    fake_murmex::script().stream_begin_status = 11;
    auto refused = stream_begin(*first, RunOptions{}, StreamOptions{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Unsupported);
    StreamOptions family;
    family.family = worker_protocol::ParakeetBufferedStreamOptions{std::nullopt, 560, std::nullopt};
    // Back to success, so the refusal below cannot come from the library's begin status.
    fake_murmex::script().stream_begin_status = 0;
    EXPECT_EQ(stream_begin(*first, RunOptions{}, family).error().kind, ErrorKind::NotImplemented);
    // One run checks both failures: had either begin kept the model, the second session would be
    // refused.
    EXPECT_TRUE(run_works(*second));
}

TEST_F(Streams, MoonshineStreamingOptionsFillTheirRecord) {
    // An absent interval is recorded as -1, which keeps it apart from a given 0; given values pass
    // unchanged.
    const struct {
        std::optional<std::int32_t> interval;
        std::int32_t in_record;
    } cases[] = {{std::nullopt, -1}, {0, 0}, {480, 480}};
    for (const auto & c : cases) {
        StreamOptions options;
        options.family = worker_protocol::MoonshineStreamingOptions{c.interval};
        // Destroyed at the end of each pass, which frees the model for the next begin on the same
        // session.
        auto stream = stream_begin(*first, RunOptions{}, options);
        ASSERT_TRUE(stream);
        EXPECT_EQ(fake_murmex::calls().stream_ext_size, 24u);
        EXPECT_EQ(fake_murmex::calls().stream_ext_kind, MURMEX_EXT_KIND_MSST);
        EXPECT_EQ(fake_murmex::calls().stream_ext_option, c.in_record);
    }
    auto plain = stream_begin(*first, RunOptions{}, StreamOptions{});
    ASSERT_TRUE(plain);
    // The last pass of the loop left a size of 24, so 0 shows that nothing is carried over from an
    // earlier begin.
    EXPECT_EQ(fake_murmex::calls().stream_ext_size, 0u) << "no family options, no record";
}

} // namespace
} // namespace sonvera::murmex_cpp
