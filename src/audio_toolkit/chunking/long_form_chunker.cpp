/*
 * Gathers pushed samples, scores them frame by frame with a voice activity detector and hands back
 * chunks cut in pauses. The buffer holds the samples from buffer_start_ up to total_, while the
 * probabilities count from position zero and stay after their samples have left, so both work with
 * absolute positions. push() starts cutting once more than 45 s are waiting, and finish(), called
 * last, splits what remains. A detector failure ends the cutting for good, and the rest then
 * leaves as one chunk of whatever length.
 */
#include "audio_toolkit/chunking/long_form_chunker.h"

#include "audio_toolkit/chunking/planning.h"
#include "audio_toolkit/log.h"

namespace sonvera::audio_toolkit {
namespace {

constexpr std::string_view chunking_target = "tarvo_app_lib::audio_toolkit::chunking";

} // namespace

LongFormChunker::LongFormChunker(VadFactory vad_factory) : vad_factory_(std::move(vad_factory)) {}

// Builds the detector on first use, then scores the frames not yet scored. A final feed has to be
// the last one: its padded frame makes the probabilities reach past total_, and the subtraction
// below would wrap around on another call.
std::expected<std::size_t, VadError> LongFormChunker::feed_vad(bool final_feed) {
    if (!vad_) {
        if (!vad_factory_)
            return std::unexpected("no voice activity detector available");
        auto built = vad_factory_();
        if (!built)
            return std::unexpected(built.error());
        // A frame size of zero would divide by zero below.
        if (!*built || (*built)->frame_size() == 0)
            return std::unexpected("VAD frame size must be non-zero");
        frame_size_ = (*built)->frame_size();
        vad_ = std::move(*built);
    }
    const std::size_t scored = probs_.size() * frame_size_;
    // Rounds down to whole frames: with 512-sample frames and 1300 unscored samples, whole is 1024
    // and 276 samples wait for the next feed.
    const std::size_t whole = (total_ - scored) / frame_size_ * frame_size_;
    if (whole > 0) {
        const std::span<const float> audio(buffer_.data() + (scored - buffer_start_), whole);
        auto probabilities = vad_->probabilities(audio);
        if (!probabilities)
            return std::unexpected(probabilities.error());
        probs_.insert(probs_.end(), probabilities->begin(), probabilities->end());
    }
    const std::size_t scored_end = scored + whole;
    if (final_feed && scored_end < total_) {
        // The leftover is padded with silence to a full frame, but total_ is returned so that the
        // padding does not count as audio.
        std::vector<float> last(buffer_.begin() + std::ptrdiff_t(scored_end - buffer_start_), buffer_.end());
        last.resize(frame_size_, 0.0f);
        auto probability = vad_->probabilities(last);
        if (!probability)
            return std::unexpected(probability.error());
        probs_.insert(probs_.end(), probability->begin(), probability->end());
        return total_;
    }
    return scored_end;
}

void LongFormChunker::mark_vad_failed(const VadError & error) {
    log_warn(chunking_target,
             "Voice activity detection failed at {:.1f}s; decoding the rest in one piece: {}",
             double(total_) / 16000.0, error);
    vad_failed_ = true;
}

AudioChunk LongFormChunker::take_samples(std::size_t cut) {
    log_debug(chunking_target, "Long-form chunk: {:.1f}-{:.1f}s", double(buffer_start_) / 16000.0,
              double(cut) / 16000.0);
    const std::size_t count = cut - buffer_start_;
    AudioChunk chunk(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(count));
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(count));
    buffer_start_ = cut;
    return chunk;
}

std::vector<AudioChunk> LongFormChunker::push(std::vector<float> samples) {
    total_ += samples.size();
    if (buffer_.empty())
        buffer_ = std::move(samples);
    else
        buffer_.insert(buffer_.end(), samples.begin(), samples.end());

    // Without voice activity there is no pause to cut in; the rest leaves as one chunk at the end.
    if (vad_failed_ || total_ - buffer_start_ <= live_threshold_samples)
        return {};
    auto scored = feed_vad(false);
    if (!scored) {
        mark_vad_failed(scored.error());
        return {};
    }
    const std::size_t scored_end = *scored;
    const auto regions = find_speech_segments(probs_, frame_size_, scored_end);
    // Cut only while speech runs at the end of the scored audio; a pause there may still grow.
    if (regions.empty() || regions.back().end != scored_end)
        return {};
    const auto gaps = find_silence_gaps(regions, scored_end);
    std::vector<AudioChunk> chunks;
    // Each take moves buffer_start_, so the waiting length is measured again before the next cut.
    // With 72 s scored and cuts at 30 s and 60 s, the first leaves 42 s, and the second is left to
    // a later push() or finish().
    for (std::size_t cut : plan_chunk_cuts(gaps, scored_end, buffer_start_)) {
        if (scored_end - buffer_start_ < live_threshold_samples + 1)
            break;
        chunks.push_back(take_samples(cut));
    }
    return chunks;
}

std::vector<AudioChunk> LongFormChunker::finish() && {
    std::vector<AudioChunk> chunks;
    if (!vad_failed_ && total_ - buffer_start_ > max_chunk_samples) {
        auto scored = feed_vad(true);
        if (!scored) {
            mark_vad_failed(scored.error());
        } else {
            const auto regions = find_speech_segments(probs_, frame_size_, total_);
            const auto gaps = find_silence_gaps(regions, total_);
            for (std::size_t cut : plan_chunk_cuts(gaps, total_, buffer_start_))
                chunks.push_back(take_samples(cut));
        }
    }
    // Takes the tail after the last cut, or everything if there was none; without samples there is
    // no chunk.
    if (total_ > buffer_start_)
        chunks.push_back(take_samples(total_));
    return chunks;
}

} // namespace sonvera::audio_toolkit
