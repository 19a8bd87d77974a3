// The table against a real application handle (on a private display): names, modes, answers.
#include "commands/table/command_table.h"
#include "commands/table/shell_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace {

using sonvera::commands::CommandTable;

// Carries the answering thread beside the answer, because the tests tell a synchronous command
// from a task by where its reply ran.
struct Answered {
    bool ok = false;
    std::string body;
    std::thread::id thread;
};

// One application handle serves the whole test process: the static is filled on the first call and
// shared afterwards. When creation fails, the failure is recorded in the test that came first and
// later calls get the same null handle without a second attempt.
std::shared_ptr<desktop::App> test_app() {
    static auto app = [] {
        auto created = desktop::App::create(desktop::Context{});
        EXPECT_TRUE(created) << (created ? "" : created.error());
        return created ? *created : nullptr;
    }();
    return app;
}

// Dispatches one call; the future holds the answer, the boolean whether the table had the name.
std::pair<bool, std::future<Answered>> call(const CommandTable & table, std::string name,
                                            std::string args = "{}") {
    // The reply callback shares ownership of the promise, since a task may answer after this
    // function has returned and its locals are gone.
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    desktop::Reply reply([promise](bool ok, std::string body, bool) {
        // The thread id is read inside the callback, so it names the thread that answers and not
        // the one that dispatched. A promise takes one value; a second reply to the same call
        // would throw std::future_error here.
        promise->set_value(Answered{ok, std::move(body), std::this_thread::get_id()});
    });
    bool found = table.invoke(desktop::Call{std::move(name), std::move(args), "main", test_app(), reply});
    return {found, std::move(future)};
}

// Pins the number of commands and the mode of forty of them: the 31 asynchronous ones and nine
// synchronous samples. Adding or removing a command description means changing the total here as
// well.
TEST(CommandTable, HoldsEveryCommandInItsMode) {
    auto table = CommandTable::from_descriptions();
    EXPECT_EQ(table.size(), 131u);
    const std::set<std::string> asynchronous = {"change_vad_backend_setting",
                                                "get_available_accelerators",
                                                "update_microphone_mode",
                                                "get_available_microphones",
                                                "set_selected_microphone",
                                                "get_available_output_devices",
                                                "play_test_sound",
                                                "get_microphone_channels",
                                                "set_selected_channel",
                                                "run_keyboard_diagnostic",
                                                "get_available_models",
                                                "get_model_info",
                                                "download_model",
                                                "download_language_detector",
                                                "delete_model",
                                                "delete_retired_model",
                                                "cancel_download",
                                                "set_active_model",
                                                "get_current_model",
                                                "get_transcription_model_status",
                                                "is_model_loading",
                                                "rescan_local_models",
                                                "get_history_entries",
                                                "toggle_history_entry_saved",
                                                "get_audio_file_path",
                                                "delete_history_entry",
                                                "transcribe_file",
                                                "update_history_limit",
                                                "update_recording_retention_period",
                                                "fetch_post_process_models",
                                                "change_post_process_api_key_setting"};
    // A set drops duplicates, so a name typed twice in the list above would show here as fewer
    // than 31 before the loop runs.
    ASSERT_EQ(asynchronous.size(), 31u);
    for (auto & name : asynchronous)
        EXPECT_EQ(table.is_asynchronous(name), true) << name;
    for (auto name :
         {"open_recordings_folder", "open_log_dir", "open_app_data_dir", "get_model_load_status", "is_laptop",
          "get_app_settings", "change_binding", "cancel_operation", "get_language_status"})
        EXPECT_EQ(table.is_asynchronous(name), false) << name;
}

// The names are near misses of get_app_settings: another case, a trailing space, one letter less,
// one letter more, and nothing at all. Only the boolean is checked; the future is never read,
// because a name the table lacks need not produce an answer.
TEST(CommandTable, MatchesNamesByExactBytesOnly) {
    auto table = CommandTable::from_descriptions();
    for (auto name : {"Get_app_settings", "get_app_settings ", "get_app_setting", "get_app_settingsx", ""}) {
        auto [found, answer] = call(table, name);
        EXPECT_FALSE(found) << '"' << name << '"';
    }
}

