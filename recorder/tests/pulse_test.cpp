// The engine on the PulseAudio back end, each test against a private server it starts and stops.

#include "engine_support.h"
#include "log_capture.h"
#include "pulse_server.h"
#include "recorder/recorder.h"

#include <murmex.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace recorder::testing {
namespace {

using namespace std::chrono_literals;

// Nine words, which gives the limit of one word error in the speech test its scale.
const std::string sentence = "The quick brown fox jumps over the lazy dog.";

// A variable that is set but empty counts as unset. With HOME=/root and no cache variable the
// answer is /root/.cache/sonvera/models/gguf/moonshine-tiny-Q8_0.gguf.
std::string model_path() {
    const char * cache = std::getenv("SONVERA_CACHE");
    const char * home = std::getenv("HOME");
    const std::filesystem::path base =
        cache != nullptr && *cache != '\0'
            ? std::filesystem::path(cache)
            : std::filesystem::path(home != nullptr ? home : "") / ".cache" / "sonvera";
    return (base / "models" / "gguf" / "moonshine-tiny-Q8_0.gguf").string();
}

// Through the speech library's function interface.
std::string transcribe(const std::vector<float> & samples, std::string & why) {
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    // A failed load returns here, so the frees at the end are reached only with a loaded model.
    if (murmex_model_load_file(model_path().c_str(), &load, &model) != MURMEX_STATUS_OK) {
        why = "cannot load " + model_path() + " (run scripts/fetch-models)";
        return {};
    }
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 2;
    murmex_session * session = nullptr;
    std::string text;
    // The second call runs only if the session was made; either failure gives the same reason and
    // an empty text.
    if (murmex_session_init(model, &params, &session) == MURMEX_STATUS_OK &&
        murmex_run(session, samples.data(), static_cast<int>(samples.size()), nullptr) == MURMEX_STATUS_OK) {
        // Copied into a string before the session that supplied it is freed.
        const char * t = murmex_full_text(session);
        text = t != nullptr ? t : "";
    } else {
        why = "the model did not run";
    }
    // The session goes before the model it was made from.
    murmex_session_free(session);
    murmex_model_free(model);
    return text;
}

// Writes speech into the pipe source at four times real time, then silence in real time until told to
// stop, so the stream keeps delivering while the test stops the recording.
class Feeder {
public:
    Feeder(PulseServer & server, std::vector<std::int16_t> speech)
        : server_(server), speech_(std::move(speech)), thread_([this] { run(); }) {}
    ~Feeder() { finish(); }
    // May be called more than once, as the destructor calls it too; joinable makes the later calls
    // do nothing. The speech itself is not cut short by running_, so this can wait until all of it
    // is written or a write fails.
    void finish() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    bool spoken() const { return spoken_; }

private:
    void run() {
        server_.feed(speech_, 4.0);
        // Marks the end of the speech feed, whether it was written in full or a write failed.
        spoken_ = true;
        // One 10 ms block: 480 * 2 = 960 zero samples at 48000 Hz with 2 channels.
        const std::vector<std::int16_t> silence(
            static_cast<std::size_t>(server_.rate() / 100) * server_.channels(), 0);
        // running_ is looked at after each 10 ms block, so once the speech is over finish returns
        // promptly. A failed write, as after the source is unloaded, ends the thread by itself.
        while (running_ && server_.feed(silence, 1.0)) {
        }
    }
    PulseServer & server_;
    std::vector<std::int16_t> speech_;
    std::atomic<bool> running_{true};
    std::atomic<bool> spoken_{false};
    // Declared last because members are initialized in this order, and the thread uses the others
    // as soon as it starts.
    std::thread thread_;
};

struct PulseFixture : ::testing::Test {
    std::unique_ptr<PulseServer> server;
    void start_server(std::uint32_t rate, std::uint16_t channels) {
        std::string why;
        server = PulseServer::start(rate, channels, why);
        ASSERT_TRUE(server) << why;
    }
    // Engines and feeders are locals of the test bodies, so they are gone before the server they
    // use is stopped.
    void TearDown() override { server.reset(); }
};

TEST(PulseAbsent, NoServerIsABackendErrorNeverAHang) {
    // An empty runtime folder and no PULSE_SERVER leave the client library no socket to find. The
    // changed environment outlasts this test, but PulseServer::start sets its own folder again.
    char folder[] = "/tmp/recorder-noserver-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    ::unsetenv("PULSE_SERVER");
    auto devices = list_input_devices();
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error().kind, RecorderErrorKind::Backend);
    // Only the beginning is compared, as the rest is the reason given for the failed connection.
    EXPECT_TRUE(devices.error().display().starts_with(
        "the audio backend reported an error: cannot connect to the PulseAudio server: "))
        << devices.error().display();
    auto engine = CaptureEngine::open({});
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().kind, RecorderErrorKind::Backend);
    std::filesystem::remove_all(folder);
}

