#pragma once

// The capture library's errors and its input-device record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace recorder {

struct CaptureShared;

// One input device as the listing describes it; `id` is what settings store and open accepts.
struct InputDevice {
    std::string id;
    std::string name;
    std::uint32_t occurrence = 0; // earlier devices of the same listing with this name
    std::string backend;
    bool is_default = false;
    bool id_is_stable = false; // `id` comes from a name the server keeps across restarts
    std::optional<std::uint16_t> channels;
    bool is_monitor = false; // a monitor (loopback) source

    bool operator==(const InputDevice &) const = default;
};

enum class RecorderErrorKind : std::uint8_t {
    DeviceUnavailable = 0,
    DeviceBusy = 1,
    PermissionDenied = 2,
    UnsupportedFormat = 3,
    InvalidChannel = 4,
    OpenTimedOut = 5,
    NoAudio = 6,
    DeviceLost = 7,
    StreamInvalidated = 8,
    Stalled = 9,
    SinkStalled = 10,
    Backend = 11,
    Processing = 12,
    AlreadyRecording = 13,
    NotRecording = 14,
    StopFromSink = 15,
    CloseTimedOut = 16,
};

std::string_view kind_name(RecorderErrorKind kind);

enum class BackendErrorKind : std::uint8_t {
    NoDevice = 0,
    Busy = 1,
    AccessDenied = 2,
    FormatUnsupported = 3,
    Invalidated = 4,
    RouteChanged = 5,
    Overrun = 6,
    RealtimeRefused = 7,
    Other = 8,
};

struct BackendError {
    std::string message;
    BackendErrorKind kind = BackendErrorKind::Other;
};

struct RecorderError {
    RecorderErrorKind kind = RecorderErrorKind::Processing;
    std::optional<InputDevice> device;
    std::optional<std::string> message;
    std::optional<std::chrono::nanoseconds> elapsed; // since the stream started, never negative

    // An error of `kind` naming the device the stream set-up stored and the time since the stream
    // started, when those are known.
    static RecorderError make(const CaptureShared & shared, RecorderErrorKind kind);
    static RecorderError make(const CaptureShared & shared, RecorderErrorKind kind, std::string message);
    // An error of `kind` alone: no device, message or time.
    static RecorderError bare(RecorderErrorKind kind, std::optional<std::string> message = std::nullopt);

    // For errors of open and of the device listing.
    static RecorderError from_backend(const BackendError & error, std::optional<InputDevice> device);
    // For errors raised while the stream runs.
    static RecorderError from_stream_error(const CaptureShared & shared, const BackendError & error);

    // Puts the fixed permission text in front of the message (or makes it the message).
    RecorderError & with_permission_message();

    // "USB Mic (PulseAudio) is in use by another application 2.4 s into the stream: ..."
    std::string display() const;
};

inline constexpr std::string_view permission_text =
    "microphone access is denied for this app (macOS: System Settings > Privacy & Security > Microphone)";

// What the audio platform reports about a running stream, before it becomes a BackendError.
enum class StreamErrorCategory : std::uint8_t {
    DeviceBusy,
    DeviceChanged,
    DeviceNotAvailable,
    HostUnavailable,
    InvalidInput,
    ResourceExhausted,
    UnsupportedOperation,
    BackendSpecific,
    Other,
    PermissionDenied,
    RealtimeRefused,
    StreamInvalidated,
    UnsupportedConfiguration,
    BufferOverrun,
};

struct PlatformError {
    StreamErrorCategory category = StreamErrorCategory::Other;
    std::optional<std::string> description;
};

// The category's own sentence, used when a platform error has no description.
std::string_view category_text(StreamErrorCategory category);
BackendErrorKind category_hint(StreamErrorCategory category);

// Refines a kind hint by the message's text and explains known OS error codes in it.
BackendError classify_backend_error(BackendErrorKind hint, std::string message);
BackendError backend_error_from_stream_error(const PlatformError & error);
// An error of a back-end step: "<context>: <text>", classified from the category.
BackendError wrap_backend_error(std::string_view context, const PlatformError & error);

// Seconds with one decimal, as every duration in the library's messages.
std::string seconds_text(std::chrono::nanoseconds d);

} // namespace recorder
