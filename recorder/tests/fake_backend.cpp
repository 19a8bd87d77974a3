/*
 * Plays an input back end from scripted data. Opening copies a FakeDevice into a resolved input,
 * building from that moves the caller's callbacks into the backend, and push, push_raw and report
 * then run them on the calling thread. The stream object holds no callbacks; its destructor clears
 * the backend's pair. stream_lock guards that pair throughout, and there is one pair, so one
 * backend carries one running stream at a time.
 */
#include "fake_backend.h"

#include <thread>

namespace recorder::testing {
namespace {

class FakeStream final : public InputStream {
public:
    explicit FakeStream(FakeBackend & b) : backend_(b) {}
    ~FakeStream() override {
        {
            // push_raw and report hold this lock while a callback runs, so taking it waits for a
            // call in progress and none can begin after the pair is cleared. A callback must not
            // destroy the stream, since the mutex is not recursive.
            std::lock_guard guard(backend_.stream_lock);
            backend_.data = nullptr;
            backend_.error = nullptr;
        }
        // Counted last, so a test that sees the count rise knows the callbacks were already
        // cleared.
        ++backend_.streams_released;
    }
    void hold_headset(bool hold) override {
        std::lock_guard guard(backend_.holds_lock);
        backend_.holds.push_back(hold);
    }

private:
    FakeBackend & backend_;
};

class FakeResolved final : public ResolvedInput {
public:
    FakeResolved(FakeBackend & b, FakeDevice d) : backend_(b), device_(std::move(d)) {
        device_.device.channels = device_.format.channels;
    }
    const InputDevice & device() const override { return device_.device; }
    NativeFormat native_format() const override { return device_.format; }
    std::expected<std::unique_ptr<InputStream>, BackendError>
    build_input_stream(DataCallback data, ErrorCallback error) override {
        // Tested before anything is stored, so a scripted failure leaves the callbacks and
        // streams_built as they were.
        if (backend_.build_error)
            return std::unexpected(*backend_.build_error);
        {
            std::lock_guard guard(backend_.stream_lock);
            backend_.data = std::move(data);
            backend_.error = std::move(error);
        }
        ++backend_.streams_built;
        return std::make_unique<FakeStream>(backend_);
    }

private:
    FakeBackend & backend_;
    FakeDevice device_;
};

} // namespace

FakeDevice fake_device(std::string name, std::uint32_t rate, std::uint16_t channels,
                       CaptureSampleFormat format) {
    FakeDevice d;
    // Built before the next line moves the name away; "mic" gives "fake:mic".
    d.device.id = "fake:" + name;
    d.device.name = std::move(name);
    d.device.backend = "Fake";
    d.device.id_is_stable = true;
    d.format = {rate, channels, format};
    return d;
}

std::expected<std::vector<InputDevice>, BackendError> FakeBackend::list_input_devices() {
    if (list_error)
        return std::unexpected(*list_error);
    std::vector<InputDevice> out;
    for (const FakeDevice & d : devices)
        out.push_back(d.device);
    return out;
}

std::expected<std::unique_ptr<ResolvedInput>, BackendError>
FakeBackend::open_device(const std::optional<std::string> & id) {
    // Runs before the search, so a change the hook makes to devices counts for this very open.
    if (open_hook)
        open_hook();
    for (const FakeDevice & d : devices) {
        // Without an id the first device in the list acts as the default.
        if (!id || d.device.id == *id)
            return std::make_unique<FakeResolved>(*this, d);
    }
    if (id)
        return std::unexpected(BackendError{"No input device with ID " + *id, BackendErrorKind::NoDevice});
    return std::unexpected(BackendError{"No input device found", BackendErrorKind::NoDevice});
}

bool FakeBackend::push(std::span<const float> samples) {
    return push_raw(InputSamples{CaptureSampleFormat::F32, samples.data(), samples.size()});
}

bool FakeBackend::push_raw(const InputSamples & samples) {
    std::lock_guard guard(stream_lock);
    if (!data)
        return false;
    data(samples);
    return true;
}

bool FakeBackend::report(BackendError e) {
    std::lock_guard guard(stream_lock);
    if (!error)
        return false;
    error(std::move(e));
    return true;
}

bool FakeBackend::streaming() {
    std::lock_guard guard(stream_lock);
    return data != nullptr;
}

bool FakeBackend::eventually(const std::function<bool()> & pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // The condition is tested before the clock, so even a zero limit gives it one chance.
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace recorder::testing
