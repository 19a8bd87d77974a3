// A worker that loads a fixture model, transcribes a WAV file and serves the loaded-state requests.
#include "fake_family.h"
#include "worker/tests/worker_child.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace sonvera::worker::testing {
namespace {

using namespace worker_protocol;
namespace fs = std::filesystem;

// A 16 kHz mono 16-bit WAV file of a tone.
void write_tone_wav(const fs::path & path, int samples) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i)
        pcm[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    // WAV fields are little-endian. These helpers copy the bytes as they lie in memory, which is
    // the right order on a little-endian host.
    const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); };
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    std::ofstream out(path, std::ios::binary);
    // The RIFF size counts everything after its own field: 4 bytes of "WAVE", 24 of the fmt chunk
    // and 8 of the data header make 36, plus the samples. For 16000 samples that is 36 + 32000 =
    // 32036. The byte rate of 32000 is 16000 samples of 2 bytes each.
    out << "RIFF" << u32(36 + data_bytes) << "WAVE"
        << "fmt " << u32(16) << u16(1) << u16(1) << u32(16000) << u32(32000) << u16(2) << u16(16) << "data"
        << u32(data_bytes);
    out.write(reinterpret_cast<const char *>(pcm.data()), data_bytes);
}

// The samples of a 16-bit mono WAV file as floats in [-1, 1).
std::vector<float> read_wav_samples(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    // The first chunk follows the 12 bytes of "RIFF", size and "WAVE".
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // Bounded both by the size the chunk claims and by the bytes really there, so a file
            // cut short gives the samples it still has, and an odd last byte is left out.
            for (std::size_t i = 0; i + 1 < size && at + 8 + i + 1 < bytes.size(); i += 2) {
                std::int16_t v;
                std::memcpy(&v, bytes.data() + at + 8 + i, 2);
                samples.push_back(static_cast<float>(v) / 32768.0f);
            }
            break;
        }
        // Steps over the 8-byte chunk header and its content: the 16-byte fmt chunk written above
        // moves the position from 12 to 36, where the data chunk begins.
        at += 8 + size;
    }
    return samples;
}

// Gives each test a directory with a freshly written model file. The process id keeps test
// processes that run at the same time apart; tests within one process reuse the path, so it is
// removed after each of them.
class FakeFamilyWorker : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sonvera-worker-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        model_ = (dir_ / "fixture.gguf").string();
        // A fatal failure here makes GoogleTest skip the test body, so no worker is started on a
        // model that was not written.
        ASSERT_TRUE(fake_family::write_model_file(model_));
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string model_;
};

