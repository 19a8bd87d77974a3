#pragma once
// The tray menu's labels in the interface language the user chose, independent of the web pages' own
// translations.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvera::tray_i18n {

struct TrayStrings {
    std::string cancel;
    std::string check_updates;
    std::string copy_last_transcript;
    std::string model; // the model submenu's title when no selected model can be named
    std::string quit;
    std::string secure_input_warning;
    std::string settings;
    std::string transcribe_file;
    std::string unload_model;
};

// Every language key with its labels; "en" is among them.
const std::vector<std::pair<std::string_view, TrayStrings>> & tray_translation_table();

// The labels for an interface-language tag ("pt-BR", "zh_TW", "yue"); English for an unknown tag or none.
TrayStrings tray_strings_for_locale(std::optional<std::string_view> tag);

} // namespace sonvera::tray_i18n
