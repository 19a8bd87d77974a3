#pragma once

// A decoder that a guard had to stop has usually been looping: the same phrase again and again, each
// copy a little different, until the budget ran out. What was said is the text before the loop.

#include <cstddef>
#include <string>
#include <string_view>

namespace sonvera::worker {

struct LoopCut {
    std::string text; // the text before the loop, or the whole text when it holds none
    std::size_t words_kept = 0;
    std::size_t words_dropped = 0;
};

// Drops a tail that repeats the phrase just before it, word by word (case and punctuation aside): the
// first copy closely (a word in three may differ in phrases of four words or more), all the copies
// together with at most a word in four changed, missing or extra; the last copy may be cut short.
// Two copies make a loop: the text comes from a run its guard stopped, and a guard that drops the
// repeats leaves one. The earliest loop wins.
LoopCut cut_loop(std::string_view text);

// The words as cut_loop counts them, and the text up to the end of the first `count` of them.
std::size_t word_count(std::string_view text);
std::string first_words(std::string_view text, std::size_t count);

} // namespace sonvera::worker