TEST_F(PulseFixture, ListsSourcesWithStableIdsAndTheDefault) {
    start_server(16000, 1);
    auto devices = list_input_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().display();
    const InputDevice * mic = nullptr;
    // The null sink "out" that the server loads brings this source with it, so two sources are
    // listed although one pipe source was asked for.
    const InputDevice * monitor = nullptr;
    for (const InputDevice & d : *devices) {
        if (d.id == "pulseaudio:mic")
            mic = &d;
        if (d.id == "pulseaudio:out.monitor")
            monitor = &d;
    }
    ASSERT_NE(mic, nullptr);
    ASSERT_NE(monitor, nullptr);
    // The default has to be the microphone although a monitor is present as well.
    EXPECT_TRUE(mic->is_default);
    EXPECT_TRUE(mic->id_is_stable);
    EXPECT_FALSE(mic->is_monitor);
    EXPECT_EQ(mic->backend, "PulseAudio");
    EXPECT_EQ(mic->channels, 1);
    EXPECT_FALSE(mic->name.empty());
    EXPECT_NE(mic->name, "mic"); // the description, not the source's name
    EXPECT_TRUE(monitor->is_monitor);
    EXPECT_FALSE(monitor->is_default);
}

TEST_F(PulseFixture, OpensByIdAndByDefaultAndNamesAnUnknownId) {
    start_server(48000, 2);
    // The named device and no name at all must both lead to the pipe source.
    for (const std::optional<std::string> & id :
         {std::optional<std::string>("pulseaudio:mic"), std::optional<std::string>()}) {
        auto engine = CaptureEngine::open({.device_id = id, .sample_rate = 16000});
        ASSERT_TRUE(engine.has_value()) << engine.error().display();
        EXPECT_EQ(engine->info().device.id, "pulseaudio:mic");
        // The device side reports the source's own 48000 Hz and 2 channels, while the output rate
        // is the one asked for.
        EXPECT_EQ(engine->info().device_rate, 48000u);
        EXPECT_EQ(engine->info().device_channels, 2);
        EXPECT_EQ(engine->info().output_rate, 16000u);
        EXPECT_TRUE(engine->close());
    }
    auto unknown = CaptureEngine::open({.device_id = "pulseaudio:nowhere"});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, RecorderErrorKind::DeviceUnavailable);
    EXPECT_EQ(unknown.error().display(),
              "no input device is available: No input device with ID pulseaudio:nowhere");
}

TEST_F(PulseFixture, ModulesLoadedAndUnloadedAtRunTimeAreNoticed) {
    start_server(16000, 1);
    // Declared before the watch, so that the lock and the list outlive the callback that uses
    // them.
    std::mutex lock;
    std::vector<DeviceNotice> notices;
    auto watch = watch_input_devices([&](const DeviceNotice & n) {
        std::lock_guard guard(lock);
        notices.push_back(n);
    });
    ASSERT_TRUE(watch.has_value()) << watch.error().display();
    // Waits up to the default 5 s and searches the whole list each time, so other notices in
    // between do no harm.
    auto seen = [&](DeviceNotice::Kind kind, const std::string & id) {
        return FakeBackend::eventually([&] {
            std::lock_guard guard(lock);
            for (const DeviceNotice & n : notices)
                if (n.kind == kind && n.id == id)
                    return true;
            return false;
        });
    };
    // pactl load-module prints the index of the new module, which the unload below needs.
    std::string index;
    ASSERT_EQ(server->pactl({"load-module", "module-null-sink", "sink_name=extra"}, &index), 0);
    // A new sink shows up as an input through its monitor source, so that is the id to look for.
    EXPECT_TRUE(seen(DeviceNotice::Added, "pulseaudio:extra.monitor"));
    ASSERT_EQ(server->pactl({"set-default-source", "extra.monitor"}), 0);
    EXPECT_TRUE(seen(DeviceNotice::DefaultChanged, "pulseaudio:extra.monitor"));
    // Strips the line end, so that "23\n" is passed on as "23".
    while (!index.empty() && (index.back() == '\n' || index.back() == ' '))
        index.pop_back();
    ASSERT_EQ(server->pactl({"unload-module", index}), 0);
    EXPECT_TRUE(seen(DeviceNotice::Lost, "pulseaudio:extra.monitor"));
}

struct Format {
    std::uint32_t rate;
    std::uint16_t channels;
};

// Joins the server fixture with a format parameter, so each format runs against a server started
// with that format.
class PulseSpeech : public PulseFixture, public ::testing::WithParamInterface<Format> {};

