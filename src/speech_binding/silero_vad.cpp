/*
 * Runs a voice-activity model on the CPU and answers, frame by frame, whether speech is present.
 * `open` prepares the back ends, loads and checks the model and creates a session; `push_frame`
 * asks `is_voice`, which asks `probabilities`, which feeds the session. The session keeps stream
 * state between calls, so frames should arrive in order and `reset` should separate unrelated
 * audio. Feeding and resetting take the model's lock. Errors travel as plain text in `VadError`.
 */
#include "speech_binding/silero_vad.h"

#include "speech_binding/backends.h"

#include <murmex.h>

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <mutex>

namespace sonvera::murmex_cpp {
namespace {

using audio_toolkit::VadError;

// The compute back ends are registered once per process; a failure is kept and reported each time.
const std::optional<std::string> & backend_init_failure() {
    // A function-local static is initialised by the first caller, and threads arriving meanwhile
    // wait for it. An empty value means success. Since a failure is kept, later calls to `open`
    // fail the same way until the process restarts.
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        auto done = init_backends(cpu_backend_mask);
        if (!done)
            return done.error().to_string();
        return std::nullopt;
    }();
    return failure;
}

// Puts the common prefix on every failure of `open`, so call sites pass only the cause.
std::expected<std::unique_ptr<SileroVad>, VadError> creation_error(const std::string & text) {
    return std::unexpected("Failed to create SileroVad: " + text);
}

} // namespace

// Takes ownership of `session` and shares the model, which must be the one the session was created
// on.
SileroVad::SileroVad(Model model, murmex_vad_session * session, std::size_t frame_samples)
    : model_(std::move(model)), session_(session), frame_samples_(frame_samples) {}

// The session is freed in the body, before the destruction of `model_` can release the model it
// runs on.
SileroVad::~SileroVad() {
    if (session_ != nullptr)
        murmex_vad_session_free(session_);
}

// Each step needs the one before it: back ends, model, model info, session. If a later step fails,
// the local `model` pointer releases the loaded model on return.
std::expected<std::unique_ptr<SileroVad>, VadError>
SileroVad::open(const std::filesystem::path & model_path) {
    if (const auto & failure = backend_init_failure())
        return creation_error("Failed to initialize murmex CPU backend: " + *failure);
    LoadOptions options;
    options.backend = worker_protocol::BackendKind::Cpu;
    auto model = load_model(model_path.string(), options);
    if (!model)
        return creation_error("Failed to load VAD model: " + model.error().to_string());
    murmex_vad_info info;
    murmex_vad_info_init(&info);
    if (const murmex_status status = murmex_vad_get_info((*model)->handle, &info); status != MURMEX_STATUS_OK)
        return creation_error("Model does not support VAD: " +
                              BindingError::from_status(status, "vad info").to_string());
    // `frame_samples` later serves as a divisor and is cast to `size_t`, so zero or a negative
    // number must be stopped here.
    if (info.sample_rate != 16000 || info.frame_samples < 1)
        return creation_error(fmt::format("unsupported VAD model: {} Hz, {} samples per frame",
                                          info.sample_rate, info.frame_samples));
    murmex_vad_session_params params;
    murmex_vad_session_params_init(&params);
    params.n_threads = 1;
    murmex_vad_session * session = nullptr;
    if (const murmex_status status = murmex_vad_session_init((*model)->handle, &params, &session);
        status != MURMEX_STATUS_OK)
        return creation_error("Failed to create VAD session: " +
                              BindingError::from_status(status, "vad session init").to_string());
    // The constructor is private, so `std::make_unique` cannot call it. From here on the detector
    // owns the session.
    return std::unique_ptr<SileroVad>(
        new SileroVad(std::move(*model), session, static_cast<std::size_t>(info.frame_samples)));
}

