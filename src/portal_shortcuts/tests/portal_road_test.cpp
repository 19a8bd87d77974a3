// The bindings as the portal holds them, against the GlobalShortcuts double on a private session bus:
// held-back bindings, a changed combination bound in a new session, and a refusal that keeps the old one.
#include "portal_shortcuts/portal_road.h"

#include "portal_shortcuts/held_back.h"

#include "desktop/entry_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using sonvera::portal_shortcuts::HeldBackBindings;
using sonvera::portal_shortcuts::PortalRoad;
using PortalDouble = test_desktop::EntryClient;
using Event = std::tuple<std::string, std::string, bool>;

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> seen;

    sonvera::portal_shortcuts::BindingEvent sink() {
        return [this](const std::string & id, const std::string & combination, bool pressed) {
            std::lock_guard lock(mutex);
            seen.emplace_back(id, combination, pressed);
            changed.notify_all();
        };
    }
    // Returns what has come by then, also after 20 s without enough, so a missing event shows up
    // in the caller's comparison. count is a minimum: extra events are returned too.
    std::vector<Event> wait_count(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return seen.size() >= count; });
        return seen;
    }
};

std::function<bool(const nlohmann::json &)> report(const char * key) {
    return [key](const nlohmann::json & r) { return r.contains(key); };
}

// The bindings the double has been asked for so far, once every report before now has been read.
std::vector<nlohmann::json> bindings_asked(PortalDouble & portal) {
    // Counted before the ping, so that an earlier pong cannot end the wait. The double answers in
    // order, so the pong comes after every binding it has reported.
    const auto from = portal.report_count();
    portal.send("ping");
    portal.wait_for(report("pong"), 20s, from);
    std::vector<nlohmann::json> asked;
    for (const auto & r : portal.reports())
        if (r.contains("bound"))
            asked.push_back(r["bound"]);
    return asked;
}

// Members are destroyed in reverse: road goes first and ends the thread that calls into events,
// then events, then the double.
struct Fixture : ::testing::Test {
    PortalDouble portal;
    Events events;
    PortalRoad road{events.sink(), 10s};

    void SetUp() override {
        ASSERT_TRUE(portal.wait_for(report("ready")));
        // Both are bound but only transcribe is let through, so cancel starts out held back. The
        // single report below shows that they share one session.
        ASSERT_TRUE(road.bind_all(
            {{"transcribe", "Transcribe", "ctrl+space"}, {"cancel", "Cancel", "escape"}}, {"transcribe"}));
        ASSERT_EQ(bindings_asked(portal).size(), 1u);
    }
};

using PortalRoadTest = Fixture;

// The portal keys what it remembers to the registered id, and takes it only before the first request.
TEST_F(PortalRoadTest, TheConnectionNamesItsDesktopEntryBeforeItsFirstRequest) {
    // Called for its ping alone, so that the reports are complete before they are copied.
    bindings_asked(portal);
    const auto reports = portal.reports();
    const auto first = [&](const char * key) {
        return std::find_if(reports.begin(), reports.end(), report(key)) - reports.begin();
    };
    // first() gives reports.size() for a missing key, so this check must come before the indexing
    // below. SetUp has already made sure that there is a "bound" report.
    ASSERT_LT(first("registered"), static_cast<std::ptrdiff_t>(reports.size()));
    EXPECT_EQ(reports[static_cast<std::size_t>(first("registered"))]["registered"], "org.sonvera.Sonvera");
    EXPECT_LT(first("registered"), first("bound"));
}

TEST_F(PortalRoadTest, OnlyEnabledBindingsReachTheApplication) {
    portal.send("activate cancel");
    portal.send("activate transcribe");
    // The double's signals arrive in order: once the press of transcribe is here, cancel's was dropped.
    EXPECT_EQ(events.wait_count(1), (std::vector<Event>{{"transcribe", "ctrl+space", true}}));

    ASSERT_TRUE(road.enable({"cancel", "Cancel", "escape"}));
    EXPECT_EQ(bindings_asked(portal).size(), 1u) << "the session already holds that combination";
    portal.send("activate cancel");
    portal.send("deactivate cancel");
    EXPECT_EQ(events.wait_count(3), (std::vector<Event>{{"transcribe", "ctrl+space", true},
                                                        {"cancel", "escape", true},
                                                        {"cancel", "escape", false}}));

    // Three events are in already. Were cancel's press let through, it would be the fourth and
    // transcribe's release the fifth.
    road.disable("cancel");
    portal.send("activate cancel");
    portal.send("deactivate transcribe");
    EXPECT_EQ(events.wait_count(4).back(), (Event{"transcribe", "ctrl+space", false}));
    EXPECT_EQ(events.wait_count(4).size(), 4u);
}

TEST_F(PortalRoadTest, AChangedCombinationIsBoundInANewSession) {
    // The empty description does not replace the one given to bind_all: the new session still asks
    // with "Transcribe".
    ASSERT_TRUE(road.enable({"transcribe", "", "ctrl+alt+d"}));
    auto asked = bindings_asked(portal);
    ASSERT_EQ(asked.size(), 2u);
    // The double reports id, trigger and description. The whole set is bound again, sorted by id
    // as it comes from a map. The trigger is in the portal's spelling, while combinations() below
    // keeps ours: "CTRL+ALT+d" against "ctrl+alt+d".
    EXPECT_EQ(asked[1], nlohmann::json::parse(
                            R"([["cancel","escape","Cancel"],["transcribe","CTRL+ALT+d","Transcribe"]])"));
    EXPECT_TRUE(portal.wait_for(report("closed"))) << "the first session is closed";
    EXPECT_EQ(road.combinations(),
              (std::map<std::string, std::string>{{"cancel", "escape"}, {"transcribe", "ctrl+alt+d"}}));

    portal.send("activate transcribe");
    EXPECT_EQ(events.wait_count(1), (std::vector<Event>{{"transcribe", "ctrl+alt+d", true}}));
}

