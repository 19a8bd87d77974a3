// The manager, the output mute and the feedback sounds on a private PulseAudio server per test (the
// capture library's test server: a pipe source "mic" fed with espeak-ng speech and a null sink "out"
// whose monitor hears what is played), with the real Silero model gating the recordings.
#include "audio_test_support.h"
#include "managers/audio/feedback_sound.h"
#include "managers/audio/output_mute.h"
#include "managers/audio/recording_manager.h"
#include "managers/audio/system_tool.h"
#include "managers/audio/wav_file.h"
#include "pulse_server.h"
#include "speech_binding/silero_vad.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

using namespace sonvera;
using namespace sonvera::audio;
using namespace std::chrono_literals;
using audio::testing::count_log;
using audio::testing::FakeAudioApp;
using recorder::testing::PulseServer;

const std::string sentence = "The quick brown fox jumps over the lazy dog.";

// Each test gets a server of its own, a fresh fake application and an empty log, so exact log
// counts hold whatever ran before. The manager and feeders are locals of the test body and are
// gone before TearDown drops the server they talk to.
struct PulseManager : ::testing::Test {
    std::unique_ptr<PulseServer> server;
    std::shared_ptr<FakeAudioApp> app = std::make_shared<FakeAudioApp>();

    void SetUp() override {
        std::string why;
        server = PulseServer::start(16000, 1, why);
        ASSERT_TRUE(server) << why;
        app->resources = audio::testing::built_resource_dir();
        // The application's data folder is the server's own folder, which is where the custom
        // sound test expects its file to be looked for.
        app->data = server->folder();
        audio::testing::clear_log();
    }
    void TearDown() override { server.reset(); }

    AudioManagerParts parts() {
        AudioManagerParts p;
        p.app = app;
        // A fixed answer keeps the choice of microphone independent of the machine the tests run
        // on.
        p.devices.lid_closed = [] { return false; };
        p.vad.make_silero = []() -> audio_toolkit::VadBackendResult {
            auto opened =
                murmex_cpp::SileroVad::open(audio::testing::model_cache_dir() / "silero-vad-v6.2-F32.gguf");
            if (!opened)
                return std::unexpected(opened.error());
            return std::unique_ptr<audio_toolkit::VoiceActivityDetector>(std::move(*opened));
        };
        return p;
    }

