/*
 * Gates audio frames by a backend's verdicts, keeping recent frames queued so that opening the
 * gate can replay them. push_frame does the work: it queues the frame, asks the backend, then
 * either passes the frame on, withholds it or opens the gate. The emitted flags in the queue keep
 * a frame from being sent twice. Calls must follow the order of the audio, and reset() clears the
 * way for a new stream.
 */
#include "audio_toolkit/vad/debounced_vad.h"

namespace sonvera::audio_toolkit {
namespace {

constexpr std::size_t pre_roll_ms_times_rate = 7'200'000; // 450 ms
constexpr std::size_t onset_ms_times_rate = 960'000;      // 60 ms

} // namespace

// Adding per_frame - 1 rounds up: 960,000 with 256-sample frames is 3.75, so 4 frames. A frame
// size of zero would divide by zero, which create() rules out.
std::size_t frames_for(std::size_t milliseconds_times_16000, std::size_t frame_size) {
    const std::size_t per_frame = frame_size * 1000;
    return (milliseconds_times_16000 + per_frame - 1) / per_frame;
}

DebouncedVad::DebouncedVad(std::unique_ptr<VoiceActivityDetector> inner) : inner_(std::move(inner)) {
    const std::size_t size = inner_->frame_size();
    pre_roll_frames_ = frames_for(pre_roll_ms_times_rate, size);
    hangover_frames_ = pre_roll_frames_;
    onset_frames_ = frames_for(onset_ms_times_rate, size);
}

std::expected<DebouncedVad, VadError> DebouncedVad::create(std::unique_ptr<VoiceActivityDetector> inner) {
    // Has to come before the constructor, which dereferences the backend and divides by its frame
    // size.
    if (!inner || inner->frame_size() == 0)
        return std::unexpected("VAD frame size must be non-zero");
    return DebouncedVad(std::move(inner));
}

std::expected<DebouncedVad, VadError> DebouncedVad::create(VadBackend backend,
                                                           const VadEnvironment & environment) {
    auto inner = build_vad_backend(backend, environment);
    if (!inner)
        return std::unexpected(inner.error());
    return create(std::move(*inner));
}

VadFrameResult DebouncedVad::push_frame(std::span<const float> frame) {
    // Reuse the buffer of the frame that falls out of the pre-roll.
    std::vector<float> samples;
    if (pending_.size() > pre_roll_frames_) {
        samples = std::move(pending_.front().samples);
        pending_.pop_front();
    }
    samples.assign(frame.begin(), frame.end());
    // Queued before the verdict so that an opening replays this frame too. If the backend fails,
    // the frame stays queued as unsent and non-speech.
    pending_.push_back(PendingFrame{std::move(samples), false, false});
    while (pending_.size() > pre_roll_frames_ + 1)
        pending_.pop_front();

    auto voice = inner_->is_voice(frame);
    if (!voice)
        return std::unexpected(voice.error());
    const bool speech = *voice;
    PendingFrame & newest = pending_.back();
    newest.speech = speech;

    using Kept = std::optional<std::span<const float>>;
    if (in_speech_) {
        if (speech) {
            // A new hangover length takes effect here, at the next speech frame. With 2 frames,
            // two silent frames after speech still pass and the third closes the gate.
            hangover_counter_ = hangover_frames_;
        } else if (hangover_counter_ > 0) {
            --hangover_counter_;
        } else {
            // The closing frame stays unsent, so a later onset can still replay it.
            in_speech_ = false;
            return Kept{};
        }
        newest.emitted = true;
        return Kept{frame};
    }
    if (!speech) {
        // Onset frames must be consecutive; one silent frame starts the count again.
        onset_counter_ = 0;
        return Kept{};
    }
    if (++onset_counter_ < onset_frames_)
        return Kept{};
    in_speech_ = true;
    hangover_counter_ = hangover_frames_;
    onset_counter_ = 0;
    output_.clear();
    // With 256-sample frames the queue holds up to 30 frames, the 29 of pre-roll and the newest.
    // Frames already sent before the gate last closed are skipped.
    for (PendingFrame & entry : pending_) {
        if (entry.emitted)
            continue;
        output_.insert(output_.end(), entry.samples.begin(), entry.samples.end());
        entry.emitted = true;
    }
    // This span points into output_ and holds until the next opening or reset, whereas an open
    // gate hands back the caller's own frame.
    return Kept{std::span<const float>(output_)};
}

// Advances the gate just as push_frame does, so call only one of the two for a frame.
std::expected<bool, VadError> DebouncedVad::is_voice(std::span<const float> frame) {
    auto kept = push_frame(frame);
    if (!kept)
        return std::unexpected(kept.error());
    return kept->has_value();
}

std::optional<VadStats> DebouncedVad::stats() const {
    VadStats stats;
    // Counts back from the newest frame to the last one sent, which gives the unsent tail of the
    // queue.
    for (auto it = pending_.rbegin(); it != pending_.rend() && !it->emitted; ++it) {
        ++stats.withheld_frames;
        if (it->speech)
            ++stats.withheld_speech;
    }
    stats.onset_counter = onset_counter_;
    stats.hangover_counter = hangover_counter_;
    stats.in_speech = in_speech_;
    return stats;
}

// Clears the running state only; the hangover length set by the caller stays.
void DebouncedVad::reset() {
    inner_->reset();
    pending_.clear();
    output_.clear();
    hangover_counter_ = 0;
    onset_counter_ = 0;
    in_speech_ = false;
}

std::expected<std::vector<float>, VadError> DebouncedVad::probabilities(std::span<const float>) {
    return std::unexpected("the debounced detector gives no probabilities; ask its backend");
}

} // namespace sonvera::audio_toolkit
