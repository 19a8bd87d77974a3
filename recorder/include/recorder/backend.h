#pragma once

// The input back end: what the capture engine needs of the platform's audio system. The engine calls
// open_device and build_input_stream on its device thread; the stream's callbacks run on the platform's
// audio thread. The PulseAudio back end implements it for the application; tests use a fake.

#include "recorder/errors.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// The sample formats the engine's data callback accepts; the number is the format's tag.
enum class CaptureSampleFormat : std::uint8_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U24 = 4, // in 4 bytes, value in the low 24 bits
    I24 = 5, // in 4 bytes, sign-extended
    U32 = 6,
    I32 = 7,
    U64 = 8,
    I64 = 9,
    F32 = 10,
    F64 = 11,
};

std::size_t sample_size(CaptureSampleFormat format);

// One block of captured, interleaved samples; valid only during the call.
struct InputSamples {
    CaptureSampleFormat format = CaptureSampleFormat::F32;
    const void * data = nullptr;
    std::size_t count = 0; // samples, not frames
};

struct NativeFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    CaptureSampleFormat format = CaptureSampleFormat::F32;
};

// Called on the audio thread once per captured block; must not block or allocate.
using DataCallback = std::function<void(const InputSamples &)>;
// Called for every problem of the running stream, on whichever back-end thread sees it.
using ErrorCallback = std::function<void(BackendError)>;

// A running input stream; destroying it stops capture and frees the device. After the destructor
// returns, neither callback runs again.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Takes (true) or releases (false) a Bluetooth headset for the recording; never fails the stream.
    virtual void hold_headset(bool hold) = 0;
    // A runtime error the back end keeps rather than reports through the error callback.
    virtual std::optional<BackendError> poll_error() { return std::nullopt; }
};

// A chosen device, not yet streaming.
class ResolvedInput {
public:
    virtual ~ResolvedInput() = default;
    // `channels` is the channel count the stream will deliver.
    virtual const InputDevice & device() const = 0;
    virtual NativeFormat native_format() const = 0;
    // Builds and starts the stream; the object is spent afterwards, whatever the answer.
    virtual std::expected<std::unique_ptr<InputStream>, BackendError>
    build_input_stream(DataCallback data, ErrorCallback error) = 0;
};

enum class MicrophonePermission : std::uint8_t { Authorized = 0, Denied = 1, NotDetermined = 2, Unknown = 3 };

// A change in the set of input devices, reported while a device watch lives.
struct DeviceNotice {
    enum Kind : std::uint8_t { Added, Lost, DefaultChanged };
    Kind kind = Added;
    std::string id; // the device's `id`; for DefaultChanged the new default (empty when there is none)
    std::string name;
};
using DeviceNoticeCallback = std::function<void(const DeviceNotice &)>;

// Delivers notices until destroyed. Never destroy it from inside its own callback.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
};

class InputBackend {
public:
    virtual ~InputBackend() = default;
    // The back end's display name, as devices carry it ("PulseAudio").
    virtual std::string_view name() const = 0;
    // Every input device, with channel counts.
    virtual std::expected<std::vector<InputDevice>, BackendError> list_input_devices() = 0;
    // The device with this `id`, or the default input device.
    virtual std::expected<std::unique_ptr<ResolvedInput>, BackendError>
    open_device(const std::optional<std::string> & id) = 0;
    virtual bool supports_permission_query() const { return false; }
    virtual MicrophonePermission microphone_permission() { return MicrophonePermission::Unknown; }
    virtual std::expected<std::unique_ptr<DeviceWatch>, BackendError>
    watch_devices(DeviceNoticeCallback callback) = 0;
};

// The process-wide back end (PulseAudio), made on first use.
std::shared_ptr<InputBackend> default_backend();

} // namespace recorder
