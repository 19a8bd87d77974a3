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
#include "worker_bench.h"

#include "core/threads.h"
#include "engine_supervisor/worker_process.h"
#include "worker_protocol/frame.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sonvera;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr const char * sentence =
    "Please send the quarterly report to the finance team before the meeting on Friday.";
constexpr int load_repeats = 3;

struct StartAndLoad {
    double start_ms = 0;
    double load_ms = 0;
};

// A worker started as the engine starts one (hello with the device list), then the model load request;
// each timed on its own.
std::expected<StartAndLoad, std::string> time_start_and_load(const std::string & worker,
                                                             const fs::path & model) {
    auto config = bench::engine_config(worker);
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
    row.model = bench::model_label(model);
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

    auto manager_owner = bench::make_manager(worker, model, vad_model);
    auto & manager = *manager_owner;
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
    bench::Options defaults;
    defaults.worker = SONVERA_EXECUTABLE;
    defaults.runs = 10;
    const auto options = bench::parse_options(argc, argv, 2, defaults);
    if (!options)
        return usage();
    const auto & [models_dir, worker, runs, only] = *options;
    spdlog::set_level(spdlog::level::warn);

    // The worker inherits this process's CPUs and picks its thread count from them the same way.
    const int threads = murmex::backend_thread_count(0, murmex::hardware_threads());
    if (threads != expected_threads)
        fmt::print(stderr,
                   "warning: {} threads expected, but the worker will run {} (use taskset -c 0-1 for 2)\n",
                   expected_threads, threads);

    // 0.3 s of silence ahead, silence after it up to exactly 5 s.
    const auto spoken = bench::spoken_audio({sentence}, 0.3, 0.0, 5.0);
    if (!spoken) {
        fmt::print(stderr, "{}\n", spoken.error());
        return 1;
    }
    const std::vector<float> & audio = *spoken;

    const auto listed = bench::speech_models(models_dir, only, {".gguf", ".bin"});
    if (!listed) {
        fmt::print(stderr, "{}\n", listed.error());
        return 1;
    }
    const std::vector<fs::path> & models = *listed;

    fmt::print("Dictation of {:.1f} s through a worker process, {} threads, {} runs after one warm-up\n\n",
               static_cast<double>(audio.size()) / 16000.0, threads, runs);
    fmt::print(
        "| model | threads | worker start ms | model load ms | first ms | median ms | min ms | max ms |\n");
    fmt::print("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto & model : models) {
        auto row = measure(worker, model, models_dir / bench::vad_file, audio, runs);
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
