// The application's own commands through the real command table, on a settings file and a models folder
// of their own.
#include "app/app_commands.h"
#include "app/sound_settings.h"

#include "command_descriptions/type_description.h"
#include "commands/models_table/model_services.h"
#include "data_location/data_location.h"
#include "logging/levels.h"
#include "managers/model/model_manager.h"
#include "settings/secret_store.h"
#include "settings/store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace sonvera::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What a command replied: `ok` tells resolved from rejected, and `body` is the raw text of the
// answer or error.
struct Answered {
    bool ok = false;
    std::string body;
};

// A real application handle with the settings in a fresh data folder and the full command table.
class AppCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folders;
        // whatever an earlier run left under the same name is removed first.
        data = fs::path(::testing::TempDir()) / ("app-commands-" + std::to_string(::getpid()));
        fs::remove_all(data);
        fs::create_directories(data);
        auto created = desktop::App::create(desktop::Context{});
        ASSERT_TRUE(created) << created.error();
        app = *created;
        env = std::make_shared<settings::SettingsEnvironment>();
        env->store_path = settings::settings_store_path(data, std::nullopt);
        // A plain pointer to the fixture's member: API keys stay in memory and the environment
        // does not own the store.
        env->secrets = &secrets;
        env->system_languages = {"en-US"};
        app->manage(env);
        table = commands::CommandTable::from_descriptions();
        install_commands(table);
    }
    void TearDown() override { fs::remove_all(data); }

    // The reply writes into a local by reference, so this helper fits only commands that reply
    // before invoke returns. The expectation on invoke reports the command's name when the table
    // does not take the call.
    Answered call(const std::string & name, json args = json::object()) {
        Answered answer;
        desktop::Reply reply([&answer](bool ok, std::string body, bool) { answer = {ok, std::move(body)}; });
        EXPECT_TRUE(table.invoke(desktop::Call{name, args.dump(), "main", app, reply})) << name;
        return answer;
    }
    // Reads through the settings environment and not through a command, so a test can check what
    // was really stored against what the command answered.
    settings::AppSettings stored() { return settings::get_settings(*env).value(); }

    fs::path data;
    // Declared before `app` and `env` and so destroyed after them, because the environment points
    // at it.
    settings::MemorySecretStore secrets;
    std::shared_ptr<desktop::App> app;
    std::shared_ptr<settings::SettingsEnvironment> env;
    commands::CommandTable table;
};

// The table answers "not available yet" for a command nobody installed; the page may invoke every one.
TEST_F(AppCommands, EveryCommandThePageMayInvokeHasItsHandler) {
    // Compared with an empty list rather than tested for emptiness, so that a failure prints the
    // names of the commands without a handler.
    EXPECT_EQ(table.unhandled(), std::vector<std::string>{});
    EXPECT_EQ(table.size(), command_descriptions::command_descriptions().size());
}

// The stored limit is set to 7, a value the defaults must not have; otherwise the two answers
// could not be told apart. The second read of the store shows that asking for the defaults did not
// write them.
TEST_F(AppCommands, SettingsAnswerTheStoreAndTheDefaultsLeaveItAlone) {
    ASSERT_TRUE(settings::update_settings(*env, [](settings::AppSettings & s) { s.history_limit = 7; }));
    auto current = call("get_app_settings");
    ASSERT_TRUE(current.ok) << current.body;
    EXPECT_EQ(json::parse(current.body)["history_limit"], 7);
    auto defaults = call("get_default_settings");
    ASSERT_TRUE(defaults.ok) << defaults.body;
    EXPECT_NE(json::parse(defaults.body)["history_limit"], 7);
    EXPECT_EQ(stored().history_limit, 7u);
    EXPECT_TRUE(call("complete_onboarding").ok);
    EXPECT_TRUE(stored().onboarding_completed);
}

