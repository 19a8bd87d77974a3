/*
 * Runs the command-line job over the services handed to it, writing to the given streams and
 * turning each outcome into an exit status. A transcription goes from the header check to the
 * samples, the model choice, the load, one or more timed runs and a report as text or JSON. The
 * input and the model choice are settled before the load, so a mistake there costs no loading
 * time. A listing that fails ends the job before any later step, and the unload and flush follow
 * whatever the outcome.
 */
#include "headless/job.h"

#include "headless/load_error.h"
#include "headless/report.h"
#include "headless/wav_file.h"
#include "managers/model/model_json.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <algorithm>

namespace sonvera::headless {
namespace {

using Clock = std::chrono::steady_clock;

// The clock comes from the services and can be replaced, so a reversed pair is possible; it gives
// 0, where a negative count would wrap to a huge unsigned number. Parts of a millisecond are cut
// off: 1.9 ms gives 1.
std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
    if (to < from)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string device_line(const worker_protocol::DeviceInfo & device) {
    // An absent index prints as "-" and an empty description falls back to the name. The memory is
    // cut to whole units of 1,048,576: a memory_total of 8,589,934,592 prints as 8192MB.
    return fmt::format("index={} kind={} name={} vram={}MB",
                       device.index ? std::to_string(*device.index) : std::string("-"), device.kind,
                       device.description.empty() ? device.name : device.description,
                       device.memory_total / 1'048'576);
}

int list_devices(JobServices & services, std::ostream & out, std::ostream & err) {
    auto devices = services.list_compute_devices();
    if (!devices) {
        err << "error: compute devices could not be listed (see the log for why)\n";
        return 1;
    }
    // Finding no device is a valid answer with status 0; only a failed listing is an error.
    if (devices->empty()) {
        out << "No murmex-cpp compute devices registered.\n";
        return 0;
    }
    out << "murmex-cpp compute devices:\n";
    for (const auto & device : *devices)
        out << "  " << device_line(device) << '\n';
    return 0;
}

int list_models(JobServices & services, bool as_json, std::ostream & out, std::ostream & err) {
    const std::vector<models::ModelInfo> list = services.available_models();
    // A downloaded file that is empty or that the speech library refuses is not offered as installed.
    std::vector<std::optional<std::string>> unusable;
    // Adds one entry per model, in list order, because the loops below use the same index for both
    // vectors. A model that is not downloaded gets an empty entry without being checked.
    for (const auto & model : list)
        unusable.push_back(model.is_downloaded ? services.unusable_reason(model) : std::nullopt);
    // This comes before the test for an empty list, so with no models the JSON form still prints
    // an array and not a sentence.
    if (as_json) {
        json::Array items;
        for (std::size_t i = 0; i < list.size(); ++i) {
            json::Value item = models::model_info_json(list[i]);
            // The key is present only when there is a reason; a model that was not downloaded has
            // no such key either.
            if (unusable[i])
                item.as_object().add("unusable_reason", json::Value::string(*unusable[i]));
            items.push_back(std::move(item));
        }
        auto text = json::write(json::Value::array(std::move(items)),
                                {json::KeyOrder::as_built, json::Layout::pretty});
        if (!text) {
            err << "error: failed to serialize models: " << text.error().message << '\n';
            return 1;
        }
        out << *text << '\n';
        return 0;
    }
    if (list.empty()) {
        out << "No models available.\n";
        return 0;
    }
    // The longest id sets the column width so that the names line up: ids of 4 and 9 characters
    // both take 9.
    std::size_t width = 0;
    for (const auto & model : list)
        width = std::max(width, model.id.size());
    out << "Available models (\u2713 = installed):\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const models::ModelInfo & model = list[i];
        // The reason is tested first, since a model that has one is downloaded too and would
        // otherwise get the installed mark.
        const char * mark = unusable[i] ? "\u2717" : model.is_downloaded ? "\u2713" : " ";
        out << fmt::format("  {}  {:<{}}  {}{}{}\n", mark, model.id, width, model.name,
                           model.is_recommended ? "  [recommended]" : "",
                           unusable[i] ? fmt::format("  [not usable: {}]", *unusable[i]) : std::string());
    }
    return 0;
}

int transcribe_file(JobServices & services, const cli::CliArgs & args, std::ostream & out,
                    std::ostream & err) {
    // Read without a check: run_cli_job calls this only when a file was given.
    const std::filesystem::path path(*args.transcribe_file);
    const auto spec = read_wav_header(path);
    if (!spec) {
        err << fmt::format("error: cannot open {}: {}\n", path.string(), spec.error());
        return 2;
    }
    // Nothing is resampled or mixed down here, and both the duration below and the transcriber
    // count on 16 kHz mono. A 44.1 kHz stereo file therefore ends here, with its own format in the
    // message.
    if (spec->sample_rate != 16000 || spec->channels != 1 || spec->bits_per_sample != 16 ||
        spec->sample_format != SampleFormat::Int) {
        err << fmt::format("error: expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}\n",
                           spec->sample_rate, spec->channels, spec->bits_per_sample,
                           sample_format_name(spec->sample_format));
        return 2;
    }
    auto samples = read_wav_samples(path, *spec);
    if (!samples) {
        err << fmt::format("error: failed to read {}: {}\n", path.string(), samples.error());
        return 2;
    }

    TranscriptionReport report;
    // At 16,000 samples a second, 48,000 samples give 3.0 seconds. The size has to be taken now,
    // because the last run moves the samples away.
    report.audio_secs = static_cast<double>(samples->size()) / 16000.0;
    // An id from the command line wins over the setting, even an empty one, which then ends in the
    // error below.
    report.model = args.model ? *args.model : services.selected_model();
    if (report.model.empty()) {
        err << "error: no model selected (pass --model or pick one in the app)\n";
        return 2;
    }
    report.requested_device = args.device_index ? fmt::format("index {}", *args.device_index) : "settings";

    BatchTranscriber & transcriber = services.transcriber();
    const Clock::time_point load_start = services.now();
    if (auto loaded = transcriber.load_model(report.model, args.device_index); !loaded) {
        err << fmt::format("error: load_model('{}') failed: {}\n", report.model,
                           plain_load_error(report.model, loaded.error()));
        return 1;
    }
    report.load_ms = elapsed_ms(load_start, services.now());
    // Asked once, after the first load, so a reload between runs does not change the backend in
    // the report.
    if (auto info = transcriber.loaded_model_info())
        report.bound_backend = info->backend;

    // An absent or zero repeat becomes one run, so transcribe_ms holds at least one time when the
    // smallest is taken below.
    const std::uint64_t runs = args.repeat && *args.repeat >= 1 ? *args.repeat : 1;
    for (std::uint64_t run = 1; run <= runs; ++run) {
        // The model may no longer be loaded when a run begins. The reload is done before the run's
        // clock starts, so neither load_ms nor the run's own time includes it.
        if (!transcriber.loaded_model_info()) {
            if (auto reloaded = transcriber.load_model(report.model, args.device_index); !reloaded) {
                err << fmt::format("error: reload before run {} failed: {}\n", run,
                                   plain_load_error(report.model, reloaded.error()));
                return 1;
            }
        }
        // Taken before the call's arguments are built, so the time of each run but the last
        // includes copying the samples.
        const Clock::time_point started = services.now();
        // Each run gets a copy; the last one takes the samples themselves (a long file is big).
        auto text = transcriber.transcribe(run < runs ? *samples : std::move(*samples), started);
        if (!text) {
            err << fmt::format("error: transcribe failed: {}\n", text.error());
            return 1;
        }
        report.transcribe_ms.push_back(elapsed_ms(started, services.now()));
        // The times of all runs are kept, but the text and the cut are those of the last run.
        report.text = std::move(text->text);
        report.cut = text->cut;
    }
    report.best_ms = *std::min_element(report.transcribe_ms.begin(), report.transcribe_ms.end());
    // Seconds of audio handled per second of work: 30 s of audio with a best time of 1500 ms gives
    // 20.0. A best time under one millisecond was cut to 0 and gives 0.0 instead of a division by
    // zero.
    report.rtf =
        report.best_ms == 0 ? 0.0 : report.audio_secs / (static_cast<double>(report.best_ms) / 1000.0);

    if (args.json) {
        auto line = report_json(report);
        if (!line) {
            err << "error: " << line.error() << '\n';
            return 1;
        }
        out << *line << '\n';
    } else {
        out << report_text(report);
    }
    return 0;
}

} // namespace

int run_cli_job(JobServices & services, const cli::CliArgs & args, std::ostream & out, std::ostream & err) {
    const bool file = args.transcribe_file.has_value();
    if (args.list_devices) {
        if (const int status = list_devices(services, out, err); status != 0 || !file)
            return status;
    }
    if (args.list_models) {
        if (const int status = list_models(services, args.json, out, err); status != 0 || !file)
            return status;
    }
    if (file)
        return transcribe_file(services, args, out, err);
    return 0;
}

int run_cli_mode(JobServices & services, const cli::CliArgs & args, std::ostream & out, std::ostream & err) {
    // The status is held back until the model is unloaded and the streams are flushed, so a failed
    // job is tidied up like a successful one.
    const int status = run_cli_job(services, args, out, err);
    // Reached even when the job loaded nothing, as after a listing or a bad file, so unload_model
    // has to accept that.
    services.transcriber().unload_model();
    out.flush();
    err.flush();
    return status;
}

} // namespace sonvera::headless
