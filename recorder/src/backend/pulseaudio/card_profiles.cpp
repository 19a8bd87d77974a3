/*
 * Gives the headset hold access to cards through a PulseConnection it co-owns. Finding a card
 * takes two queries, first the source and then the card it names, and platform errors are reduced
 * to their description or a fixed text.
 */
#include "backend/pulseaudio/pulse_backend.h"

namespace recorder {
namespace {

class PulseCardProfiles final : public CardProfiles {
public:
    explicit PulseCardProfiles(std::shared_ptr<PulseConnection> c) : connection_(std::move(c)) {}

    // Answers in three ways: an error text when a query fails, no value when the source is
    // unknown, and default facts when it has no card. Those have bluetooth set to false, so
    // HeadsetHold::take stops there.
    std::expected<std::optional<CardFacts>, std::string> card_of_source(const std::string & name) override {
        auto source = connection_->source(name);
        if (!source)
            return std::unexpected(source.error().description.value_or("cannot read the source"));
        if (!*source)
            return std::optional<CardFacts>();
        CardFacts facts;
        if ((*source)->card == PA_INVALID_INDEX)
            return facts; // a source without a card: not a headset
        auto card = connection_->card((*source)->card);
        if (!card)
            return std::unexpected(card.error().description.value_or("cannot read the card"));
        // The card can disappear between the two queries, which is treated like a source without
        // one.
        if (!*card)
            return facts;
        facts.card = (*card)->name;
        facts.bluetooth = (*card)->bluetooth;
        for (auto & [profile, available] : (*card)->profiles)
            facts.profiles.push_back({profile, available});
        facts.active_profile = (*card)->active_profile;
        return facts;
    }

    std::expected<void, std::string> set_profile(const std::string & card,
                                                 const std::string & profile) override {
        auto set = connection_->set_card_profile(card, profile);
        if (!set)
            return std::unexpected(set.error().description.value_or("cannot set the card profile"));
        return {};
    }

private:
    std::shared_ptr<PulseConnection> connection_;
};

} // namespace

std::shared_ptr<CardProfiles> pulse_card_profiles(std::shared_ptr<PulseConnection> connection) {
    return std::make_shared<PulseCardProfiles>(std::move(connection));
}

} // namespace recorder
