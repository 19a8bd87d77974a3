// Display texts of recorder errors and the classification of back-end messages.

#include "capture/shared.h"
#include "recorder/errors.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

using namespace std::chrono_literals;

// Checks how errors are classified, converted and worded. Raw messages and stream error categories
// become a BackendError with a kind; from_backend and from_stream_error turn such an error into a
// RecorderError, and display() builds its text from the kind, device, elapsed time and message.
// Errors made on a CaptureShared take device and time from that shared state, which also latches
// the first failure. The device made here shows up in the texts as "USB Mic (PulseAudio)".
InputDevice usb_mic() {
    InputDevice d;
    d.name = "USB Mic";
    d.backend = "PulseAudio";
    return d;
}

// The text starts with the device, or "the input device" when there is none, then the phrase for
// the kind, the time and the message after a colon. Kinds that concern the recording or the sink,
// such as SinkStalled and AlreadyRecording, leave the device out even when it is set. Times are
// rounded to one decimal, so 2360 ms reads 2.4 s, and a time of zero is printed as 0.0 s while an
// absent one adds nothing.
TEST(RecorderErrorDisplay, ThreePiecesByKindDeviceTimeAndMessage) {
    struct Case {
        RecorderErrorKind kind;
        bool device;
        std::optional<std::chrono::nanoseconds> elapsed;
        std::optional<std::string> message;
        std::string text;
    } cases[] = {
        {RecorderErrorKind::DeviceBusy,
         true,
         {},
         {},
         "USB Mic (PulseAudio) is in use by another application"},
        {RecorderErrorKind::DeviceBusy, false, {}, {}, "the input device is in use by another application"},
        {RecorderErrorKind::NoAudio, true, 10'020ms,
         "no audio 10.0 s after the stream started (bound 10.0 s)",
         "USB Mic (PulseAudio) never delivered audio 10.0 s into the stream: no audio 10.0 s after the "
         "stream "
         "started (bound 10.0 s)"},
        {RecorderErrorKind::Stalled,
         false,
         2360ms,
         {},
         "the input device stopped delivering audio 2.4 s into the stream"},
        {RecorderErrorKind::DeviceLost,
         true,
         0ns,
         {},
         "USB Mic (PulseAudio) disconnected 0.0 s into the stream"},
        {RecorderErrorKind::SinkStalled, true, {}, {}, "the sink stopped returning"},
        {RecorderErrorKind::Processing,
         true,
         {},
         "x",
         "audio processing failed (a bug in tarvo-recorder): x"},
        {RecorderErrorKind::AlreadyRecording, true, {}, {}, "a recording is already active"},
        {RecorderErrorKind::NotRecording, true, {}, {}, "there is no recording to stop"},
        {RecorderErrorKind::StopFromSink, true, {}, {}, "stop cannot be called from inside the sink"},
        {RecorderErrorKind::OpenTimedOut,
         true,
         {},
         {},
         "USB Mic (PulseAudio) did not finish opening in time"},
    };
    for (const Case & c : cases) {
        // A bare error starts without device and time, so each case sets just the pieces it wants
        // to see.
        RecorderError e = RecorderError::bare(c.kind, c.message);
        if (c.device)
            e.device = usb_mic();
        e.elapsed = c.elapsed;
        EXPECT_EQ(e.display(), c.text);
    }
}

TEST(RecorderErrorDisplay, ErrorsMadeOnSharedStateNameTheDeviceAndTheTimeIntoTheStream) {
    auto [tx, rx] = EventChannel::make();
    // The deleter does nothing because the system clock is not owned by this pointer; a default
    // deleter would try to free it.
    CaptureShared shared(std::shared_ptr<const Clock>(&system_clock(), [](const Clock *) {}), tx);
    // Before the device and the start time are set, the error is made without them and falls back
    // to the general wording.
    EXPECT_EQ(RecorderError::make(shared, RecorderErrorKind::DeviceLost).display(),
              "the input device disconnected");
    shared.device.set(usb_mic());
    shared.stream_started_at.set(system_clock().now());
    RecorderError e = RecorderError::make(shared, RecorderErrorKind::DeviceLost, "gone");
    EXPECT_TRUE(e.device);
    ASSERT_TRUE(e.elapsed);
    EXPECT_GE(e.elapsed->count(), 0);
    // Reads 0.0 s as long as less than 50 ms pass between setting the start time and making the
    // error.
    EXPECT_TRUE(e.display().starts_with("USB Mic (PulseAudio) disconnected 0.0 s into the stream: gone"));
}

