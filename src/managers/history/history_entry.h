#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::history {

// How a transcript's language was chosen.
enum class LanguageSource {
    selected, // the person picked it, or it is their only language the model supports
    model,    // the model decided
    detected, // our own language detector picked it
    fallback, // picked without detection
};

std::string_view language_source_label(LanguageSource source);
// Exact, case-sensitive; any other text gives no value.
std::optional<LanguageSource> parse_language_source(std::string_view label);
// The label as stored, or none.
std::optional<std::string> language_source_text(const std::optional<LanguageSource> & source);

// One row of transcription_history.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string file_name;
    std::int64_t timestamp = 0; // whole seconds since 1970-01-01 UTC
    bool saved = false;
    std::string title;
    std::string transcription_text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;
    bool post_process_requested = false;
    std::optional<std::string> source_name; // set for transcribed files only
    std::optional<std::string> language;
    std::optional<LanguageSource> language_source;

    bool operator==(const HistoryEntry &) const = default;
};

// The column list of every statement that reads whole entries.
inline constexpr std::string_view HISTORY_ENTRY_COLUMNS =
    "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "post_process_requested, source_name, language, language_source";

} // namespace sonvera::history
