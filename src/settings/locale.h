#pragma once

#include "settings/enums.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::settings {

// The script a locale tag implies for Chinese output ("zh-Hant-TW" traditional_tw, "yue" traditional_hk),
// or none for a language that is not Chinese.
std::optional<ChineseScript> chinese_script_for_locale(std::string_view tag);

// Keeps the text before the first "-" or "_" and maps the legacy codes no, tl, iw, jw to nb, fil, he, jv.
std::string normalize_language_code(std::string_view code);
// ASCII letters lower-cased, then normalize_language_code.
std::string lowercase_language_code(std::string_view code);

// The preferred languages named by LANGUAGE (a colon-separated list), then by the first of LC_ALL,
// LC_MESSAGES and LANG that is set: codeset and modifier stripped, "_" turned into "-", C and POSIX
// dropped, repeats dropped. `lookup` reads one environment variable (nullptr when unset).
using EnvironmentLookup = std::function<const char *(const char *)>;
std::vector<std::string> preferred_languages_from(const EnvironmentLookup & lookup);
std::vector<std::string> preferred_languages_from_environment();

// The system's preferred-language list, read from the environment once per process.
const std::vector<std::string> & system_languages();

} // namespace sonvera::settings
