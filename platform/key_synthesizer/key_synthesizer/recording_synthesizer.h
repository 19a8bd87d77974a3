#pragma once
// Test double of the key-event synthesiser: records every request as a line ("press control",
// "click raw 55", "text hello") and can be told to fail from a given request on.

#include "key_synthesizer/key_synthesizer.h"

#include <optional>
#include <vector>

namespace key_synthesizer {

class RecordingSynthesizer final : public KeySynthesizer {
public:
    std::vector<std::string> events;
    // Requests numbered from 0; the request with this number and every later one fail.
    std::optional<std::size_t> fail_from;
    std::string failure_text = "synthetic failure";

    std::expected<void, std::string> key(Key key, Direction direction) override {
        return record(std::string(direction_name(direction)) + " " + std::string(key_name(key)));
    }
    std::expected<void, std::string> raw(std::uint16_t keycode, Direction direction) override {
        return record(std::string(direction_name(direction)) + " raw " + std::to_string(keycode));
    }
    std::expected<void, std::string> text(std::string_view utf8) override {
        return record("text " + std::string(utf8));
    }

    static std::string_view key_name(Key key) {
        switch (key) {
        case Key::meta:
            return "meta";
        case Key::shift:
            return "shift";
        case Key::control:
            return "control";
        case Key::return_key:
            return "return";
        }
        return "?";
    }
    static std::string_view direction_name(Direction direction) {
        switch (direction) {
        case Direction::press:
            return "press";
        case Direction::release:
            return "release";
        case Direction::click:
            return "click";
        }
        return "?";
    }

private:
    std::size_t requests_ = 0;
    std::expected<void, std::string> record(std::string line) {
        if (fail_from && requests_++ >= *fail_from)
            return std::unexpected(failure_text);
        if (!fail_from)
            ++requests_;
        events.push_back(std::move(line));
        return {};
    }
};

} // namespace key_synthesizer
