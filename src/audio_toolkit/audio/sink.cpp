/*
 * Handles one recording's chunks as they arrive. Each goes through the readiness signal, the
 * silence check and the level meter before the optional detector decides what is kept, so the
 * meter also moves for audio that is withheld. finish then moves the recording and the detector
 * out, which ends the sink's use.
 */
#include "audio_toolkit/audio/sink.h"

#include "audio_toolkit/log.h"

#include <algorithm>

namespace sonvera::audio_toolkit {
namespace {

constexpr std::string_view sink_target = "tarvo_app_lib::audio_toolkit::audio::sink";

} // namespace

CaptureSink::CaptureSink(CaptureVad vad, bool vad_gating, LevelCallback level_callback,
                         LiveAudioCallback live_audio_callback, std::promise<void> ready_signal)
    : ready_signal_(std::move(ready_signal)), vad_(std::move(vad)),
      level_callback_(std::move(level_callback)), live_audio_callback_(std::move(live_audio_callback)),
      vad_gating_(vad_gating) {}

void CaptureSink::on_chunk(std::span<const float> samples, std::size_t frames, unsigned /*sample_rate*/,
                           unsigned channels) {
    // Resetting the promise makes this a one-time step; a second set_value would throw.
    if (ready_signal_) {
        try {
            ready_signal_->set_value();
        } catch (const std::future_error &) {
            // Nobody waits any more; that is fine.
        }
        ready_signal_.reset();
        started_ = true;
    }
    // Leaves out the zero padding of a partial chunk: 300 mono frames in a span of 480 give 300.
    const std::size_t valid = std::min(samples.size(), frames * std::max(channels, 1u));
    if (!heard_nonzero_) {
        // NaN counts as sound, -0.0 as silence.
        heard_nonzero_ =
            std::any_of(samples.begin(), samples.begin() + valid, [](float s) { return !(s == 0.0f); });
    }

    const std::size_t metered = std::min(samples.size(), frames);
    auto & buffer = meter_.buffer();
    buffer.insert(buffer.end(), samples.begin(), samples.begin() + metered);
    // With chunks of 480, every second call reaches 960 samples: the bars come from the first 512
    // and clear drops the other 448, so no backlog builds up.
    if (buffer.size() >= LevelMeter::window_size) {
        auto bars = meter_.compute_levels();
        if (level_callback_)
            level_callback_(bars);
        buffer.clear();
    }

    if (!vad_gating_ || !vad_.vad) {
        keep(samples.first(metered));
        return;
    }
    auto kept = vad_.vad->push_frame(samples);
    if (!kept) {
        keep(samples); // fail open: a detector fault must not lose speech
        return;
    }
    // An empty optional is not an error: the detector is holding this chunk back, and nothing is
    // kept now.
    if (kept->has_value())
        keep(**kept);
}

// The callback receives the same span that was appended, not a view into recording_, whose storage
// may move as it grows.
void CaptureSink::keep(std::span<const float> samples) {
    recording_.insert(recording_.end(), samples.begin(), samples.end());
    if (live_audio_callback_)
        live_audio_callback_(samples);
}

FinishedCapture CaptureSink::finish() && {
    // The statistics are read before vad_ is moved out below.
    if (vad_gating_ && vad_.vad) {
        if (auto stats = vad_.vad->stats()) {
            const std::size_t frame_size = vad_.vad->frame_size();
            log_debug(
                sink_target,
                "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                "hangover_counter={}",
                stats->withheld_frames, stats->withheld_frames * frame_size * 1000 / 16000,
                stats->withheld_speech, stats->in_speech, stats->onset_counter, stats->hangover_counter);
        }
    }
    // Digital silence needs at least one chunk; a recording that never received any doesn't count
    // as silent.
    FinishedCapture finished{std::move(recording_), started_ && !heard_nonzero_, std::move(vad_)};
    level_callback_ = nullptr;
    live_audio_callback_ = nullptr;
    return finished;
}

} // namespace sonvera::audio_toolkit
