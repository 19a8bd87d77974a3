/*
 * Translates a status code into a constant English text by using the code as an index into a
 * table.
 */
#include "murmex.h"

#include <array>

namespace {

// The position is the code, so the order must follow the numeric status values: entry 8 is the
// backend error. The strings are literals, so callers never free them.
constexpr std::array<const char *, 22> status_texts = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

}  // namespace

extern "C" const char * murmex_status_string(murmex_status status) {
    // The unsigned cast lets one comparison cover both ends: -1 becomes a huge number and gets the
    // fallback text.
    const auto code = static_cast<unsigned>(status);
    return code < status_texts.size() ? status_texts[code] : "unknown status";
}
