#pragma once

#include <string>

namespace sonvera::history::testing {

// The text of the writer's n-th entry: long enough to take several pages, so that a kill can land
// between the pages of one commit.
inline std::string history_writer_text(long n) {
    std::string text = "entry " + std::to_string(n) + ":";
    while (text.size() < 9000)
        text += " the quick brown fox " + std::to_string(n);
    return text;
}

} // namespace sonvera::history::testing