// Speech written into the pipe source arrives as 16 kHz mono that the real model transcribes.
TEST_P(PulseSpeech, ArrivesAsSixteenKilohertzMonoThatTheModelUnderstands) {
    const Format f = GetParam();
    start_server(f.rate, f.channels);
    std::string why;
    const std::vector<std::int16_t> speech = speech_pcm(sentence, f.rate, f.channels, why);
    ASSERT_FALSE(speech.empty()) << why;
    // Samples are interleaved, so the frame count is the sample count divided by the channels.
    const std::size_t speech_frames = speech.size() / f.channels;

    auto engine = CaptureEngine::open({.sample_rate = 16000});
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    EXPECT_EQ(engine->info().output_channels, 1);
    auto collected = std::make_shared<Collected>();
    // Recording starts before the feeder does, so the first words are not missed.
    ASSERT_TRUE(engine->start(std::make_unique<CollectSink>(collected)));
    Feeder feeder(*server, speech);
    // The length of the speech at the output rate: 132300 frames at 44100 Hz last 3 s and become
    // 48000 frames at 16000 Hz.
    const std::size_t expected = speech_frames * 16000 / f.rate;
    // Both conditions are needed: the feeder must be through with the speech, and as many frames
    // must have come out. The silence that follows keeps the stream moving, so the last words are
    // not left waiting in a buffer.
    ASSERT_TRUE(
        FakeBackend::eventually([&] { return feeder.spoken() && collected->frames() >= expected; }, 20s))
        << collected->frames() << " of " << expected << " frames";
    // Stopped while the feeder still writes silence, so the stop is tried on a live stream.
    auto outcome = engine->stop();
    feeder.finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_TRUE(std::holds_alternative<RecordingStopped>(outcome->end));
    EXPECT_EQ(outcome->dropped_frames, 0u);
    // 160 frames are 10 ms at 16000 Hz, the largest chunk the sink may be handed.
    for (std::size_t n : collected->chunk_frames)
        EXPECT_LE(n, 160u);

    const std::string heard = transcribe(collected->samples, why);
    ASSERT_TRUE(why.empty()) << why;
    // The same model on the same speech made at 16 kHz directly, without the capture path.
    const std::vector<std::int16_t> direct_pcm = speech_pcm(sentence, 16000, 1, why);
    std::vector<float> direct(direct_pcm.size());
    // Scales to the range from -1.0 up to just below 1.0: -32768 becomes -1.0 and 16384 becomes
    // 0.5.
    for (std::size_t i = 0; i < direct.size(); ++i)
        direct[i] = static_cast<float>(direct_pcm[i]) / 32768.0f;
    const std::string reference = transcribe(direct, why);
    std::printf("%u Hz, %u ch: heard \"%s\" (directly: \"%s\")\n", f.rate, unsigned(f.channels),
                heard.c_str(), reference.c_str());
    // The capture path may not change a single word against the direct run. The next check allows
    // one error against the sentence itself, since the model may mishear a word even without the
    // capture path.
    EXPECT_EQ(words(heard), words(reference));
    EXPECT_LE(word_errors(sentence, heard), 1) << "heard: " << heard;
    EXPECT_TRUE(engine->close());
}

