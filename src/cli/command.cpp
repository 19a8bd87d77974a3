/*
 * Holds the constant table of command-line options and hands it out by reference. The parser looks
 * names up in it and picks the value handling by `kind`, while the help text prints the rows in
 * table order, so one row feeds both. The table and the description have static storage, which
 * keeps pointers and string views into them valid for the whole run.
 */
#include "cli/command.h"

#include <array>

namespace sonvera::cli {
namespace {

// A new row needs the array size raised and a matching branch in the parser's `set_flag` or
// `set_value`, which pick the field by name or kind. An empty value name makes the label a bare
// `--name`.
constexpr std::array<OptionDescription, 13> options{{
    {"start-hidden", "", OptionKind::flag, "Start with the main window hidden"},
    {"no-tray", "", OptionKind::flag, "Disable the system tray icon"},
    {"toggle-transcription", "", OptionKind::flag, "Toggle transcription on/off (sent to running instance)"},
    {"toggle-post-process", "", OptionKind::flag,
     "Toggle transcription with post-processing on/off (sent to running instance)"},
    {"cancel", "", OptionKind::flag, "Cancel the current operation (sent to running instance)"},
    {"debug", "", OptionKind::flag, "Enable debug mode with verbose logging"},
    {"transcribe-file", "WAV", OptionKind::path,
     "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path as the "
     "app \u2014 no mic, no silence removal, no download (the model must already be installed). Long audio "
     "is still chunked at pauses, as in the app"},
    {"model", "MODEL", OptionKind::text,
     "Model id to load for --transcribe-file (default: the selected model)"},
    {"device-index", "N", OptionKind::unsigned_integer,
     "Hard-select the compute device for --transcribe-file by its registry index (see --list-devices). Omit "
     "to use the persisted accelerator setting. murmex-cpp (whisper-family) models only"},
    {"list-devices", "", OptionKind::flag, "List the murmex-cpp compute devices (with indices) and exit"},
    {"list-models", "", OptionKind::flag,
     "List the available models (with ids) and exit. Pass an id to --model. Honors --json for "
     "machine-readable output"},
    {"repeat", "N", OptionKind::unsigned_integer,
     "Repeat the transcription N times (best_ms reports the fastest run)"},
    {"json", "", OptionKind::flag, "Emit --transcribe-file results as JSON"},
}};

constexpr CommandDescription command{"sonvera", "Sonvera - Speech to Text", options};

} // namespace

const CommandDescription & build_cli_command() {
    return command;
}

} // namespace sonvera::cli