    // Asks the server itself rather than the manager, and strips the trailing newline so that
    // callers can compare with the exact text "Mute: yes" or "Mute: no".
    std::string sink_mute() {
        std::string out;
        server->pactl({"get-sink-mute", "out"}, &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
};

// Feeds speech, then silence until stopped, as a microphone in a quiet room.
class Feeder {
public:
    Feeder(PulseServer & server, std::vector<std::int16_t> speech)
        : server_(server), speech_(std::move(speech)), thread_([this] { run(); }) {}
    // The flag is read only between feeds, so the join waits for the feed in progress. The thread
    // uses the server by reference, so a feeder must end before its server does.
    ~Feeder() {
        running_ = false;
        thread_.join();
    }
    bool spoken() const { return spoken_; }

private:
    void run() {
        // 160 samples are 10 ms at 16 kHz, so the 30 blocks below put 300 ms of silence before the
        // speech.
        const std::vector<std::int16_t> silence(160, 0);
        for (int i = 0; i < 30 && running_; ++i)
            server_.feed(silence, 1.0);
        server_.feed(speech_, 2.0);
        // Says that the speech was handed to the server, not that the manager has already
        // processed it; a test that needs the last words must wait a little longer.
        spoken_ = true;
        while (running_ && server_.feed(silence, 1.0)) {
        }
    }
    PulseServer & server_;
    std::vector<std::int16_t> speech_;
    std::atomic<bool> running_{true};
    std::atomic<bool> spoken_{false};
    // Declared last because members are initialised in this order: the thread starts at once and
    // reads the server, the speech and both flags.
    std::thread thread_;
};

// Polls every 10 ms up to the limit. The check after the loop counts a condition that became true
// during the last sleep.
bool eventually(const std::function<bool()> & pred, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

float peak(std::span<const float> samples) {
    float p = 0.0f;
    for (float s : samples)
        p = std::max(p, std::fabs(s));
    return p;
}

TEST_F(PulseManager, PushToTalkRecordsTheSpeechThroughTheSileroGate) {
    app->change([](auto & s) {
        s.vad_backend = settings::VadBackend::silero;
        // No device on the server has this name, so the start must fall back to the pipe source.
        // The checks below expect the stale choice to be cleared from the settings, with one
        // change event.
        s.selected_microphone = "Gone Mic";
    });
    auto manager = AudioRecordingManager::create(parts());
    ASSERT_TRUE(manager) << manager.error().display();
    std::string why;
    auto speech = recorder::testing::speech_pcm(sentence, 16000, 1, why);
    ASSERT_FALSE(speech.empty()) << why;

    auto started = (*manager)->try_start_recording("transcribe", VadGating::Short);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ((*manager)->stream_info()->device.id, "pulseaudio:mic");
    EXPECT_EQ((*manager)->stream_info()->frames_per_chunk, 512u); // the Silero frame
    EXPECT_EQ(app->events("settings-changed").size(), 1u);
    EXPECT_EQ(app->get_settings().selected_microphone, std::nullopt);
    {
        // The feeder starts only once recording has, so no speech is lost ahead of it. It still
        // sends silence while the stop runs, and the end of this block joins it before the stream
        // is checked.
        Feeder feeder(*server, speech);
        EXPECT_EQ(started->ready.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(eventually([&] { return feeder.spoken(); }));
        std::this_thread::sleep_for(700ms); // past the hangover
        auto samples = (*manager)->stop_recording("transcribe", (*manager)->cancel_generation());
        ASSERT_TRUE(samples);
        // The gate keeps the speech (about its length) and drops most of the silence around it.
        const double kept = static_cast<double>(samples->size()) / 16000.0;
        const double spoken = static_cast<double>(speech.size()) / 16000.0;
        // With 2.5 s spoken, between 1.5 s and 3.7 s must be kept. The lower bound catches a gate
        // that cuts into the speech, the upper one a gate that lets the silence through.
        EXPECT_GT(kept, spoken * 0.6) << kept << " s kept of " << spoken << " s spoken";
        EXPECT_LT(kept, spoken + 1.2) << kept << " s kept of " << spoken << " s spoken";
        EXPECT_GT(peak(*samples), 0.05f);
    }
    // This test leaves the always-on setting alone, so the stop also has to close the stream; the
    // next test expects the opposite.
    EXPECT_FALSE((*manager)->is_stream_open());
    EXPECT_GE(app->events("mic-level").size(), 1u);
}

TEST_F(PulseManager, AlwaysOnKeepsTheStreamAndAChannelTheMicLacksIsAveraged) {
    app->change([](auto & s) {
        s.always_on_microphone = true;
        // The source has a single channel, so this choice cannot be met and the manager has to
        // fall back to averaging, logged once at creation.
        s.selected_channel = 3;
    });
    auto manager = AudioRecordingManager::create(parts());
    ASSERT_TRUE(manager) << manager.error().display();
    EXPECT_TRUE((*manager)->is_stream_open());
    EXPECT_EQ(count_log("; averaging all input channels instead"), 1);
    std::vector<std::int16_t> tone(16000);
    // The amplitude 8000 of 32768 is about 0.24 of full scale, which is why a peak above 0.2 is
    // expected below.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    // The second round shows that a stream left open by the first stop can serve another
    // recording. Each round's feeder is joined before the next begins.
    for (int round = 0; round < 2; ++round) {
        auto started = (*manager)->try_start_recording("transcribe", VadGating::Off);
        ASSERT_TRUE(started) << started.error().message;
        Feeder feeder(*server, tone);
        ASSERT_TRUE(eventually([&] { return feeder.spoken(); }));
        auto samples = (*manager)->stop_recording("transcribe", (*manager)->cancel_generation());
        ASSERT_TRUE(samples);
        // The feeder sent 4800 samples of silence and 16000 of tone, ungated. The bound leaves
        // room for those still on their way, as the stop follows the hand-over at once.
        EXPECT_GT(samples->size(), 12000u);
        EXPECT_GT(peak(*samples), 0.2f);
        EXPECT_TRUE((*manager)->is_stream_open());
    }
}

TEST_F(PulseManager, TheDefaultSinkIsMutedWhileRecordingAndRestoredAfterwards) {
    app->change([](auto & s) { s.always_on_microphone = true; });
    // Starting from both states shows that the earlier state is restored rather than the sink
    // simply unmuted: a sink the user had muted must stay muted.
    for (bool muted_before : {false, true}) {
        server->pactl({"set-sink-mute", "out", muted_before ? "1" : "0"});
        auto manager = AudioRecordingManager::create(parts());
        ASSERT_TRUE(manager) << manager.error().display();
        ASSERT_TRUE((*manager)->try_start_recording("transcribe", VadGating::Off));
        (*manager)->apply_mute();
        EXPECT_EQ(sink_mute(), "Mute: yes");
        (*manager)->remove_mute();
        EXPECT_EQ(sink_mute(), muted_before ? "Mute: yes" : "Mute: no");
        (*manager)->apply_mute();
        // No remove_mute follows the second apply_mute, so cancelling alone has to bring the
        // earlier state back.
        EXPECT_TRUE((*manager)->cancel_recording());
        EXPECT_EQ(sink_mute(), muted_before ? "Mute: yes" : "Mute: no");
    }
}

TEST_F(PulseManager, WithoutAServerTheMuteStateIsUnknownAndNothingIsMuted) {
    const auto control = pulse_output_mute();
    EXPECT_EQ(control.query(), std::optional<bool>(false));
    // The same control is asked again after the server has gone: unknown must come back as an
    // empty optional, distinct from the false of an unmuted sink. TearDown's second reset does
    // nothing.
    server.reset();
    EXPECT_EQ(control.query(), std::nullopt);
}

// What the null sink's monitor hears while `play` runs: the recording is connected before playing starts,
// and a stream of silence keeps the idle sink rendering, so the sound's onset is heard.
std::vector<float> hear(const std::function<void()> & play) {
    // Mono at 44100 Hz, the rate the start sound is asserted to have, so heard and shipped samples
    // can be compared one to one.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 44100, 1};
    int keeper_error = 0;
    pa_simple * keeper = pa_simple_new(nullptr, "audio-manager-tests", PA_STREAM_PLAYBACK, "out", "silence",
                                       &spec, nullptr, nullptr, &keeper_error);
    if (keeper == nullptr) {
        ADD_FAILURE() << "cannot play silence: " << pa_strerror(keeper_error);
        return {};
    }
    std::atomic<bool> keeping{true};
    // The write blocks when the stream's buffer is full, which paces this loop. It ends when the
    // flag is cleared or a write fails.
    std::thread silence([&] {
        const std::vector<float> block(441, 0.0f);
        while (keeping &&
               pa_simple_write(keeper, block.data(), block.size() * sizeof(float), &keeper_error) == 0) {
        }
    });
    // The value -1 leaves a field to the server. Only the last one, the fragment size for
    // recording, is set: 441 floats, or 10 ms, so that reads return in small steps.
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 441 * sizeof(float)};
    int error = 0;
    pa_simple * monitor = pa_simple_new(nullptr, "audio-manager-tests", PA_STREAM_RECORD, "out.monitor",
                                        "monitor", &spec, nullptr, &attr, &error);
    if (monitor == nullptr) {
        ADD_FAILURE() << "cannot record the monitor: " << pa_strerror(error);
        // The thread must be joined before returning, since destroying a joinable std::thread
        // terminates the program, and before the stream it writes to is freed.
        keeping = false;
        silence.join();
        pa_simple_free(keeper);
        return {};
    }
    std::vector<float> samples;
    std::atomic<bool> done{false};
    // Until it is joined, only this thread touches the samples. The flag is seen between blocks,
    // so a read must complete before the loop can end.
    std::thread reader([&] {
        std::vector<float> block(441);
        while (!done && pa_simple_read(monitor, block.data(), block.size() * sizeof(float), &error) == 0)
            samples.insert(samples.end(), block.begin(), block.end());
    });
    std::this_thread::sleep_for(300ms);
    play();
    std::this_thread::sleep_for(300ms);
    // The reader ends first, while silence still flows, because its blocking read needs data to
    // return. Both streams are freed only after their threads have ended.
    done = true;
    reader.join();
    keeping = false;
    silence.join();
    pa_simple_free(monitor);
    pa_simple_free(keeper);
    return samples;
}

// The best normalised correlation of `sound` with what was heard, over the stretch both hold. The
// monitor of an idle null sink starts a few milliseconds into a new stream, so the heard sound may begin
// up to 50 ms after the file's start.
double best_match(std::span<const float> heard, std::span<const float> sound) {
    // If nothing was heard, the onset is the end of the recording, every position below is skipped
    // and the result is 0.
    const auto onset = std::find_if(heard.begin(), heard.end(), [](float v) { return std::fabs(v) > 1e-4f; });
    const std::ptrdiff_t first = onset - heard.begin();
    double best = 0.0;
    // 2205 samples are 50 ms at 44100 Hz. With the onset at 10000, the first lag is 7795, which
    // lays sound[2205] on heard[10000] and leaves the missing start out of the sums.
    for (std::ptrdiff_t lag = first - 2205; lag <= first + 200; ++lag) { // heard[lag + i] ~ sound[i]
        double dot = 0.0, heard_energy = 0.0, sound_energy = 0.0;
        for (std::size_t i = 0; i < sound.size(); ++i) {
            const std::ptrdiff_t at = lag + static_cast<std::ptrdiff_t>(i);
            if (at < first || at >= static_cast<std::ptrdiff_t>(heard.size()))
                continue;
            dot += double(heard[at]) * sound[i];
            heard_energy += double(heard[at]) * heard[at];
            sound_energy += double(sound[i]) * sound[i];
        }
        // Dividing by both energies makes the result independent of volume: a copy at half level
        // still scores 1. The caller therefore compares the peaks separately. Stretches without
        // energy are skipped to avoid dividing by zero.
        if (heard_energy > 0.0 && sound_energy > 0.0)
            best = std::max(best, dot / std::sqrt(heard_energy * sound_energy));
    }
    return best;
}

TEST_F(PulseManager, TheStartSoundReachesTheDefaultOutputAsShippedAndVolumeZeroIsSilent) {
    const auto path = resolve_feedback_sound_path(*app, settings::SoundTheme::marimba, FeedbackSound::Start);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, app->resources / "resources/marimba_start.wav");
    auto shipped = read_wav_file(*path);
    ASSERT_TRUE(shipped) << shipped.error();
    ASSERT_EQ(shipped->sample_rate, 44100u);

    const auto loud = hear([&] { start_feedback_sound(*app, *path); });

    EXPECT_EQ(count_log("Using default device"), 1);
    EXPECT_EQ(count_log("Failed to play sound"), 0);
    ASSERT_GT(loud.size(), shipped->samples.size());
    EXPECT_GT(best_match(loud, shipped->samples), 0.99);
    EXPECT_NEAR(peak(loud), peak(shipped->samples), 0.02);

    app->change([](auto & s) {
        s.audio_feedback_volume = 0.0f;
        s.selected_output_device = "Speakers that left";
    });
    std::expected<void, std::string> played;
    // This call returns its outcome, so the test can tell silence caused by volume zero from
    // silence caused by a failed playback.
    const auto quiet = hear([&] { played = run_feedback_playback(*app, *path); });
    EXPECT_TRUE(played) << played.error();
    EXPECT_EQ(count_log("Device 'Speakers that left' not found, using default device"), 1);
    EXPECT_LT(peak(quiet), 1e-4f);
}

TEST_F(PulseManager, AMissingCustomSoundIsLoggedWithItsPath) {
    const auto path = resolve_feedback_sound_path(*app, settings::SoundTheme::custom, FeedbackSound::Stop);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, server->folder() / "custom_stop.wav");
    // The path resolves although no such file exists; the failure shows only in the log. The match
    // ends at "cannot open", the start of the message read_wav_file gives.
    start_feedback_sound(*app, *path);
    EXPECT_EQ(count_log("Failed to play sound '" + path->string() + "': cannot open"), 1);
}

} // namespace
