// The text output step in a real application handle on an X server with a window manager, inserting
// into a GTK entry or a real xterm: every paste method, the clipboard put back only after the entry has
// read, the selection visible to xclip, the chord that a terminal pastes on, and the auto-submit keys in
// order.
#include "clipboard/app_ports.h"

#include "desktop/entry_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace sonvera;
using namespace std::chrono_literals;
using settings::PasteMethod;
using test_desktop::command_output;

constexpr const char * sentence = "naïve café 你好 — 1/2";

std::optional<std::string> clipboard_text() {
    return command_output({"xclip", "-o", "-selection", "clipboard"});
}

// Polls until the clipboard holds `wanted`. Each look is a read of a published transcript too, so the
// looks leave the reads time to go quiet.
bool clipboard_becomes(const std::string & wanted, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (clipboard_text() == wanted)
            return true;
        std::this_thread::sleep_for(300ms);
    }
    return false;
}

// A real application whose main loop runs on this thread while `body` runs on a worker, as the
// "paste" thread would.
void with_application(const std::function<void(desktop::App &)> & body) {
    auto created = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    auto synthesizer = key_synthesizer::open_x11_synthesizer();
    ASSERT_TRUE(synthesizer) << synthesizer.error();
    app->manage(std::make_shared<input::InputSimulatorState>(std::move(*synthesizer),
                                                             text_input_source::current_keyboard_layout));
    std::thread worker;
    app->run([&] {
        worker = std::thread([&] {
            body(*app);
            app->quit();
        });
    });
    worker.join();
}

clipboard::PasteOutcome deliver(desktop::App & app, const settings::AppSettings & s,
                                std::string text = sentence) {
    auto outcome = std::make_shared<std::optional<clipboard::PasteOutcome>>();
    clipboard::PasteReporting reporting;
    reporting.emit_transcription_complete = [outcome](clipboard::PasteOutcome o, std::uint64_t, auto) {
        *outcome = o;
    };
    auto ports = clipboard::text_output_ports(app, reporting);
    ports.get_settings = [s] { return std::expected<settings::AppSettings, std::string>(s); };
    clipboard::paste_on_main_thread(clipboard::PasteJob{std::move(text), clipboard::Clock::now(),
                                                        clipboard::Clock::now(), 0, nullptr, 0, 0},
                                    ports);
    return outcome->value_or(clipboard::PasteOutcome::failed);
}

struct MethodCase {
    PasteMethod method;
    bool reliable = false;
};

void PrintTo(const MethodCase & c, std::ostream * out) {
    *out << settings::debug_name(c.method) << (c.reliable ? " reliable" : "");
}

class EachPasteMethod : public testing::TestWithParam<MethodCase> {};

TEST_P(EachPasteMethod, DeliversTheTextExactlyAndGivesTheClipboardBack) {
    const auto scratch = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR"));
    settings::AppSettings s;
    s.paste_method = GetParam().method;
    s.reliable_paste = GetParam().reliable;
    if (s.paste_method == PasteMethod::external_script) {
        const auto script = scratch / "paste-script";
        // A user's script of the common kind: its argument onto the clipboard, then the paste chord.
        std::ofstream(script)
            << "#!/bin/sh\nprintf '%s' \"$1\" | xclip -selection clipboard -i && exec xdotool key ctrl+v\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        s.external_script_path = script.string();
    }
    ASSERT_TRUE(command_output({"xclip", "-i", "-selection", "clipboard"}, "earlier", false));
    // The entry binds Control+V and Shift+Insert; a terminal's Control+Shift+V is played by the client.
    std::vector<std::string> options;
    if (s.paste_method == PasteMethod::ctrl_shift_v)
        options = {"--slow-paste", "1"};
    test_desktop::EntryClient client(options);
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        EXPECT_EQ(deliver(app, s), clipboard::PasteOutcome::typed);
        EXPECT_EQ(client.settled_text(), sentence);
        // The script leaves its own clipboard behind; every other road gives the earlier one back.
        const std::string left = s.paste_method == PasteMethod::external_script ? sentence : "earlier";
        EXPECT_TRUE(clipboard_becomes(left)) << clipboard_text().value_or("<nothing>");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Methods, EachPasteMethod,
    testing::Values(MethodCase{PasteMethod::ctrl_v}, MethodCase{PasteMethod::shift_insert},
                    MethodCase{PasteMethod::ctrl_shift_v}, MethodCase{PasteMethod::ctrl_v, true},
                    MethodCase{PasteMethod::shift_insert, true}, MethodCase{PasteMethod::direct},
                    MethodCase{PasteMethod::external_script}),
    [](const auto & info) {
        return std::string(settings::debug_name(info.param.method)) + (info.param.reliable ? "Reliable" : "");
    });

class SlowTarget : public testing::TestWithParam<bool> {};

TEST_P(SlowTarget, TheClipboardComesBackOnlyAfterTheEntryHasReadIt) {
    settings::AppSettings s; // the shipped delays: 60 ms before and after the chord
    s.reliable_paste = GetParam();
    ASSERT_TRUE(command_output({"xclip", "-i", "-selection", "clipboard"}, "earlier", false));
    test_desktop::EntryClient client({"--slow-paste", "800"});
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        EXPECT_EQ(deliver(app, s), clipboard::PasteOutcome::typed);
        auto pasted = client.wait_for([](const nlohmann::json & r) { return r.contains("pasted"); });
        ASSERT_TRUE(pasted);
        EXPECT_EQ((*pasted)["pasted"], sentence);
        EXPECT_TRUE(clipboard_becomes("earlier"));
    });
}

INSTANTIATE_TEST_SUITE_P(Roads, SlowTarget, testing::Values(false, true),
                         [](const auto & info) { return info.param ? "Reliable" : "Legacy"; });

