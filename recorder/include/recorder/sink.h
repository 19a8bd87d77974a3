#pragma once

// What a recording hands its consumer, and how a recording ends.

#include "recorder/errors.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace recorder {

// Interleaved samples at the output rate. Only the first `frames` × `channels` samples are valid; the
// last chunk of a recording may be shorter than the others.
struct AudioChunk {
    std::span<const float> samples;
    std::size_t frames = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    std::span<const float> valid() const { return samples.first(frames * channels); }
};

// The consumer of one recording's chunks. `handle` runs on the delivery thread; an exception thrown from
// it ends the recording (SinkPanicked), never the process.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void handle(const AudioChunk & chunk) = 0;
};

struct RecordingStopped {};
struct RecordingFailed {
    RecorderError error;
};
struct SinkPanicked {
    std::string text;
};
using RecordingEnd = std::variant<RecordingStopped, RecordingFailed, SinkPanicked>;

struct RecordingOutcome {
    std::unique_ptr<Sink> sink; // with every chunk of the recording
    RecordingEnd end;
    std::uint64_t dropped_frames = 0;
};

} // namespace recorder
