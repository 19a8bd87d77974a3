// Dictation latency through the application's own engine: for each installed model, a real worker
// process (the sonvera executable with --transcribe-worker) is started and loads the model, then the same
// 5 s utterance goes through the transcription manager as a finished recording does, and the time from
// handing over the whole audio to the text coming back is taken. The thread count is the one the worker
// picks for itself from the CPUs it may run on: run under `taskset -c 0-1` for 2 threads.
//
//   dictation_latency THREADS [--models DIR] [--worker PATH] [--runs N] [--only NAME,...]
//
// THREADS is the count the caller expects (2 or 8); a mismatch with the CPUs this process may use is
// reported, not corrected.
#include "wav_input.h"

#include "core/threads.h"
#include "engine_supervisor/executable_identity.h"
#include "engine_supervisor/worker_process.h"
#include "managers/transcription/ports.h"
#include "managers/transcription/transcription_manager.h"
#include "speech_binding/silero_vad.h"
#include "worker_protocol/frame.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char ** environ;

namespace {

namespace fs = std::filesystem;
using namespace sonvera;
using Clock = std::chrono::steady_clock;

constexpr const char * sentence =
    "Please send the quarterly report to the finance team before the meeting on Friday.";
constexpr std::size_t utterance_samples = 5 * 16000;
constexpr std::size_t lead_in_samples = 16000 * 3 / 10;
constexpr int load_repeats = 3;
constexpr const char * vad_file = "silero-vad-v6.2-F32.gguf";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

bool run_program(const std::vector<std::string> & argv) {
    std::vector<char *> args;
    for (const auto & a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The sentence spoken by espeak-ng (voice en) at 16 kHz, 0.3 s of silence ahead and silence after it up
// to exactly 5 s.
std::optional<std::vector<float>> spoken_utterance(std::string & why) {
    std::error_code ignored;
    std::string pattern = (fs::temp_directory_path(ignored) / "dictation-latency-XXXXXX").string();
    const char * folder = mkdtemp(pattern.data());
    if (folder == nullptr) {
        why = "cannot make a temporary folder";
        return std::nullopt;
    }
    const std::string raw = std::string(folder) + "/espeak.wav";
    const std::string wav = std::string(folder) + "/speech.wav";
    std::optional<std::vector<float>> out;
    if (!run_program({"espeak-ng", "-v", "en", "-w", raw, sentence})) {
        why = "espeak-ng failed (is it installed?)";
    } else if (!run_program(
                   {"sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", wav})) {
        why = "sox failed (is it installed?)";
    } else {
        std::vector<float> speech = read_wav(wav);
        if (speech.empty()) {
            why = "sox wrote no samples";
        } else if (lead_in_samples + speech.size() > utterance_samples) {
            why = fmt::format("the spoken sentence lasts {:.2f} s, more than fits in 5 s",
                              static_cast<double>(speech.size()) / 16000.0);
        } else {
            std::vector<float> audio(utterance_samples, 0.0f);
            std::copy(speech.begin(), speech.end(), audio.begin() + lead_in_samples);
            out = std::move(audio);
        }
    }
    fs::remove_all(folder, ignored);
    return out;
}

// One model file under its file name, as the application's registry would hand it out.
class FileRegistry final : public transcription::ModelRegistry {
public:
    explicit FileRegistry(fs::path path) : path_(std::move(path)) {}
    std::optional<models::ModelInfo> get_model_info(std::string_view id) const override {
        models::ModelInfo record;
        record.id = std::string(id);
        record.name = path_.stem().string();
        record.filename = path_.filename().string();
        record.is_downloaded = true;
        record.is_custom = true;
        const std::string name = record.name;
        if (name.starts_with("moonshine") || name.find(".en") != std::string::npos)
            record.supported_languages = {"en"};
        else
            record.supports_language_detection = true;
        return record;
    }
    std::expected<fs::path, std::string> get_model_path(std::string_view) override { return path_; }
    void record_capabilities(std::string_view, const worker_protocol::LoadedInfo &) override {}

private:
    fs::path path_;
};

// The application's default settings with the model selected.
class DefaultSettingsApp final : public transcription::TranscriptionAppHandle {
public:
    explicit DefaultSettingsApp(std::string model_id) { settings_.selected_model = std::move(model_id); }
    settings::AppSettings get_settings() const override { return settings_; }
    void emit(std::string_view, const std::string &) const override {}
    bool recording_active() const override { return false; }

private:
    settings::AppSettings settings_;
};

engine_supervisor::EngineConfig engine_config(const std::string & worker) {
    engine_supervisor::EngineConfig config;
    config.launch.program = worker;
    if (auto identity = engine_supervisor::identify_executable(worker))
        config.identity = *identity;
    return config;
}

struct StartAndLoad {
    double start_ms = 0;
    double load_ms = 0;
};

// A worker started as the engine starts one (hello with the device list), then the model load request;
// each timed on its own.
std::expected<StartAndLoad, std::string> time_start_and_load(const std::string & worker,
                                                             const fs::path & model) {
    auto config = engine_config(worker);
    engine_supervisor::EngineShared shared;
    shared.identity = config.identity;
    shared.launch = config.launch;
    shared.timings = config.timings;
    const auto started = Clock::now();
    auto process = engine_supervisor::WorkerProcess::spawn(shared, false, true);
    if (!process)
        return std::unexpected(engine_supervisor::to_string(process.error()));
    StartAndLoad out;
    out.start_ms = ms_since(started);
    auto frame = worker_protocol::encode_request_frame(
        worker_protocol::request::Load{model.string(), worker_protocol::BackendKind::Auto, {}});
    if (!frame)
        return std::unexpected(frame.error());
    const auto loading = Clock::now();
    if (!process->send_frame(std::move(*frame)))
        return std::unexpected(engine_supervisor::to_string(process->reap_after_eof()));
    auto answer = process->kill_unanswered("model load", shared.timings.load);
    out.load_ms = ms_since(loading);
    process->shutdown();
    if (!answer)
        return std::unexpected(engine_supervisor::to_string(answer.error()));
    if (!std::holds_alternative<worker_protocol::response::Loaded>(answer->response))
        return std::unexpected(std::string("the worker did not answer the load with a loaded model"));
    return out;
}

struct Row {
    std::string model;
    StartAndLoad start;
    double first_ms = 0;
    std::vector<double> runs;
    std::string text;
};

std::expected<Row, std::string> measure(const std::string & worker, const fs::path & model,
                                        const fs::path & vad_model, const std::vector<float> & audio,
                                        int runs) {
    Row row;
    // A file of the older format keeps its extension, to tell it from the GGUF file of the same model.
    row.model = model.extension() == ".gguf" ? model.stem().string() : model.filename().string();
    std::vector<double> starts;
    std::vector<double> loads;
    for (int i = 0; i < load_repeats; ++i) {
        auto timed = time_start_and_load(worker, model);
        if (!timed)
            return std::unexpected(timed.error());
        starts.push_back(timed->start_ms);
        loads.push_back(timed->load_ms);
    }
    row.start = {median(starts), median(loads)};

    transcription::ManagerParts parts;
    parts.engine = transcription::make_supervisor_engine(engine_config(worker));
    parts.models = std::make_shared<FileRegistry>(model);
    parts.app = std::make_shared<DefaultSettingsApp>(row.model);
    parts.idle_cycle = std::chrono::milliseconds(0);
    parts.vad_factory = [vad_model](settings::VadBackend backend) -> audio_toolkit::VadBackendResult {
        return audio_toolkit::build_vad_backend(
            backend, audio_toolkit::VadEnvironment{[vad_model]() -> audio_toolkit::VadBackendResult {
                auto opened = murmex_cpp::SileroVad::open(vad_model);
                if (!opened)
                    return std::unexpected(opened.error());
                return std::unique_ptr<audio_toolkit::VoiceActivityDetector>(std::move(*opened));
            }});
    };
    transcription::TranscriptionManager manager(std::move(parts));
    if (auto loaded = manager.load_model(row.model); !loaded)
        return std::unexpected(loaded.error());
    for (int i = 0; i <= runs; ++i) {
        std::vector<float> samples = audio;
        const auto handed_over = Clock::now();
        auto result = manager.transcribe(handed_over, std::move(samples));
        const double ms = ms_since(handed_over);
        if (!result)
            return std::unexpected(result.error().text);
        if (i == 0) {
            row.first_ms = ms;
            row.text = result->text;
        } else {
            row.runs.push_back(ms);
        }
    }
    manager.unload_model();
    return row;
}

fs::path default_models_dir() {
    const char * cache = std::getenv("SONVERA_CACHE");
    const char * home = std::getenv("HOME");
    const fs::path root =
        cache && *cache ? fs::path(cache) : fs::path(home ? home : "") / ".cache" / "sonvera";
    return root / "models" / "gguf";
}

std::vector<std::string> split(const std::string & list) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(',', begin), list.size());
        if (end > begin)
            out.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

int usage() {
    fmt::print(stderr, "usage: dictation_latency THREADS [--models DIR] [--worker PATH] [--runs N] "
                       "[--only NAME,...]\n");
    return 2;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 2)
        return usage();
    const int expected_threads = std::atoi(argv[1]);
    if (expected_threads < 1)
        return usage();
    fs::path models_dir = default_models_dir();
    std::string worker = SONVERA_EXECUTABLE;
    int runs = 10;
    std::vector<std::string> only;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--models")
            models_dir = value;
        else if (arg == "--worker")
            worker = value;
        else if (arg == "--runs")
            runs = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--only")
            only = split(value);
        else
            return usage();
    }
    spdlog::set_level(spdlog::level::warn);

