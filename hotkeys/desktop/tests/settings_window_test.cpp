// Recorded keys in a real application window: only the settings window's page hears them, and a
// reload or a close of that window ends the recording.
#include "../../tests/x_client.h"
#include "hotkeys/desktop_settings_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <mutex>
#include <thread>

namespace hotkeys {
namespace {

using testing::eventually;
using testing::FakeInput;

// An X keycode, which the expected events below name "a".
constexpr std::uint8_t letter_a = 38;

// The page calls "ready" only after its listen request has resolved, so a ready count of 1 means
// that keys sent from then on can be heard. Each event it hears comes back as a "seen" call.
const char * page = R"(<!doctype html><html><body><script>
const invoke = (cmd, args = {}) => window.__SONVERA_IPC__.invoke(cmd, args);
window.__SONVERA_IPC_CALLBACK__ = (id, data) => invoke("seen", { payload: data.payload });
invoke("plugin:event|listen", { event: "tarvo-keys-event", target: { kind: "Any" }, handler: 1 })
  .then(() => invoke("ready"));
</script></body></html>)";

// Filled by the command handler and read by the driver thread, hence the mutex around each access.
struct Pages {
    std::mutex mutex;
    std::map<std::string, int> ready;
    std::map<std::string, std::vector<std::string>> seen;
    int ready_count(const std::string & label) {
        std::lock_guard lock(mutex);
        return ready[label];
    }
    std::vector<std::string> seen_by(const std::string & label) {
        std::lock_guard lock(mutex);
        return seen[label];
    }
};

// Runs `work` on the main thread and waits for its result. The wait makes the reference captures
// valid; calling it from the main thread would block the loop it waits for. `work` must return a
// value, since set_value is given one.
template <class F> auto on_main(const desktop::AppHandle & app, F work) {
    std::promise<decltype(work())> done;
    auto result = done.get_future();
    app->post_to_main([&] { done.set_value(work()); });
    return result.get();
}

TEST(DesktopSettingsWindow, OnlyTheSettingsPageHearsKeysAndAReloadOrCloseEndsTheRecording) {
    desktop::Context context;
    context.package = {"Keys", "1.0.0", "org.example.Keys", "keys"};
    context.assets = [](std::string_view) -> std::expected<desktop::Asset, std::string> {
        return desktop::Asset{page, "text/html"};
    };
    // Both windows may listen, so silence in the overlay comes from the event's target and not
    // from a refused subscription.
    context.access.allowed["plugin:event|listen"] = {"main", "overlay"};
    // The process id keeps simultaneous runs out of each other's data.
    auto data = std::filesystem::temp_directory_path() / ("keys-" + std::to_string(getpid()));
    context.website_data_dir = data;
    auto created = desktop::App::create(context);
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    Pages pages;
    app->set_command_handler([&](desktop::Call call) {
        std::lock_guard lock(pages.mutex);
        if (call.command == "ready")
            ++pages.ready[call.window_label];
        else if (call.command == "seen")
            pages.seen[call.window_label].push_back(nlohmann::json::parse(call.args_json)["payload"].dump());
        else
            return false;
        call.reply.resolve("null");
        return true;
    });

    std::atomic<int> resumed{0};
    std::vector<std::string> heard, after_reload;
    bool ended_on_reload = false, ended_on_close = false;
    std::thread driver;
    app->run([&] {
        for (auto label : {"main", "overlay"})
            if (auto made = app->create_window({.label = label, .url = "/", .title = label, .visible = true});
                !made)
                ADD_FAILURE() << made.error();
        // Ends the main loop if the driver gets stuck; the leading + turns the lambda into the
        // plain function pointer GLib takes.
        g_timeout_add_seconds(
            60,
            +[](gpointer app) {
                ADD_FAILURE() << "timed out";
                static_cast<desktop::App *>(app)->quit(1);
                return G_SOURCE_REMOVE;
            },
            app.get());
        // The steps block while waiting for the pages, so they run beside the main loop and not on
        // it.
        driver = std::thread([&] {
            eventually([&] { return pages.ready_count("main") == 1 && pages.ready_count("overlay") == 1; },
                       std::chrono::seconds(30));
            // GTK calls belong on the main thread, so the window is looked up there.
            auto window = on_main(app, [&] { return DesktopSettingsWindow::watch(app, "main"); });
            if (!window) {
                ADD_FAILURE() << window.error();
                return app->post_to_main([&] { app->quit(1); });
            }
            auto state = TarvoKeysState::start([](const std::string &, const std::string &, bool) {});
            // The resume hook counts finished recordings: 1 after the reload, 2 after the hide.
            RecordingHooks hooks{.key_library_selected = [] { return true; },
                                 .secure_input_refuses = [] { return false; },
                                 .suspend_all_shortcuts = [] {},
                                 .resume_all_shortcuts = [&] { ++resumed; },
                                 .window = *window};
            if (auto started = start_tarvo_keys_recording(hooks, state.get(), "transcribe"); !started)
                ADD_FAILURE() << started.error();
            FakeInput().tap(letter_a).send();
            // One tap is a press and a release, so two events are due.
            eventually([&] { return pages.seen_by("main").size() == 2; });
            heard = pages.seen_by("main");

            // The load start raises the page number, which is what should end the recording.
            on_main(app, [&] {
                webkit_web_view_reload(WEBKIT_WEB_VIEW(
                    gtk_bin_get_child(GTK_BIN(static_cast<GtkWidget *>(app->native_window("main"))))));
                return true;
            });
            ended_on_reload = eventually([&] { return !state->recording_active && resumed == 1; });
            // The reloaded page must be listening again before the next tap; otherwise its silence
            // would prove nothing.
            eventually([&] { return pages.ready_count("main") == 2; });
            FakeInput().tap(letter_a).send();
            // An event that should not come cannot be waited for, so a fixed pause gives a stray
            // one time to arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // The list is not cleared by the reload, so it should still hold just the first two
            // events.
            after_reload = pages.seen_by("main");

            // A new recording must start after the reload, or the hide below would have nothing to
            // end.
            if (auto started = start_tarvo_keys_recording(hooks, state.get(), "transcribe"); !started)
                ADD_FAILURE() << started.error();
            // has_value gives on_main a plain bool to return.
            on_main(app, [&] { return app->hide_window("main").has_value(); });
            ended_on_close = eventually([&] { return !state->recording_active && resumed == 2; });
            // The key state is released before the main loop is told to quit.
            state.reset();
            app->post_to_main([&] { app->quit(0); });
        });
    });
    // The driver writes the results checked below, so it must have finished before they are read.
    driver.join();
    std::filesystem::remove_all(data);

    // The payloads were parsed and dumped again, so their keys stand in alphabetical order without
    // spaces.
    std::vector<std::string> want = {
        R"({"hotkey_string":"a","is_key_down":true,"key":"a","modifiers":[]})",
        R"({"hotkey_string":"a","is_key_down":false,"key":"a","modifiers":[]})",
    };
    EXPECT_EQ(heard, want);
    EXPECT_TRUE(pages.seen_by("overlay").empty());
    EXPECT_TRUE(ended_on_reload);
    EXPECT_EQ(after_reload.size(), 2u);
    EXPECT_TRUE(ended_on_close);
}

} // namespace
} // namespace hotkeys
