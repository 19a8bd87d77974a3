#include "managers/transcription/chunked_transcriber.h"

#include "audio_toolkit/chunking/planning.h"
#include "managers/transcription/log.h"

#include <algorithm>

namespace sonvera::transcription {
namespace {

// A second, as a dictation delivers it: the chunker cuts only where speech runs at the end of what it
// was given, so longer slices that end in pauses would leave the whole recording in it.
constexpr std::size_t feed_slice_samples = 16000;

double seconds_of(std::uint64_t samples) {
    return static_cast<double>(samples) / 16000.0;
}

bool text_is_empty(const worker_protocol::Transcript & transcript) {
    return transcript.text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Speech apart by a pause this long is run as separate pieces.
constexpr std::size_t piece_gap_samples = 24'000; // 1.5 s
// Silence kept on each side of a piece's speech.
constexpr std::size_t piece_margin_samples = 4'800; // 0.3 s

// Short-utterance models can end their text at once when seconds of silence surround the speech, so the
// whole chunk comes back empty. Its stretches of speech, with little silence around them, are then run
// alone. None when voice activity is unknown or finds nothing to cut away.
std::vector<audio_toolkit::AudioChunk> speech_pieces(std::span<const float> chunk,
                                                     audio_toolkit::VoiceActivityDetector * vad) {
    if (vad == nullptr || vad->frame_size() == 0 || chunk.empty())
        return {};
    const std::size_t frame = vad->frame_size();
    std::vector<float> padded(chunk.begin(), chunk.end());
    padded.resize((chunk.size() + frame - 1) / frame * frame, 0.0f);
    vad->reset();
    auto probabilities = vad->probabilities(padded);
    if (!probabilities) {
        log_to(chunked_target, spdlog::level::warn, "Voice activity failed on a chunk: {}", probabilities.error());
        return {};
    }
    const auto regions = audio_toolkit::find_speech_segments(*probabilities, frame, chunk.size());
    std::vector<audio_toolkit::AudioChunk> pieces;
    const auto cut = [&](std::size_t start, std::size_t end) {
        start = start > piece_margin_samples ? start - piece_margin_samples : 0;
        end = std::min(chunk.size(), end + piece_margin_samples);
        pieces.emplace_back(chunk.begin() + std::ptrdiff_t(start), chunk.begin() + std::ptrdiff_t(end));
    };
    if (regions.empty())
        return {};
    std::size_t start = regions.front().start;
    for (std::size_t i = 1; i < regions.size(); ++i)
        if (regions[i].start - regions[i - 1].end >= piece_gap_samples) {
            cut(start, regions[i - 1].end);
            start = regions[i].start;
        }
    cut(start, regions.back().end);
    if (pieces.size() == 1 && pieces.front().size() == chunk.size())
        return {};
    return pieces;
}

} // namespace

audio_toolkit::VoiceActivityDetector * ChunkedTranscriber::detector() {
    if (!vad_ && vad_factory_) {
        auto built = vad_factory_();
        if (built && *built) {
            vad_ = std::move(*built);
        } else {
            log_to(chunked_target, spdlog::level::warn, "No voice activity for chunks without text: {}",
                   built ? std::string("no detector") : built.error());
            vad_factory_ = nullptr; // one failure is enough: the chunks run whole
        }
    }
    return vad_.get();
}

ChunkedTranscriber::ChunkedTranscriber(std::variant<PreparedRun, PendingRun> run_cell, Prepare prepare,
                                       RunChunk run_chunk, audio_toolkit::VadFactory vad_factory)
    : run_cell_(std::move(run_cell)), prepare_(std::move(prepare)), run_chunk_(std::move(run_chunk)),
      chunker_(vad_factory), vad_factory_(std::move(vad_factory)) {}

const PreparedRun & ChunkedTranscriber::prepared_run(std::span<const float> samples) {
    if (auto * pending = std::get_if<PendingRun>(&run_cell_)) {
        PreparedRun ready = prepare_(*pending, samples);
        run_cell_ = std::move(ready);
    }
    return std::get<PreparedRun>(run_cell_);
}

void ChunkedTranscriber::run_chunks(std::vector<audio_toolkit::AudioChunk> chunks) {
    for (auto & chunk : chunks) {
        if (error_)
            return;
        const worker_protocol::RunOptions options = prepared_run(chunk).options;
        const double chunk_seconds = seconds_of(chunk.size());
        const auto started = std::chrono::steady_clock::now();
        auto transcript = run_chunk_(chunk, options);
        if (!transcript) {
            error_ = transcript.error();
            log_to(chunked_target, spdlog::level::info, "Chunk decoding stopped: {}", to_string(*error_));
            return;
        }
        std::vector<audio_toolkit::AudioChunk> pieces;
        if (text_is_empty(*transcript))
            pieces = speech_pieces(chunk, detector());
        if (pieces.empty()) {
            transcripts_.push_back(std::move(*transcript));
        } else {
            log_to(chunked_target, spdlog::level::info,
                   "A chunk came back without text; running its {} stretch(es) of speech alone", pieces.size());
            for (auto & piece : pieces) {
                auto part = run_chunk_(std::move(piece), options);
                if (!part) {
                    error_ = part.error();
                    log_to(chunked_target, spdlog::level::info, "Chunk decoding stopped: {}", to_string(*error_));
                    return;
                }
                transcripts_.push_back(std::move(*part));
            }
        }
        const double elapsed =
            std::max(1e-6, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        log_to(chunked_target, spdlog::level::info,
               "Decoded long-form chunk {} ({:.1f}s of audio) in {:.2f}s ({:.0f}x real time)",
               ++chunks_decoded_, chunk_seconds, elapsed, chunk_seconds / elapsed);
    }
}

void ChunkedTranscriber::feed(std::vector<float> samples) {
    if (error_)
        return;
    received_ += samples.size();
    if (samples.size() <= feed_slice_samples) {
        run_chunks(chunker_.push(std::move(samples)));
        return;
    }
    // A long recording reaches the chunker a slice at a time, so that each chunk is decoded (and freed)
    // as soon as it is cut, instead of every chunk being cut at the end beside the whole recording.
    for (std::size_t at = 0; at < samples.size() && !error_; at += feed_slice_samples) {
        const auto end = std::min(samples.size(), at + feed_slice_samples);
        run_chunks(chunker_.push(std::vector<float>(samples.begin() + std::ptrdiff_t(at),
                                                    samples.begin() + std::ptrdiff_t(end))));
    }
}

std::expected<ChunkedTranscriber::Finished, EngineError> ChunkedTranscriber::finish() && {
    if (!error_)
        run_chunks(std::move(chunker_).finish());
    if (error_)
        return std::unexpected(std::move(*error_));
    if (chunks_decoded_ > 1)
        log_to(chunked_target, spdlog::level::info, "Decoded {:.1f}s of audio in {} chunks",
               seconds_of(received_), chunks_decoded_);
    PreparedRun run = prepared_run({});
    return Finished{std::move(transcripts_), std::move(run)};
}

} // namespace sonvera::transcription
