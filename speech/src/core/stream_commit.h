#pragma once

// The split of a stream's current text into committed and tentative parts, and the update record a
// feed or finalize hands back.

#include "murmex.h"

#include <cstdint>
#include <string_view>

struct murmex_session;

namespace murmex {

// 0 stable-prefix agreement, 1 and 2 family-declared finality; other modes commit only at finalize.
int stream_commit_mode(const char * arch_name);

// Moves `pos` back to the start of the UTF-8 character it falls in (never past 0).
uint64_t utf8_char_start(std::string_view text, uint64_t pos);

struct CommitChange {
    bool committed = false;
    bool tentative = false;
};

CommitChange stream_commit(murmex_session & session, bool final_step);

// `revision`, `text` and `had_result` are as they were before the family call.
void stream_fill_update(murmex_session & session, murmex_stream_update * update, int32_t revision,
                        std::string_view text, uint8_t had_result, const CommitChange & change);

} // namespace murmex
