#pragma once

// The channel from the rest of the application to the live-transcription thread, and the cell in the
// manager that holds its sending end while a dictation records.

#include "engine_supervisor/channel.h"
#include "managers/transcription/merge.h"
#include "managers/transcription/ports.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sonvera::transcription {

// The answer to a Finalize.
struct LiveReply {
    // The live run ended in an engine error; the dictation fails with it.
    struct Failed {
        EngineError error;
    };
    // Transcribe the recording in batch.
    struct NoResult {};
    struct Finished {
        RunRecord record;
    };
    std::variant<Failed, NoResult, Finished> kind;
};

namespace live_command {
// One capture delivery, 16 kHz mono.
struct Samples {
    std::vector<float> samples;
};
struct Finalize {
    std::uint64_t recording_samples = 0;
    engine_supervisor::Channel<LiveReply>::Sender reply;
};
// End without a result.
struct Stop {};
} // namespace live_command
using LiveCommand = std::variant<live_command::Samples, live_command::Finalize, live_command::Stop>;

using LiveChannel = engine_supervisor::Channel<LiveCommand>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct LiveSender {
    LiveChannel::Sender sender;
    StopFlag stop;
};

struct LiveFeed {
    std::atomic<bool> active{false};
    std::mutex mutex;
    std::optional<LiveSender> sender;
};

} // namespace sonvera::transcription
