/*
 * Answers the worker's hello, load and run requests. answer_load fills state.loaded with a model
 * and its session, and answer_run needs both, so a load must succeed before a run can. Failures
 * become error responses, except that audio too short gives an empty transcript and a run cut by a
 * guard gives its partial text. That text first goes through drop_loop, which trims the repeated
 * phrase from the text and from the segments, words and tokens that go with it.
 */
#include "worker/worker_state.h"

#include "speech_binding/logging.h"
#include "speech_binding/run.h"
#include "worker/device_key.h"
#include "worker/loop_text.h"
#include "worker/worker_log.h"

#include <murmex.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace sonvera::worker {
namespace {

using namespace worker_protocol;

Response error(std::string text) {
    return response::Error{std::move(text)};
}

bool hosts_models(DeviceKind kind) {
    return kind == DeviceKind::Cpu || kind == DeviceKind::Gpu || kind == DeviceKind::Igpu;
}

bool is_gpu(DeviceKind kind) {
    return kind == DeviceKind::Gpu || kind == DeviceKind::Igpu;
}

// Ignores case but needs the whole name: "CPU" and "cpu" match, "cpu0" does not.
bool names_cpu(std::string_view backend) {
    return backend.size() == 3 && std::tolower(static_cast<unsigned char>(backend[0])) == 'c' &&
           std::tolower(static_cast<unsigned char>(backend[1])) == 'p' &&
           std::tolower(static_cast<unsigned char>(backend[2])) == 'u';
}

// The explicit device a Load asks for: none, a device, or the refusal to answer with.
struct DeviceChoice {
    // Both empty means automatic selection; a set refusal means the load must stop.
    std::optional<murmex_cpp::NativeDevice> device;
    std::optional<std::string> refusal;
};

// The two kinds of selector fail differently. An index that is missing or cannot host a model is
// refused, while a stored key without a matching GPU only logs a warning and falls back to
// automatic selection.
DeviceChoice choose_device(const DeviceSelector & selector) {
    if (const auto * index = std::get_if<DeviceSelector::Index>(&selector.choice)) {
        const auto devices = murmex_cpp::list_devices();
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const auto & d) { return d.index == index->index; });
        if (found == devices.end())
            return {std::nullopt,
                    fmt::format("No compute device with index {} (see --list-devices)", index->index)};
        if (!hosts_models(found->device_type))
            return {std::nullopt,
                    fmt::format("Device index {} ({}) cannot host a model", index->index, found->kind)};
        return {*found, std::nullopt};
    }
    if (const auto * key = std::get_if<DeviceSelector::Key>(&selector.choice)) {
        for (const auto & d : murmex_cpp::list_devices()) {
            // Only GPUs are compared, so a key that belongs to another kind of device counts as
            // not found.
            if (is_gpu(d.device_type) && device_identity_key(d) == key->key)
                return {d, std::nullopt};
        }
        if (murmex_cpp::log_enabled(spdlog::level::warn))
            murmex_cpp::log_record(
                worker_log_target, spdlog::level::warn,
                fmt::format(
                    "Stored transcribe GPU device '{}' is no longer available; using automatic device "
                    "selection",
                    key->key));
    }
    return {};
}

// The partial result of a cut run without the loop the decoder was caught in: the text, its raw form,
// and the segments, words and tokens that lie past the kept words.
std::size_t drop_loop(worker_protocol::Transcript & transcript) {
    const LoopCut cut = cut_loop(transcript.text);
    if (cut.words_dropped == 0)
        return 0;
    transcript.text = cut.text;
    // The raw text is cut on its own, as it can differ from the text. Its new length decides below
    // how many tokens stay.
    transcript.raw_text = cut_loop(transcript.raw_text).text;
    // A single segment takes the cut text as it is; several have to share out the kept words.
    if (transcript.segments.size() == 1) {
        transcript.segments.front().text = cut.text;
    } else {
        // With 5 words kept and segments of 3, 4 and 2 words, the first stays whole, the second is
        // shortened to 2 and the third is removed.
        std::size_t words_left = cut.words_kept;
        std::size_t kept = 0;
        for (; kept < transcript.segments.size() && words_left > 0; ++kept) {
            auto & segment = transcript.segments[kept];
            const std::size_t words = word_count(segment.text);
            if (words > words_left)
                segment.text = first_words(segment.text, words_left);
            words_left -= std::min(words, words_left);
        }
        transcript.segments.resize(kept);
    }
    // Guarded because resize would otherwise pad a shorter list with empty words.
    if (transcript.words.size() > cut.words_kept)
        transcript.words.resize(cut.words_kept);
    // Tokens are matched by bytes, not words: with 10 bytes of raw text and tokens of 4, 5 and 3,
    // the sums are 4, 9 and 12, so two stay.
    std::size_t length = 0;
    std::size_t tokens = 0;
    for (; tokens < transcript.tokens.size(); ++tokens) {
        length += transcript.tokens[tokens].text.size();
        if (length > transcript.raw_text.size())
            break;
    }
    transcript.tokens.resize(tokens);
    return cut.words_dropped;
}

} // namespace

