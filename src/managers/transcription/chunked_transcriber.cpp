#include "managers/transcription/chunked_transcriber.h"

#include "managers/transcription/log.h"

#include <algorithm>

namespace sonvera::transcription {
namespace {

double seconds_of(std::uint64_t samples) {
    return static_cast<double>(samples) / 16000.0;
}

} // namespace

ChunkedTranscriber::ChunkedTranscriber(std::variant<PreparedRun, PendingRun> run_cell, Prepare prepare,
                                       RunChunk run_chunk, audio_toolkit::VadFactory vad_factory)
    : run_cell_(std::move(run_cell)), prepare_(std::move(prepare)), run_chunk_(std::move(run_chunk)),
      chunker_(std::move(vad_factory)) {}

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
        auto transcript = run_chunk_(std::move(chunk), options);
        if (!transcript) {
            error_ = transcript.error();
            log_to(chunked_target, spdlog::level::info, "Chunk decoding stopped: {}", to_string(*error_));
            return;
        }
        transcripts_.push_back(std::move(*transcript));
        const double elapsed =
            std::max(1e-6, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        log_to(chunked_target, spdlog::level::info,
               "Decoded long-form chunk {} ({:.1f}s of audio) in {:.2f}s ({:.0f}x real time)",
               transcripts_.size(), chunk_seconds, elapsed, chunk_seconds / elapsed);
    }
}

void ChunkedTranscriber::feed(std::vector<float> samples) {
    if (error_)
        return;
    received_ += samples.size();
    run_chunks(chunker_.push(std::move(samples)));
}

std::expected<ChunkedTranscriber::Finished, EngineError> ChunkedTranscriber::finish() && {
    if (!error_)
        run_chunks(std::move(chunker_).finish());
    if (error_)
        return std::unexpected(std::move(*error_));
    if (transcripts_.size() > 1)
        log_to(chunked_target, spdlog::level::info, "Decoded {:.1f}s of audio in {} chunks",
               seconds_of(received_), transcripts_.size());
    PreparedRun run = prepared_run({});
    return Finished{std::move(transcripts_), std::move(run)};
}

} // namespace sonvera::transcription