TEST_F(AppCommands, TheSettingsAnswerTellsWhetherAKeyIsStoredButNeverTheKey) {
    ASSERT_TRUE(settings::update_settings(*env, [](settings::AppSettings & s) {
        s.post_process_api_keys["openai"] = "sk-live-secret-value";
        s.post_process_api_keys["anthropic"] = "";
    }));
    auto current = call("get_app_settings");
    ASSERT_TRUE(current.ok) << current.body;
    // The search covers the whole answer, so the key may not turn up in some other field either.
    EXPECT_EQ(current.body.find("sk-live-secret-value"), std::string::npos);
    const json keys = json::parse(current.body)["post_process_api_keys"];
    // A stored key is answered as some non-empty text and an empty one stays empty, which is how
    // the page can tell them apart.
    EXPECT_NE(keys["openai"], "");
    EXPECT_EQ(keys["anthropic"], "");
    // The stored key is untouched.
    EXPECT_EQ(stored().post_process_api_keys.at("openai"), "sk-live-secret-value");
}

TEST_F(AppCommands, SetLogLevelTakesLowerCaseNamesAndOneToFive) {
    struct Case {
        json level;
        int file_level; // 0: refused
    };
    // Names and numbers meet on one scale: number 1 is trace (file level 5) and number 5 is error
    // (file level 1). The refused rows cover both ends just outside the range, a name in capitals,
    // a boolean, a fraction and null.
    const std::vector<Case> cases = {{"warn", 2}, {1, 5}, {5, 1}, {"trace", 5},
                                     {0, 0},      {6, 0}, {"WARN", 0}, {true, 0}, {2.5, 0}, {nullptr, 0}};
    for (const auto & c : cases) {
        // 9 lies outside the levels 1 to 5, so finding it afterwards proves that a refused call
        // left the switch alone. The stored level is reset to info, which no accepted row expects,
        // for the same reason.
        logging::FILE_LOG_LEVEL.store(9);
        ASSERT_TRUE(settings::update_settings(*env, [](settings::AppSettings & s) { s.log_level = settings::LogLevel::info; }));
        auto answer = call("set_log_level", {{"level", c.level}});
        EXPECT_EQ(answer.ok, c.file_level != 0) << c.level << ": " << answer.body;
        EXPECT_EQ(logging::FILE_LOG_LEVEL.load(), c.file_level ? c.file_level : 9) << c.level;
        // Undoes the "5 minus the setting's number" rule: file level 2 gives 3, which is warn.
        const auto expected = c.file_level ? static_cast<settings::LogLevel>(5 - c.file_level) : settings::LogLevel::info;
        EXPECT_EQ(stored().log_level, expected) << c.level;
        if (!answer.ok) {
            EXPECT_NE(answer.body.find("invalid args `level` for command `set_log_level`"), std::string::npos)
                << answer.body;
        }
    }
}

TEST_F(AppCommands, DeviceChoicesStoreNullOnlyForExactlyDefault) {
    struct Case {
        std::string setter, getter, name;
        // A pointer to the member lets one loop check a different setting for each row.
        std::optional<std::string> settings::AppSettings::*field;
        std::optional<std::string> stored;
        std::string read_back;
    };
    // Only the exact text "default" is stored as null, and it reads back as "default". "Default"
    // with a capital and the empty text are kept as they are and read back unchanged.
    const std::vector<Case> cases = {
        {"set_selected_output_device", "get_selected_output_device", "default",
         &settings::AppSettings::selected_output_device, std::nullopt, "default"},
        {"set_clamshell_microphone", "get_clamshell_microphone", "Default", &settings::AppSettings::clamshell_microphone,
         "Default", "Default"},
        {"set_selected_output_device", "get_selected_output_device", "", &settings::AppSettings::selected_output_device,
         "", ""},
    };
    for (const auto & c : cases) {
        ASSERT_TRUE(call(c.setter, {{"deviceName", c.name}}).ok) << c.name;
        EXPECT_EQ(stored().*c.field, c.stored) << c.name;
        EXPECT_EQ(call(c.getter).body, json(c.read_back).dump()) << c.name;
    }
    // This device was never set in the test, so it shows what the getter answers for an untouched
    // setting.
    EXPECT_EQ(call("get_selected_microphone").body, "\"default\"");
    EXPECT_FALSE(call("set_clamshell_microphone", {{"deviceName", 3}}).ok);
}

