#pragma once

// An input back end for tests: scripted devices, open and build hooks, and a stream the test drives by
// pushing samples (the test thread plays the audio thread) and reporting errors.

#include "recorder/backend.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace recorder::testing {

struct FakeDevice {
    InputDevice device;
    NativeFormat format;
};

FakeDevice fake_device(std::string name, std::uint32_t rate, std::uint16_t channels,
                       CaptureSampleFormat format = CaptureSampleFormat::F32);

class FakeBackend : public InputBackend {
public:
    FakeBackend() = default;
    explicit FakeBackend(std::vector<FakeDevice> devices) : devices(std::move(devices)) {}

    std::string_view name() const override { return "Fake"; }
    std::expected<std::vector<InputDevice>, BackendError> list_input_devices() override;
    std::expected<std::unique_ptr<ResolvedInput>, BackendError>
    open_device(const std::optional<std::string> & id) override;
    bool supports_permission_query() const override { return permission_query; }
    MicrophonePermission microphone_permission() override { return permission.load(); }
    std::expected<std::unique_ptr<DeviceWatch>, BackendError> watch_devices(DeviceNoticeCallback) override {
        return std::unexpected(BackendError{"not watched", BackendErrorKind::Other});
    }

    // Feeds one block to the running stream's data callback; false when no stream runs.
    bool push(std::span<const float> samples);
    bool push_raw(const InputSamples & samples);
    // Reports an error through the running stream's error callback.
    bool report(BackendError error);
    bool streaming();
    // Waits (real time) until `pred` holds, at most `limit`.
    static bool eventually(const std::function<bool()> & pred,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::vector<FakeDevice> devices;
    std::optional<BackendError> list_error;
    std::optional<BackendError> build_error;
    std::function<void()> open_hook; // runs inside open_device on the device thread
    bool permission_query = false;
    std::atomic<MicrophonePermission> permission{MicrophonePermission::Authorized};
    std::atomic<int> streams_built{0};
    std::atomic<int> streams_released{0};
    std::mutex holds_lock;
    std::vector<bool> holds; // every hold_headset call, in order

    // The running stream's callbacks.
    std::mutex stream_lock;
    DataCallback data;
    ErrorCallback error;
};

} // namespace recorder::testing