// set_failure returns the error that is latched, not the one passed in, so the second call gets
// NoAudio back although it offers Stalled.
TEST(RecorderErrorDisplay, FailureLatchKeepsTheFirstAndWakesTheDeviceThreadOnce) {
    auto [tx, rx] = EventChannel::make();
    CaptureShared shared(std::shared_ptr<const Clock>(&system_clock(), [](const Clock *) {}), tx);
    EXPECT_EQ(set_failure(shared, RecorderError::bare(RecorderErrorKind::NoAudio)).kind,
              RecorderErrorKind::NoAudio);
    EXPECT_EQ(set_failure(shared, RecorderError::bare(RecorderErrorKind::Stalled)).kind,
              RecorderErrorKind::NoAudio);
    int wakes = 0;
    // Empties the channel without blocking and stops at the first answer that carries no value. A
    // second wake from the losing call would make the count 2.
    while (rx.try_recv().status == EventChannel::Status::Value)
        ++wakes;
    EXPECT_EQ(wakes, 1);
}

// The same back-end kind can mean different things: NoDevice is DeviceUnavailable from
// from_backend but DeviceLost when a stream reports it. Kinds without a counterpart, such as
// Overrun, become Backend.
TEST(RecorderErrorConversion, BackendKindsBecomeRecorderKinds) {
    EXPECT_EQ(RecorderError::from_backend({"m", BackendErrorKind::NoDevice}, {}).kind,
              RecorderErrorKind::DeviceUnavailable);
    EXPECT_EQ(RecorderError::from_backend({"m", BackendErrorKind::Busy}, {}).kind,
              RecorderErrorKind::DeviceBusy);
    EXPECT_EQ(RecorderError::from_backend({"m", BackendErrorKind::Overrun}, {}).kind,
              RecorderErrorKind::Backend);
    // The conversion already puts the permission text in front of the message, so calling
    // with_permission_message on its result would repeat it.
    RecorderError denied = RecorderError::from_backend({"m", BackendErrorKind::AccessDenied}, {});
    EXPECT_EQ(denied.kind, RecorderErrorKind::PermissionDenied);
    EXPECT_EQ(denied.message, std::string(permission_text) + ": m");
    EXPECT_FALSE(denied.device);
    EXPECT_FALSE(denied.elapsed);
    // Applied twice, the text is there twice: callers apply it once.
    denied.with_permission_message();
    EXPECT_EQ(denied.message, std::string(permission_text) + ": " + std::string(permission_text) + ": m");

    auto [tx, rx] = EventChannel::make();
    CaptureShared shared(std::shared_ptr<const Clock>(&system_clock(), [](const Clock *) {}), tx);
    // A changed route and an invalidated stream end up as the same recorder kind.
    EXPECT_EQ(RecorderError::from_stream_error(shared, {"x", BackendErrorKind::RouteChanged}).kind,
              RecorderErrorKind::StreamInvalidated);
    EXPECT_EQ(RecorderError::from_stream_error(shared, {"x", BackendErrorKind::Invalidated}).kind,
              RecorderErrorKind::StreamInvalidated);
    EXPECT_EQ(RecorderError::from_stream_error(shared, {"x", BackendErrorKind::NoDevice}).kind,
              RecorderErrorKind::DeviceLost);
    EXPECT_EQ(RecorderError::from_stream_error(shared, {"x", BackendErrorKind::Other}).kind,
              RecorderErrorKind::Backend);
    EXPECT_EQ(RecorderError::from_stream_error(shared, {"x", BackendErrorKind::AccessDenied}).message,
              std::string(permission_text) + ": x");
}

