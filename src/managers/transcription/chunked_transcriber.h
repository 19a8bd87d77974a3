#pragma once

// One long-form transcription: audio arrives in pieces (all at once for a finished recording, delivery
// by delivery while a dictation records), is cut at pauses into chunks and the chunks are run through the
// engine one after another, stopping at the first failure.

#include "audio_toolkit/chunking/long_form_chunker.h"
#include "managers/transcription/language_policy.h"
#include "managers/transcription/ports.h"
#include "managers/transcription/prepared_run.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace sonvera::transcription {

// What the language choice needs when it is made on the first chunk's audio.
struct PendingRun {
    worker_protocol::LoadedInfo loaded;
    settings::AppSettings settings;
    LanguagePlan plan;
};

class ChunkedTranscriber {
public:
    using RunChunk = std::function<std::expected<worker_protocol::Transcript, EngineError>(
        std::vector<float> chunk, const worker_protocol::RunOptions & options)>;
    using Prepare = std::function<PreparedRun(const PendingRun & pending, std::span<const float> samples)>;

    struct Finished {
        std::vector<worker_protocol::Transcript> transcripts;
        PreparedRun run;
    };

    ChunkedTranscriber(std::variant<PreparedRun, PendingRun> run_cell, Prepare prepare, RunChunk run_chunk,
                       audio_toolkit::VadFactory vad_factory);

    // Decodes every chunk that is complete; dropped once a chunk has failed.
    void feed(std::vector<float> samples);
    // Decodes the rest; the first error when a chunk failed (the transcripts made so far are dropped).
    std::expected<Finished, EngineError> finish() &&;

    std::uint64_t received() const { return received_; }
    bool failed() const { return error_.has_value(); }
    std::size_t transcripts_made() const { return transcripts_.size(); }

private:
    void run_chunks(std::vector<audio_toolkit::AudioChunk> chunks);
    const PreparedRun & prepared_run(std::span<const float> samples);
    audio_toolkit::VoiceActivityDetector * detector();

    std::variant<PreparedRun, PendingRun> run_cell_;
    Prepare prepare_;
    RunChunk run_chunk_;
    audio_toolkit::LongFormChunker chunker_;
    audio_toolkit::VadFactory vad_factory_;
    std::unique_ptr<audio_toolkit::VoiceActivityDetector> vad_;
    std::vector<worker_protocol::Transcript> transcripts_;
    std::optional<EngineError> error_;
    std::uint64_t received_ = 0;
    std::size_t chunks_decoded_ = 0;
};

} // namespace sonvera::transcription
