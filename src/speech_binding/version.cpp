/*
 * Compares the numeric part of the loaded library's version with the expected one and words the
 * mismatch.
 */
#include "speech_binding/version.h"

#include "speech_binding/text.h"

#include <murmex.h>

#include <fmt/format.h>

namespace sonvera::murmex_cpp {

std::string_view base_version(std::string_view version) {
    std::size_t end = 0;
    while (end < version.size() && ((version[end] >= '0' && version[end] <= '9') || version[end] == '.'))
        ++end;
    // "0.4.-rc1" stops at "0.4." and becomes "0.4"; text without a leading digit gives an empty
    // view.
    while (end > 0 && version[end - 1] == '.')
        --end;
    return version.substr(0, end);
}

std::optional<std::string> version_mismatch(std::string_view library_version) {
    const std::string_view expected = base_version(expected_native_version);
    if (base_version(library_version) == expected)
        return std::nullopt;
    return fmt::format(
        "loaded murmex library is {}, but these bindings were generated for {} (base versions must "
        "match pre-1.0)",
        library_version, expected);
}

const std::optional<std::string> & check_native_version() {
    // A function-local static is initialised once, even with concurrent first callers, so the
    // returned reference stays valid and unchanged.
    static const std::optional<std::string> outcome = version_mismatch(from_c_text(murmex_version()));
    return outcome;
}

} // namespace sonvera::murmex_cpp
