#pragma once

// Holding a Bluetooth headset while recording: its card is kept on a headset (two-way) profile, and the
// profile it had before is restored at the release. The card calls go through CardProfiles, so the rule
// can be tested without a BlueZ card.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

struct CardProfile {
    std::string name;
    bool available = true;
};

struct CardFacts {
    std::string card;       // the card's name
    bool bluetooth = false; // a BlueZ card
    std::vector<CardProfile> profiles;
    std::string active_profile;
};

class CardProfiles {
public:
    virtual ~CardProfiles() = default;
    // The card behind a source, or none when no source has that name.
    virtual std::expected<std::optional<CardFacts>, std::string>
    card_of_source(const std::string & source) = 0;
    virtual std::expected<void, std::string> set_profile(const std::string & card,
                                                         const std::string & profile) = 0;
};

// The first available headset or hands-free profile ("headset_head_unit", "headset-head-unit",
// "handsfree_head_unit", ...).
std::optional<std::string> headset_profile(const CardFacts & card);

class HeadsetHold {
public:
    HeadsetHold(std::shared_ptr<CardProfiles> cards, std::optional<std::string> source);
    // Idempotent both ways; every problem ends in a log line.
    void take();
    void release();
    bool holding() const { return held_.has_value(); }

private:
    struct Held {
        std::string card;
        std::optional<std::string> restore; // the profile to go back to; none when nothing was switched
    };
    std::shared_ptr<CardProfiles> cards_;
    std::optional<std::string> source_;
    std::optional<Held> held_;
};

} // namespace recorder
