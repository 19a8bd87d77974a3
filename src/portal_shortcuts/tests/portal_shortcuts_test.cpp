// The portal road of the global shortcuts against a GlobalShortcuts service on a private session bus:
// binding, activation and deactivation as press and release, a refused binding, and no portal at all.
#include "portal_shortcuts/portal_shortcuts.h"

#include "desktop/entry_client.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonvera::portal_shortcuts::PortalShortcut;
using sonvera::portal_shortcuts::PortalShortcutSession;

// The double speaks the entry client's line protocol, so its driver serves here too.
using PortalDouble = test_desktop::EntryClient;

bool wait_ready(PortalDouble & portal) {
    return portal.wait_for([](const nlohmann::json & r) { return r.contains("ready"); }).has_value();
}

// The callback runs on the session's thread while the test waits on its own, so both go through
// the mutex; add wakes the waiter after each event.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, bool>> seen;

    void add(const std::string & id, bool pressed) {
        std::lock_guard lock(mutex);
        seen.emplace_back(id, pressed);
        changed.notify_all();
    }
    // False after 20 s with fewer events. More than count also passes, so the tests compare seen
    // itself afterwards.
    bool wait_count(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return seen.size() >= count; });
    }
};

const std::vector<PortalShortcut> bindings{
    {"transcribe", "Transcribe while held", "ctrl+space"},
    {"cancel", "Cancel the recording", "super+shift+Escape"},
};

TEST(PortalShortcuts, BindingActivationAndDeactivationArriveAsPressAndRelease) {
    PortalDouble portal;
    ASSERT_TRUE(wait_ready(portal));
    Events events;
    auto session = PortalShortcutSession::start(
        bindings, [&](const std::string & id, bool pressed) { events.add(id, pressed); });
    ASSERT_TRUE(session) << session.error();
    auto bound = portal.wait_for([](const nlohmann::json & r) { return r.contains("bound"); });
    ASSERT_TRUE(bound);
    EXPECT_EQ((*bound)["bound"],
              nlohmann::json::parse(R"([["transcribe","CTRL+space","Transcribe while held"],
        ["cancel","LOGO+SHIFT+Escape","Cancel the recording"]])"));
    ASSERT_EQ((*session)->bound().size(), 2u);
    // Comes from the desktop's answer, not from the request: the description holds the portal's
    // spelling "CTRL+space", not our "ctrl+space".
    EXPECT_EQ((*session)->bound()[0], (std::pair<std::string, std::string>{"transcribe", "CTRL+space"}));

    portal.send("activate transcribe");
    portal.send("deactivate transcribe");
    portal.send("activate cancel");
    // The signals come in the order they were sent, and no further one is under way, so seen can
    // be compared whole.
    ASSERT_TRUE(events.wait_count(3));
    EXPECT_EQ(events.seen, (std::vector<std::pair<std::string, bool>>{
                               {"transcribe", true}, {"transcribe", false}, {"cancel", true}}));

    // Destroys the session inside the expected; its destructor joins the thread, which asks the
    // portal to close.
    session->reset();
    EXPECT_TRUE(portal.wait_for([](const nlohmann::json & r) { return r.contains("closed"); }));
}

TEST(PortalShortcuts, ARefusedBindingIsAnError) {
    PortalDouble portal;
    ASSERT_TRUE(wait_ready(portal));
    portal.send("refuse");
    // Without this wait, start could reach the double before it is set to refuse.
    ASSERT_TRUE(portal.wait_for([](const nlohmann::json & r) { return r.contains("refusing"); }));
    auto session = PortalShortcutSession::start(bindings, [](const std::string &, bool) {});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "The desktop portal refused the shortcuts (cancelled by the user)");
}

// Another client of the session bus sends a portal signal (forge_signal.py); true when it was sent.
bool forge(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), FORGE_SIGNAL);
    std::vector<char *> argv;
    // The pointers lead into arguments, which must not change from here on; posix_spawn wants a
    // null at the end of the list.
    for (auto & a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so anything but zero means there is no child to
    // wait for.
    if (::posix_spawn(&pid, FORGE_SIGNAL, nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PortalShortcuts, SignalsForgedByAnotherClientOfTheBusAreNotTaken) {
    PortalDouble portal;
    ASSERT_TRUE(wait_ready(portal));
    // The portal's answer to CreateSession waits, so that a forger can answer first.
    portal.send("hold");
    ASSERT_TRUE(portal.wait_for([](const nlohmann::json & r) { return r.contains("holding"); }));
    Events events;
    // start waits for the answers, so it runs beside the forger.
    std::expected<std::unique_ptr<PortalShortcutSession>, std::string> session;
    const auto start = [&] {
        session = PortalShortcutSession::start(
            bindings, [&](const std::string & id, bool pressed) { events.add(id, pressed); });
    };
    std::thread starter(std::cref(start));
    // A failed ASSERT returns from the test, and destroying a joinable thread would terminate the
    // process. Declared last, the guard joins before the session, events and callable that the
    // thread uses go away.
    struct Joined {
        std::thread & thread;
        ~Joined() {
            if (thread.joinable())
                thread.join();
        }
    } joined{starter};
    auto held = portal.wait_for([](const nlohmann::json & r) { return r.contains("held"); });
    ASSERT_TRUE(held);
    const std::string forged_session = "/org/freedesktop/portal/desktop/session/forged/s";
    // The other client's answer is sent and its process finished before the double releases its
    // own, so the wrong answer is the first on the bus.
    ASSERT_TRUE(forge({"response", (*held)["held"], forged_session}));
    portal.send("release");
    starter.join();
    ASSERT_TRUE(session) << session.error();
    auto bound = portal.wait_for([](const nlohmann::json & r) { return r.contains("bound"); });
    ASSERT_TRUE(bound);
    const std::string real_session = (*bound)["session"];
    EXPECT_NE(real_session, forged_session);
    EXPECT_TRUE(real_session.starts_with("/org/freedesktop/portal/desktop/session/")) << real_session;

    // A press forged for the real session, then the portal's own: only the portal's arrives.
    ASSERT_TRUE(forge({"activated", real_session, "transcribe"}));
    portal.send("activate cancel");
    // One event is enough to go on, whichever it is; the comparison after the ping is what rules
    // out the other client's press.
    ASSERT_TRUE(events.wait_count(1));
    portal.send("ping");
    ASSERT_TRUE(portal.wait_for([](const nlohmann::json & r) { return r.contains("pong"); }));
    EXPECT_EQ(events.seen, (std::vector<std::pair<std::string, bool>>{{"cancel", true}}));
}

TEST(PortalShortcuts, NoPortalOnTheBus) {
    // No double is started, so nothing offers the interface. The text after the prefix depends on
    // the bus, so only the prefix is compared.
    auto session = PortalShortcutSession::start(
        bindings, [](const std::string &, bool) {}, 5s);
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with("The desktop portal offers no global shortcuts: "))
        << session.error();
}

TEST(PortalShortcuts, TriggersInThePortalsSpelling) {
    using sonvera::portal_shortcuts::portal_trigger;
    // Key names pass through with their case, and a combination without a plus sign is a single
    // part: "F9" comes out as it went in.
    EXPECT_EQ(portal_trigger("ctrl+shift+space"), "CTRL+SHIFT+space");
    EXPECT_EQ(portal_trigger("alt+F4"), "ALT+F4");
    EXPECT_EQ(portal_trigger("cmd+Return"), "LOGO+Return");
    EXPECT_EQ(portal_trigger("F9"), "F9");
}

} // namespace