INSTANTIATE_TEST_SUITE_P(Formats, PulseSpeech,
                         ::testing::Values(Format{16000, 1}, Format{44100, 1}, Format{44100, 2},
                                           Format{48000, 1}, Format{48000, 2}),
                         [](const auto & info) {
                             // Gives names such as 44100Hz_2ch; GoogleTest accepts only letters,
                             // digits and underscores here.
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST_F(PulseFixture, SourceUnloadedMidRecordingIsADeviceLossThatKeepsTheAudio) {
    start_server(44100, 2);
    std::string why;
    const std::vector<std::int16_t> speech = speech_pcm(sentence, 44100, 2, why);
    ASSERT_FALSE(speech.empty()) << why;
    auto engine = CaptureEngine::open({.sample_rate = 16000});
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    auto collected = std::make_shared<Collected>();
    ASSERT_TRUE(engine->start(std::make_unique<CollectSink>(collected)));
    // The pipe source was loaded on the server's command line, so its index has to be looked up.
    // Each line of the short list starts with the index and a tab: "3\tmodule-pipe-source\t..."
    // gives "3".
    std::string modules;
    ASSERT_EQ(server->pactl({"list", "short", "modules"}, &modules), 0);
    std::string index;
    for (std::size_t at = 0; at < modules.size();) {
        const std::size_t end = modules.find('\n', at);
        // For a last line without a newline, end is npos and the length is far too large, but
        // substr cuts it to the end of the text.
        const std::string line = modules.substr(at, end - at);
        if (line.find("module-pipe-source") != std::string::npos)
            index = line.substr(0, line.find('\t'));
        at = end == std::string::npos ? modules.size() : end + 1;
    }
    ASSERT_FALSE(index.empty()) << modules;
    {
        // The block joins the feeder before the recording is stopped. After the unload its writes
        // fail, which ends the thread.
        Feeder feeder(*server, speech);
        // Half a second of audio at 16000 Hz has to be in before the source goes, so there is
        // something to keep.
        ASSERT_TRUE(FakeBackend::eventually([&] { return collected->frames() >= 8000; }, 20s));
        ASSERT_EQ(server->pactl({"unload-module", index}), 0);
        ASSERT_TRUE(FakeBackend::eventually([&] { return engine->has_failed(); }, 10s));
    }
    auto outcome = engine->stop();
    // A lost device is not an error of stop itself: the outcome is there, and its end carries the
    // failure.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    auto * failed = std::get_if<RecordingFailed>(&outcome->end);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind, RecorderErrorKind::DeviceLost) << failed->error.display();
    EXPECT_GE(collected->frames(), 8000u);
}

TEST_F(PulseFixture, HoldingTheHeadsetOfASourceWithoutABluetoothCardHoldsNothing) {
    start_server(16000, 1);
    // Starts the count from zero, so that exactly one line can be asked for below.
    clear_log();
    auto engine = CaptureEngine::open({.hold_headset = true});
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    ASSERT_TRUE(engine->start(std::make_unique<CollectSink>(std::make_shared<Collected>())));
    // The line is waited for, as it need not be there yet when start returns.
    EXPECT_TRUE(FakeBackend::eventually(
        [&] { return count_log("take_headset: mic is not a Bluetooth device") == 1; }));
    EXPECT_TRUE(engine->close());
}

TEST_F(PulseFixture, ServerGoneMidRecordingIsADeviceLossThatKeepsTheAudioAndTheNextOpenReconnects) {
    start_server(48000, 1);
    std::string why;
    const std::vector<std::int16_t> speech = speech_pcm(sentence, 48000, 1, why);
    ASSERT_FALSE(speech.empty()) << why;
    // Declared before the engine, whose failure callback refers to it.
    std::atomic<int> notices{0};
    auto engine = CaptureEngine::open(
        {.sample_rate = 16000}, EngineEnvironment{.on_failure = [&](const RecorderError &) { ++notices; }});
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    auto collected = std::make_shared<Collected>();
    ASSERT_TRUE(engine->start(std::make_unique<CollectSink>(collected)));
    {
        Feeder feeder(*server, speech);
        // 12000 frames are 0.75 s at 16000 Hz.
        ASSERT_TRUE(FakeBackend::eventually([&] { return collected->frames() >= 12000; }, 20s));
        feeder.finish(); // the fifo is closed with the server: no writer may be left on it
        server->kill_now();
    }
    ASSERT_TRUE(FakeBackend::eventually([&] { return engine->has_failed(); }, 10s));
    // The notice comes on a thread of its own, just after the engine is marked failed.
    EXPECT_TRUE(FakeBackend::eventually([&] { return notices.load() > 0; }, 10s));
    // Taken after the failure, so the check below shows that stop takes nothing away from what the
    // sink had received.
    const std::size_t kept_before_stop = collected->frames();
    auto outcome = engine->stop();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    auto * failed = std::get_if<RecordingFailed>(&outcome->end);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind, RecorderErrorKind::DeviceLost) << failed->error.display();
    EXPECT_GE(collected->frames(), kept_before_stop);
    EXPECT_GE(collected->frames(), 12000u);
    EXPECT_TRUE(engine->close());
    // Checked after close, so a second notice sent while stopping or closing would be caught too.
    EXPECT_EQ(notices.load(), 1);

    // The server comes back: the next open finds it.
    ASSERT_TRUE(server->restart(why)) << why;
    // A new engine in the same process must reach the new server, with nothing left over from the
    // broken connection in its way.
    auto again = CaptureEngine::open({.sample_rate = 16000});
    ASSERT_TRUE(again.has_value()) << again.error().display();
    auto next = std::make_shared<Collected>();
    ASSERT_TRUE(again->start(std::make_unique<CollectSink>(next)));
    // 4800 frames at 48000 Hz are 100 ms, which make the 1600 output frames awaited below; the
    // feeder then goes on with silence, so a delay in the conversion does not starve the wait.
    Feeder feeder(*server, std::vector<std::int16_t>(4800, 0));
    ASSERT_TRUE(FakeBackend::eventually([&] { return next->frames() >= 1600; }, 20s));
    EXPECT_TRUE(again->stop().has_value());
    feeder.finish();
}

} // namespace
} // namespace recorder::testing
