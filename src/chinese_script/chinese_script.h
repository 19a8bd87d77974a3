#pragma once

#include "settings/enums.h"

#include <exception>
#include <string>
#include <string_view>

namespace sonvera {

// The script setting itself, so the conversion and the settings cannot drift apart.
using ChineseScript = settings::ChineseScript;

// The OpenCC configuration for a target script; Cantonese text is read as Hong Kong Traditional when
// the target is Simplified. Empty for as_transcribed.
std::string_view chinese_conversion_config(ChineseScript target, bool cantonese);

// The text in the target script. Each configuration's converter is built once per process, at its first
// use, and shared by all threads; when it cannot be built, texts for it come back unchanged.
std::string convert_chinese_script(std::string_view text, bool cantonese, ChineseScript target);

// The text converted with the process-wide converter of one configuration, built on first use; unchanged
// when that converter cannot be built (reported once).
std::string convert_with_config(std::string_view text, std::string_view config);

// The message of an aborted step: the text it carried, else "unknown panic".
std::string panic_message(const std::exception_ptr & payload);

} // namespace sonvera
