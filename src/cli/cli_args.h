#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonvera::cli {

// The parsed command line. Flags are false unless given; options are absent unless given.
struct CliArgs {
    bool start_hidden = false;
    bool no_tray = false;
    bool toggle_transcription = false;
    bool toggle_post_process = false;
    bool cancel = false;
    bool debug = false;
    std::optional<std::string> transcribe_file; // raw bytes as the system gave them, never checked here
    std::optional<std::string> model;
    std::optional<std::uint64_t> device_index;
    bool list_devices = false;
    bool list_models = false;
    std::optional<std::uint64_t> repeat;
    bool json = false;

    friend bool operator==(const CliArgs &, const CliArgs &) = default;
};

// A file to transcribe or either listing asks for a headless job instead of the desktop application.
inline bool headless_job_requested(const CliArgs & args) {
    return args.transcribe_file.has_value() || args.list_devices || args.list_models;
}

} // namespace sonvera::cli