TEST_F(AppCommands, FixedAnswersCustomSoundsAndTheUnloadTimeout) {
    EXPECT_EQ(call("get_windows_microphone_permission_status").body,
              R"({"supported":false,"overall_access":"unknown","device_access":"unknown","app_access":"unknown","desktop_app_access":"unknown"})");
    // The sound check looks in the folder the application resolves for itself and not in the
    // fixture's `data`, so the files are placed there. An old stop sound is removed first, and the
    // start sound is deleted again afterwards.
    auto app_data = data_location::resolve_app_data_dir();
    ASSERT_TRUE(app_data) << app_data.error();
    fs::create_directories(*app_data);
    fs::remove(*app_data / "custom_stop.wav");
    std::ofstream(*app_data / "custom_start.wav") << "RIFF";
    EXPECT_EQ(call("check_custom_sounds").body, R"({"start":true,"stop":false})");
    fs::remove(*app_data / "custom_start.wav");

    ASSERT_TRUE(call("set_model_unload_timeout", {{"timeout", "min15"}}).ok);
    EXPECT_EQ(stored().model_unload_timeout, settings::ModelUnloadTimeout::min15);
    // "min3" is not a known timeout. The call has to be refused and min15 from the call before has
    // to survive.
    EXPECT_FALSE(call("set_model_unload_timeout", {{"timeout", "min3"}}).ok);
    EXPECT_EQ(stored().model_unload_timeout, settings::ModelUnloadTimeout::min15);
}

TEST_F(AppCommands, ModelStateRetiredModelsAndTheUnloadRefusal) {
    // Asked before the model services are registered, the command must answer with a text that
    // names the missing state; after registration the same call reports that no model is loaded.
    EXPECT_NE(call("get_model_load_status").body.find("transcriptionManager"), std::string::npos);
    ASSERT_TRUE(commands::manage_model_services(app, data));
    EXPECT_EQ(call("get_model_load_status").body, R"({"is_loaded":false,"current_model":null})");

    EXPECT_EQ(call("get_retired_models").body, "[]");
    // A file with the old model's name is enough to list it as retired; these few bytes are no
    // real model.
    std::ofstream(data / "models" / "giga-am-v3.int8.onnx") << "old";
    EXPECT_EQ(call("get_retired_models").body,
              R"([{"id":"gigaam-v3-e2e-ctc","name":"GigaAM v3","size_mb":151,"replacement_repo":"sonvera/gigaam-v3-e2e-ctc-gguf"}])");

    auto manager = app->state<transcription::TranscriptionManager>();
    // Set by hand to stand for a running file transcription, which must block the unload; once
    // cleared, the same command succeeds.
    manager->jobs_active = true;
    EXPECT_EQ(call("unload_model_manually").body, "\"The model can't change while a file is transcribing\"");
    manager->jobs_active = false;
    EXPECT_TRUE(call("unload_model_manually").ok);
}

// The catalog's detector knows Arabic and English; this model lists both and cannot detect either.
TEST_F(AppCommands, LanguageStatusAsksForTheCatalogsDetectorUntilItsFileIsThere) {
    ASSERT_TRUE(commands::manage_model_services(app, data));
    ASSERT_TRUE(settings::update_settings(*env, [](settings::AppSettings & s) {
        s.selected_language = "auto";
        s.spoken_languages = {"ar", "en"};
    }));
    // The model is found by its properties and not by a fixed id. If several fit, the last one is
    // taken; if none does, the assertion below stops the test before an empty id is used.
    std::string id;
    for (const auto & info : app->state<models::ModelManager>()->get_available_models())
        if (info.supported_languages == std::vector<std::string>{"ar", "en"} && !info.supports_language_detection)
            id = info.id;
    ASSERT_FALSE(id.empty());
    const json model = {{"modelId", id}};
    EXPECT_EQ(call("get_language_status", model).body, R"({"kind":"detector_missing","fallback":"ar"})");
    // The presence of the file under the detector's name changes the answer to "auto"; its content
    // here is only a placeholder.
    std::ofstream(data / "models" / "lang-id-voxlingua107-ecapa-F16.gguf") << "detector";
    EXPECT_EQ(call("get_language_status", model).body, R"({"kind":"auto"})");
    // With a single spoken language there is nothing left to detect, so the status names that
    // language and gives the reason, although the detector's file is there.
    ASSERT_TRUE(settings::update_settings(*env, [](settings::AppSettings & s) { s.spoken_languages = {"ar"}; }));
    EXPECT_EQ(call("get_language_status", model).body,
              R"({"kind":"auto_unavailable","language":"ar","reason":{"kind":"one_language"}})");
}