TEST_F(PortalRoadTest, ABindingTheDesktopTookWithoutAKeyIsKnownAsSuch) {
    EXPECT_TRUE(road.without_key().empty()) << "the double's first answer listed both";
    portal.send("keyless");
    ASSERT_TRUE(portal.wait_for(report("keyless")));
    // An answer that leaves shortcuts out is still an acceptance, so enable succeeds. The
    // unchanged cancel is without a key too, because the new session binds both.
    ASSERT_TRUE(road.enable({"transcribe", "", "ctrl+alt+d"}));
    EXPECT_EQ(road.without_key(), (std::set<std::string>{"cancel", "transcribe"}));
    ASSERT_TRUE(road.enable({"transcribe", "", "ctrl+alt+e"}));
    EXPECT_TRUE(road.without_key().empty()) << "a later answer that lists them";
}

TEST_F(PortalRoadTest, ARefusedChangeKeepsTheBoundSessionAndIsRemembered) {
    // Applies to the next binding only: the bind at the end of this test is accepted without
    // another command.
    portal.send("refuse");
    ASSERT_TRUE(portal.wait_for(report("refusing")));
    auto refused = road.enable({"transcribe", "", "alt+x"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The desktop portal refused the shortcuts (cancelled by the user)");
    EXPECT_EQ(road.refusal(), refused.error());
    EXPECT_EQ(road.combinations().at("transcribe"), "ctrl+space");

    portal.send("activate transcribe");
    EXPECT_EQ(events.wait_count(1), (std::vector<Event>{{"transcribe", "ctrl+space", true}}));

    // An accepted binding clears the refusal even though it is for another id than the refused
    // one.
    ASSERT_TRUE(road.bind({"cancel", "", "ctrl+escape"}));
    EXPECT_EQ(road.refusal(), std::nullopt);
}

// A desktop that refused the start-up binding gets every binding again with the next one.
TEST(PortalRoadStart, ARefusedStartIsBoundWholeWithTheNextBinding) {
    PortalDouble portal;
    Events events;
    PortalRoad road{events.sink(), 10s};
    ASSERT_TRUE(portal.wait_for(report("ready")));
    portal.send("refuse");
    ASSERT_TRUE(portal.wait_for(report("refusing")));
    ASSERT_FALSE(road.bind_all({{"transcribe", "Transcribe", "ctrl+space"}, {"cancel", "Cancel", "escape"}},
                               {"transcribe"}));
    // No session was accepted, so no combination counts as held, though road keeps them for the
    // next attempt.
    EXPECT_TRUE(road.combinations().empty());

    // Only cancel is named, yet transcribe comes along with the combination first asked for, and
    // cancel takes the new one with its old description. The refused attempt left no "bound"
    // report, hence the single entry.
    ASSERT_TRUE(road.bind({"cancel", "", "ctrl+escape"}));
    auto asked = bindings_asked(portal);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0],
              nlohmann::json::parse(
                  R"([["cancel","CTRL+escape","Cancel"],["transcribe","CTRL+space","Transcribe"]])"));
    // The set of enabled ids outlived the refused start: transcribe is let through without another
    // enable.
    portal.send("activate transcribe");
    EXPECT_EQ(events.wait_count(1), (std::vector<Event>{{"transcribe", "ctrl+space", true}}));
}

// The cancel binding is the desktop's only while a dictation records: a desktop that grants it gives
// Escape to us alone.
TEST(HeldBackBindings, BoundInASessionOfTheirOwnOnlyWhileEnabled) {
    PortalDouble portal;
    Events events;
    ASSERT_TRUE(portal.wait_for(report("ready")));
    HeldBackBindings held{events.sink(), 10s};
    held.wait_settled();
    EXPECT_TRUE(bindings_asked(portal).empty());

    held.enable({"cancel", "Cancel", "escape"});
    held.wait_settled();
    auto asked = bindings_asked(portal);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], nlohmann::json::parse(R"([["cancel","escape","Cancel"]])"));
    portal.send("activate cancel");
    EXPECT_EQ(events.wait_count(1), (std::vector<Event>{{"cancel", "escape", true}}));

    // Taken before disable, so that only a close reported afterwards ends the wait.
    const auto before_close = portal.report_count();
    held.disable("cancel");
    held.wait_settled();
    EXPECT_TRUE(portal.wait_for(report("closed"), 20s, before_close)) << "the session is closed";
    portal.send("activate cancel");
    bindings_asked(portal); // every signal before the ping has come
    // One event is in from before, so this returns at once; the count shows that the press after
    // the close added none.
    EXPECT_EQ(events.wait_count(1).size(), 1u);

    // Enabled again with another combination: bound anew.
    held.enable({"cancel", "Cancel", "ctrl+escape"});
    held.wait_settled();
    asked = bindings_asked(portal);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], nlohmann::json::parse(R"([["cancel","CTRL+escape","Cancel"]])"));
}

} // namespace
