#pragma once
// What the whole-process benchmarks share: espeak-ng speech as 16 kHz floats, and a transcription
// manager built as the application builds one, with a real worker process (the sonvera executable) and
// one model file from the model cache.

#include "managers/transcription/transcription_manager.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start);
double median(std::vector<double> values);

// Runs a program from PATH with a fixed argument vector; true when it exits with 0.
bool run_program(const std::vector<std::string> & argv);

// `sentences` spoken one after another by espeak-ng (voice en) at 16 kHz, each followed by `pause_s` of
// silence, with `lead_s` of silence ahead, then padded with silence to exactly `total_s`. An error when
// the speech does not fit.
std::expected<std::vector<float>, std::string> spoken_audio(const std::vector<std::string> & sentences,
                                                            double lead_s, double pause_s, double total_s);

// The model cache that scripts/fetch-models fills.
std::filesystem::path default_models_dir();
// The speech models in `dir` whose file names contain one of `only` (every one when empty), sorted; the
// voice-activity detectors are left out.
std::expected<std::vector<std::filesystem::path>, std::string>
speech_models(const std::filesystem::path & dir, const std::vector<std::string> & only,
              const std::vector<std::string> & extensions);
// A row's name for a model file: the stem, or the whole name for a file of the older format.
std::string model_label(const std::filesystem::path & model);

std::vector<std::string> split_list(const std::string & list);

// The options both worker benchmarks take: --models DIR, --worker PATH, --runs N, --only NAME,...
struct Options {
    std::filesystem::path models_dir = default_models_dir();
    std::string worker;
    int runs = 5;
    std::vector<std::string> only;
};
// Reads argv[first..]; nothing on an unknown option or a missing value.
std::optional<Options> parse_options(int argc, char ** argv, int first, Options defaults);

// The application's engine configuration with `worker` as the worker executable.
sonvera::engine_supervisor::EngineConfig engine_config(const std::string & worker);

// A transcription manager with the application's default settings, the model selected and the Silero
// detector of `vad_model` for chunking; the model is not loaded yet.
std::unique_ptr<sonvera::transcription::TranscriptionManager>
make_manager(const std::string & worker, const std::filesystem::path & model,
             const std::filesystem::path & vad_model);

constexpr const char * vad_file = "silero-vad-v6.2-F32.gguf";

} // namespace bench
