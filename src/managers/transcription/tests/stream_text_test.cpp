// The live stream's update callback on a fake clock: events per update, the Chinese script, the statistics
// and the periodic performance line.
#include "engine_supervisor/tests/log_capture.h"
#include "fakes.h"
#include "managers/transcription/stream_text.h"

#include <gtest/gtest.h>

namespace sonvera::transcription::testing {
namespace {

using engine_supervisor::testing::capture_logs;
using engine_supervisor::testing::clear_logs;
using engine_supervisor::testing::logged_with;
using Kind = OutputLanguageEvidence::Kind;
using namespace std::chrono_literals;

// Feeds hand-made live updates to emit_stream_text and checks the events the fake app records, the
// shared statistics and the captured log. The fixture gives each state the same app, statistics
// object and clock, so a test moves time by adding to the clock and reads the totals after the
// calls. This helper derives the audio counters from received_ms, and the expected values rest on
// that: 2000 gives 1000 ms committed, 500 ms buffered and revision 20. Without a text pair the
// update carries counters and compute time only.
LiveUpdate update(std::optional<std::pair<std::string, std::string>> text, std::int64_t received_ms = 0,
                  std::chrono::milliseconds compute = 100ms) {
    LiveUpdate u;
    if (text)
        u.text = StreamText{text->first + text->second, text->first, text->second};
    u.update.input_received_ms = received_ms;
    u.update.audio_committed_ms = received_ms / 2;
    u.update.buffered_ms = received_ms / 4;
    u.update.revision = static_cast<std::int32_t>(received_ms / 100);
    u.elapsed = compute;
    return u;
}

class StreamTextEvents : public ::testing::Test {
protected:
    void SetUp() override {
        capture_logs();
        clear_logs();
        // Starts the performance interval at the fake clock's present, so a test counts its five
        // seconds from the end of SetUp.
        stats->last_perf_log = clock;
    }
    StreamTextState state(ChineseScript script, OutputLanguageEvidence evidence,
                          std::vector<std::string> candidates = {"zh", "en"}) {
        // The state keeps a lambda that reads the fixture's clock at each call, so a later change
        // to the clock is seen by a state made earlier.
        return make_stream_text_state(app, std::move(candidates), stats, script, evidence,
                                      [this] { return clock; });
    }
    // Copies the payloads under the fake app's lock and checks each event's name on the way, so
    // the tests compare payloads alone.
    std::vector<std::string> events() const {
        std::lock_guard lock(app->mutex);
        std::vector<std::string> out;
        for (const auto & [event, payload] : app->events) {
            EXPECT_EQ(event, "stream-text-event");
            out.push_back(payload);
        }
        return out;
    }

    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    // Shared with the states under test: they write it, and a test presets fields or reads the
    // totals through this pointer.
    std::shared_ptr<LivePreviewStats> stats = std::make_shared<LivePreviewStats>();
    std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};
};

// Committed text grows, tentative text is replaced; an update without text sends nothing.
TEST_F(StreamTextEvents, EveryUpdateWithTextIsOneEventAndEveryUpdateCountsInTheStatistics) {
    auto s = state(ChineseScript::as_transcribed, {Kind::unknown, ""});
    emit_stream_text(s, update(std::pair{"", "the quick"}, 500));
    emit_stream_text(s, update(std::pair{"the quick", " brown fox"}, 1000));
    emit_stream_text(s, update(std::nullopt, 1500));
    emit_stream_text(s, update(std::pair{"the quick brown fox", ""}, 2000));
    EXPECT_EQ(events(), (std::vector<std::string>{R"({"committed":"","tentative":"the quick"})",
                                                  R"({"committed":"the quick","tentative":" brown fox"})",
                                                  R"({"committed":"the quick brown fox","tentative":""})"}));
    // Three of the four updates carry text, but the compute time sums over all four: 4 x 100 ms.
    EXPECT_EQ(stats->updates_emitted, 3u);
    EXPECT_EQ(stats->model_compute, 400ms);
    // These match the last update and are not sums: 2000 received, 2000 / 2 committed, 2000 / 4
    // buffered, 2000 / 100 as the revision.
    EXPECT_EQ(stats->input_received_ms, 2000);
    EXPECT_EQ(stats->committed_ms, 1000);
    EXPECT_EQ(stats->buffered_ms, 500);
    EXPECT_EQ(stats->revision, 20u);
}

TEST_F(StreamTextEvents, ChineseTextFollowsTheChosenScript) {
    {
        SCOPED_TRACE("as transcribed: unchanged, even for a Chinese run");
        // The three blocks share one app, so events pile up across them; each block therefore
        // looks only at the newest entries.
        auto s = state(ChineseScript::as_transcribed, {Kind::user_selected, "zh"});
        emit_stream_text(s, update(std::pair{"我们", "说汉语"}));
        EXPECT_EQ(events().back(), R"({"committed":"我们","tentative":"说汉语"})");
    }
    {
        SCOPED_TRACE("a run chosen as Chinese converts from the first update on, each part on its own");
        // The evidence already names Chinese, so even the single character of the first update is
        // converted and no detection has to succeed first.
        auto s = state(ChineseScript::traditional_tw, {Kind::user_selected, "zh"});
        emit_stream_text(s, update(std::pair{"", "汉"}));
        emit_stream_text(s, update(std::pair{"我们", "说汉语"}));
        const auto all = events();
        // This block sent two events, so the last but one belongs to its first update.
        EXPECT_EQ(all[all.size() - 2], R"({"committed":"","tentative":"漢"})");
        EXPECT_EQ(all.back(), R"({"committed":"我們","tentative":"說漢語"})");
    }
    {
        SCOPED_TRACE("a run in another language is never converted");
        // The evidence decides here, not the text: Chinese characters stay as they are when the
        // run is marked as translated to English.
        auto s = state(ChineseScript::traditional_tw, {Kind::translated_to_english, ""});
        emit_stream_text(s, update(std::pair{"我们说汉语", "我们说汉语"}));
        EXPECT_EQ(events().back(), R"({"committed":"我们说汉语","tentative":"我们说汉语"})");
    }
}

TEST_F(StreamTextEvents, AnUnknownLanguageIsDetectedFromSixCharactersOnAndThenKept) {
    auto s = state(ChineseScript::traditional_tw, {Kind::unknown, ""});
    emit_stream_text(s, update(std::pair{"我们", "说汉语"})); // 5 characters: too few to tell
    EXPECT_EQ(events().back(), R"({"committed":"我们","tentative":"说汉语"})");
    // Each part holds five characters with the comma, ten together, so the update gets past six
    // only because both parts count. The committed text is converted now although it went out
    // unconverted before.
    emit_stream_text(s, update(std::pair{"我们说汉语", "，也说英语"}));
    EXPECT_EQ(events().back(), R"({"committed":"我們說漢語","tentative":"，也說英語"})");
    // Found once, the class stays, also for text a detector would not call Chinese.
    emit_stream_text(s, update(std::pair{"发", ""}));
    EXPECT_EQ(events().back(), R"({"committed":"發","tentative":""})");
}

TEST_F(StreamTextEvents, ThePerformanceLineComesAtMostEveryFiveSeconds) {
    auto s = state(ChineseScript::as_transcribed, {Kind::unknown, ""});
    // At 16000 samples a second, 32000 samples are the 2.00s of streamed audio in the expected
    // line.
    stats->samples_fed = 32000;
    stats->frames_fed = 20;
    const auto perf_lines = [] { return logged_with("Live preview perf:").size(); };
    emit_stream_text(s, update(std::pair{"a", ""}, 1000));
    // One millisecond short of the interval that began in SetUp, so the next update must stay
    // silent.
    clock += 4999ms;
    emit_stream_text(s, update(std::pair{"a b", ""}, 1500));
    EXPECT_EQ(perf_lines(), 0u);
    // Exactly 5000 ms have passed now, and reaching the interval is enough. The update that
    // follows has no text, which shows that the line does not depend on an event being sent.
    clock += 1ms;
    emit_stream_text(s, update(std::nullopt, 2000));
    ASSERT_EQ(perf_lines(), 1u);
    // Three updates of 100 ms make 0.30s of compute, and 2.00 / 0.30 gives 6.67x. Only two updates
    // are counted as emitted, as the third had no text.
    EXPECT_EQ(logged_with("Live preview perf:").front().message,
              "Live preview perf: 2.00s streamed audio, 0.30s model compute (6.67x real-time), "
              "input_received=2.00s, "
              "committed_audio=1.00s, buffered=500ms, revision=20, 20 frames fed, 2 updates emitted");
    // The interval restarts at the printed line: 3 s later is too early, and the 2 s added below
    // complete the next five.
    clock += 3s;
    emit_stream_text(s, update(std::pair{"a b c", ""}, 2500));
    EXPECT_EQ(perf_lines(), 1u);
    clock += 2s;
    emit_stream_text(s, update(std::pair{"a b c d", ""}, 3000));
    EXPECT_EQ(perf_lines(), 2u);
}

} // namespace
} // namespace sonvera::transcription::testing