// Both commands still have the answer they get from the descriptions alone, as no handler is
// installed here. That leaves the mode as the only difference between them, seen in when the
// answer arrives and on which thread.
TEST(CommandTable, SynchronousAnswersBeforeReturningAndTasksAnswerFromTheRuntime) {
    auto table = CommandTable::from_descriptions();
    auto [found, answer] = call(table, "get_app_settings");
    ASSERT_TRUE(found);
    // A wait of zero seconds only asks whether the answer is already there, so it passes only if
    // the reply ran inside the dispatch. Being an assertion, it also keeps the blocking get()
    // below from hanging.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto sync = answer.get();
    EXPECT_FALSE(sync.ok);
    // The inner quotes belong to the expected text: an error body is a JSON string, not bare
    // words.
    EXPECT_EQ(sync.body, "\"get_app_settings is not available yet\"");
    EXPECT_EQ(sync.thread, std::this_thread::get_id());

    auto [async_found, async_answer] = call(table, "get_available_models");
    ASSERT_TRUE(async_found);
    // The ten seconds bound a stuck runtime and are not an expected duration; the wait returns as
    // soon as the task replies.
    ASSERT_EQ(async_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto task = async_answer.get();
    EXPECT_EQ(task.body, "\"get_available_models is not available yet\"");
    EXPECT_NE(task.thread, std::this_thread::get_id());
}

TEST(CommandTable, ArgumentAndStateErrorsNameTheKeyAndCommand) {
    auto table = CommandTable::from_descriptions();
    sonvera::commands::install_shell_commands(table);
    // Replaces the placeholder answer of an asynchronous command with one that depends on its
    // arguments, so that the error text of required_arg can be followed through to the reply.
    table.set_handler("set_active_model",
                      [](const sonvera::commands::Invocation & invocation) -> sonvera::commands::Answer {
                          auto model = sonvera::commands::required_arg(invocation, "modelId");
                          if (!model)
                              return std::unexpected(model.error());
                          return "null";
                      });
    // The key differs only in spelling, model_id against modelId, and must count as missing. The
    // message has to name both the command and the key in the form the caller should have sent.
    auto [found, missing] = call(table, "set_active_model", R"({"model_id":"x"})");
    ASSERT_TRUE(found);
    EXPECT_EQ(missing.get().body,
              "\"invalid args `modelId` for command `set_active_model`: command set_active_model "
              "missing required key modelId\"");
    // A key the handler does not ask for is ignored and does not fail the call.
    auto [present_found, present] = call(table, "set_active_model", R"({"modelId":"x","extra":1})");
    EXPECT_TRUE(present.get().ok);

    // Nothing in this test registers a transcription manager with the application, so the handler
    // from install_shell_commands must report the absent state as an error reply.
    auto [status_found, status] = call(table, "get_model_load_status");
    EXPECT_EQ(status.get().body,
              "\"state not managed for field `transcriptionManager` on command "
              "`get_model_load_status`. You must call `.manage()` before using this command\"");

    // Valid JSON that is an array cannot hold named arguments. Only the start of the message is
    // looked for, which leaves its detail free to change.
    auto [bad_found, bad] = call(table, "set_active_model", "[1]");
    auto refused = bad.get();
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.body.find("invalid args"), std::string::npos);
}

TEST(ShellCommands, LaptopMeansASystemBattery) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    auto root = std::filesystem::temp_directory_path() / ("power-" + std::to_string(getpid()));
    auto supply = [&](const char * name, const char * type, const char * scope) {
        std::filesystem::create_directories(root / name);
        std::ofstream(root / name / "type") << type << "\n";
        // A null scope leaves the file out altogether, which is a different case from an empty
        // file.
        if (scope)
            std::ofstream(root / name / "scope") << scope << "\n";
    };
    // Mains power and the battery of a wireless mouse, whose scope is Device, do not make a
    // laptop. BAT0 below has no scope file and does, even with the other two still present.
    supply("AC", "Mains", nullptr);
    supply("hid-mouse-battery", "Battery", "Device");
    EXPECT_FALSE(sonvera::commands::has_internal_battery(root));
    supply("BAT0", "Battery", nullptr);
    EXPECT_TRUE(sonvera::commands::has_internal_battery(root));
    // A folder that does not exist answers false and does not throw, as on a machine without that
    // class.
    EXPECT_FALSE(sonvera::commands::has_internal_battery(root / "missing"));
    std::filesystem::remove_all(root);
}

} // namespace
