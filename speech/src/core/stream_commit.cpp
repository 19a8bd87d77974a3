/*
 * Splits a stream's current text into a committed part, which later steps only extend, and a
 * tentative rest that may still change. stream_commit asks for a candidate length, chosen by the
 * session's policy and the model's mode, and moves text up to it from tentative to committed. A
 * final step settles the remainder. Its CommitChange then goes to stream_fill_update, which
 * compares the session with its state before the family call, raises the revision and fills the
 * caller's record. Lengths are byte counts into UTF-8 text.
 */
#include "core/stream_commit.h"

#include "core/arch_ops.h"
#include "core/model.h"
#include "core/session.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace murmex {
namespace {

// Counts equal leading bytes, stopping at the end of the shorter string. The count can fall inside
// a character, so callers pass a partial match through utf8_char_start.
uint64_t common_prefix(std::string_view a, std::string_view b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<uint64_t>(ia - a.begin());
}

// Mode 0: the longest prefix the last n hypotheses agree on.
uint64_t agreement_candidate(murmex_session & session) {
    // Each call may push one hypothesis into the history, so it must run once per step; a second
    // call would let a text agree with itself. A count of 0 means 3, and a count of 1 offers the
    // whole text at once.
    const std::string & text = session.text;
    const uint64_t n = session.agreement_count == 0 ? 3u : static_cast<uint64_t>(session.agreement_count);
    if (n <= 1) {
        return text.size();
    }
    auto & history = session.hypothesis_history;
    history.push_back(text);
    while (history.size() > n) {
        history.pop_front();
    }
    if (history.size() < n) {
        return 0;
    }
    const std::string_view oldest = history.front();
    uint64_t d = UINT64_MAX;
    for (const std::string & entry : history) {
        const uint64_t prefix = common_prefix(oldest, entry);
        // An entry that extends the whole of the oldest does not lower the minimum. With "the
        // cat", "the cat sat" and "the car" the candidates are 7, 11 and 6, so "the ca" is agreed.
        // The oldest is also compared with itself, which keeps d within its length.
        const uint64_t candidate = prefix == oldest.size() ? entry.size() : utf8_char_start(oldest, prefix);
        d = std::min(d, candidate);
    }
    return std::min<uint64_t>(d, text.size());
}

// Modes 1 and 2: what the family's final counts declare settled.
uint64_t finality_candidate(const murmex_session & session) {
    const std::string_view text = session.text;
    if (session.final_tokens >= 1) {
        const size_t count =
            std::min<size_t>(static_cast<size_t>(session.final_tokens), session.tokens.size());
        std::string candidate;
        for (size_t i = 0; i < count; ++i) {
            candidate += session.tokens[i].text;
        }
        std::string_view c = candidate;
        if (text.starts_with(c)) {
            return c.size();
        }
        // Joined token texts can start with a space that the full text lacks. Without it, " hello"
        // matches the text "hello world" and yields 5.
        if (c.starts_with(' ') && !text.starts_with(' ')) {
            c.remove_prefix(1);
            if (text.starts_with(c)) {
                return c.size();
            }
        }
        // Where tokens and text differ, only their shared beginning counts, moved back to a
        // character start.
        const uint64_t prefix = common_prefix(text, c);
        return prefix == text.size() ? text.size() : utf8_char_start(text, prefix);
    }
    // Without final tokens the answer is all or nothing: 3 final words of 3 settle the whole text,
    // 2 of 3 settle none. A count of 0 does not qualify even when the list is empty.
    const bool words_final =
        session.final_words > 0 && static_cast<size_t>(session.final_words) >= session.words.size();
    const bool segments_final =
        session.final_segments > 0 && static_cast<size_t>(session.final_segments) >= session.segments.size();
    return words_final || segments_final ? text.size() : 0;
}

uint64_t stable_candidate(murmex_session & session) {
    if (session.commit_policy == MURMEX_COMMIT_ON_FINALIZE) {
        return 0;
    }
    // A session without a model or ops gives a null name, which selects agreement.
    const ArchOps * ops = session.model != nullptr ? session.model->ops : nullptr;
    switch (stream_commit_mode(ops != nullptr ? ops->name : nullptr)) {
    case 0:
        return agreement_candidate(session);
    case 1:
    case 2:
        return finality_candidate(session);
    default:
        return 0;
    }
}

} // namespace

