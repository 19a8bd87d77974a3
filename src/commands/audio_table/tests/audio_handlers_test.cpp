// The audio commands dispatched through the command table, against a private PulseAudio server (the
// capture library's test server: a pipe source "mic" and a null sink "out") and a real settings store.
#include "commands/audio_table/audio_handlers.h"

#include "managers/audio/recording_manager.h"
#include "pulse_server.h"
#include "settings/store.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace sonvera;

// What one command answered: on success body is the JSON result, otherwise the error text, itself
// encoded as a JSON string with its quotes.
struct Answered {
    bool ok = false;
    std::string body;
};

// The manager's view of the test's application: the settings store of the managed state.
class StoreApp final : public audio::AudioAppHandle {
public:
    explicit StoreApp(std::shared_ptr<settings::SettingsEnvironment> env) : env_(std::move(env)) {}
    // Reads the store afresh on each call, so the manager sees what a handler has just written.
    // The dereference assumes that the store can be read.
    settings::AppSettings get_settings() const override { return *settings::get_settings(*env_); }
    std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const override {
        return settings::update_settings(*env_, change);
    }
    // Events are dropped; the tests look only at answers, stored settings and the manager's state.
    void emit(std::string_view, const std::string &) const override {}
    std::filesystem::path resource_dir() const override { return SONVERA_AUDIO_RESOURCE_DIR; }
    std::filesystem::path app_data_dir() const override { return env_->store_path.parent_path(); }

private:
    std::shared_ptr<settings::SettingsEnvironment> env_;
};

// Builds a fresh server, application, settings store and manager for each test, so no choice
// carries over from one test to the next. The handlers and the manager share one
// SettingsEnvironment, which lets a test write through a command and check the effect on both
// sides.
struct AudioCommands : ::testing::Test {
    fs::path dir;
    std::unique_ptr<recorder::testing::PulseServer> server;
    std::shared_ptr<desktop::App> app;
    std::shared_ptr<settings::SettingsEnvironment> env;
    std::shared_ptr<audio::AudioRecordingManager> manager;
    settings::MemorySecretStore secrets;
    commands::CommandTable table = commands::CommandTable::from_descriptions();

    // The order matters: the data folder lies inside the server's folder, the environment must be
    // filled before it is managed, and the manager needs the running server and the settings. The
    // ASSERT lines stop the setup at the first part that fails.
    void SetUp() override {
        std::string why;
        server = recorder::testing::PulseServer::start(16000, 1, why);
        ASSERT_TRUE(server) << why;
        dir = server->folder() / "data";
        fs::create_directories(dir);
        auto made = desktop::App::create(desktop::Context{});
        ASSERT_TRUE(made) << made.error();
        app = *made;
        env = std::make_shared<settings::SettingsEnvironment>();
        env->store_path = settings::settings_store_path(dir, std::nullopt);
        // A plain pointer to the fixture's own member; the environment doesn't own it.
        env->secrets = &secrets;
        env->system_languages = {"en-US"};
        app->manage(env);
        ASSERT_TRUE(
            settings::update_settings(*env, [](auto & s) { s.vad_backend = settings::VadBackend::earshot; }));
        audio::AudioManagerParts parts;
        parts.app = std::make_shared<StoreApp>(env);
        // A fixed answer keeps the lid of the machine running the tests from influencing the
        // choice of device.
        parts.devices.lid_closed = [] { return false; };
        auto created = audio::AudioRecordingManager::create(std::move(parts));
        ASSERT_TRUE(created) << created.error().display();
        manager = app->manage(std::move(*created));
        commands::install_audio_commands(table);
    }
    // The manager may still hold an open stream on the server, so the fixture lets go of the
    // manager and the application before it stops the server.
    void TearDown() override {
        manager.reset();
        app.reset();
        server.reset();
    }

    // Makes the callback-style reply synchronous: the reply fulfils a promise and the test waits
    // up to 20 seconds for it. The promise is shared with the callback, so it stays alive as long
    // as either side needs it.
    Answered call(std::string name, std::string args) {
        auto promise = std::make_shared<std::promise<Answered>>();
        auto future = promise->get_future();
        desktop::Reply reply([promise](bool ok, std::string body, bool) {
            promise->set_value(Answered{ok, std::move(body)});
        });
        EXPECT_TRUE(table.invoke(desktop::Call{name, std::move(args), "main", app, reply}));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        return future.get();
    }
    settings::AppSettings stored() { return *settings::get_settings(*env); }
    // The display name is chosen by the server, so the tests look it up by the stable id. It is
    // empty when the source isn't there.
    std::string mic_name() {
        auto devices = recorder::list_input_devices();
        for (const auto & d : *devices)
            if (d.id == "pulseaudio:mic")
                return d.name;
        return {};
    }
};

TEST_F(AudioCommands, ListsMicrophonesWithoutMonitorsAndOutputDevices) {
    auto mics = call("get_available_microphones", "{}");
    ASSERT_TRUE(mics.ok) << mics.body;
    // Comparing the whole text fixes the key order and the leading Default row, and shows that the
    // monitor of the null sink is left out.
    EXPECT_EQ(
        mics.body,
        R"([{"index":"default","name":"Default","is_default":true},{"index":"pulseaudio:mic","name":")" +
            mic_name() + R"(","is_default":false}])");
    auto outputs = call("get_available_output_devices", "{}");
    ASSERT_TRUE(outputs.ok) << outputs.body;
    EXPECT_TRUE(outputs.body.starts_with(
        R"([{"index":"default","name":"Default","is_default":true},{"index":"0","name":")"))
        << outputs.body;
    // The server has a single sink, so position 0 is used and there must be no position 1.
    EXPECT_EQ(outputs.body.find(R"("index":"1")"), std::string::npos) << outputs.body;
}

