// The worker's answers by state and request, and its failures, on the fake speech library.
#include "worker/tests/worker_child.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sonvera::worker::testing {
namespace {

using namespace worker_protocol;

constexpr std::string_view stream_active = "a stream is active; finalize or reset it first";

// No test creates this file; the fake library decides how the load ends.
const request::Load load_any{"/models/m.gguf", BackendKind::Auto, {}};

// The child reads its script from the environment once, at its start, so a test that needs other
// behaviour has to start another worker.
WorkerChild start(const std::string & script = "") {
    return WorkerChild(FAKE_LIBRARY_WORKER, {"--transcribe-worker"}, {"FAKE_MURMEX=" + script});
}

// Turns both a missing answer and one of another type into nullopt, so a single assertion covers
// the two before the value is used.
template <typename T> std::optional<T> answer_as(std::optional<Response> answer) {
    if (!answer || !std::holds_alternative<T>(*answer))
        return std::nullopt;
    return std::get<T>(*answer);
}

// Takes one worker from loaded to streaming and back three times, ending the stream by finalize,
// by finalize without a language, and by reset. Each StreamBegin works only because the stream
// before it has ended.
TEST(WorkerStates, StreamingServesOnlyStreamRequests) {
    WorkerChild worker = start();
    ASSERT_TRUE(answer_as<response::Loaded>(worker.ask(load_any)));
    const std::vector<float> audio(1600, 0.1f);

    ASSERT_TRUE(answer_as<response::Ok>(worker.ask(request::StreamBegin{})));
    // Even a second StreamBegin is refused, and a refusal does not end the stream: the Feed that
    // follows is still served.
    for (const Request & refused : {Request(request::Hello{false}), Request(load_any),
                                    Request(request::Run{}), Request(request::StreamBegin{})})
        EXPECT_EQ(worker.ask_error(refused, audio), stream_active);
    auto fed = answer_as<response::Fed>(worker.ask(request::Feed{}, audio));
    ASSERT_TRUE(fed);
    EXPECT_EQ(fed->update.revision, 1);
    // 1600 samples at 16 kHz are 100 ms. The four refused requests carried the same audio, and
    // none of it is counted here.
    EXPECT_EQ(fed->update.input_received_ms, 100);
    ASSERT_TRUE(fed->text);
    EXPECT_EQ(fed->text->tentative, "wor");
    auto finalized = answer_as<response::Finalized>(worker.ask(request::Finalize{true}));
    ASSERT_TRUE(finalized);
    EXPECT_TRUE(finalized->update.is_final);
    EXPECT_EQ(finalized->language, "en");
    EXPECT_EQ(finalized->text.committed, "hello ");

    // Back in the loaded state: runs work, stream requests are refused.
    EXPECT_TRUE(answer_as<response::Transcript>(worker.ask(request::Run{}, audio)));
    EXPECT_EQ(worker.ask_error(request::Feed{}, audio), "no active stream");

    ASSERT_TRUE(answer_as<response::Ok>(worker.ask(request::StreamBegin{})));
    finalized = answer_as<response::Finalized>(worker.ask(request::Finalize{false}));
    ASSERT_TRUE(finalized);
    // The language is filled in only when Finalize asks for it, unlike the first stream above.
    EXPECT_FALSE(finalized->language);

    ASSERT_TRUE(answer_as<response::Ok>(worker.ask(request::StreamBegin{})));
    EXPECT_TRUE(answer_as<response::Ok>(worker.ask(request::StreamReset{})));
    // With the stream gone, the outer loop answers, and it refuses a reset just as it refuses a
    // finalize.
    EXPECT_EQ(worker.ask_error(request::StreamReset{}), "no active stream");
    EXPECT_EQ(worker.ask_error(request::Finalize{true}), "no active stream");
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
}

// With neither text part reported as changed, the Feed is still answered with its update, but the
// text field stays unset.
TEST(WorkerStates, FeedsWithoutTextChangesCarryNoText) {
    WorkerChild worker = start("changed_text=0");
    ASSERT_TRUE(answer_as<response::Loaded>(worker.ask(load_any)));
    ASSERT_TRUE(answer_as<response::Ok>(worker.ask(request::StreamBegin{})));
    auto fed = answer_as<response::Fed>(worker.ask(request::Feed{}, std::vector<float>(16, 0.0f)));
    ASSERT_TRUE(fed);
    EXPECT_FALSE(fed->text);
}

// An error from the library does not return the worker to the loaded state; the client has to end
// the stream itself before it can run again.
TEST(WorkerStates, AFailedStreamStaysUntilFinalized) {
    WorkerChild worker = start("feed_status=1;state_after_feed=3");
    ASSERT_TRUE(answer_as<response::Loaded>(worker.ask(load_any)));
    ASSERT_TRUE(answer_as<response::Ok>(worker.ask(request::StreamBegin{})));
    const std::vector<float> audio(16, 0.0f);
    EXPECT_EQ(worker.ask_error(request::Feed{}, audio),
              "invalid argument: stream feed: invalid argument (status 1)");
    // Getting the library's error again, and not "no active stream", shows that the first failure
    // left the stream open.
    EXPECT_EQ(worker.ask_error(request::Feed{}, audio),
              "invalid argument: stream feed: invalid argument (status 1)");
    EXPECT_EQ(worker.ask_error(request::Run{}, audio), stream_active);
    // Finalize succeeds on the failed stream and hands control back to the outer loop, which then
    // serves the Run.
    EXPECT_TRUE(answer_as<response::Finalized>(worker.ask(request::Finalize{false})));
    EXPECT_TRUE(answer_as<response::Transcript>(worker.ask(request::Run{}, audio)));
}

// The worker stays up after a failed start and repeats the same error whether or not Hello asks
// for devices. Load is not held back by it.
TEST(WorkerStates, FailedBackendStartAnswersEveryHelloWithIt) {
    WorkerChild worker = start("init_status=8");
    const std::string failure = "Failed to initialize murmex backends: backend error: init_backends_default: "
                                "backend error (status 8)";
    EXPECT_EQ(worker.ask_error(request::Hello{false}), failure);
    EXPECT_EQ(worker.ask_error(request::Hello{true}), failure);
    EXPECT_TRUE(answer_as<response::Loaded>(worker.ask(load_any)));
}

// Each case fails at a different step of the load, and the Run after it shows that no half-loaded
// model is kept.
TEST(WorkerStates, LoadFailuresLeaveNoModel) {
    struct Case {
        std::string script;
        std::string error;
    };
    const Case cases[] = {
        {"session_status=7",
         "Failed to create session: out of memory: session init: out of memory (status 7)"},
        {"capabilities_status=20",
         "Failed to read model capabilities: unsupported role: capabilities: model does "
         "not serve the requested role (status 20)"},
    };
    for (const Case & c : cases) {
        WorkerChild worker = start(c.script);
        EXPECT_EQ(worker.ask_error(load_any), c.error);
        EXPECT_EQ(worker.ask_error(request::Run{}, std::vector<float>(16, 0.0f)), "no model loaded");
    }
}

// The script gives three devices, indexes 0 to 2. The one at index 1 has an id and the one at
// index 2 has none, so their keys show both forms of the identity text.
TEST(WorkerStates, DeviceChoiceByIndexAndKey) {
    WorkerChild worker = start("device_types=013");
    auto hello = answer_as<response::Hello>(worker.ask(request::Hello{true}));
    ASSERT_TRUE(hello && hello->devices);
    ASSERT_EQ(hello->devices->size(), 3u);
    EXPECT_EQ((*hello->devices)[1].key, "[\"Vulkan\",\"id\",\"gpu-0001\"]");
    EXPECT_EQ((*hello->devices)[2].key, "[\"Vulkan\",\"name\",\"Device 3\"]");

    // Index 2 is in the list but cannot host a model, while 3 is the first index past its end; the
    // two get different errors. Unlike an unknown key, a bad index fails the load.
    EXPECT_EQ(worker.ask_error(request::Load{"/m", BackendKind::Vulkan, {DeviceSelector::Index{2}}}),
              "Device index 2 (Vulkan) cannot host a model");
    EXPECT_EQ(worker.ask_error(request::Load{"/m", BackendKind::Vulkan, {DeviceSelector::Index{3}}}),
              "No compute device with index 3 (see --list-devices)");
    EXPECT_TRUE(answer_as<response::Loaded>(worker.ask(request::Load{
        "/m", BackendKind::Vulkan, {DeviceSelector::Key{"[\"Vulkan\",\"id\",\"gpu-0001\"]"}}})));
    EXPECT_TRUE(answer_as<response::Loaded>(
        worker.ask(request::Load{"/m", BackendKind::Auto, {DeviceSelector::Index{1}}})));
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
    // A key without a match would also load, through automatic choice, so the missing warning is
    // what proves that the key found its device.
    for (const auto & line : worker.log_lines())
        EXPECT_EQ(line.find("no longer available"), std::string::npos) << line;
}

// Without a device to ask, on_gpu follows from the back end's name: "cpu" in either case and an
// empty name count as no GPU, "Vulkan" as one. The name itself is reported unchanged.
TEST(WorkerStates, AModelWithoutADeviceIsNamedByItsBackEnd) {
    struct Case {
        std::string backend;
        bool on_gpu;
    };
    for (const Case & c : {Case{"cpu", false}, Case{"CPU", false}, Case{"", false}, Case{"Vulkan", true}}) {
        WorkerChild worker = start("model_device=-1;model_backend=" + c.backend);
        auto loaded = answer_as<response::Loaded>(worker.ask(load_any));
        ASSERT_TRUE(loaded) << c.backend;
        EXPECT_EQ(loaded->info.device, "unknown");
        EXPECT_EQ(loaded->info.on_gpu, c.on_gpu) << c.backend;
        EXPECT_EQ(loaded->info.backend, c.backend);
        // The three bytes are U+FFFD, the Unicode replacement character, in UTF-8.
        EXPECT_EQ(loaded->info.variant, "v\xef\xbf\xbd");
    }
}

// Covers the three places where a response is written: the outer loop, the stream loop and the Ok
// that opens a stream. Each failure ends the worker with status 1, but only the first two are
// logged, each with its own prefix.
TEST(WorkerStates, AnAnswerThatCannotBeWrittenEndsTheWorker) {
    {
        WorkerChild worker = start();
        worker.close_output();
        worker.send(request::Hello{false});
        EXPECT_EQ(worker.wait_exit(), 1);
        const auto lines = worker.log_lines();
        ASSERT_EQ(lines.size(), 1u) << worker.stderr_text();
        // Searching backwards from position 0 matches only at the start of the line, so the
        // system's error text after the prefix may vary.
        EXPECT_EQ(
            lines[0].rfind("ERROR\ttarvo_app_lib::engine_supervisor::worker\tProtocol write failed: ", 0),
            0u);
    }
    {
        WorkerChild worker = start();
        ASSERT_TRUE(worker.ask(load_any));
        // Waiting for this answer puts the worker in the stream loop before the output closes, so
        // the Feed's response is the one that fails.
        ASSERT_TRUE(worker.ask(request::StreamBegin{}));
        worker.close_output();
        worker.send(request::Feed{}, std::vector<float>(16, 0.0f));
        EXPECT_EQ(worker.wait_exit(), 1);
        EXPECT_NE(worker.stderr_text().find("Protocol write failed during stream: "), std::string::npos);
    }
    {
        WorkerChild worker = start();
        ASSERT_TRUE(worker.ask(load_any));
        worker.close_output();
        worker.send(request::StreamBegin{});
        EXPECT_EQ(worker.wait_exit(), 1);
        // That Ok is written with an empty prefix, so its failure leaves no log line.
        EXPECT_TRUE(worker.log_lines().empty()) << worker.stderr_text();
    }
}

} // namespace
} // namespace sonvera::worker::testing
