/*
 * Records from one PulseAudio source and hands the captured blocks to the caller's data callback.
 * start_pulse_stream builds the object and runs start, which connects the stream and waits until
 * the server accepts or refuses it. From then on samples and errors arrive through static
 * callbacks on the loop's thread. The stream pointer and the two flags are shared with those
 * callbacks and change only under the loop's lock. Teardown detaches the callbacks before it
 * disconnects, so none of them can reach an object that is going away.
 */
#include "backend/pulseaudio/pulse_backend.h"

#include "capture/log.h"

#include <atomic>
#include <mutex>

namespace recorder {
namespace {

class PulseInputStream final : public InputStream {
public:
    PulseInputStream(std::shared_ptr<PulseConnection> c, DataCallback d, ErrorCallback e, HeadsetHold h)
        : connection_(std::move(c)), data_(std::move(d)), error_(std::move(e)), hold_(std::move(h)) {}

    // The headset hold is released last, after the stream is gone and the loop's lock has been
    // dropped. A stream that never started leaves stream_ null, and then only the hold is given
    // back.
    ~PulseInputStream() override {
        {
            PulseLock lock(connection_->loop());
            closing_ = true;
            if (stream_ != nullptr) {
                detach_callbacks();
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        hold_.release();
    }

    void hold_headset(bool hold) override {
        if (hold)
            hold_.take();
        else
            hold_.release();
    }

    std::expected<void, BackendError> start(const SourceFacts & source) {
        PulseLock lock(connection_->loop());
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source.spec.rate, source.spec.channels};
        // A null map lets libpulse pick its default layout for the channel count; passing an
        // invalid one would make the stream creation fail.
        const pa_channel_map * map = pa_channel_map_valid(&source.map) ? &source.map : nullptr;
        stream_ = pa_stream_new(connection_->context(), "Microphone", &spec, map);
        if (stream_ == nullptr)
            return std::unexpected(wrap_backend_error(
                "Failed to build input stream",
                connection_->error(StreamErrorCategory::InvalidInput, "cannot create the stream")));
        pa_stream_set_state_callback(stream_, on_state, this);
        pa_stream_set_read_callback(stream_, on_read, this);
        pa_stream_set_overflow_callback(stream_, on_overflow, this);
        pa_stream_set_moved_callback(stream_, on_moved, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // At 48000 Hz with two channels, 10 ms is 480 frames of 8 bytes, so fragsize is 3840.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec)); // 10 ms blocks
        // PA_STREAM_DONT_MOVE ties the stream to the named source, and PA_STREAM_ADJUST_LATENCY
        // lets the server tune the source's latency towards fragsize.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0)
            return fail("Failed to build input stream", StreamErrorCategory::InvalidInput,
                        "cannot connect the stream");
        // on_state signals the loop at a state change, which wakes this wait to test the state
        // again. A failed or terminated stream also ends it, so a refusal is returned at once and
        // not after the timeout.
        const bool settled = connection_->wait_until([&] {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return fail("Failed to start microphone stream", StreamErrorCategory::DeviceNotAvailable,
                        settled ? "the server refused the stream" : "the server did not answer in time");
        // Set only now, so a failure during start is returned to the caller and not reported a
        // second time through on_state.
        ready_ = true;
        return {};
    }

private:
    std::unexpected<BackendError> fail(std::string_view context, StreamErrorCategory category,
                                       const std::string & what) {
        // Built before the teardown, whose libpulse calls could change the context's last error.
        const PlatformError e = connection_->error(category, what);
        detach_callbacks();
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        // Cleared so that the destructor does not disconnect and release the stream again.
        stream_ = nullptr;
        return std::unexpected(wrap_backend_error(context, e));
    }

    void detach_callbacks() {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    }

    // Errors never wait for another reporter: one that finds the lock taken is dropped.
    void report(PlatformError e) {
        std::unique_lock guard(error_lock_, std::try_to_lock);
        if (!guard.owns_lock())
            return;
        error_(backend_error_from_stream_error(e));
    }

    static void on_state(pa_stream * s, void * self) {
        auto * me = static_cast<PulseInputStream *>(self);
        pa_threaded_mainloop_signal(me->connection_->loop(), 0);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (me->ready_ && !me->closing_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
            me->report({StreamErrorCategory::DeviceNotAvailable, "Device disconnected"});
    }

    // Empties the whole buffer in one call, since several fragments may be waiting. The sample
    // count covers all channels: 3840 bytes are 960 floats, or 480 stereo frames.
    static void on_read(pa_stream * s, std::size_t, void * self) {
        auto * me = static_cast<PulseInputStream *>(self);
        for (;;) {
            const void * data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                return;
            if (data != nullptr) // a hole has no data: nothing was captured there
                me->data_(InputSamples{CaptureSampleFormat::F32, data, bytes / sizeof(float)});
            // Holes must be dropped too: peek returns the same fragment until it is dropped, so
            // skipping this would loop forever.
            pa_stream_drop(s);
        }
    }

    static void on_overflow(pa_stream *, void * self) {
        static_cast<PulseInputStream *>(self)->report({StreamErrorCategory::BufferOverrun, std::nullopt});
    }

    static void on_moved(pa_stream *, void * self) {
        static_cast<PulseInputStream *>(self)->report(
            {StreamErrorCategory::DeviceChanged, "the stream moved to another source"});
    }

    // Shared ownership keeps the loop and the context alive for as long as the stream needs them.
    std::shared_ptr<PulseConnection> connection_;
    DataCallback data_;
    ErrorCallback error_;
    std::mutex error_lock_;
    HeadsetHold hold_;
    pa_stream * stream_ = nullptr;
    bool ready_ = false;
    bool closing_ = false;
};

} // namespace

std::expected<std::unique_ptr<InputStream>, BackendError>
start_pulse_stream(std::shared_ptr<PulseConnection> connection, const SourceFacts & source, DataCallback data,
                   ErrorCallback error, HeadsetHold hold) {
    const auto began = std::chrono::steady_clock::now();
    auto stream = std::make_unique<PulseInputStream>(std::move(connection), std::move(data), std::move(error),
                                                     std::move(hold));
    if (auto started = stream->start(source); !started)
        return std::unexpected(started.error());
    log_at(pulse_target, spdlog::level::debug, "build_stream={}",
           debug_duration(std::chrono::steady_clock::now() - began));
    return stream;
}

} // namespace recorder
