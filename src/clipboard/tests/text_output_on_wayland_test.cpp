// The text output step in a real application handle inside a headless Sway, inserting into a
// Wayland-native GTK entry: direct typing and the paste chords through wtype, the Wayland clipboard
// given back or kept as the clipboard handling says, and the errors of a missing tool.
#include "clipboard/app_ports.h"
#include "clipboard/typing_roads.h"
#include "typing_tools/choice.h"

#include "desktop/entry_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace sonvera;
using namespace std::chrono_literals;
using settings::PasteMethod;
using test_desktop::command_output;

// Without --no-newline wl-paste may add a line break and the exact comparisons would fail. The
// tests expect an empty clipboard to read as no value.
std::optional<std::string> clipboard_text() {
    return command_output({"wl-paste", "--no-newline"});
}

// Polls every 100 ms and returns on the first match, so it shows that the wanted content appeared,
// not that it stays. Passing std::nullopt waits for an empty clipboard. A limit of zero returns
// false without reading at all.
bool clipboard_becomes(const std::optional<std::string> & wanted, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (clipboard_text() == wanted)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// With no text among its arguments wl-copy takes its standard input, so a text that starts with a
// dash is not mistaken for an option.
bool copy_to_clipboard(const std::string & text) {
    return command_output({"wl-copy"}, text, false).has_value();
}

// A real application whose main loop runs on this thread while `body` runs on a worker, as the
// "paste" thread would. There is no X display, so no X11 typing is installed.
void with_application(const std::function<void(desktop::App &)> & body) {
    auto created = desktop::App::create(desktop::Context{});
    // A failed assertion returns from this helper only: the body is never run, and the calling
    // test goes on with the failure recorded.
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    app->manage(std::make_shared<desktop_session::DesktopSession>(desktop_session::detect_session()));
    std::thread worker;
    // The worker is started from the callback given to run and joined only after run has returned.
    // Joining inside the callback would block the loop's thread while the body may need it. A
    // failed ASSERT inside a body leaves just that body, so quit is still called.
    app->run([&] {
        worker = std::thread([&] {
            body(*app);
            app->quit();
        });
    });
    worker.join();
}

// The defaults describe a step that reported nothing, so a missing completion report counts as a
// failure.
struct Delivery {
    clipboard::PasteOutcome outcome = clipboard::PasteOutcome::failed;
    bool paste_error = false;
};

// Runs one paste job with the given settings in place of the stored ones and returns what the
// callbacks recorded. The record is shared with them because they may be kept longer than this
// call. It is copied as soon as paste_on_main_thread returns, so a later report would not be seen.
Delivery deliver(desktop::App & app, const settings::AppSettings & s, std::string text) {
    auto delivered = std::make_shared<Delivery>();
    clipboard::PasteReporting reporting;
    reporting.emit_transcription_complete = [delivered](clipboard::PasteOutcome o, std::uint64_t, auto) {
        delivered->outcome = o;
    };
    auto ports = clipboard::text_output_ports(app, reporting);
    ports.get_settings = [s] { return std::expected<settings::AppSettings, std::string>(s); };
    ports.emit_paste_error = [delivered] { delivered->paste_error = true; };
    clipboard::paste_on_main_thread(clipboard::PasteJob{std::move(text), clipboard::Clock::now(),
                                                        clipboard::Clock::now(), 0, nullptr, 0, 0},
                                    ports);
    return *delivered;
}

struct TextCase {
    const char * name;
    const char * text;
};

// The suite below picks these by index, so a new text goes at the end. The last one mixes accents,
// Chinese characters and symbols.
constexpr TextCase texts[] = {
    {"Us", "The quick brown fox jumps over the lazy dog, 42 times!"},
    {"De", "Grüße aus Köln: Äpfel, Öl und Straße."},
    {"OutsideTheLayout", "naïve café 你好 — ∑ x² ✓"},
};

struct RoadCase {
    PasteMethod method;
    TextCase text;
};

// googletest finds this by argument lookup and prints it for a failing case, instead of the raw
// bytes of the struct.
void PrintTo(const RoadCase & c, std::ostream * out) {
    *out << settings::debug_name(c.method) << " " << c.text.name;
}

class OnWayland : public testing::TestWithParam<RoadCase> {};

// The clipboard handling keeps its default, under which the earlier text must be back after the
// step, whether the text was typed or pasted.
TEST_P(OnWayland, TextArrivesExactlyAndTheClipboardComesBack) {
    settings::AppSettings s;
    s.paste_method = GetParam().method;
    const std::string text = GetParam().text.text;
    ASSERT_TRUE(copy_to_clipboard("earlier"));
    // GTK 3's own key bindings miss chords from a virtual keyboard's fresh keymap, so the entry plays
    // the paste chords itself, reading the Wayland clipboard as GTK would.
    test_desktop::EntryClient client({"--slow-paste", "1"});
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        EXPECT_EQ(deliver(app, s, text).outcome, clipboard::PasteOutcome::typed);
        EXPECT_EQ(client.settled_text(), text);
        // Waits for the old content instead of reading once, so a clipboard given back a little
        // late still passes.
        EXPECT_TRUE(clipboard_becomes("earlier")) << clipboard_text().value_or("<nothing>");
    });
}