Response answer_hello(const WorkerState & state, const request::Hello & hello) {
    if (state.backend_init_error)
        return error(*state.backend_init_error);
    response::Hello answer;
    if (hello.list_devices) {
        // Set even when no device is found, so an empty list differs from a list that was not
        // asked for.
        answer.devices.emplace();
        for (const auto & d : murmex_cpp::list_devices())
            answer.devices->push_back(device_info_of(d));
    }
    return answer;
}

Response answer_load(WorkerState & state, const request::Load & load) {
    // The old model goes first, so that two are not held at once. After a failed load, even one
    // refused for its device, nothing is loaded and runs are answered with an error.
    state.loaded.reset();
    DeviceChoice choice = choose_device(load.device);
    if (choice.refusal)
        return error(*choice.refusal);

    auto model = murmex_cpp::load_model(load.path, {load.backend, choice.device});
    if (!model)
        return error("Failed to load model: " + model.error().to_string());
    auto session = murmex_cpp::session_init(*model);
    if (!session)
        return error("Failed to create session: " + session.error().to_string());

    // Asked of the loaded model, because the choice is empty under automatic selection.
    const auto device = murmex_cpp::model_device_info(*model);
    LoadedInfo info;
    info.backend = murmex_cpp::model_backend(*model);
    info.arch = murmex_cpp::model_arch(*model);
    info.variant = murmex_cpp::model_variant(*model);
    if (device) {
        info.device = device->description.empty() ? device->name : device->description;
        info.on_gpu = is_gpu(device->device_type);
    } else {
        info.device = "unknown";
        // Without device details the backend's name decides: any name other than "cpu" counts as a
        // GPU, an empty one does not.
        info.on_gpu = !info.backend.empty() && !names_cpu(info.backend);
    }
    auto capabilities = murmex_cpp::model_capabilities(*model);
    if (!capabilities)
        return error("Failed to read model capabilities: " + capabilities.error().to_string());
    info.capabilities = std::move(*capabilities);
    info.supports_initial_prompt = murmex_cpp::model_supports(*model, 0);
    info.supports_long_form = murmex_cpp::model_supports(*model, 2);
    info.supports_vocabulary = murmex_cpp::model_supports(*model, 7);

    // Filled only after every step that can fail, so the state never holds a half-finished load.
    // `info` is copied here because the answer takes the original by move.
    state.loaded.emplace(LoadedModel{std::move(*model), std::move(*session), info});
    return response::Loaded{std::move(info)};
}

Response answer_run(const WorkerState & state, const request::Run & run, std::span<const float> samples) {
    if (!state.loaded)
        return error("no model loaded");
    auto transcript = murmex_cpp::run(state.loaded->session, run.options, samples);
    if (transcript)
        return response::Transcript{std::move(*transcript)};
    const murmex_cpp::BindingError & failure = transcript.error();
    using murmex_cpp::ErrorKind;
    // Too little audio to hear anything is a result without text, not a failure of the job.
    if (failure.kind == ErrorKind::InputTooShort) {
        murmex_cpp::log_record(worker_log_target, spdlog::level::info,
                               fmt::format("{}; answering no text", failure.to_string()));
        return response::Transcript{};
    }
    // A guard that cut the output keeps the text before the cut: losing all of it would be worse.
    if ((failure.kind == ErrorKind::OutputRepetition || failure.kind == ErrorKind::OutputTruncated) &&
        failure.partial) {
        murmex_cpp::log_record(worker_log_target, spdlog::level::warn,
                               fmt::format("{}; answering the text before the cut", failure.to_string()));
        // A copy, since `failure` is a const reference into the result and drop_loop changes the
        // transcript in place.
        worker_protocol::Transcript partial = *failure.partial;
        // The guard stops a loop late, so the text before the cut still holds copies of the phrase.
        const std::size_t dropped = drop_loop(partial);
        if (dropped > 0)
            murmex_cpp::log_record(worker_log_target, spdlog::level::warn,
                                   fmt::format("dropped {} words of a repeating phrase", dropped));
        // A truncated run in which a loop was found is reported as a repetition too; Truncated is
        // left for cuts where no words were dropped.
        partial.cut = failure.kind == ErrorKind::OutputRepetition || dropped > 0
                          ? worker_protocol::OutputCut::Repetition
                          : worker_protocol::OutputCut::Truncated;
        return response::Transcript{std::move(partial)};
    }
    // A guard's cut that came without a partial transcript ends here as well.
    return error(failure.to_string());
}

} // namespace sonvera::worker