// Returns one probability per frame. With 512-sample frames, 1024 samples give two values and 1000
// samples are refused, since a partial frame has no probability of its own. Empty input passes the
// size test and must yield zero values.
std::expected<std::vector<float>, VadError> SileroVad::probabilities(std::span<const float> samples) {
    if (samples.size() % frame_samples_ != 0)
        return std::unexpected(
            fmt::format("expected whole {}-sample frames, got {} samples", frame_samples_, samples.size()));
    const auto library_error = [](const BindingError & error) {
        return std::unexpected("Silero VAD error: " + error.to_string());
    };
    if (samples.size() > static_cast<std::size_t>(INT_MAX))
        return library_error(BindingError::of(ErrorKind::InvalidArgument,
                                              fmt::format("length {} exceeds i32::MAX", samples.size())));
    std::vector<float> probabilities;
    {
        // Held from the feed until the values are copied, so another thread's feed or `reset`
        // cannot come between a feed and its result.
        std::lock_guard lock(model_->lock);
        if (model_->stream_active)
            return library_error(BindingError::of(
                ErrorKind::Busy,
                "a stream is active on this model; finish or drop it before vad stream_feed()"));
        if (const murmex_status status =
                murmex_vad_stream_feed(session_, samples.data(), static_cast<int>(samples.size()));
            status != MURMEX_STATUS_OK)
            return library_error(BindingError::from_status(status, "vad stream feed"));
        murmex_vad_result result;
        murmex_vad_result_init(&result);
        if (const murmex_status status = murmex_vad_get_result(session_, &result); status != MURMEX_STATUS_OK)
            return library_error(BindingError::from_status(status, "vad result"));
        const float * probs = murmex_vad_probs(session_);
        // Copies out of the library's buffer while the lock is held. A null buffer or a count of 0
        // leaves the vector empty, which the count check below reports unless no frames were
        // given.
        if (result.n_probs > 0 && probs != nullptr)
            probabilities.assign(probs, probs + result.n_probs);
    }
    // Guarantees exactly one value per frame; `is_voice` relies on this when it calls `front()`
    // without testing for an empty vector.
    const std::size_t frames = samples.size() / frame_samples_;
    if (probabilities.size() != frames)
        return std::unexpected(
            fmt::format("Silero VAD returned {} probabilities for {} frames", probabilities.size(), frames));
    return probabilities;
}

// Takes exactly one frame, although `probabilities` would accept several, because the answer is a
// single yes or no. The call also advances the session's stream state, so asking twice about one
// frame feeds it twice.
std::expected<bool, VadError> SileroVad::is_voice(std::span<const float> frame) {
    if (frame.size() != frame_samples_)
        return std::unexpected(fmt::format("expected {} samples, got {}", frame_samples_, frame.size()));
    auto probability = probabilities(frame);
    if (!probability)
        return std::unexpected(probability.error());
    // The comparison is strict, so a probability equal to `threshold` is not voice.
    return probability->front() > threshold; // NaN compares false
}

// Has three outcomes: an error, an empty optional for a frame without voice, or the frame itself.
// The returned span views the caller's samples without copying them, so it is valid only as long
// as that buffer.
audio_toolkit::VadFrameResult SileroVad::push_frame(std::span<const float> frame) {
    auto voice = is_voice(frame);
    if (!voice)
        return std::unexpected(voice.error());
    if (!*voice)
        return std::optional<std::span<const float>>{};
    return std::optional<std::span<const float>>{frame};
}

// Waits for a feed in progress on this model, so the stream state is not cleared halfway through
// it.
void SileroVad::reset() {
    std::lock_guard lock(model_->lock);
    murmex_vad_stream_reset(session_);
}

// Loads nothing yet. The factory keeps its own copy of the folder and opens a new detector, with
// its own model, each time it is called.
audio_toolkit::VadEnvironment silero_environment(std::filesystem::path resource_dir) {
    return audio_toolkit::VadEnvironment{[resource_dir =
                                              std::move(resource_dir)]() -> audio_toolkit::VadBackendResult {
        // Without this test an empty folder would yield a relative path, looked up from the
        // current working directory.
        if (resource_dir.empty())
            return std::unexpected(std::string("Failed to resolve VAD path: the resource folder is unknown"));
        auto opened = SileroVad::open(resource_dir / silero_vad_resource);
        if (!opened)
            return std::unexpected(opened.error());
        return std::unique_ptr<audio_toolkit::VoiceActivityDetector>(std::move(*opened));
    }};
}

} // namespace sonvera::murmex_cpp