TEST(Clipboard, XclipReadsTheCopiedTranscript) {
    settings::AppSettings s;
    s.paste_method = PasteMethod::none;
    s.clipboard_handling = settings::ClipboardHandling::copy_to_clipboard;
    with_application([&](desktop::App & app) {
        EXPECT_EQ(deliver(app, s), clipboard::PasteOutcome::typed);
        EXPECT_EQ(clipboard_text(), sentence);
    });
}

// A real xterm whose shell takes exactly `bytes` bytes of input, raw, into a file. Stopped when dropped.
class Xterm {
public:
    Xterm(const std::filesystem::path & scratch, std::size_t bytes) : output_(scratch / "xterm-input") {
        std::filesystem::remove(output_);
        const auto ready = scratch / "xterm-ready";
        std::filesystem::remove(ready);
        const std::string shell = "stty raw -echo; : > '" + ready.string() + "'; head -c " +
                                  std::to_string(bytes) + " > '" + output_.string() + ".part' && mv '" +
                                  output_.string() + ".part' '" + output_.string() + "'; sleep 60";
        std::vector<std::string> args{"xterm", "-u8", "-title", "paste target", "-e", "/bin/sh", "-c", shell};
        std::vector<char *> argv;
        for (auto & arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "xterm", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        for (int i = 0; i < 300 && pid_ > 0 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(100ms);
        started_ = std::filesystem::exists(ready);
    }
    Xterm(const Xterm &) = delete;
    Xterm & operator=(const Xterm &) = delete;
    ~Xterm() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_; }
    // What the shell received, once it has all of it.
    std::optional<std::string> received(std::chrono::milliseconds limit = 20s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(output_)) {
                std::ifstream in(output_, std::ios::binary);
                return std::string((std::istreambuf_iterator<char>(in)), {});
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
    bool started_ = false;
};

std::optional<std::string> primary_text() {
    return command_output({"xclip", "-o", "-selection", "primary"});
}

bool primary_becomes(const std::string & wanted) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
        if (primary_text() == wanted)
            return true;
        std::this_thread::sleep_for(300ms);
    }
    return false;
}

// Terminals paste the PRIMARY selection on Shift+Insert, and take Control+V as a literal ^V: with
// xterm in front every chord method pastes the text into the terminal's program, by either road, and
// both selections hold what they held before.
class IntoXterm : public testing::TestWithParam<MethodCase> {};

TEST_P(IntoXterm, TheTextReachesTheShellAndBothSelectionsComeBack) {
    const auto scratch = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR"));
    settings::AppSettings s;
    s.paste_method = GetParam().method;
    s.reliable_paste = GetParam().reliable;
    ASSERT_TRUE(command_output({"xclip", "-i", "-selection", "clipboard"}, "earlier", false));
    ASSERT_TRUE(command_output({"xclip", "-i", "-selection", "primary"}, "selected before", false));
    Xterm terminal(scratch, std::string(sentence).size());
    ASSERT_TRUE(terminal.started());
    // The window manager gives the new terminal the focus.
    ASSERT_TRUE(command_output(
        {"xdotool", "search", "--sync", "--name", "paste target", "windowactivate", "--sync"}));
    with_application([&](desktop::App & app) {
        EXPECT_EQ(deliver(app, s), clipboard::PasteOutcome::typed);
        EXPECT_EQ(terminal.received(), sentence);
        EXPECT_TRUE(primary_becomes("selected before")) << primary_text().value_or("<nothing>");
        EXPECT_TRUE(clipboard_becomes("earlier")) << clipboard_text().value_or("<nothing>");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Methods, IntoXterm,
    testing::Values(MethodCase{PasteMethod::shift_insert}, MethodCase{PasteMethod::ctrl_v},
                    MethodCase{PasteMethod::ctrl_v, true}, MethodCase{PasteMethod::shift_insert, true}),
    [](const auto & info) {
        return std::string(settings::debug_name(info.param.method)) + (info.param.reliable ? "Reliable" : "");
    });

class AutoSubmitKeys
    : public testing::TestWithParam<std::pair<settings::AutoSubmitKey, std::vector<std::string>>> {};

TEST_P(AutoSubmitKeys, ArriveInOrderAfterTheText) {
    settings::AppSettings s;
    s.paste_method = PasteMethod::direct;
    s.auto_submit = true;
    s.auto_submit_key = GetParam().first;
    test_desktop::EntryClient client;
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        EXPECT_EQ(deliver(app, s, "ok"), clipboard::PasteOutcome::typed);
        ASSERT_TRUE(client.wait_for([](const nlohmann::json & r) {
            return r.value("key", "") == "release" && r.value("name", "") == "Return";
        }));
        EXPECT_EQ(client.settled_text(), "ok");
        std::vector<std::string> keys;
        bool after_text = false;
        for (auto & report : client.reports()) {
            if (!report.contains("key"))
                continue;
            const auto line = report["key"].get<std::string>() + " " + report["name"].get<std::string>();
            if (line == "release k")
                after_text = true;
            else if (after_text)
                keys.push_back(line);
        }
        EXPECT_EQ(keys, GetParam().second);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AutoSubmitKeys,
    testing::Values(std::pair{settings::AutoSubmitKey::enter,
                              std::vector<std::string>{"press Return", "release Return"}},
                    std::pair{settings::AutoSubmitKey::ctrl_enter,
                              std::vector<std::string>{"press Control_L", "press Return", "release Return",
                                                       "release Control_L"}},
                    std::pair{settings::AutoSubmitKey::cmd_enter,
                              std::vector<std::string>{"press Super_L", "press Return", "release Return",
                                                       "release Super_L"}}),
    [](const auto & info) { return std::string(settings::json_name(info.param.first)); });

} // namespace
