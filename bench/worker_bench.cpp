#include "worker_bench.h"

#include "wav_input.h"

#include "engine_supervisor/executable_identity.h"
#include "managers/transcription/ports.h"
#include "speech_binding/silero_vad.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

// POSIX leaves this declaration to the program; it passes the parent's environment on to the
// spawned tools.
extern char ** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;
using namespace sonvera;

// One model file under its file name, as the application's registry would hand it out.
class FileRegistry final : public transcription::ModelRegistry {
public:
    explicit FileRegistry(fs::path path) : path_(std::move(path)) {}
    // The id is echoed back without a check, so whatever name is asked for describes the one file.
    std::optional<models::ModelInfo> get_model_info(std::string_view id) const override {
        models::ModelInfo record;
        record.id = std::string(id);
        record.name = path_.stem().string();
        record.filename = path_.filename().string();
        record.is_downloaded = true;
        record.is_custom = true;
        const std::string name = record.name;
        // Language support is judged from the file name. The stem drops just the last extension,
        // so "base.en.gguf" becomes "base.en" and counts as English only, while "base.gguf" is
        // marked as able to detect the language.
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

} // namespace

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns 0 for no values, so a model whose runs all failed still gets a figure. An even count
// averages the two middle values: 1, 2, 3 and 10 give 2.5.
double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Looks the program up on PATH, waits for it to end and returns true only for a normal exit with
// code 0. A program ended by a signal counts as failed.
bool run_program(const std::vector<std::string> & argv) {
    std::vector<char *> args;
    for (const auto & a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    // The order matters: `status` means something only once waitpid has returned this child, and
    // the exit code only once the child is known to have exited normally.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns exactly total_s of audio: the lead silence, each sentence followed by a pause, then
// zeros to the end. With a lead of 0.3 s and a total of 5 s that is 80000 samples, the first 4800
// of them silent.
std::expected<std::vector<float>, std::string> spoken_audio(const std::vector<std::string> & sentences,
                                                            double lead_s, double pause_s, double total_s) {
    std::error_code ignored;
    std::string pattern = (fs::temp_directory_path(ignored) / "bench-speech-XXXXXX").string();
    // mkdtemp writes the final name over the X's in `pattern`, and `folder` points into that
    // string, so `pattern` must stay alive and unchanged while the folder is in use.
    const char * folder = mkdtemp(pattern.data());
    if (folder == nullptr)
        return std::unexpected(std::string("cannot make a temporary folder"));
    const auto rate = [](double seconds) { return static_cast<std::size_t>(seconds * 16000.0); };
    std::vector<float> audio(rate(lead_s), 0.0f);
    // A failure is noted and the loop left, rather than returned at once, so that the temporary
    // folder is removed either way.
    std::string failure;
    for (const auto & sentence : sentences) {
        const std::string raw = std::string(folder) + "/espeak.wav";
        const std::string wav = std::string(folder) + "/speech.wav";
        if (!run_program({"espeak-ng", "-v", "en", "-w", raw, sentence})) {
            failure = "espeak-ng failed (is it installed?)";
            break;
        }
        // Brings the speech to the 16 kHz mono 16-bit form that the sample arithmetic here
        // assumes. -D turns dithering off, which would otherwise add random noise to the samples.
        if (!run_program({"sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", wav})) {
            failure = "sox failed (is it installed?)";
            break;
        }
        const std::vector<float> speech = read_wav(wav);
        if (speech.empty()) {
            failure = "sox wrote no samples";
            break;
        }
        audio.insert(audio.end(), speech.begin(), speech.end());
        // The last sentence gets its pause too, and that silence counts towards the limit checked
        // below.
        audio.resize(audio.size() + rate(pause_s), 0.0f);
    }
    fs::remove_all(folder, ignored);
    if (!failure.empty())
        return std::unexpected(failure);
    // Speech that is too long is refused rather than cut, so the resize below can only add
    // silence.
    if (audio.size() > rate(total_s))
        return std::unexpected(fmt::format("the spoken text lasts {:.2f} s, more than fits in {:.0f} s",
                                           static_cast<double>(audio.size()) / 16000.0, total_s));
    audio.resize(rate(total_s), 0.0f);
    return audio;
}

// A non-empty SONVERA_CACHE wins over HOME. With neither set, the result is a path relative to the
// working directory.
fs::path default_models_dir() {
    const char * cache = std::getenv("SONVERA_CACHE");
    const char * home = std::getenv("HOME");
    const fs::path root = cache && *cache ? fs::path(cache) : fs::path(home ? home : "") / ".cache" / "sonvera";
    return root / "models" / "gguf";
}

std::expected<std::vector<fs::path>, std::string> speech_models(const fs::path & dir,
                                                                const std::vector<std::string> & only,
                                                                const std::vector<std::string> & extensions) {
    std::vector<fs::path> models;
    std::error_code error;
    // If the folder cannot be opened, the iterator equals the end, the loop does nothing and
    // `error` is reported after it.
    for (const auto & entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        const bool model_file = std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
        // Names match by substring, so "small" selects "small.en" as well; an empty list selects
        // every model.
        const bool wanted = only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string & o) {
                                return name.find(o) != std::string::npos;
                            });
        // The voice-activity detectors serve the chunking, not dictation.
        if (entry.is_regular_file() && model_file && wanted && !name.starts_with("silero-vad"))
            models.push_back(entry.path());
    }
    if (error)
        return std::unexpected(fmt::format("cannot list {}: {}", dir.string(), error.message()));
    // Directory order is unspecified; sorting makes the models run in the same order each time.
    std::sort(models.begin(), models.end());
    return models;
}

// The label also serves as the selected model's id in make_manager, so two formats of one model
// must not share it: "base.gguf" gives "base", but "base.bin" stays "base.bin".
std::string model_label(const fs::path & model) {
    // A file of the older format keeps its extension, to tell it from the GGUF file of the same model.
    return model.extension() == ".gguf" ? model.stem().string() : model.filename().string();
}

// Empty pieces are dropped, so "a,,b" gives "a" and "b", and an empty string gives an empty list.
std::vector<std::string> split_list(const std::string & list) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        // Without a further comma, find returns npos and min turns it into the end of the string.
        // `begin` then moves past the end and stops the loop.
        const std::size_t end = std::min(list.find(',', begin), list.size());
        if (end > begin)
            out.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

// Options come as name and value pairs from index `first`, laid over the defaults passed in. An
// unknown name or a missing value gives nullopt. A run count that is not a number becomes 1.
std::optional<Options> parse_options(int argc, char ** argv, int first, Options options) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--models")
            options.models_dir = value;
        else if (arg == "--worker")
            options.worker = value;
        else if (arg == "--runs")
            options.runs = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--only")
            options.only = split_list(value);
        else
            return std::nullopt;
    }
    return options;
}

