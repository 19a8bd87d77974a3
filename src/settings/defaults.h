#pragma once

#include "settings/records.h"

#include <map>
#include <span>
#include <string>
#include <vector>

namespace sonvera::settings {

// The application's own version text.
std::string_view app_version_text();

std::map<std::string, ShortcutBinding> default_bindings();
std::vector<PostProcessProvider> default_post_process_providers();
std::map<std::string, std::string> default_post_process_api_keys();
std::map<std::string, std::string> default_post_process_models();
std::vector<LLMPrompt> default_post_process_prompts();

// The first preferred language with "_" turned into "-", or "en" when there is none.
std::string app_language_from(std::span<const std::string> preferred_languages);
// The same, asking the environment anew.
std::string default_app_language();
// The script implied by the first preferred language that implies one, else as_transcribed.
ChineseScript chinese_script_from(std::span<const std::string> preferred_languages);

// The record of a fresh installation. `preferred_languages` is the system's list read once per process.
AppSettings default_settings(std::span<const std::string> preferred_languages);
AppSettings default_settings();

// Brings the stored provider list, key map and model map up to date with the built-in providers; answers
// whether anything changed.
bool migrate_post_process_providers(AppSettings & settings);

} // namespace sonvera::settings
