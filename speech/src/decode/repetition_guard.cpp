/*
 * Detects token lists that end in a repeating block and cuts them back to one copy. Block lengths
 * are tried from the shortest up, and the first with enough repeats is trimmed. The check used
 * during decoding demands more repeats than the one run at the budget stop, which can no longer
 * end a decode early.
 */
#include "decode/repetition_guard.h"

#include "core/env.h"
#include "core/log.h"

#include <algorithm>

namespace murmex {

namespace {

bool guard_disabled() {
    // The environment is read once, on first use; later changes have no effect.
    static const bool disabled = repetition_guard_disabled_by_env();
    return disabled;
}

// The last `span` tokens repeat with period b.
bool ends_in_period(const std::vector<int32_t> & t, size_t b, size_t span) {
    const size_t n = t.size();
    if (n < span) {
        return false;
    }
    for (size_t k = n - span + b; k < n; ++k) {
        if (t[k] != t[k - b]) {
            return false;
        }
    }
    return true;
}

// Drops trailing copies of the last b-token block while one earlier copy remains.
void drop_repeats(std::vector<int32_t> & t, size_t b) {
    // A B A B A B shrinks to A B; copies older than the tested span go too.
    while (t.size() >= 2 * b &&
           std::equal(t.end() - static_cast<long>(b), t.end(), t.end() - static_cast<long>(2 * b))) {
        t.resize(t.size() - b);
    }
}

size_t repeats_needed(size_t b, size_t floor_w, size_t per_block, size_t cap_w, size_t min_c,
                      size_t fallback) {
    // With the arguments 64, 8, 192, 5, 4, a 1-token block needs 64 repeats, a 10-token block 80 /
    // 10 = 8, and a 48-token block gets 192 / 48 = 4, below 5, so the fallback 4.
    const size_t w = std::min(std::max(per_block * b, floor_w), cap_w);
    const size_t c = (w + b - 1) / b;
    return c >= min_c ? c : fallback;
}

} // namespace

bool repetition_guard_disabled_by_env() {
    return env_flag("MURMEX_NO_REPETITION_GUARD");
}

bool trim_repetition(std::vector<int32_t> & tokens, const char * label, int level) {
    if (guard_disabled()) {
        return false;
    }
    // Shortest first, so a run of one token is reported as a 1-token block, not a 2-token one.
    for (size_t b = 1; b <= 128; ++b) {
        const size_t r = repeats_needed(b, 64, 8, 192, 5, 4);
        if (!ends_in_period(tokens, b, b * r)) {
            continue;
        }
        drop_repeats(tokens, b);
        log(level,
            "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
            "kept). "
            "The transcript may be incomplete.",
            label, static_cast<int>(b), static_cast<int>(tokens.size()));
        return true;
    }
    return false;
}

void trim_repetition_at_budget(std::vector<int32_t> & tokens, const char * label, int level) {
    if (guard_disabled()) {
        return;
    }
    // Looser limits: one token needs 32 repeats, and an 11-token block only 3.
    for (size_t b = 1; b <= 256; ++b) {
        const size_t r = repeats_needed(b, 32, 3, 768, 4, 3);
        if (!ends_in_period(tokens, b, b * r)) {
            continue;
        }
        const size_t before = tokens.size();
        drop_repeats(tokens, b);
        log(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", label,
            static_cast<int>(before - tokens.size()), static_cast<int>(b));
        return;
    }
}

} // namespace murmex