int stream_commit_mode(const char * arch_name) {
    if (arch_name == nullptr) {
        return 0;
    }
    if (std::strcmp(arch_name, "parakeet") == 0) {
        return 2;
    }
    if (std::strcmp(arch_name, "moonshine_streaming") == 0) {
        return 1;
    }
    return 0;
}

uint64_t utf8_char_start(std::string_view text, uint64_t pos) {
    // Continuation bytes have the form 10xxxxxx. In the two bytes C3 A9, position 1 moves back to
    // 0, while position 2, the end of the text, is already a boundary and stays.
    pos = std::min<uint64_t>(pos, text.size());
    while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0u) == 0x80u) {
        --pos;
    }
    return pos;
}

CommitChange stream_commit(murmex_session & session, bool final_step) {
    const std::string committed_before = session.committed;
    const std::string tentative_before = session.tentative;
    const std::string & text = session.text;
    // Without a result only the tentative part is dropped; what was committed stands.
    if (session.has_result != 1) {
        session.tentative.clear();
    } else if (!final_step) {
        uint64_t d = std::min<uint64_t>(stable_candidate(session), text.size());
        if (d < text.size()) {
            d = utf8_char_start(text, d);
        }
        // With "hello" committed, stable_len 5 and d 11, the text "hello world" appends " world".
        // For "hallo world" the prefix test fails, so "hello" and stable_len stay as they are.
        const uint64_t g = std::min<uint64_t>(session.stable_len, text.size());
        // Committed text is never rewritten: it grows only while it is still a prefix of T.
        if (g < d && session.committed == std::string_view(text).substr(0, g)) {
            session.committed.append(text, g, d - g);
            session.stable_len = d;
        }
        // The limit matters when the new text is shorter than stable_len, since substr throws for
        // a start past the end.
        session.tentative = text.substr(std::min<uint64_t>(session.stable_len, text.size()));
    } else {
        // Text committed earlier is extended only if the final text still begins with it, and
        // otherwise is left alone. With nothing committed, or under the finalize policy, the whole
        // text is taken.
        if (session.commit_policy != MURMEX_COMMIT_ON_FINALIZE && !session.committed.empty()) {
            if (text.starts_with(session.committed)) {
                session.committed.append(text, session.committed.size());
            }
        } else {
            session.committed = text;
        }
        session.stable_len = text.size();
        session.tentative.clear();
    }
    return {session.committed != committed_before, session.tentative != tentative_before};
}

void stream_fill_update(murmex_session & session, murmex_stream_update * update, int32_t revision,
                        std::string_view text, uint8_t had_result, const CommitChange & change) {
    const bool changed =
        session.has_result != had_result || session.text != text || change.committed || change.tentative;
    // A family that already counted this change is not counted twice.
    const auto bump = [&] {
        if (session.revision == revision) {
            ++session.revision;
        }
    };
    if (changed) {
        bump();
    }
    if (update == nullptr) {
        return;
    }
    if (changed) {
        // The family reported a change that the comparisons above did not find; its word is kept
        // and the revision follows.
        update->result_changed = 1;
    } else if (update->result_changed == 1) {
        bump();
    } else {
        update->result_changed = session.revision != revision ? 1 : 0;
    }
    update->revision = session.revision;
    // The caller's struct_size says how far its record reaches, and writing a field beyond that
    // would touch foreign memory. A size of 41 admits the first flag, 42 both.
    if (update->struct_size > 40) {
        update->committed_changed = change.committed ? 1 : 0;
    }
    if (update->struct_size > 41) {
        update->tentative_changed = change.tentative ? 1 : 0;
    }
}

} // namespace murmex
