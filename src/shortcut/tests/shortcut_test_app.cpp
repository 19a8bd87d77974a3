/*
 * Drives a real application for the shortcut tests: settings live in a temporary folder, xdotool
 * sends the keys, and the coordinator's channel is read back in place of a running coordinator.
 * Application events are handled only while the GLib main loop is turned, so a test has to wait
 * through wait_for, settle or tap; a plain sleep would deliver nothing. The remaining helpers hold
 * a key grab over a separate X connection and collect the lines of one log target, each for as
 * long as the object lives.
 */
#include "shortcut_test_app.h"

#include "commands/settings_table/log.h"
#include "settings/store.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/Xlib.h>

namespace sonvera::shortcut::testing {

namespace tc = transcription_coordinator;

TestApp::TestApp(const std::function<void(settings::AppSettings &)> & change_first) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/sonvera-shortcuts-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto created = desktop::App::create(desktop::Context{});
    if (!created)
        ADD_FAILURE() << created.error();
    app_ = *created;
    auto env = std::make_shared<settings::SettingsEnvironment>();
    env->store_path = dir_ / settings::settings_store_file_name;
    // The environment keeps the address of a member, so secrets_ has to outlive the application;
    // it is declared before app_ for that order.
    env->secrets = &secrets_;
    app_->manage(env);
    // Runs after the environment is managed, since change looks it up through the application.
    if (change_first)
        change(change_first);
    // The sender goes to the application and the receiver stays here, which lets take_inputs see
    // what the shortcuts send.
    auto ends = tc::make_coordinator_channel();
    receiver_.emplace(std::move(ends.receiver));
    app_->manage(std::make_shared<tc::TranscriptionCoordinator>(std::move(ends.sender)));
}

// Pending events run while the application still exists; then it is dropped before its settings
// folder is deleted. The error code overload keeps a failed deletion from throwing out of the
// destructor.
TestApp::~TestApp() {
    settle(std::chrono::milliseconds(50));
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

settings::AppSettings TestApp::stored() {
    auto record = settings::get_settings(*app_->state<settings::SettingsEnvironment>());
    EXPECT_TRUE(record) << record.error();
    // After a failed read the test is already marked as failed, and defaults let it carry on.
    return record ? *record : settings::AppSettings{};
}

void TestApp::change(const std::function<void(settings::AppSettings &)> & change) {
    auto done = settings::update_settings(*app_->state<settings::SettingsEnvironment>(), change);
    EXPECT_TRUE(done) << done.error();
}

std::vector<tc::CoordinatorInput> TestApp::take_inputs() {
    for (;;) {
        // A deadline of now turns the receive into a poll, so the loop ends once no message is
        // waiting. Messages other than inputs are discarded.
        auto next = receiver_->receive(tc::Clock::now());
        auto * message = std::get_if<tc::CoordinatorMessage>(&next);
        if (!message)
            break;
        if (auto * input = std::get_if<tc::CoordinatorInput>(message))
            pending_.push_back(*input);
    }
    return std::exchange(pending_, {});
}

bool TestApp::wait_for(const std::function<bool()> & done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested first, so one that already holds returns true without turning the
    // loop at all.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // FALSE means do not block: all ready events are handled, then a short sleep keeps the
        // wait from spinning.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TestApp::settle(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    // The limit is a second longer than the time asked for, so the condition normally ends the
    // wait, not the limit.
    wait_for([&] { return std::chrono::steady_clock::now() > end; }, time + std::chrono::seconds(1));
}

std::vector<tc::CoordinatorInput> TestApp::tap(const std::string & keys) {
    EXPECT_TRUE(xdotool({"key", keys}));
    std::vector<tc::CoordinatorInput> seen;
    wait_for(
        [&] {
            // take_inputs empties the queue on each poll, so the inputs must be gathered across
            // polls. The first release ends the wait.
            for (auto & input : take_inputs())
                seen.push_back(input);
            return std::ranges::any_of(seen, [](auto & i) { return !i.is_pressed; });
        },
        std::chrono::seconds(5));
    // Catches what arrives after the release, so a combination delivered twice shows up in the
    // count.
    settle(std::chrono::milliseconds(100));
    for (auto & input : take_inputs())
        seen.push_back(input);
    return seen;
}

bool xdotool(std::initializer_list<std::string> arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers refer into argv, which must not change from here on; execvp needs the closing
    // null.
    std::vector<char *> raw;
    for (auto & a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(raw[0], raw.data());
        // Reached only if xdotool could not be started. _exit skips the exit handlers and buffers
        // inherited from the test process, and the nonzero code makes the caller get false.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ForeignGrab::ForeignGrab(const std::string & keysym, unsigned modifiers) : modifiers_(modifiers) {
    auto * display = XOpenDisplay(nullptr);
    display_ = display;
    if (!display) {
        ADD_FAILURE() << "no X display";
        return;
    }
    keycode_ = XKeysymToKeycode(display, XStringToKeysym(keysym.c_str()));
    XGrabKey(display, static_cast<int>(keycode_), modifiers, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
    // Xlib only queues the grab; the sync waits until the server has handled it, so the grab
    // stands when the constructor returns.
    XSync(display, False);
}

ForeignGrab::~ForeignGrab() {
    // Null when the display could not be opened, in which case there is no grab to release.
    if (auto * display = static_cast<Display *>(display_)) {
        XUngrabKey(display, static_cast<int>(keycode_), modifiers_, DefaultRootWindow(display));
        XCloseDisplay(display);
    }
}

TargetLog::TargetLog(std::string_view target)
    : target_(target), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)) {
    // Level, space, text: an error line reads "error Failed to ...", the form that has() compares
    // in full.
    sink_->set_pattern("%l %v");
    auto & log = commands::target_log(target_);
    log.sinks().push_back(sink_);
    log.set_level(spdlog::level::debug);
}

TargetLog::~TargetLog() {
    std::erase(commands::target_log(target_).sinks(), sink_);
}

std::vector<std::string> TargetLog::lines() const {
    auto all = sink_->last_formatted();
    // The sink's formatted lines carry a line ending, which would defeat the exact comparison in
    // has().
    for (auto & line : all)
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
    return all;
}

bool TargetLog::has(const std::string & line) const {
    auto all = lines();
    return std::ranges::find(all, line) != all.end();
}

} // namespace sonvera::shortcut::testing
