#pragma once

// The delivery thread: the ring's only consumer. It drains the ring, discards audio while nothing is
// recorded, feeds the active recording through the resample stage into its sink, and answers the
// engine's start, stop and close commands.

#include "capture/channel.h"
#include "capture/resampler/stage.h"
#include "capture/shared.h"
#include "capture/transport/ring.h"
#include "recorder/sink.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace recorder {

struct StartCommand {
    std::unique_ptr<Sink> sink;
    Instant sent_at;
};
struct StopCommand {
    Channel<RecordingOutcome>::Sender reply;
};
struct CloseCommand {};
using DeliveryCommand = std::variant<StartCommand, StopCommand, CloseCommand>;
using CommandChannel = Channel<DeliveryCommand>;

// What the delivery thread takes over from the stream set-up.
struct DeliveryParts {
    RingConsumer consumer;
    std::optional<ResampleStage> stage;
    std::uint16_t ring_channels = 1;
    std::uint32_t device_rate = 0;
    std::uint32_t output_rate = 0;
    Duration stop_flush_bound = std::chrono::seconds(2);
};

class Delivery final : private ChunkTarget {
public:
    Delivery(DeliveryParts parts, std::shared_ptr<CaptureShared> shared, CommandChannel::Receiver commands,
             ExitChannel::Sender exit);
    ~Delivery() override;

    // The thread body: returns at Close or when every command sender is gone.
    void run();
    // One pass of the loop, waiting at most `wait` for a command when the ring is empty; false once the
    // thread should end.
    bool pass(Duration wait);

private:
    struct Recording;
    bool perform(DeliveryCommand command);
    void start(StartCommand command);
    void stop(StopCommand command);
    std::size_t drain_step(std::size_t limit, bool discard);
    void drain_all();
    void feed_samples(std::span<const float> run, bool discard);
    void account_drops(std::uint64_t count);
    void fail_recording(std::string text);
    void end_as_failed();
    void deliver(const AudioChunk & chunk) override;
    void log_summary(const Recording & r, std::uint64_t xruns);

    DeliveryParts parts_;
    std::shared_ptr<CaptureShared> shared_;
    CommandChannel::Receiver commands_;
    ExitChannel::Sender exit_;
    std::size_t drain_limit_;
    Instant thread_start_;
    bool first_audio_logged_ = false;
    std::unique_ptr<Recording> recording_;
};

} // namespace recorder