// Covers the default in both spellings, a lookup by name, and a name that matches nothing and gets
// the fallback of 1. A missing deviceName is an error instead.
TEST_F(AudioCommands, ChannelCountsByNameAndForTheDefault) {
    for (const auto & [args, answer] : std::vector<std::pair<std::string, std::string>>{
             {R"({"deviceName":"default"})", "1"},
             {R"({"deviceName":"DEFAULT"})", "1"},
             {R"({"deviceName":")" + mic_name() + R"("})", "1"},
             {R"({"deviceName":"No Such Mic"})", "1"},
         }) {
        auto got = call("get_microphone_channels", args);
        ASSERT_TRUE(got.ok) << args << got.body;
        EXPECT_EQ(got.body, answer) << args;
    }
    auto missing = call("get_microphone_channels", "{}");
    EXPECT_FALSE(missing.ok);
}

TEST_F(AudioCommands, TheMicrophoneChoiceIsStoredAndReopensTheStream) {
    ASSERT_TRUE(call("update_microphone_mode", R"({"alwaysOn":true})").ok);
    EXPECT_TRUE(stored().always_on_microphone);
    EXPECT_TRUE(manager->is_stream_open());
    auto chosen = call("set_selected_microphone", R"({"deviceName":")" + mic_name() + R"("})");
    ASSERT_TRUE(chosen.ok) << chosen.body;
    EXPECT_EQ(stored().selected_microphone, mic_name());
    // The stream was open in always-on mode, so the command had to reopen it, and the device now
    // in use proves that it did.
    EXPECT_EQ(manager->stream_info()->device.id, "pulseaudio:mic");
    ASSERT_TRUE(call("set_selected_microphone", R"({"deviceName":"default"})").ok);
    EXPECT_EQ(stored().selected_microphone, std::nullopt);
    ASSERT_TRUE(call("update_microphone_mode", R"({"alwaysOn":false})").ok);
    EXPECT_FALSE(manager->is_stream_open());
    // Only the exact "default" means the system default; with the stream closed nothing resolves it yet.
    ASSERT_TRUE(call("set_selected_microphone", R"({"deviceName":"Default"})").ok);
    EXPECT_EQ(stored().selected_microphone, std::optional<std::string>("Default"));
}

TEST_F(AudioCommands, SwitchingToAlwaysOnWithoutAMicrophoneFailsButKeepsTheSetting) {
    // No source at all: neither the pipe nor the null sink's monitor.
    server->pactl({"unload-module", "module-pipe-source"});
    // The sink has to go as well, because its monitor would still count as an input the manager
    // could open.
    server->pactl({"unload-module", "module-null-sink"});
    auto switched = call("update_microphone_mode", R"({"alwaysOn":true})");
    ASSERT_FALSE(switched.ok);
    EXPECT_TRUE(switched.body.starts_with(R"("Failed to update microphone mode: )")) << switched.body;
    // The two sides differ on purpose: the store keeps the wish for always-on, while the manager
    // stays in the mode that still works.
    EXPECT_TRUE(stored().always_on_microphone);
    EXPECT_EQ(manager->mode(), audio::MicrophoneMode::OnDemand);
}

TEST_F(AudioCommands, TheChannelIsStoredOnlyWhenTheManagerTookIt) {
    ASSERT_TRUE(call("set_selected_channel", R"({"channel":0})").ok);
    EXPECT_EQ(stored().selected_channel, std::optional<std::uint16_t>(0));
    // A running recording is what makes the manager refuse the next channel change.
    ASSERT_TRUE(manager->try_start_recording("transcribe", audio::VadGating::Off));
    auto refused = call("set_selected_channel", R"({"channel":null})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.body,
              R"("Failed to update channel selection: Cannot change the input channel while recording")");
    // Channel 0 from the first call is still stored, so the refused null never reached the
    // settings. After the recording is cancelled the same call goes through and clears it.
    EXPECT_EQ(stored().selected_channel, std::optional<std::uint16_t>(0));
    manager->cancel_recording();
    ASSERT_TRUE(call("set_selected_channel", R"({"channel":null})").ok);
    EXPECT_EQ(stored().selected_channel, std::nullopt);
    // 70000 is above 65535, the largest 16-bit value, so decoding fails before the manager is
    // asked.
    auto bad = call("set_selected_channel", R"({"channel":70000})");
    EXPECT_FALSE(bad.ok);
}

TEST_F(AudioCommands, TestSoundsPlayWhateverTheFeedbackSettingAndUnknownKindsPlayNothing) {
    // The rest proves something only while feedback is off, so this checks the default first.
    ASSERT_FALSE(stored().audio_feedback);
    const auto begun = std::chrono::steady_clock::now();
    auto played = call("play_test_sound", R"({"soundType":"start"})");
    ASSERT_TRUE(played.ok) << played.body;
    EXPECT_EQ(played.body, "null");
    // The command returns once the sound (0.29 s) has played.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(250));
    const auto unknown_begun = std::chrono::steady_clock::now();
    auto unknown = call("play_test_sound", R"({"soundType":"START"})");
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.body, "null");
    // Staying under the length of the sound shows that the wrongly cased kind played nothing,
    // although it was answered as a success.
    EXPECT_LT(std::chrono::steady_clock::now() - unknown_begun, std::chrono::milliseconds(250));
}

} // namespace
