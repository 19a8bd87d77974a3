#pragma once

// The capture engine behind one open microphone stream.
//
//     auto engine = recorder::CaptureEngine::open({.sample_rate = 16000});
//     engine->start(std::make_unique<MySink>());
//     auto outcome = engine->stop();   // outcome->sink holds the recording
//     engine->close();
//
// Every method may be called from any thread. The sink runs on the engine's delivery thread; stop and
// close called from inside it do not wait for themselves.

#include "recorder/backend.h"
#include "recorder/config.h"
#include "recorder/errors.h"
#include "recorder/sink.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace recorder {

struct StreamInfo {
    InputDevice device;
    std::uint32_t device_rate = 0;
    std::uint16_t device_channels = 0;
    std::uint32_t output_rate = 0;
    std::uint16_t output_channels = 0;
    std::size_t frames_per_chunk = 0;
};

// Told once, on a thread of its own, when the stream fails after open.
using FailureNotice = std::function<void(const RecorderError &)>;

// What open runs against. The defaults are the application's: the PulseAudio back end, the shipped time
// bounds and the system clocks.
struct EngineEnvironment {
    std::shared_ptr<InputBackend> backend; // null: default_backend()
    CaptureTimeouts timeouts;
    std::shared_ptr<const Clock> clock; // null: system_clock()
    FailureNotice on_failure;           // optional, after the failed flag is set
};

class CaptureEngine {
public:
    struct Impl;

    static std::expected<CaptureEngine, RecorderError> open(RecorderConfig config,
                                                            EngineEnvironment env = {});

    CaptureEngine(CaptureEngine &&) noexcept;
    CaptureEngine & operator=(CaptureEngine &&) noexcept;
    ~CaptureEngine(); // closes; an error is logged

    // Begins a recording into `sink`, or leaves the engine as it was and answers why not.
    std::expected<void, RecorderError> start(std::unique_ptr<Sink> sink);
    // Ends the recording; the engine is idle afterwards whatever the answer.
    std::expected<RecordingOutcome, RecorderError> stop();
    // Releases the stream and ends the engine's threads; closing twice succeeds.
    std::expected<void, RecorderError> close();

    // The stream has failed since open (or the holder said so through mark_failed).
    bool has_failed() const;
    void mark_failed();

    const StreamInfo & info() const;

private:
    explicit CaptureEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Every input device of the default back end (or of `backend`), with channel counts.
std::expected<std::vector<InputDevice>, RecorderError> list_input_devices();
std::expected<std::vector<InputDevice>, RecorderError> list_input_devices(InputBackend & backend);
// Device-added, device-lost and default-changed notices of the default back end while the watch lives.
std::expected<std::unique_ptr<DeviceWatch>, RecorderError> watch_input_devices(DeviceNoticeCallback callback);

} // namespace recorder