// Phrases are matched without regard to case and can replace the hint Other, while a more specific
// hint stays: AccessDenied survives the text "no input device found". The preferred config phrase
// gives NoDevice in the case that mentions CoreAudio and stays Other in the one that does not.
TEST(ClassifyBackendError, TextRulesAndOsErrorCodes) {
    // A known decimal code in "(os error N)" adds an explanation to the message. The number is the
    // signed form of the 32-bit code: -2004287478 + 4294967296 = 2290679818, which is 0x8889000A.
    // The unknown code 12 and the hexadecimal form leave the message unchanged. Where the system
    // could not format its own text (the FormatMessageW case), the explanation replaces that text
    // instead of following it.
    struct Case {
        BackendErrorKind hint;
        std::string message;
        BackendErrorKind kind;
        std::string out;
    } cases[] = {
        {BackendErrorKind::Other, "Open: ACCESS IS DENIED here", BackendErrorKind::AccessDenied,
         "Open: ACCESS IS DENIED here"},
        {BackendErrorKind::Other, "Permission denied", BackendErrorKind::AccessDenied, "Permission denied"},
        {BackendErrorKind::Other, "No input device found", BackendErrorKind::NoDevice,
         "No input device found"},
        {BackendErrorKind::Other, "Failed to fetch preferred config: x", BackendErrorKind::Other,
         "Failed to fetch preferred config: x"},
        {BackendErrorKind::Other, "failed to fetch preferred config (CoreAudio)", BackendErrorKind::NoDevice,
         "failed to fetch preferred config (CoreAudio)"},
        {BackendErrorKind::Busy, "open failed (os error -2004287478)", BackendErrorKind::Busy,
         "open failed (os error -2004287478): another application has exclusive use of the device "
         "(AUDCLNT_E_DEVICE_IN_USE, 0x8889000A)"},
        {BackendErrorKind::Other, "x (os error -2004287472)", BackendErrorKind::Invalidated,
         "x (os error -2004287472): the Windows Audio service is not running (AUDCLNT_E_SERVICE_NOT_RUNNING, "
         "0x88890010)"},
        {BackendErrorKind::Other, "gone (os error 12)", BackendErrorKind::Other, "gone (os error 12)"},
        {BackendErrorKind::Other, "hex (os error 0x10)", BackendErrorKind::Other, "hex (os error 0x10)"},
        {BackendErrorKind::AccessDenied, "no input device found (os error -2147023728)",
         BackendErrorKind::AccessDenied,
         "no input device found (os error -2147023728): the audio endpoint is gone (the Windows Audio "
         "service "
         "restarted?) (ERROR_NOT_FOUND, 0x80070490)"},
        {BackendErrorKind::Other,
         "Stream: OS Error -2004287484 FormatMessageW() failed (os error -2004287484)",
         BackendErrorKind::Other,
         "Stream: the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)"},
        {BackendErrorKind::Other, "OS Error here (os error -2004287450)", BackendErrorKind::Other,
         "OS Error here (os error -2004287450): the stream's resources were invalidated "
         "(AUDCLNT_E_RESOURCES_INVALIDATED, 0x88890026)"},
    };
    for (const Case & c : cases) {
        const BackendError e = classify_backend_error(c.hint, c.message);
        // Streams the input message, so a failure in this loop shows which case it belongs to.
        EXPECT_EQ(e.kind, c.kind) << c.message;
        EXPECT_EQ(e.message, c.out);
    }
}

// The category alone decides the kind here. A buffer overrun also replaces the given message with
// fixed wording, whereas a lost device keeps the platform's text.
TEST(ClassifyBackendError, StreamErrorCategories) {
    EXPECT_EQ(backend_error_from_stream_error({StreamErrorCategory::BufferOverrun, "ignored"}).message,
              "A buffer overrun or underrun occurred");
    EXPECT_EQ(backend_error_from_stream_error({StreamErrorCategory::RealtimeRefused, {}}).kind,
              BackendErrorKind::RealtimeRefused);
    const BackendError lost =
        backend_error_from_stream_error({StreamErrorCategory::DeviceNotAvailable, "Device disconnected"});
    EXPECT_EQ(lost.kind, BackendErrorKind::NoDevice);
    EXPECT_EQ(lost.message, "Device disconnected");
    EXPECT_EQ(backend_error_from_stream_error({StreamErrorCategory::DeviceChanged, {}}).kind,
              BackendErrorKind::RouteChanged);
    EXPECT_EQ(backend_error_from_stream_error({StreamErrorCategory::HostUnavailable, {}}).kind,
              BackendErrorKind::Other);
    // Wrapping puts the failed step before the original message, separated by a colon, and
    // InvalidInput has no kind of its own, so it becomes Other.
    const BackendError wrapped =
        wrap_backend_error("Failed to build input stream",
                           {StreamErrorCategory::InvalidInput, "channel count must be at least 1"});
    EXPECT_EQ(wrapped.message, "Failed to build input stream: channel count must be at least 1");
    EXPECT_EQ(wrapped.kind, BackendErrorKind::Other);
}

} // namespace
} // namespace recorder
