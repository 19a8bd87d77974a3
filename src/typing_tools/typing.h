#pragma once
// Typing a text or sending a chord down a list of roads: each is tried in turn until one works, and
// the step fails, naming every road's failure, only when none is left.

#include "typing_tools/tools.h"

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace sonvera::typing_tools {

// The in-process roads, supplied by the caller: our own X11 typing (it runs on the main thread) and
// the desktop portal's keyboard.
struct OwnTyping {
    std::function<Result(std::string_view)> type_text;
    std::function<Result(const Chord &)> send_chord;
    std::function<Result(std::string_view)> portal_type_text{};
    std::function<Result(const Chord &)> portal_send_chord{};
};

// A program's time limit for typing `text`: slow typists (ydotool waits between keys) get more.
std::chrono::milliseconds typing_time_limit(std::string_view text);

Result type_text(const std::vector<Road> & roads, std::string_view text, const OwnTyping & own);
Result send_chord(const std::vector<Road> & roads, const Chord & chord, const OwnTyping & own);

} // namespace sonvera::typing_tools
