/*
 * Reduces audio platform errors to a small set of kinds and turns those into the recorder's own
 * errors with readable text. A PlatformError becomes a BackendError first: its category gives a
 * hint, and classify_backend_error may overrule that hint from the wording of the message or an OS
 * error code inside it. RecorderError::from_backend or from_stream_error then chooses the final
 * kind, and the same backend kind can end differently in the two. display builds the final line
 * from the per-kind texts plus whatever device, elapsed time and message the error carries.
 */
#include "recorder/errors.h"
#include "capture/shared.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace recorder {
namespace {

// Each kind has two phrasings: short_text continues a sentence that starts with the device's name,
// while long_text stands alone.
struct KindTexts {
    std::string_view name;
    std::string_view long_text;
    std::string_view short_text; // empty: the kind never names the device
};

// The rows must follow the order of the RecorderErrorKind enumerators, because texts() uses the
// enum value as the index. A row left out still compiles: std::array fills the end with empty
// texts and the later kinds shift by one.
constexpr std::array<KindTexts, 17> kind_texts{{
    {"DeviceUnavailable", "no input device is available", "is not available"},
    {"DeviceBusy", "the input device is in use by another application", "is in use by another application"},
    {"PermissionDenied", "microphone access was denied", "access was denied"},
    {"UnsupportedFormat", "the requested format is not supported", "cannot deliver the requested format"},
    {"InvalidChannel", "the requested channel does not exist", "has no such channel"},
    {"OpenTimedOut", "the input device did not finish opening in time", "did not finish opening in time"},
    {"NoAudio", "the input device never delivered audio", "never delivered audio"},
    {"DeviceLost", "the input device disconnected", "disconnected"},
    {"StreamInvalidated", "the input stream was invalidated", "stream was invalidated"},
    {"Stalled", "the input device stopped delivering audio", "stopped delivering audio"},
    {"SinkStalled", "the sink stopped returning", ""},
    {"Backend", "the audio backend reported an error", "reported an error"},
    {"Processing", "audio processing failed (a bug in tarvo-recorder)", ""},
    {"AlreadyRecording", "a recording is already active", ""},
    {"NotRecording", "there is no recording to stop", ""},
    {"StopFromSink", "stop cannot be called from inside the sink", ""},
    {"CloseTimedOut", "the input device did not finish closing in time", "did not finish closing in time"},
}};

// The index is unchecked, so kind must be a declared enumerator with a row in kind_texts.
const KindTexts & texts(RecorderErrorKind kind) {
    return kind_texts[static_cast<std::size_t>(kind)];
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // plain char can give for UTF-8 bytes.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The signed 32-bit number between "(os error " and the next ")".
std::optional<std::int32_t> os_error_code(std::string_view message) {
    // Only the first occurrence is looked at, and the match is case-sensitive, so "OS Error 5"
    // does not count.
    constexpr std::string_view open = "(os error ";
    const auto at = message.find(open);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto start = at + open.size();
    const auto end = message.find(')', start);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = message.substr(start, end - start);
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts a minus but not a plus. Just
    // one sign is removed, so "+-5" fails the digit check below.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // 64 bits let the magnitude 2147483648 be read before it is negated to INT32_MIN. Longer
    // numbers either fail in from_chars or are refused by the range check.
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return std::nullopt;
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// The codes are kept unsigned so that they read as hex, while messages print them signed: "(os
// error -2147023728)" is 0x80070490. Comparisons therefore cast the parsed value to uint32_t
// first.
struct KnownCode {
    std::uint32_t code;
    std::string_view name;
    std::string_view text;
};
constexpr std::array<KnownCode, 5> known_codes{{
    {0x80070490, "ERROR_NOT_FOUND", "the audio endpoint is gone (the Windows Audio service restarted?)"},
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED", "the device was removed or disabled"},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE", "another application has exclusive use of the device"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING", "the Windows Audio service is not running"},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED", "the stream's resources were invalidated"},
}};

} // namespace

std::string_view kind_name(RecorderErrorKind kind) {
    return texts(kind).name;
}

// Rounds to one decimal without a unit: 2340 ms gives "2.3".
std::string seconds_text(std::chrono::nanoseconds d) {
    return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

// Sets neither device nor elapsed, for errors raised where no CaptureShared is at hand.
RecorderError RecorderError::bare(RecorderErrorKind kind, std::optional<std::string> message) {
    RecorderError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

// Takes a snapshot of the capture state: the device is copied into the error, and either field
// stays unset while its pointer in shared is null.
RecorderError RecorderError::make(const CaptureShared & shared, RecorderErrorKind kind) {
    RecorderError e;
    e.kind = kind;
    if (const InputDevice * d = shared.device.get())
        e.device = *d;
    // The clamp keeps elapsed from going negative if the clock reads earlier than the recorded
    // start.
    if (const Instant * started = shared.stream_started_at.get())
        e.elapsed =
            std::max(Duration(0), std::chrono::duration_cast<Duration>(shared.clock->now() - *started));
    return e;
}

RecorderError RecorderError::make(const CaptureShared & shared, RecorderErrorKind kind, std::string message) {
    RecorderError e = make(shared, kind);
    e.message = std::move(message);
    return e;
}

// Puts permission_text in front and keeps an existing message after a colon. It must run after
// message is assigned, since a later assignment would drop the prefix; calling it twice would
// prefix twice.
RecorderError & RecorderError::with_permission_message() {
    if (!message)
        message = std::string(permission_text);
    else
        message = std::string(permission_text) + ": " + *message;
    return *this;
}

// Takes the device from the caller and has no stream start to measure from, so elapsed is not set
// here.
RecorderError RecorderError::from_backend(const BackendError & error, std::optional<InputDevice> device) {
    RecorderError e;
    switch (error.kind) {
    case BackendErrorKind::NoDevice:
        e.kind = RecorderErrorKind::DeviceUnavailable;
        break;
    case BackendErrorKind::Busy:
        e.kind = RecorderErrorKind::DeviceBusy;
        break;
    case BackendErrorKind::AccessDenied:
        e.kind = RecorderErrorKind::PermissionDenied;
        break;
    // The remaining kinds, such as Invalidated or FormatUnsupported, all become Backend; the
    // message is then what tells them apart.
    default:
        e.kind = RecorderErrorKind::Backend;
    }
    e.device = std::move(device);
    e.message = error.message;
    if (e.kind == RecorderErrorKind::PermissionDenied)
        e.with_permission_message();
    return e;
}

// Differs from from_backend because a stream already exists: NoDevice means the device was lost
// rather than unavailable, and invalidation has a kind of its own. Busy is not singled out here
// and ends as Backend.
RecorderError RecorderError::from_stream_error(const CaptureShared & shared, const BackendError & error) {
    RecorderErrorKind kind;
    switch (error.kind) {
    case BackendErrorKind::Invalidated:
    case BackendErrorKind::RouteChanged:
        kind = RecorderErrorKind::StreamInvalidated;
        break;
    case BackendErrorKind::AccessDenied:
        kind = RecorderErrorKind::PermissionDenied;
        break;
    case BackendErrorKind::NoDevice:
        // PulseAudio has no microphone permission to consult: a vanished source is a lost device.
        kind = RecorderErrorKind::DeviceLost;
        break;
    default:
        kind = RecorderErrorKind::Backend;
    }
    // make adds the device and the elapsed time; the permission prefix comes after it so that the
    // backend's own message is kept behind the prefix.
    RecorderError e = make(shared, kind, error.message);
    if (kind == RecorderErrorKind::PermissionDenied)
        e.with_permission_message();
    return e;
}

// Joins up to three parts. A Stalled error on device "Mic" of backend "X", 2.3 s in, with message
// "m", reads "Mic (X) stopped delivering audio 2.3 s into the stream: m".
std::string RecorderError::display() const {
    const KindTexts & t = texts(kind);
    std::string out;
    // A kind with an empty short_text uses its long text even when a device is recorded, so a sink
    // or usage error is not blamed on the microphone.
    if (device && !t.short_text.empty())
        out = fmt::format("{} ({}) {}", device->name, device->backend, t.short_text);
    else
        out = std::string(t.long_text);
    if (elapsed)
        out += fmt::format(" {} s into the stream", seconds_text(*elapsed));
    if (message)
        out += fmt::format(": {}", *message);
    return out;
}

// Settles the kind first and rewrites the message second, so the text tests see the message as it
// came in. A hint of AccessDenied is final; other hints can be overruled by the text.
BackendError classify_backend_error(BackendErrorKind hint, std::string message) {
    BackendErrorKind kind = hint;
    // Read before the message is changed below, because the rewriting may cut the "(os error N)"
    // part away.
    const auto code = os_error_code(message);
    if (hint != BackendErrorKind::AccessDenied) {
        const std::string low = lower(message);
        // The needles must be lower case, as they are compared with the lowered copy. -2147024891
        // is 0x80070005 written as a signed 32-bit number. This test comes first, so denied access
        // wins over the device and code tests after it.
        if (contains(low, "access is denied") || contains(low, "permission denied") ||
            contains(low, "0x80070005") || contains(low, "os error -2147024891")) {
            kind = BackendErrorKind::AccessDenied;
        } else if (contains(low, "no input device found") ||
                   (contains(low, "failed to fetch preferred config") && contains(low, "coreaudio"))) {
            kind = BackendErrorKind::NoDevice;
        } else if (hint == BackendErrorKind::Other && code &&
                   (static_cast<std::uint32_t>(*code) == 0x88890010 ||
                    static_cast<std::uint32_t>(*code) == 0x80070490)) {
            // Only these two codes change the kind, and only under the hint Other; a more specific
            // hint such as Busy stays. The other rows of known_codes just add an explanation.
            kind = BackendErrorKind::Invalidated;
        }
    }
    // Applies whatever the kind is, including an AccessDenied hint. A code that is not in the
    // table leaves the message as it was.
    if (code) {
        const auto ucode = static_cast<std::uint32_t>(*code);
        for (const KnownCode & k : known_codes) {
            if (k.code != ucode)
                continue;
            const std::string explanation = fmt::format("{} ({}, 0x{:08X})", k.text, k.name, k.code);
            // When the system had no text for the code, the message holds a FormatMessageW()
            // notice. Everything from "OS Error " on is then replaced: "open: OS Error -2004287472
            // (FormatMessageW() returned error 317) (os error -2004287472)" becomes "open: the
            // Windows Audio service is not running (AUDCLNT_E_SERVICE_NOT_RUNNING, 0x88890010)".
            // In other messages the original text stays and the explanation follows a colon.
            const auto os = message.find("OS Error ");
            if (os != std::string::npos && contains(message, "FormatMessageW()"))
                message = message.substr(0, os) + explanation;
            else
                message = message + ": " + explanation;
            break;
        }
    }
    return {std::move(message), kind};
}

// Stands in for a missing description. The switch has no default label, which lets compilers warn
// about an unhandled category; the final return covers values outside the enum.
std::string_view category_text(StreamErrorCategory category) {
    switch (category) {
    case StreamErrorCategory::DeviceBusy:
        return "The device is busy";
    case StreamErrorCategory::DeviceChanged:
        return "The device changed";
    case StreamErrorCategory::DeviceNotAvailable:
        return "The requested device is no longer available";
    case StreamErrorCategory::HostUnavailable:
        return "The audio server is not available";
    case StreamErrorCategory::InvalidInput:
        return "Invalid input";
    case StreamErrorCategory::ResourceExhausted:
        return "Resources are exhausted";
    case StreamErrorCategory::UnsupportedOperation:
        return "The operation is not supported";
    case StreamErrorCategory::BackendSpecific:
        return "The audio backend reported an error";
    case StreamErrorCategory::Other:
        return "An unknown error occurred";
    case StreamErrorCategory::PermissionDenied:
        return "Permission denied";
    case StreamErrorCategory::RealtimeRefused:
        return "Real-time scheduling was refused for the audio thread";
    case StreamErrorCategory::StreamInvalidated:
        return "The stream was invalidated";
    case StreamErrorCategory::UnsupportedConfiguration:
        return "The stream configuration is not supported";
    case StreamErrorCategory::BufferOverrun:
        return "A buffer overrun or underrun occurred";
    }
    return "An unknown error occurred";
}

BackendErrorKind category_hint(StreamErrorCategory category) {
    switch (category) {
    case StreamErrorCategory::DeviceBusy:
        return BackendErrorKind::Busy;
    case StreamErrorCategory::DeviceChanged:
        return BackendErrorKind::RouteChanged;
    case StreamErrorCategory::DeviceNotAvailable:
        return BackendErrorKind::NoDevice;
    case StreamErrorCategory::PermissionDenied:
        return BackendErrorKind::AccessDenied;
    case StreamErrorCategory::RealtimeRefused:
        return BackendErrorKind::RealtimeRefused;
    case StreamErrorCategory::StreamInvalidated:
        return BackendErrorKind::Invalidated;
    case StreamErrorCategory::UnsupportedConfiguration:
        return BackendErrorKind::FormatUnsupported;
    case StreamErrorCategory::BufferOverrun:
        return BackendErrorKind::Overrun;
    // Covers HostUnavailable, InvalidInput, ResourceExhausted, UnsupportedOperation,
    // BackendSpecific and Other. The hint Other is also what lets classify_backend_error turn an
    // OS error code into Invalidated.
    default:
        return BackendErrorKind::Other;
    }
}

BackendError backend_error_from_stream_error(const PlatformError & error) {
    // These two categories skip classification and drop the description. Otherwise a refused
    // scheduling request described as "permission denied" would be taken for denied microphone
    // access.
    if (error.category == StreamErrorCategory::RealtimeRefused)
        return {"Real-time scheduling was refused for the audio thread", BackendErrorKind::RealtimeRefused};
    if (error.category == StreamErrorCategory::BufferOverrun)
        return {"A buffer overrun or underrun occurred", BackendErrorKind::Overrun};
    std::string message = error.description ? *error.description : std::string(category_text(error.category));
    return classify_backend_error(category_hint(error.category), std::move(message));
}

// The context goes in front before classification, so its words take part in the text matching as
// well: "coreaudio" may come from the context and the rest of the phrase from the description.
BackendError wrap_backend_error(std::string_view context, const PlatformError & error) {
    const std::string text =
        error.description ? *error.description : std::string(category_text(error.category));
    return classify_backend_error(category_hint(error.category), fmt::format("{}: {}", context, text));
}

} // namespace recorder