    // The worker inherits this process's CPUs and picks its thread count from them the same way.
    const int threads = murmex::backend_thread_count(0, murmex::hardware_threads());
    if (threads != expected_threads)
        fmt::print(stderr,
                   "warning: {} threads expected, but the worker will run {} (use taskset -c 0-1 for 2)\n",
                   expected_threads, threads);

    std::string why;
    const auto spoken = spoken_utterance(why);
    if (!spoken) {
        fmt::print(stderr, "{}\n", why);
        return 1;
    }
    const std::vector<float> & audio = *spoken;

    std::vector<fs::path> models;
    std::error_code error;
    for (const auto & entry : fs::directory_iterator(models_dir, error)) {
        const std::string name = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        const bool model_file = extension == ".gguf" || extension == ".bin";
        const bool wanted = only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string & o) {
                                return name.find(o) != std::string::npos;
                            });
        // The voice-activity detectors serve the chunking, not dictation.
        if (entry.is_regular_file() && model_file && wanted && !name.starts_with("silero-vad"))
            models.push_back(entry.path());
    }
    if (error) {
        fmt::print(stderr, "cannot list {}: {}\n", models_dir.string(), error.message());
        return 1;
    }
    std::sort(models.begin(), models.end());

    fmt::print("Dictation of {:.1f} s through a worker process, {} threads, {} runs after one warm-up\n\n",
               static_cast<double>(audio.size()) / 16000.0, threads, runs);
    fmt::print(
        "| model | threads | worker start ms | model load ms | first ms | median ms | min ms | max ms |\n");
    fmt::print("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto & model : models) {
        auto row = measure(worker, model, models_dir / vad_file, audio, runs);
        if (!row) {
            skipped.emplace_back(model.filename().string(), row.error());
            continue;
        }
        const auto [lo, hi] = std::minmax_element(row->runs.begin(), row->runs.end());
        fmt::print("| {} | {} | {:.0f} | {:.0f} | {:.0f} | {:.0f} | {:.0f} | {:.0f} |\n", row->model, threads,
                   row->start.start_ms, row->start.load_ms, row->first_ms, median(row->runs), *lo, *hi);
        std::fflush(stdout);
        texts.emplace_back(row->model, row->text);
    }
    fmt::print("\nSpoken: \"{}\"\n", sentence);
    for (const auto & [model, text] : texts)
        fmt::print("- {}: \"{}\"\n", model, text);
    for (const auto & [model, why] : skipped)
        fmt::print("- skipped {}: {}\n", model, why);
    return 0;
}