// Restores an environment variable when the test ends.
struct ScopedEnv {
    // The old value is copied before setenv replaces it, since the pointer from getenv may not
    // stay valid after that.
    ScopedEnv(const char * name, const std::string & value) : name(name) {
        if (const char * old = std::getenv(name))
            before = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set before is removed again, which differs from setting it to an
    // empty text.
    ~ScopedEnv() {
        if (before)
            ::setenv(name, before->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Only the pointer is kept, so the name must outlive this object, as a string literal does.
    const char * name;
    std::optional<std::string> before;
};

TEST(SoundSettings, TheDesktopsOwnSettingsComeFirstThenAnyInstalledMixer) {
    // Builds a finder that knows just the listed programs, so the cases do not depend on what the
    // machine has installed. The list is captured by copy because the finder outlives the call
    // that made it.
    auto only = [](std::vector<std::string> programs) {
        return [programs](std::string_view p) {
            return std::find(programs.begin(), programs.end(), p) != programs.end();
        };
    };
    using Argv = std::vector<std::string>;
    struct Case {
        const char * desktop;
        std::vector<std::string> installed;
        std::optional<Argv> command;
    } cases[] = {
        {"GNOME", {"gnome-control-center", "pavucontrol"}, Argv{"gnome-control-center", "sound"}},
        {"ubuntu:GNOME", {"gnome-control-center"}, Argv{"gnome-control-center", "sound"}},
        {"KDE", {"systemsettings5"}, Argv{"systemsettings5", "kcm_pulseaudio"}},
        {"X-Cinnamon", {"cinnamon-settings"}, Argv{"cinnamon-settings", "sound"}},
        {"XFCE", {"pavucontrol"}, Argv{"pavucontrol", "--tab=4"}},
        {"KDE", {"pavucontrol"}, Argv{"pavucontrol", "--tab=4"}},
        {"", {"gnome-control-center"}, Argv{"gnome-control-center", "sound"}},
        {"GNOME", {}, std::nullopt},
        {"", {"xdg-open"}, std::nullopt},
    };
    // The rows cover each way through the choice. KDE with only pavucontrol falls through to the
    // general mixers; an empty desktop name skips the desktop table, yet still finds
    // gnome-control-center among the mixers; xdg-open is in neither table and gives no command.
    for (const auto & c : cases)
        EXPECT_EQ(sound_settings_command(c.desktop, only(c.installed)), c.command) << c.desktop;
}

// The real command starts the desktop's settings program from PATH, or answers an error the page shows.
TEST_F(AppCommands, MicrophonePrivacySettingsOpenTheDesktopsSoundSettings) {
    auto bin = data / "bin";
    fs::create_directories(bin);
    auto started = data / "started";
    {
        // The inner block closes the script before it is started: Linux refuses to execute a file
        // that is still open for writing, and the text might not be flushed yet.
        std::ofstream script(bin / "gnome-control-center");
        // The script writes its arguments to a temporary file and then renames it, so `started`
        // appears only when complete and the wait below cannot read half of it. mv is called by
        // its full path because PATH will hold nothing but the test's folder.
        script << "#!/bin/sh\nprintf '%s' \"$*\" > '" << (started.string() + ".tmp") << "'\n/bin/mv '"
               << (started.string() + ".tmp") << "' '" << started.string() << "'\n";
    }
    fs::permissions(bin / "gnome-control-center", fs::perms::owner_all);
    // PATH is narrowed to the test's folder, so a real settings program on the machine can neither
    // be started nor make the later failure case pass.
    ScopedEnv path("PATH", bin.string());
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");

    auto answer = call("open_microphone_privacy_settings");
    ASSERT_TRUE(answer.ok) << answer.body;
    // The program runs as a separate process, so the test polls for its file: at most 500 rounds
    // of 20 ms, about ten seconds.
    for (int i = 0; i < 500 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(started);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args, "sound");

    // With the script gone, PATH holds neither the desktop's program nor a general mixer, so the
    // command has to answer an error.
    fs::remove(bin / "gnome-control-center");
    answer = call("open_microphone_privacy_settings");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("No sound settings application"), std::string::npos) << answer.body;
}

} // namespace
} // namespace sonvera::app