// Direct typing and Control+V run with all three texts, the other two chords with the last one
// only, which makes eight cases.
INSTANTIATE_TEST_SUITE_P(
    Roads, OnWayland,
    testing::Values(RoadCase{PasteMethod::direct, texts[0]}, RoadCase{PasteMethod::direct, texts[1]},
                    RoadCase{PasteMethod::direct, texts[2]}, RoadCase{PasteMethod::ctrl_v, texts[0]},
                    RoadCase{PasteMethod::ctrl_v, texts[1]}, RoadCase{PasteMethod::ctrl_v, texts[2]},
                    RoadCase{PasteMethod::shift_insert, texts[2]},
                    RoadCase{PasteMethod::ctrl_shift_v, texts[2]}),
    [](const auto & info) {
        // googletest needs a distinct name for each case; the text's name alone would repeat
        // across methods.
        return std::string(settings::debug_name(info.param.method)) + info.param.text.name;
    });

// Three deliveries share one application, one entry and one settings object, so their order
// matters: each starts from the clipboard and settings the one before left, unless changed in
// between.
TEST(OnWaylandClipboard, CopyToClipboardKeepsTheTextAndAnEmptyClipboardStaysEmpty) {
    test_desktop::EntryClient client({"--slow-paste", "1"});
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        settings::AppSettings s;
        s.paste_method = PasteMethod::direct;
        s.clipboard_handling = settings::ClipboardHandling::copy_to_clipboard;
        ASSERT_TRUE(copy_to_clipboard("earlier"));
        EXPECT_EQ(deliver(app, s, "kept here").outcome, clipboard::PasteOutcome::typed);
        EXPECT_TRUE(clipboard_becomes("kept here"));

        // The entry is compared as a whole, so text left from the previous delivery would make the
        // next comparison fail.
        client.clear();
        s.paste_method = PasteMethod::ctrl_v;
        EXPECT_EQ(deliver(app, s, "pasted and kept").outcome, clipboard::PasteOutcome::typed);
        EXPECT_EQ(client.settled_text(), "pasted and kept");
        EXPECT_TRUE(clipboard_becomes("pasted and kept"));

        client.clear();
        // Removes "pasted and kept", so that giving the clipboard back now means leaving it empty,
        // with neither the old text nor the new one on it.
        ASSERT_TRUE(command_output({"wl-copy", "--clear"}, "", false));
        s.clipboard_handling = settings::ClipboardHandling::dont_modify;
        EXPECT_EQ(deliver(app, s, "then cleared").outcome, clipboard::PasteOutcome::typed);
        EXPECT_EQ(client.settled_text(), "then cleared");
        EXPECT_TRUE(clipboard_becomes(std::nullopt)) << clipboard_text().value_or("<nothing>");
    });
}

TEST(OnWaylandErrors, AMissingToolFailsTheStepWithItsError) {
    test_desktop::EntryClient client;
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        settings::AppSettings s;
        s.paste_method = PasteMethod::direct;
        // A tool chosen by name is not replaced by another: the step fails even though wtype could
        // type in this session. The test relies on kwtype being absent from the machine.
        s.typing_tool = settings::TypingTool::kwtype;
        const auto delivered = deliver(app, s, "never typed");
        EXPECT_EQ(delivered.outcome, clipboard::PasteOutcome::failed);
        EXPECT_TRUE(delivered.paste_error);

        auto session = app.state<desktop_session::DesktopSession>();
        // Calls the typing function directly, because a Delivery carries only the outcome and a
        // flag, not the error's wording.
        clipboard::TypingRoadPorts ports{*session, typing_tools::installed_on_path(), {}, {}};
        auto typed = clipboard::type_through_tools(ports, s, "never typed");
        ASSERT_FALSE(typed);
        // This return leaves the lambda only, so the check that the entry stayed empty still runs.
        EXPECT_EQ(typed.error(), "Typing tool 'kwtype' is not installed");
        // Without wtype nothing is left in this session: the message says what to install or allow.
        if (session->uinput_writable)
            return; // ydotool or dotool would be tried
        // Reports every program except wtype as installed, so the failure also rests on
        // /dev/uinput not being writable, and the message has to name both.
        ports.installed = [](std::string_view name) { return name != "wtype"; };
        s.typing_tool = settings::TypingTool::auto_;
        typed = clipboard::type_through_tools(ports, s, "never typed");
        ASSERT_FALSE(typed);
        EXPECT_NE(typed.error().find("install wtype"), std::string::npos) << typed.error();
        EXPECT_NE(typed.error().find("/dev/uinput"), std::string::npos) << typed.error();
    });
    EXPECT_EQ(client.settled_text(), "");
}

TEST(OnWaylandSession, TheSessionAndItsToolsAreWhatSwayOffers) {
    const auto session = desktop_session::detect_session();
    EXPECT_TRUE(session.wayland);
    EXPECT_FALSE(session.x11);
    EXPECT_EQ(session.compositor, desktop_session::Compositor::wlroots);
    EXPECT_TRUE(session.virtual_keyboard);
    EXPECT_TRUE(session.data_control);
    auto tools = typing_tools::available_typing_tools(session, typing_tools::installed_on_path());
    // Vectors compare in order, so dotool has to be added before ydotool to match the list the
    // code under test returns.
    std::vector<std::string> expected{"auto", "wtype"};
    // ydotool and dotool need a writable /dev/uinput, which a test machine rarely gives.
    if (session.uinput_writable && typing_tools::find_program("dotool"))
        expected.emplace_back("dotool");
    if (session.uinput_writable && typing_tools::find_program("ydotool"))
        expected.emplace_back("ydotool");
    EXPECT_EQ(tools, expected);
}

} // namespace
