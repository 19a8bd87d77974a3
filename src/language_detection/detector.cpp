/*
 * Identifies the language of speech samples with a model kept in a shared slot. identify finds the
 * model path, locks the slot and lets identify_locked load the detector if it is missing or came
 * from another path, then run it. unload does not wait for a running detection: it sets a flag
 * that identify checks after its run, and drops the detector itself only if the lock is free.
 * Failures come back as text.
 */
#include "language_detection/detector.h"

#include "managers/model/language_detector_path.h"
#include "managers/transcription/log.h"
#include "speech_binding/backends.h"

#include <chrono>

namespace sonvera::language_detection {
namespace {

using transcription::log_to;

// The CPU back end is initialised once per process; a failure is kept and reported every time.
const std::optional<std::string> & backend_failure() {
    // C++ runs a local static's initialiser once, even when several threads arrive together; the
    // others wait for it. An empty optional means success.
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        auto done = murmex_cpp::init_backends(murmex_cpp::cpu_backend_mask);
        if (!done)
            return done.error().to_string();
        return std::nullopt;
    }();
    return failure;
}

// The steady clock is not moved by changes to the system time. Fractions are cut off, so 1.9 ms
// counts as 1.
std::int64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

std::expected<LanguageDetector, std::string> load_detector(const std::filesystem::path & path) {
    if (const auto & failure = backend_failure())
        return std::unexpected("Failed to initialize murmex CPU backend: " + *failure);
    const auto start = std::chrono::steady_clock::now();
    murmex_cpp::LoadOptions options;
    options.backend = worker_protocol::BackendKind::Cpu;
    auto model = murmex_cpp::load_model(path.string(), options);
    if (!model)
        return std::unexpected("Failed to load the language detector: " + model.error().to_string());
    // A model may load and still not be a language detector; this step is what tells, and its
    // error says so.
    auto session = murmex_cpp::langid_session_init(*model);
    if (!session)
        return std::unexpected("Model is not a language detector: " + session.error().to_string());
    log_to(detector_target, spdlog::level::info, "Loaded the language detector {} in {} ms", path.string(),
           milliseconds_since(start));
    return LanguageDetector{path, std::move(*session)};
}

// The caller must hold the slot's mutex. Clearing the flag marks the request as served, so it does
// not also drop a detector loaded later.
void drop(LanguageDetectorSlot & slot) {
    slot.unload_requested.store(false);
    slot.detector.reset();
    log_to(detector_target, spdlog::level::debug, "Language detector unloaded");
}

} // namespace

// Only asks whether a path can be had; it loads nothing and does not take the slot's lock.
bool SlotIdentifier::available() const {
    return path_ && path_().has_value();
}

std::expected<transcription::Identification, std::string>
SlotIdentifier::identify(std::span<const float> speech, const std::vector<std::string> & allowed) {
    // Without a path function there is no path, which gives the same error as a missing download.
    const auto path = path_ ? path_() : std::nullopt;
    if (!path)
        return std::unexpected(std::string("the detector isn't downloaded"));
    std::expected<transcription::Identification, std::string> result;
    {
        std::lock_guard lock(slot_.mutex);
        result = identify_locked(*path, speech, allowed);
        // The speech model went while this detection ran: its unload happens now.
        if (slot_.unload_requested.load())
            drop(slot_);
    }
    return result;
}

// Runs with slot_.mutex held by identify, as it may replace the detector and uses its session.
std::expected<transcription::Identification, std::string>
SlotIdentifier::identify_locked(const std::filesystem::path & path, std::span<const float> speech,
                                const std::vector<std::string> & allowed) {
    // The old detector is released before the new one loads, so the two are not held at once. If
    // that load fails, the slot stays empty and the next call tries again.
    if (slot_.detector && slot_.detector->path != path)
        slot_.detector.reset();
    if (!slot_.detector) {
        auto loaded = load_detector(path);
        if (!loaded)
            return std::unexpected(loaded.error());
        slot_.detector.emplace(std::move(*loaded));
    }
    // Started after any loading, so elapsed_ms covers the detection alone.
    const auto start = std::chrono::steady_clock::now();
    auto found = murmex_cpp::langid_run(slot_.detector->session, speech, allowed);
    if (!found)
        return std::unexpected(found.error().to_string());
    transcription::Identification out;
    out.allowed_mass = found->allowed_mass;
    out.elapsed_ms = milliseconds_since(start);
    for (const murmex_cpp::LangIdCandidate & c : found->candidates)
        out.candidates.push_back({c.code, c.probability});
    return out;
}

void SlotIdentifier::unload() {
    // The flag is set before the lock is tried, so a detection that still has its check ahead of
    // it can see the request.
    slot_.unload_requested.store(true);
    std::unique_lock lock(slot_.mutex, std::try_to_lock);
    // The lock is taken elsewhere: return without waiting and leave the flag set for identify to
    // find.
    if (!lock.owns_lock())
        return;
    drop(slot_);
}

std::shared_ptr<SlotIdentifier> catalog_detector_identifier(const std::shared_ptr<models::ModelManager> & models) {
    return std::make_shared<SlotIdentifier>(
        [weak = std::weak_ptr<models::ModelManager>(models)]() -> std::optional<std::filesystem::path> {
            auto alive = weak.lock();
            if (!alive)
                return std::nullopt;
            return models::language_detector_path(*alive);
        });
}

} // namespace sonvera::language_detection
