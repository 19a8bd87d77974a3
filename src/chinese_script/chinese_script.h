#pragma once

#include "settings/enums.h"

#include <string>
#include <string_view>

namespace sonvera {

// The script setting itself, so the conversion and the settings cannot drift apart.
using ChineseScript = settings::ChineseScript;

// The conversion table for a target script; Cantonese text reads and writes the Hong Kong variants
// where the target leaves the variant open. Empty for as_transcribed.
std::string_view chinese_conversion_config(ChineseScript target, bool cantonese);

// The text in the target script. A converter is built for each call; when no conversion is asked for,
// or the converter cannot be built, the text comes back unchanged.
std::string convert_chinese_script(std::string_view text, bool cantonese, ChineseScript target);

} // namespace sonvera
