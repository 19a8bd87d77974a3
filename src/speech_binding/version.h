#pragma once

// The library found at run time must have the base version this binding was written for.

#include <optional>
#include <string>
#include <string_view>

namespace sonvera::murmex_cpp {

inline constexpr std::string_view expected_native_version = "0.4.0";

// The leading run of ASCII digits and full stops, without the full stops at its end ("0.4.0-rc1" -> "0.4.0").
std::string_view base_version(std::string_view version);

// The mismatch message when `library_version` does not match; nothing when it does.
std::optional<std::string> version_mismatch(std::string_view library_version);

// The check against the loaded library, made once per process.
const std::optional<std::string> & check_native_version();

} // namespace sonvera::murmex_cpp
