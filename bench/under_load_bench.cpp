// One condition of the busy-machine benchmark (bench/under_load.py runs the conditions): for each
// installed model, the application's transcription manager with a real worker process loads the model,
// then times dictations (5 s of speech handed over as a finished recording, from the end of its audio to
// the text) and file jobs (60 s of speech with pauses, through the background job's road). One warm-up
// dictation, then the median of RUNS of each. Prints one JSON line per model.
//
//   under_load_bench [--models DIR] [--worker PATH] [--runs N] [--only NAME,...] [--timeout S]
#include "worker_bench.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr const char * dictation_sentence =
    "Please send the quarterly report to the finance team before the meeting on Friday.";

// About 50 s of speech with pauses between the sentences, as a recorded talk would have.
const std::vector<std::string> file_sentences = {
    "The weather service expects heavy rain over the northern hills this weekend.",
    "Farmers in the valley have moved their animals to higher ground.",
    "The river rose by almost two metres during the night.",
    "Schools in three towns will stay closed until Tuesday.",
    "Volunteers are filling sand bags near the old bridge.",
    "The mayor thanked everyone who came out to help their neighbours.",
    "Trains between the two cities run every hour instead of every half hour.",
    "Drivers are asked to avoid the coast road after dark.",
    "A new forecast will be published tomorrow morning at seven.",
};

struct Figures {
    std::vector<double> dictation_ms;
    std::vector<double> file_ms;
    int failures = 0;
    std::string dictation_text;
    std::string file_text;
    std::vector<std::string> errors;
};

Figures measure(const std::string & worker, const fs::path & model, const fs::path & vad_model,
                const std::vector<float> & dictation, const std::vector<float> & file, int runs) {
    Figures out;
    auto manager = bench::make_manager(worker, model, vad_model);
    if (auto loaded = manager->load_model(bench::model_label(model)); !loaded) {
        out.failures = 2 * runs;
        out.errors.push_back(loaded.error());
        return out;
    }
    const auto dictate = [&](bool keep) {
        std::vector<float> samples = dictation;
        const auto handed_over = Clock::now();
        auto result = manager->transcribe(handed_over, std::move(samples));
        const double ms = bench::ms_since(handed_over);
        if (!result || result->text.empty()) {
            ++out.failures;
            out.errors.push_back(result ? std::string("empty text") : result.error().text);
        } else if (keep) {
            out.dictation_ms.push_back(ms);
            out.dictation_text = result->text;
        }
    };
    dictate(false);
    for (int i = 0; i < runs; ++i)
        dictate(true);
    for (int i = 0; i < runs; ++i) {
        std::vector<float> samples = file;
        const auto started = Clock::now();
        auto result = manager->transcribe_job(std::move(samples), [] { return false; });
        const double ms = bench::ms_since(started);
        if (!result || result->text.empty()) {
            ++out.failures;
            out.errors.push_back(result ? std::string("empty text") : result.error().text);
        } else {
            out.file_ms.push_back(ms);
            out.file_text = result->text;
        }
    }
    manager->unload_model();
    return out;
}

int usage() {
    fmt::print(stderr, "usage: under_load_bench [--models DIR] [--worker PATH] [--runs N] [--only NAME,...]\n");
    return 2;
}

} // namespace

int main(int argc, char ** argv) {
    bench::Options defaults;
    defaults.worker = SONVERA_EXECUTABLE;
    const auto options = bench::parse_options(argc, argv, 1, defaults);
    if (!options)
        return usage();
    spdlog::set_level(spdlog::level::warn);

    const auto dictation = bench::spoken_audio({dictation_sentence}, 0.3, 0.0, 5.0);
    const auto file = bench::spoken_audio(file_sentences, 1.0, 1.2, 60.0);
    if (!dictation || !file) {
        fmt::print(stderr, "{}\n", !dictation ? dictation.error() : file.error());
        return 1;
    }
    const auto models = bench::speech_models(options->models_dir, options->only, {".gguf"});
    if (!models) {
        fmt::print(stderr, "{}\n", models.error());
        return 1;
    }
    for (const auto & model : *models) {
        const Figures figures = measure(options->worker, model, options->models_dir / bench::vad_file, *dictation, *file, options->runs);
        nlohmann::json row = {
            {"model", bench::model_label(model)},
            {"dictation_ms", figures.dictation_ms},
            {"file_ms", figures.file_ms},
            {"dictation_median_ms", bench::median(figures.dictation_ms)},
            {"file_median_ms", bench::median(figures.file_ms)},
            {"failures", figures.failures},
            {"errors", figures.errors},
            {"dictation_text", figures.dictation_text},
            {"file_text", figures.file_text},
        };
        fmt::print("{}\n", row.dump());
        std::fflush(stdout);
    }
    return 0;
}
