#pragma once

// The state every thread of one capture engine shares, its device events and the failure latch.

#include "capture/channel.h"
#include "recorder/config.h"
#include "recorder/errors.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace recorder {

// A slot written at most once: readers see it empty or complete.
template <typename T> class WriteOnce {
public:
    WriteOnce() = default;
    WriteOnce(const WriteOnce &) = delete;
    WriteOnce & operator=(const WriteOnce &) = delete;
    ~WriteOnce() { delete value_.load(std::memory_order_acquire); }

    // True when this call stored the value; a slot already written keeps its value.
    bool set(T value) {
        auto * fresh = new T(std::move(value));
        T * expected = nullptr;
        if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return true;
        delete fresh;
        return false;
    }
    const T * get() const { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<T *> value_{nullptr};
};

struct StreamErrorEvent {
    BackendError error;
};
struct FailureLatched {};
struct Shutdown {};
struct HoldHeadset {
    bool hold;
};
using DeviceEvent = std::variant<StreamErrorEvent, FailureLatched, Shutdown, HoldHeadset>;
using EventChannel = Channel<DeviceEvent>;

struct TickRecord {
    Instant last_tick_at;
    Duration last_tick_uptime{0};
};

struct CaptureShared {
    explicit CaptureShared(std::shared_ptr<const Clock> clock, EventChannel::Sender events);

    std::shared_ptr<const Clock> clock;
    EventChannel::Sender events;

    std::atomic<std::uint64_t> ring_dropped_frames{0};
    std::atomic<std::uint64_t> callback_count{0};
    std::atomic<bool> flush_requested{false};
    std::atomic<bool> flush_acknowledged{false};
    WriteOnce<RecorderError> failure;
    WriteOnce<InputDevice> device;
    WriteOnce<Instant> stream_started_at;
    std::atomic<std::uint64_t> delivery_progress{0};
    std::atomic<std::uint64_t> xrun_count{0};

    std::mutex recording_lock;
    std::optional<Instant> recording_started_at;

    std::mutex tick_lock;
    TickRecord tick;

    bool failed() const { return failure.get() != nullptr; }
    std::optional<RecorderError> failure_copy() const;
    std::optional<Instant> recording_start() {
        std::lock_guard guard(recording_lock);
        return recording_started_at;
    }
};

// The failure latch: the first failure of an engine wins. Answers a copy of the latched failure.
RecorderError set_failure(CaptureShared & shared, RecorderError error);

} // namespace recorder