TEST_F(FakeFamilyWorker, LoadsTranscribesAWavAndEndsWithItsInput) {
    const fs::path wav = dir_ / "tone.wav";
    write_tone_wav(wav, 16000);
    const std::vector<float> samples = read_wav_samples(wav);
    // The worker's text below quotes this count, so a wrong WAV round trip is caught here and not
    // blamed on the worker.
    ASSERT_EQ(samples.size(), 16000u);

    WorkerChild worker(FAKE_FAMILY_WORKER, {"--transcribe-worker"});
    auto hello = worker.ask(request::Hello{false});
    ASSERT_TRUE(hello && std::holds_alternative<response::Hello>(*hello));

    // The type is asserted before the std::get below, which would throw on an Error response; the
    // worker's stderr then explains the failure.
    auto loaded = worker.ask(request::Load{model_, BackendKind::Cpu, {}});
    ASSERT_TRUE(loaded && std::holds_alternative<response::Loaded>(*loaded)) << worker.stderr_text();
    const LoadedInfo info = std::get<response::Loaded>(*loaded).info;
    EXPECT_EQ(info.arch, "fake_family");
    EXPECT_EQ(info.variant, "tiny");
    EXPECT_FALSE(info.on_gpu);
    EXPECT_NE(info.device, "unknown");
    EXPECT_EQ(info.capabilities.native_sample_rate, 16000);
    EXPECT_EQ(info.capabilities.languages, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(info.capabilities.max_timestamp_kind, TimestampKind::Word);
    EXPECT_TRUE(info.supports_vocabulary);
    EXPECT_FALSE(info.supports_initial_prompt);

    auto answer = worker.ask(request::Run{}, samples);
    ASSERT_TRUE(answer && std::holds_alternative<response::Transcript>(*answer));
    const Transcript transcript = std::get<response::Transcript>(*answer).transcript;
    EXPECT_EQ(transcript.text, "heard 16000 samples");
    EXPECT_EQ(transcript.language, "en");
    EXPECT_EQ(transcript.timestamp_kind, TimestampKind::Word);
    ASSERT_EQ(transcript.words.size(), 2u);
    // This equals the length of the audio: 16000 samples at 16 kHz are 1000 ms.
    EXPECT_EQ(transcript.words[1].t1_ms, 1000);
    ASSERT_EQ(transcript.tokens.size(), 2u);
    EXPECT_FLOAT_EQ(transcript.tokens[0].p, 0.9f);
    ASSERT_EQ(transcript.speaker_segments.size(), 1u);
    // A value above 1 shows that p arrives as the library gave it, not clamped to the range of a
    // probability.
    EXPECT_FLOAT_EQ(transcript.speaker_segments[0].p, 2.5f);

    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
    // Nothing is left to read after the exit, so the worker wrote no response beyond those asked
    // for.
    EXPECT_FALSE(worker.receive());
}

// All cases go to one worker in turn, so a case that succeeds after a refused one also shows that
// the refusal left the model loaded and usable.
TEST_F(FakeFamilyWorker, LoadedStateAnswersByRequest) {
    WorkerChild worker(FAKE_FAMILY_WORKER, {"--transcribe-worker", "--cpu-only"});
    // This asserts only that an answer came; the first case, a run without an error, shows that
    // the model did load.
    ASSERT_TRUE(worker.ask(request::Load{model_, BackendKind::Auto, {DeviceSelector::Index{0}}}));
    const std::vector<float> speech(1600, 0.1f);
    const std::vector<float> truncating(333, 0.0f);
    std::vector<float> not_finite(100, 0.0f);
    // One NaN among 100 samples is enough for a refusal. The case pairs it with the refused
    // language and expects status 1, not 10, which fixes the order: samples are checked before the
    // language.
    not_finite[5] = std::numeric_limits<float>::quiet_NaN();
    RunOptions refused_language;
    refused_language.language = "xx";
    RunOptions with_nul;
    // The explicit length keeps the text after the NUL; built from the literal alone, the string
    // would end at "a". The NUL is the second byte, hence position 1 in the expected error.
    with_nul.prompt = std::string("a\0b", 3);
    RunOptions whisper;
    whisper.family = FamilyRunOptions{};

    // An empty error marks a case that must succeed.
    struct Case {
        Request request;
        std::vector<float> samples;
        std::string error;
    };
    const Case cases[] = {
        {request::Run{}, speech, ""},
        // A run its cap cut answers the text before the cut.
        {request::Run{}, truncating, ""},
        {request::Run{refused_language}, not_finite, "invalid argument: run: invalid argument (status 1)"},
        {request::Run{refused_language}, speech,
         "unsupported request: run: unsupported language (status 10)"},
        {request::Run{with_nul},
         {},
         "string contains an interior NUL byte: nul byte found in provided data at position: 1"},
        // The Whisper record reaches the library, whose test family accepts it.
        {request::Run{whisper}, speech, ""},
        {request::Feed{}, {}, "no active stream"},
        {request::Finalize{false}, {}, "no active stream"},
        // The speech library has no stream functions yet.
        {request::StreamBegin{},
         {},
         "not implemented by this model: stream begin: not implemented (status 2)"},
        {request::Run{}, speech, ""},
    };
    for (const Case & c : cases)
        EXPECT_EQ(worker.ask_error(c.request, c.samples), c.error);

    // A failed load leaves no model behind.
    EXPECT_EQ(
        worker.ask_error(request::Load{model_ + ".missing", BackendKind::Cpu, {}})
            .rfind("Failed to load model: model file not found: load " + model_ + ".missing: file not found",
                   0),
        0u);
    // The model that served the cases above is gone too: a failed load does not fall back to the
    // one before it.
    EXPECT_EQ(worker.ask_error(request::Run{}), "no model loaded");
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
}

// The fallback shows only in the log: the Load itself is answered with Loaded, as if no device had
// been named.
TEST_F(FakeFamilyWorker, UnknownGpuKeyFallsBackToAutomaticChoiceWithAWarning) {
    WorkerChild worker(FAKE_FAMILY_WORKER, {"--transcribe-worker"});
    auto hello = worker.ask(request::Hello{true});
    ASSERT_TRUE(hello && std::holds_alternative<response::Hello>(*hello));
    // A missing list becomes an empty one, so the next assertion stops the test before front() is
    // called on an empty vector.
    const auto devices = std::get<response::Hello>(*hello).devices.value_or(std::vector<DeviceInfo>{});
    ASSERT_FALSE(devices.empty());
    // Only GPU devices match a key: the CPU's own key falls back too.
    const std::string cpu_key = devices.front().key;
    auto loaded = worker.ask(request::Load{model_, BackendKind::Auto, {DeviceSelector::Key{cpu_key}}});
    ASSERT_TRUE(loaded && std::holds_alternative<response::Loaded>(*loaded));
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
    const std::string warning =
        "WARN\ttarvo_app_lib::engine_supervisor::worker\tStored transcribe GPU device '" + cpu_key +
        "' is no longer available; using automatic device selection";
    // Read after the exit, when the worker can add no more lines.
    const auto lines = worker.log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << worker.stderr_text();
}

// Each run carries 160000 samples, ten seconds at 16 kHz, so the 20 frames hold 200 seconds of
// audio. They are sent without reading any response, which lets the input close behind them while
// work may still be waiting.
TEST_F(FakeFamilyWorker, ClosingInputDuringWorkEndsAtOnceWithoutAnAnswer) {
    WorkerChild worker(FAKE_FAMILY_WORKER, {"--transcribe-worker"});
    // Waiting for this answer makes sure the load is over before the runs are queued.
    ASSERT_TRUE(worker.ask(request::Load{model_, BackendKind::Cpu, {}}));
    // Several requests queued, then the input closes: the worker must not wait to answer them.
    for (int i = 0; i < 20; ++i)
        worker.send(request::Run{}, std::vector<float>(160000, 0.1f));
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
}

} // namespace
} // namespace sonvera::worker::testing
