/*
 * Holds the types that pass between the opening caller, the device thread and the engine handle.
 * DeviceThreadArgs carries everything into the device thread, OpenResult brings the outcome back,
 * and OpenStateCell settles which side wins when the open times out. After a successful open, Impl
 * keeps the command sender, the shared state and the ThreadGroup that close() takes apart.
 */
#pragma once

// The handle's state and the device thread's entry, shared by the engine's source files.

#include "capture/delivery/delivery.h"
#include "capture/shared.h"
#include "recorder/engine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace recorder {

// Leaves Opening under OpenStateCell::lock, either to ResultSent by the device thread or to
// Abandoned by the opener after its timeout.
enum class OpenState : std::uint8_t { Opening = 0, ResultSent = 1, Abandoned = 2 };
struct OpenStateCell {
    std::mutex lock;
    OpenState state = OpenState::Opening;
};

struct OpenSuccess {
    StreamInfo info;
    DeliveryParts delivery;
};
// Exactly one of the two is set, so a reader that finds no success may use error directly.
struct OpenResult {
    std::optional<OpenSuccess> success;
    std::optional<RecorderError> error;
};

// Called once, on the notify thread, with the engine's first failure.
using FailureCallback = std::function<void(RecorderError)>;

struct DeviceThreadArgs {
    RecorderConfig config;
    CaptureTimeouts timeouts;
    std::shared_ptr<CaptureShared> shared;
    EventChannel::Receiver events;
    EventChannel::Sender stream_events;
    Channel<OpenResult>::Sender result;
    std::shared_ptr<OpenStateCell> open_state;
    ExitChannel::Sender exit;
    std::shared_ptr<InputBackend> backend;
    FailureCallback on_failure;
};

void run_device_thread(DeviceThreadArgs args);

// Names the calling thread (the system keeps 15 bytes).
void name_this_thread(const char * name);

enum class RecordingState : std::uint8_t { Idle = 0, Recording = 1, Stopping = 2 };

struct ThreadGroup {
    ExitChannel::Receiver device_exit;
    ExitChannel::Receiver delivery_exit;
    EventChannel::Sender events;
    std::thread device;
    std::thread delivery;
};

struct CaptureEngine::Impl {
    CommandChannel::Sender commands;
    StreamInfo info;
    CaptureTimeouts timeouts;
    std::shared_ptr<CaptureShared> shared;
    std::shared_ptr<InputBackend> backend;
    std::thread::id delivery_id;
    std::mutex state_lock;
    RecordingState state = RecordingState::Idle;
    // Guards only the handover of group, which is empty once close() has taken it.
    std::mutex group_lock;
    std::optional<ThreadGroup> group;
    bool hold_headset = false;
    std::shared_ptr<std::atomic<bool>> failed;
};

} // namespace recorder
