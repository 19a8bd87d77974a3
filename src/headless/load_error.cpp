/*
 * Strips the wrappers that the layers above put before a load error, so that the job's message
 * carries the reason alone.
 */
#include "headless/load_error.h"

#include <fmt/format.h>

namespace sonvera::headless {
namespace {

bool drop_prefix(std::string_view & text, std::string_view prefix) {
    if (!text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

std::string plain_load_error(std::string_view model_id, std::string_view error) {
    const std::string manager_prefix = fmt::format("Failed to load model {}: ", model_id);
    std::string_view text = error;
    // Wrappers can be nested in any order, so all are tried again after each match; a match
    // shortens the text, so the loop ends.
    while (drop_prefix(text, manager_prefix) || drop_prefix(text, "Failed to load model: ") ||
           drop_prefix(text, "model load failed: ")) {
    }
    // "load <path>: <reason>": the model id already names the file.
    if (text.starts_with("load ")) {
        const auto end = text.find(": ");
        // The slash tells a path from plain words: "load /m/a.bin: no memory" becomes "no memory",
        // while "load failed: no memory" stays whole.
        if (end != std::string_view::npos && text.substr(0, end).find('/') != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    // When stripping leaves nothing, the full error is given back rather than an empty reason.
    return text.empty() ? std::string(error) : std::string(text);
}

} // namespace sonvera::headless
