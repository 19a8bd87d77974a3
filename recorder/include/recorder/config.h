#pragma once

// What open takes: the recorder configuration, the time bounds and the clock they are measured on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace recorder {

// How device channels become recorder channels.
struct ChannelSelection {
    enum Tag : std::uint16_t { AllChannels = 0, Average = 1, Channel = 2 };
    std::uint16_t tag = Average;
    std::uint16_t index = 0; // the device channel for Channel, counted from 0

    static ChannelSelection all() { return {AllChannels, 0}; }
    static ChannelSelection average() { return {Average, 0}; }
    static ChannelSelection channel(std::uint16_t i) { return {Channel, i}; }
};

struct RecorderConfig {
    std::optional<std::size_t> frames_per_chunk; // none: 10 ms at the output rate
    std::optional<std::string> device_id;        // none: the default input device
    std::optional<std::uint32_t> sample_rate;    // none: the device's own rate
    ChannelSelection channels = ChannelSelection::average();
    bool hold_headset = false;
};

inline constexpr std::uint32_t min_sample_rate = 1000;
inline constexpr std::uint32_t max_sample_rate = 768000;

using Duration = std::chrono::nanoseconds;

// Every wait of the engine is bounded by one of these.
struct CaptureTimeouts {
    Duration open_timeout = std::chrono::seconds(10);
    Duration close_timeout = std::chrono::seconds(5);
    Duration delivery_exit_timeout = std::chrono::seconds(1);
    Duration no_audio_bound = std::chrono::seconds(10);
    Duration stall_bound = std::chrono::seconds(5);
    Duration delivery_stall_bound = std::chrono::seconds(10);
    Duration stop_flush_bound = std::chrono::seconds(2);
    Duration stop_timeout = std::chrono::seconds(5);
    Duration tick_interval = std::chrono::milliseconds(50);
};

using Instant = std::chrono::steady_clock::time_point;

// The engine's two readings of time: monotonic instants, and the time since a process-wide reference
// instant on a clock that keeps counting while the system sleeps, so a suspension shows as a gap.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual Duration uptime() const = 0;
};

// The system clocks (CLOCK_MONOTONIC and CLOCK_BOOTTIME).
const Clock & system_clock();

} // namespace recorder
