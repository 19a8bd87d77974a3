// A live stream through the real worker on a small converted Moonshine Streaming model: fed in 20 ms
// pieces, it ends with the text of a single run over the same audio.
#include "worker/tests/worker_child.h"

#include <gtest/gtest.h>
#include <murmex.h>

#include <random>

namespace sonvera::worker::testing {
namespace {

using namespace worker_protocol;

// The fixed seed gives the same samples on each call, so a difference in text comes from the
// decoding and not from the input.
std::vector<float> noise(std::size_t n) {
    std::mt19937 rng(23);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> out(n);
    for (float & x : out)
        x = dist(rng);
    return out;
}

// The library's own single run in this process (a random model decodes to its budget: status 18).
std::string single_run_text(const std::vector<float> & audio) {
    // Each failure on the way gives an empty text, which the test refuses before it compares
    // anything. The backend is the CPU, as in the worker's load request, so that both sides
    // compute on the same kind of device.
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(MOONSHINE_STREAMING_MODEL, &load, &model) != MURMEX_STATUS_OK)
        return {};
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 2;
    murmex_session * session = nullptr;
    std::string text;
    if (murmex_session_init(model, &params, &session) == MURMEX_STATUS_OK) {
        const murmex_status status =
            murmex_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
        // A truncated run still has its text, and that text is what the stream must reproduce;
        // other statuses leave it empty.
        if (status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED)
            text = murmex_full_text(session);
    }
    // The session goes before the model it was made from.
    murmex_session_free(session);
    murmex_model_free(model);
    return text;
}

// An empty interval sends no value of its own, so the worker's side settles it; the test uses 60,
// -2 and none.
StreamOptions moonshine_options(std::optional<std::int32_t> interval_ms) {
    StreamOptions options;
    options.family = MoonshineStreamingOptions{interval_ms};
    return options;
}

// The stream is driven in lockstep, one answer for each request. The parts already committed are
// tracked from answer to answer, and the final text is then held against the single run.
TEST(MoonshineStreamingWorker, AStreamOfTwentyMillisecondPiecesEndsWithTheSingleRunsText) {
    WorkerChild worker(SONVERA_EXECUTABLE, {"--transcribe-worker"});
    ASSERT_TRUE(worker.started());
    auto loaded = worker.ask(request::Load{MOONSHINE_STREAMING_MODEL, BackendKind::Cpu, {}});
    ASSERT_TRUE(loaded && std::holds_alternative<response::Loaded>(*loaded)) << worker.stderr_text();
    const LoadedInfo info = std::get<response::Loaded>(*loaded).info;
    EXPECT_EQ(info.arch, "moonshine_streaming");
    EXPECT_TRUE(info.capabilities.supports_streaming);

    // 320 samples are 20 ms at 16 kHz, so this is 1920 samples or 120 ms, fed in six pieces.
    const std::vector<float> audio = noise(320 * 6);
    const std::string expected = single_run_text(audio);
    // With an empty expectation a stream that produced nothing would pass.
    ASSERT_FALSE(expected.empty());

    // An interval of 60 ms spans three pieces, so text can arrive before the audio has ended.
    auto begun = worker.ask(request::StreamBegin{RunOptions{}, moonshine_options(60)});
    ASSERT_TRUE(begun && std::holds_alternative<response::Ok>(*begun)) << worker.stderr_text();
    std::string committed;
    int texts = 0;
    // The length is a multiple of 320, so each subspan is a full piece; another length would make
    // the last one run past the end.
    for (std::size_t at = 0; at < audio.size(); at += 320) {
        auto fed = worker.ask(request::Feed{}, std::span<const float>(audio).subspan(at, 320));
        ASSERT_TRUE(fed && std::holds_alternative<response::Fed>(*fed)) << worker.stderr_text();
        const auto & text = std::get<response::Fed>(*fed).text;
        // An answer without text is normal between two updates; the count after the loop makes
        // sure that not all were like that.
        if (!text)
            continue;
        ++texts;
        EXPECT_EQ(text->full, text->committed + text->tentative);
        // rfind from position 0 finds a match only at the start, so this asks whether the new
        // committed text begins with the old one. The first comparison is with an empty string and
        // holds for any text.
        EXPECT_EQ(text->committed.rfind(committed, 0), 0u) << "committed text only grows";
        committed = text->committed;
    }
    EXPECT_GT(texts, 0) << "the text arrives while the audio does";
    auto finalized = worker.ask(request::Finalize{});
    ASSERT_TRUE(finalized && std::holds_alternative<response::Finalized>(*finalized)) << worker.stderr_text();
    const auto & final_answer = std::get<response::Finalized>(*finalized);
    EXPECT_TRUE(final_answer.update.is_final);
    // At the end nothing may stay tentative: the full and the committed text are both the whole
    // expected text.
    EXPECT_EQ(final_answer.text.full, expected);
    EXPECT_EQ(final_answer.text.committed, expected);
    EXPECT_EQ(final_answer.text.tentative, "");

    // A refused interval leaves the model free for the next stream.
    EXPECT_EQ(worker.ask_error(request::StreamBegin{RunOptions{}, moonshine_options(-2)}),
              "invalid argument: stream begin: invalid argument (status 1)");
    // Starting again on the same loaded model shows that neither the finished stream nor the
    // refused one still holds it. The reset then ends this stream without any audio.
    auto again = worker.ask(request::StreamBegin{RunOptions{}, moonshine_options(std::nullopt)});
    ASSERT_TRUE(again && std::holds_alternative<response::Ok>(*again));
    auto reset = worker.ask(request::StreamReset{});
    EXPECT_TRUE(reset && std::holds_alternative<response::Ok>(*reset));

    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
}

} // namespace
} // namespace sonvera::worker::testing