engine_supervisor::EngineConfig engine_config(const std::string & worker) {
    engine_supervisor::EngineConfig config;
    config.launch.program = worker;
    // When the executable cannot be identified, the identity keeps its default value and the
    // configuration is still returned.
    if (auto identity = engine_supervisor::identify_executable(worker))
        config.identity = *identity;
    return config;
}

std::unique_ptr<transcription::TranscriptionManager> make_manager(const std::string & worker, const fs::path & model,
                                                                  const fs::path & vad_model) {
    transcription::ManagerParts parts;
    parts.engine = transcription::make_supervisor_engine(engine_config(worker));
    parts.models = std::make_shared<FileRegistry>(model);
    parts.app = std::make_shared<DefaultSettingsApp>(model_label(model));
    parts.idle_cycle = std::chrono::milliseconds(0);
    // Both lambdas hold their own copy of the path, because the manager keeps them after this
    // function's reference parameter is gone. The detector file is opened only when the inner one
    // is called, and a failure to open it is passed on as the error.
    parts.vad_factory = [vad_model](settings::VadBackend backend) -> audio_toolkit::VadBackendResult {
        return audio_toolkit::build_vad_backend(
            backend, audio_toolkit::VadEnvironment{[vad_model]() -> audio_toolkit::VadBackendResult {
                auto opened = murmex_cpp::SileroVad::open(vad_model);
                if (!opened)
                    return std::unexpected(opened.error());
                return std::unique_ptr<audio_toolkit::VoiceActivityDetector>(std::move(*opened));
            }});
    };
    return std::make_unique<transcription::TranscriptionManager>(std::move(parts));
}

} // namespace bench
