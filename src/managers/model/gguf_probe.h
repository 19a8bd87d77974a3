#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonvera::models {

enum class ArchitectureStatus { Known, Unknown, Unreadable };

// What discovery needs of a GGUF file it has no catalog record for.
struct GgufMetadata {
    std::optional<std::string> name;
    std::optional<std::string> architecture;
    std::optional<std::string> variant;
    std::optional<std::vector<std::string>> languages;
    std::optional<bool> streaming;
    std::optional<bool> translate;
    std::optional<bool> lang_detect;
    ArchitectureStatus architecture_status = ArchitectureStatus::Unreadable;
};

// Reading limits: the probe never reads more than `max_probe_bytes` of a file.
inline constexpr std::size_t initial_probe_bytes = 64 * 1024;
inline constexpr std::size_t max_probe_bytes = 16 * 1024 * 1024;

// Reads the header and key/value section from the start of the file. Never fails: a file it cannot
// read or parse gives empty metadata marked Unreadable.
GgufMetadata probe_gguf_metadata(const std::filesystem::path & path);

// One parse of the bytes read so far. `Shortage` means the section runs past the end of `bytes` and at
// least `needed` bytes are required.
struct GgufParse {
    enum class Outcome { Done, Shortage, Failed } outcome = Outcome::Failed;
    std::size_t needed = 0;
    GgufMetadata metadata;
};
GgufParse parse_gguf_metadata(std::span<const std::uint8_t> bytes);

bool is_known_architecture(std::string_view architecture);
// Architectures of models that serve another role (voice activity, language identification,
// speaker turns) and never transcribe.
bool is_non_speech_architecture(std::string_view architecture);

} // namespace sonvera::models
