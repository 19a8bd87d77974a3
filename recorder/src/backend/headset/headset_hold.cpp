/*
 * Switches a Bluetooth card to a headset profile and later puts the earlier profile back. take
 * looks up the card behind the source, picks a profile and records in held_ what release has to
 * undo; release acts on that record alone. A failure in either one is logged and leaves nothing
 * held, so callers have no result to check.
 */
#include "backend/headset/headset_hold.h"

#include "capture/log.h"

#include <chrono>

namespace recorder {

std::optional<std::string> headset_profile(const CardFacts & card) {
    for (const CardProfile & p : card.profiles) {
        if (!p.available)
            continue;
        if (p.name.starts_with("headset") || p.name.starts_with("handsfree"))
            return p.name;
    }
    return std::nullopt;
}

HeadsetHold::HeadsetHold(std::shared_ptr<CardProfiles> cards, std::optional<std::string> source)
    : cards_(std::move(cards)), source_(std::move(source)) {}

void HeadsetHold::take() {
    // A second take while holding must do nothing: the card would already be on the headset
    // profile, and the one to restore would be forgotten.
    if (held_ || !source_ || !cards_)
        return;
    const std::string & source = *source_;
    auto facts = cards_->card_of_source(source);
    if (!facts) {
        log_at(pulse_target, spdlog::level::warn, "cannot hold the headset ({}): {}", source, facts.error());
        return;
    }
    if (!*facts) {
        log_at(headset_target, spdlog::level::debug, "take_headset: no PulseAudio source is named {}",
               source);
        return;
    }
    const CardFacts & card = **facts;
    if (!card.bluetooth) {
        log_at(headset_target, spdlog::level::debug, "take_headset: {} is not a Bluetooth device", source);
        return;
    }
    const std::optional<std::string> profile = headset_profile(card);
    if (!profile) {
        log_at(headset_target, spdlog::level::debug, "take_headset: found no headset profile for {}", source);
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    if (card.active_profile == *profile) {
        held_ = Held{card.card, std::nullopt};
    } else {
        if (auto set = cards_->set_profile(card.card, *profile); !set) {
            log_at(pulse_target, spdlog::level::warn, "cannot hold the headset ({}): {}", card.card,
                   set.error());
            return;
        }
        // Recorded only once the switch has succeeded. card.active_profile was read before it, so
        // it still names the earlier profile.
        held_ = Held{card.card, card.active_profile};
    }
    log_at(pulse_target, spdlog::level::info, "holding the headset: profile {} on {} (started in {})",
           *profile, card.card, debug_duration(std::chrono::steady_clock::now() - began));
}

void HeadsetHold::release() {
    if (!held_)
        return;
    // held_ is cleared before the card is touched, so a failed restore is not tried again by
    // another release.
    Held held = std::move(*held_);
    held_.reset();
    if (held.restore) {
        if (auto set = cards_->set_profile(held.card, *held.restore); !set)
            log_at(pulse_target, spdlog::level::warn, "cannot restore the headset profile {} on {}: {}",
                   *held.restore, held.card, set.error());
    }
    log_at(pulse_target, spdlog::level::debug, "released the headset");
}

} // namespace recorder
