// The headset hold against a stub of the card-profile calls (no BlueZ card exists here).

#include "backend/headset/headset_hold.h"
#include "log_capture.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

using testing::count_log;

// Answers with the same card whatever source is asked for. A successful switch is recorded and
// also becomes the card's active profile, so a later lookup sees the state that a real switch
// would leave.
struct StubCards final : CardProfiles {
    std::optional<CardFacts> card;
    std::vector<std::pair<std::string, std::string>> sets;
    bool refuse = false;
    std::expected<std::optional<CardFacts>, std::string> card_of_source(const std::string &) override {
        return card;
    }
    std::expected<void, std::string> set_profile(const std::string & c, const std::string & p) override {
        // A refusal returns before the record is made, so sets lists successful switches only.
        if (refuse)
            return std::unexpected("No such entity");
        sets.emplace_back(c, p);
        if (card)
            card->active_profile = p;
        return {};
    }
};

CardFacts bluez_card(std::string active) {
    return CardFacts{"bluez_card.00_11",
                     true,
                     {{"a2dp_sink", true}, {"headset_head_unit", true}, {"off", true}},
                     std::move(active)};
}

// Two takes and two releases must give just two switches: the first take goes to
// headset_head_unit, the first release back to a2dp_sink, the profile that was active before.
TEST(HeadsetHold, SwitchesABluetoothCardToItsHeadsetProfileAndRestoresIt) {
    auto cards = std::make_shared<StubCards>();
    cards->card = bluez_card("a2dp_sink");
    HeadsetHold hold(cards, "bluez_source.00_11");
    hold.take();
    hold.take(); // idempotent
    EXPECT_TRUE(hold.holding());
    hold.release();
    hold.release();
    EXPECT_FALSE(hold.holding());
    using Set = std::pair<std::string, std::string>;
    EXPECT_EQ(cards->sets, (std::vector<Set>{{"bluez_card.00_11", "headset_head_unit"},
                                             {"bluez_card.00_11", "a2dp_sink"}}));
}

// The hold counts as taken although no switch was needed, and the release must not switch either,
// as there is no earlier profile to return to.
TEST(HeadsetHold, AlreadyOnTheHeadsetProfileNothingIsSwitched) {
    auto cards = std::make_shared<StubCards>();
    cards->card = bluez_card("headset_head_unit");
    HeadsetHold hold(cards, "bluez_source.00_11");
    hold.take();
    EXPECT_TRUE(hold.holding());
    hold.release();
    EXPECT_TRUE(cards->sets.empty());
}

// Four cases share one stub, whose card is replaced between them; each hold is a new object, so
// nothing carries over but the log.
TEST(HeadsetHold, OtherSourcesAreNotHeldAndSayWhy) {
    testing::clear_log();
    auto cards = std::make_shared<StubCards>();
    cards->card = CardFacts{"alsa_card.usb", false, {{"input:analog-stereo", true}}, "input:analog-stereo"};
    HeadsetHold usb(cards, "alsa_input.usb");
    usb.take();
    EXPECT_FALSE(usb.holding());
    EXPECT_EQ(count_log("take_headset: alsa_input.usb is not a Bluetooth device", spdlog::level::debug), 1);

    cards->card = std::nullopt;
    HeadsetHold missing(cards, "gone");
    missing.take();
    EXPECT_EQ(count_log("take_headset: no PulseAudio source is named gone"), 1);

    // headset_head_unit is listed here but with false beside it, and take must treat that like a
    // card without the profile.
    cards->card =
        CardFacts{"bluez_card.22", true, {{"a2dp_sink", true}, {"headset_head_unit", false}}, "a2dp_sink"};
    HeadsetHold no_profile(cards, "bluez_source.22");
    no_profile.take();
    EXPECT_FALSE(no_profile.holding());
    EXPECT_EQ(count_log("take_headset: found no headset profile for bluez_source.22"), 1);

    HeadsetHold no_source(cards, std::nullopt);
    // The log already has lines from the cases above, so silence is shown by an unchanged count,
    // not by an empty log.
    const auto before = testing::log_lines().size();
    no_source.take();
    EXPECT_EQ(testing::log_lines().size(), before); // nothing to hold, nothing said
}

TEST(HeadsetHold, ARefusedSwitchIsLoggedAndHoldsNothing) {
    testing::clear_log();
    auto cards = std::make_shared<StubCards>();
    cards->card = bluez_card("a2dp_sink");
    // The card itself is suitable, so the refused set_profile is what makes the take fail.
    cards->refuse = true;
    HeadsetHold hold(cards, "bluez_source.00_11");
    hold.take();
    EXPECT_FALSE(hold.holding());
    EXPECT_EQ(count_log("cannot hold the headset (bluez_card.00_11): No such entity", spdlog::level::warn),
              1);
}

} // namespace
} // namespace recorder
