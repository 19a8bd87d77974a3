#pragma once

// Stops a decode whose output has started to loop: both forms look at the end of one token list and cut
// the repeats back in place.

#include <cstdint>
#include <vector>

namespace murmex {

// After every appended token: true (and the list cut) when it ends in enough copies of one block.
bool trim_repetition(std::vector<int32_t> & tokens, const char * label, int level);

// Once, on a list that ran into its budget or cap.
void trim_repetition_at_budget(std::vector<int32_t> & tokens, const char * label, int level);

// Whether MURMEX_NO_REPETITION_GUARD switches the guard off, read now (the guard reads it once).
bool repetition_guard_disabled_by_env();

} // namespace murmex
