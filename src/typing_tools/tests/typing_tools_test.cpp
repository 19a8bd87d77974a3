/*
 * Tests for road choice, command lines and the running of programs. The choice tests pass
 * hand-built sessions and a fake installed check, so they depend on neither the desktop nor the
 * programs of the machine. The command-line tests compare argument vectors and input without
 * starting anything. The program tests put shell scripts first on PATH through FakeTools, run them
 * for real, and read back from log files what each one received.
 */
#include "typing_tools/choice.h"
#include "typing_tools/program.h"
#include "typing_tools/tools.h"
#include "typing_tools/typing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tt = sonvera::typing_tools;
using sonvera::desktop_session::Compositor;
using sonvera::desktop_session::DesktopSession;
using sonvera::settings::TypingTool;

namespace {

// A directory of stand-in programs put first on PATH; each records its arguments and input.
class FakeTools {
public:
    // The process id in the directory name keeps test processes running in parallel apart. Within
    // a process the objects share the directory and the PATH variable, so only one may exist at a
    // time.
    FakeTools()
        : dir_(std::filesystem::temp_directory_path() / ("typing-tools-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    }
    // PATH is restored before the directory is removed, so it does not go on naming a directory
    // that is gone.
    ~FakeTools() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // A program `name` that runs `body` (a shell script of the test's own, not of the code under test).
    void add(const std::string & name, const std::string & body) {
        // Adding a name again replaces its script, which later steps use to turn a working tool
        // into a failing one and back. The stream is a temporary that closes at the end of its
        // statement; the script has to be closed for writing before it can be executed.
        const auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // A program that writes its arguments, one a line, then its input to `name`.log, and exits `status`.
    void add_recorder(const std::string & name, int status = 0, const std::string & error = "") {
        // The first redirection truncates the log, so it shows the last run only. A "---" line
        // parts arguments from input: wtype called with "-" and the input "hi" leaves
        // "-\n---\nhi". The error text is written after cat has read all the input, so a failing
        // recorder still logs what it was sent.
        add(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + log(name).string() +
                      "\"\necho --- >> \"" + log(name).string() + "\"\ncat >> \"" + log(name).string() +
                      "\"\n" + (error.empty() ? "" : "echo '" + error + "' >&2\n") + "exit " +
                      std::to_string(status));
    }
    std::filesystem::path log(const std::string & name) const { return dir_ / (name + ".log"); }
    // A program that never ran has no log, and the result is then an empty string.
    std::string recorded(const std::string & name) const {
        std::ifstream in(log(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const std::filesystem::path & dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string saved_path_;
};

// The set is copied into the lambda, so the check stays valid after the temporary passed by the
// caller is gone.
tt::InstalledCheck only(std::set<std::string> names) {
    return [names](std::string_view name) { return names.count(std::string(name)) > 0; };
}

// Offers the virtual keyboard but does not set uinput_writable, so of the auto roads only wtype is
// expected here unless a test adds more.
DesktopSession sway_session() {
    DesktopSession s;
    s.wayland = true;
    s.compositor = Compositor::wlroots;
    s.virtual_keyboard = true;
    s.data_control = true;
    return s;
}

// Both wayland and x11 are set, as with XWayland. The X11 roads must still stay out of the list,
// because auto uses them on X11 alone.
DesktopSession mutter_session() {
    DesktopSession s;
    s.wayland = true;
    s.x11 = true;
    s.compositor = Compositor::gnome;
    s.remote_desktop_portal = true;
    return s;
}

// Works on its own copy, so a fixture can be altered inside an expression.
DesktopSession without_portal(DesktopSession s) {
    s.remote_desktop_portal = false;
    return s;
}

DesktopSession x11_session() {
    DesktopSession s;
    s.x11 = true;
    return s;
}

// Comparing names instead of enum values makes a failed expectation print readable text.
std::vector<std::string> names(const std::vector<tt::Road> & roads) {
    std::vector<std::string> out;
    for (auto road : roads)
        out.emplace_back(tt::road_name(road));
    return out;
}

} // namespace

TEST(TypingRoads, AutoFollowsWhatTheSessionOffers) {
    // With everything installed, a road missing from the result can only be due to the session.
    const std::set<std::string> all{"wtype", "kwtype", "dotool", "ydotool", "xdotool"};
    auto uinput = [](DesktopSession s) {
        s.uinput_writable = true;
        return s;
    };
    // Starts from the sway session and so keeps the virtual keyboard, which is why wtype is
    // expected ahead of kwtype.
    DesktopSession kde = sway_session();
    kde.compositor = Compositor::kde;
    kde.kde_fake_input = true;
    // One row per session: what it offers, what is installed, and the exact roads in the order
    // they should be tried.
    struct Case {
        const char * name;
        DesktopSession session;
        std::set<std::string> installed;
        std::vector<std::string> roads;
    } cases[] = {
        {"X11 alone: our own typing, then xdotool", x11_session(), all, {"xtest", "xdotool"}},
        {"X11 without xdotool", x11_session(), {}, {"xtest"}},
        {"sway: wtype", sway_session(), all, {"wtype"}},
        {"sway with uinput", uinput(sway_session()), all, {"wtype", "dotool", "ydotool"}},
        {"KDE", kde, all, {"wtype", "kwtype"}},
        {"GNOME: the portal's keyboard, never wtype, nor XTest through XWayland",
         uinput(mutter_session()),
         all,
         {"remote_desktop", "dotool", "ydotool"}},
        {"GNOME without the RemoteDesktop portal, ydotool only",
         uinput(without_portal(mutter_session())),
         {"ydotool"},
         {"ydotool"}},
        {"GNOME without uinput: the portal alone", mutter_session(), {}, {"remote_desktop"}},
    };
    for (const auto & c : cases) {
        // ASSERT rather than EXPECT, because the next line dereferences the result and an error
        // holds no list. The case name says which row failed.
        auto roads = tt::typing_roads(TypingTool::auto_, c.session, only(c.installed));
        ASSERT_TRUE(roads) << c.name << ": " << roads.error();
        EXPECT_EQ(names(*roads), c.roads) << c.name;
    }
}

TEST(TypingRoads, NamedToolComesFirstAndMissingOneIsAnError) {
    // The session does not set uinput_writable, yet ydotool leads: a named tool only has to be
    // installed. The usable auto roads follow, here wtype.
    auto roads = tt::typing_roads(TypingTool::ydotool, sway_session(), only({"wtype", "ydotool"}));
    ASSERT_TRUE(roads);
    EXPECT_EQ(names(*roads), (std::vector<std::string>{"ydotool", "wtype"}));

    // wtype would work here, but a named tool that is not installed is an error and not a silent
    // switch to another one.
    auto missing = tt::typing_roads(TypingTool::kwtype, sway_session(), only({"wtype"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Typing tool 'kwtype' is not installed");
}

TEST(TypingRoads, NoRoadSaysWhatIsMissing) {
    // Both tools are installed, so what blocks them is the session. The message has to name each
    // missing thing, and the checks look for key phrases so that the wording around them can
    // change.
    auto none =
        tt::typing_roads(TypingTool::auto_, without_portal(mutter_session()), only({"wtype", "ydotool"}));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("virtual-keyboard protocol"), std::string::npos) << none.error();
    EXPECT_NE(none.error().find("RemoteDesktop"), std::string::npos) << none.error();
    EXPECT_NE(none.error().find("/dev/uinput"), std::string::npos) << none.error();

    // The reverse case: the session offers the virtual keyboard and only the program is absent, so
    // the advice is to install it.
    auto sway_without_wtype = tt::typing_roads(TypingTool::auto_, sway_session(), only({}));
    ASSERT_FALSE(sway_without_wtype);
    EXPECT_NE(sway_without_wtype.error().find("install wtype"), std::string::npos)
        << sway_without_wtype.error();

    // A default session has no display at all, which gets a message of its own.
    auto nothing = tt::typing_roads(TypingTool::auto_, DesktopSession{}, only({}));
    ASSERT_FALSE(nothing);
    EXPECT_NE(nothing.error().find("neither a Wayland nor an X11 display"), std::string::npos);
}

TEST(TypingRoads, AvailableToolsAreAutoAndTheUsableInstalledOnes) {
    const tt::InstalledCheck all = only({"wtype", "kwtype", "dotool", "ydotool", "xdotool"});
    EXPECT_EQ(tt::available_typing_tools(sway_session(), all), (std::vector<std::string>{"auto", "wtype"}));
    EXPECT_EQ(tt::available_typing_tools(x11_session(), all), (std::vector<std::string>{"auto", "xdotool"}));
    // The portal road works in this session but is no named tool, so it is not offered as a
    // setting; the same holds for xtest in the X11 line above.
    EXPECT_EQ(tt::available_typing_tools(mutter_session(), all), (std::vector<std::string>{"auto"}));
}

TEST(TypingCommandLines, TextNeverBecomesAnOption) {
    // Begins like a wtype option and holds shell substitutions and a line break, so a text that
    // was parsed or expanded anywhere would come out changed.
    const std::string text = "-M ctrl $(touch /tmp/x) `id`\nline two";
    auto wtype = tt::typing_run(tt::Road::wtype, text);
    ASSERT_TRUE(wtype);
    EXPECT_EQ(wtype->argv, (std::vector<std::string>{"wtype", "-"}));
    EXPECT_EQ(wtype->input, text);
    // kwtype takes the text as an argument, so "--" has to stand before it to end the options.
    auto kwtype = tt::typing_run(tt::Road::kwtype, text);
    EXPECT_EQ(kwtype->argv, (std::vector<std::string>{"kwtype", "--", text}));
    auto dotool = tt::typing_run(tt::Road::dotool, text);
    // The leading "-M" sits behind the "type" command, and the line break becomes an Enter key
    // between two type commands.
    EXPECT_EQ(dotool->input, "type -M ctrl $(touch /tmp/x) `id`\nkey enter\ntype line two\n");
    EXPECT_EQ(tt::typing_run(tt::Road::ydotool, text)->argv,
              (std::vector<std::string>{"ydotool", "type", "--file", "-"}));
    EXPECT_FALSE(tt::typing_run(tt::Road::xtest, text));
}

TEST(TypingCommandLines, Chords) {
    // Modifiers go down in the order ctrl, shift and come up in reverse, around the key.
    const auto ctrl_shift_v = *tt::paste_chord(sonvera::settings::PasteMethod::ctrl_shift_v);
    EXPECT_EQ(tt::chord_run(tt::Road::wtype, ctrl_shift_v)->argv,
              (std::vector<std::string>{"wtype", "-M", "ctrl", "-M", "shift", "-k", "v", "-m", "shift", "-m",
                                        "ctrl"}));
    const auto shift_insert = *tt::paste_chord(sonvera::settings::PasteMethod::shift_insert);
    EXPECT_EQ(tt::chord_run(tt::Road::dotool, shift_insert)->input, "key shift+insert\n");
    EXPECT_EQ(tt::chord_run(tt::Road::ydotool, shift_insert)->argv,
              (std::vector<std::string>{"ydotool", "key", "shift+Insert"}));
    // The same super modifier is called "logo" by wtype, and its Enter key "Return".
    EXPECT_EQ(
        tt::chord_run(tt::Road::wtype, tt::submit_chord(sonvera::settings::AutoSubmitKey::cmd_enter))->argv,
        (std::vector<std::string>{"wtype", "-M", "logo", "-k", "Return", "-m", "logo"}));
    EXPECT_FALSE(tt::chord_run(tt::Road::kwtype, ctrl_shift_v));
    // Direct typing pastes nothing, so it has no chord.
    EXPECT_FALSE(tt::paste_chord(sonvera::settings::PasteMethod::direct));
}

TEST(TypingPrograms, RunsFromTheArgumentVectorWithTheTextOnInput) {
    FakeTools tools;
    tools.add_recorder("wtype");
    const std::string text = "Grüße $(id) ; rm -rf x";
    ASSERT_TRUE(tt::type_text({tt::Road::wtype}, text, {}));
    // The only argument is "-"; the text, non-ASCII letters and shell characters included, arrives
    // unchanged on standard input with no line break added.
    EXPECT_EQ(tools.recorded("wtype"), "-\n---\n" + text);
}

TEST(TypingPrograms, FailureExitStatusAndTimeLimit) {
    FakeTools tools;
    tools.add_recorder("wtype", 1, "Compositor does not support the virtual keyboard protocol");
    auto failed = tt::run_program({{"wtype", "-"}, "x"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "'wtype' failed with exit status 1: Compositor does not support the virtual keyboard protocol");

    // The shell starts sleep as a process of its own, so ending this run promptly relies on
    // killing the group. The limit of 200 ms is reported as 0.2 s.
    tools.add("slow", "sleep 30");
    auto slow = tt::run_program({{"slow"}, {}, std::chrono::milliseconds(200)});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "'slow' did not finish within 0.2 s");

    // The shell signals itself, so the run ends by a signal and has no exit status.
    tools.add("killed", "kill -9 $$");
    auto killed = tt::run_program({{"killed"}, {}});
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "'killed' was ended by signal 9");

    auto missing = tt::run_program({{"no-such-typing-tool"}, {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "'no-such-typing-tool' is not installed");

    // cat ends only at end of file, so this also proves that the input is closed once it has been
    // written. The output is then "in " followed by "done" and a line break.
    tools.add("talker", "cat; echo done");
    auto talked = tt::run_program({{"talker"}, "in "});
    ASSERT_TRUE(talked);
    EXPECT_EQ(talked->standard_output, "in done\n");
}

TEST(TypingPrograms, NextRoadAfterAFailureAndAllFailuresInTheMessage) {
    FakeTools tools;
    tools.add_recorder("wtype", 1, "Compositor does not support the virtual keyboard protocol");
    tools.add_recorder("ydotool");
    // wtype fails, so ydotool receives the same text and the call as a whole succeeds.
    ASSERT_TRUE(tt::type_text({tt::Road::wtype, tt::Road::ydotool}, "hello", {}));
    EXPECT_EQ(tools.recorded("ydotool"), "type\n--file\n-\n---\nhello");

    // With both failing, the message lists the errors in the order tried, joined by "; ".
    tools.add_recorder("ydotool", 2, "failed to open uinput device");
    auto failed = tt::type_text({tt::Road::wtype, tt::Road::ydotool}, "hello", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Typing failed: 'wtype' failed with exit status 1: Compositor does not support the "
              "virtual keyboard protocol; 'ydotool' failed with exit status 2: failed to open uinput device");

    int own_calls = 0;
    tt::OwnTyping own{[&](std::string_view) -> tt::Result {
                          ++own_calls;
                          return {};
                      },
                      nullptr};
    // ydotool still exits with 2 from the step above, so the call reaches xtest, which runs the
    // caller's function instead of a program.
    ASSERT_TRUE(tt::type_text({tt::Road::ydotool, tt::Road::xtest}, "x", own));
    EXPECT_EQ(own_calls, 1);

    // The portal's keyboard is the caller's too; where the caller has none, the next road is tried.
    std::vector<std::string> portal_chords;
    own.portal_send_chord = [&](const tt::Chord & chord) -> tt::Result {
        portal_chords.emplace_back(chord.control ? "ctrl+v" : "other");
        return {};
    };
    // ydotool works again from here. For the chord the portal function is enough; the text has no
    // portal function to go to, so it falls through to ydotool, whose log then holds "y".
    tools.add_recorder("ydotool");
    ASSERT_TRUE(tt::send_chord({tt::Road::remote_desktop, tt::Road::ydotool},
                               *tt::paste_chord(sonvera::settings::PasteMethod::ctrl_v), own));
    EXPECT_EQ(portal_chords, std::vector<std::string>{"ctrl+v"});
    ASSERT_TRUE(tt::type_text({tt::Road::remote_desktop, tt::Road::ydotool}, "y", own));
    EXPECT_EQ(tools.recorded("ydotool"), "type\n--file\n-\n---\ny");
}
