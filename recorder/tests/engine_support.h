#pragma once

// Shared pieces of the engine tests: a collecting sink, short time bounds and a live "microphone"
// thread that keeps pushing blocks into the fake stream.

#include "fake_backend.h"
#include "recorder/engine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace recorder::testing {

struct Collected {
    std::mutex lock;
    std::vector<float> samples;
    std::vector<std::size_t> chunk_frames;
    std::size_t frames() {
        std::lock_guard guard(lock);
        std::size_t n = 0;
        for (auto f : chunk_frames)
            n += f;
        return n;
    }
};

class CollectSink final : public Sink {
public:
    explicit CollectSink(std::shared_ptr<Collected> c, std::function<void(std::size_t)> each = nullptr)
        : collected(std::move(c)), each_chunk(std::move(each)) {}
    void handle(const AudioChunk & chunk) override {
        const std::size_t n = count++;
        if (each_chunk)
            each_chunk(n);
        std::lock_guard guard(collected->lock);
        auto v = chunk.valid();
        collected->samples.insert(collected->samples.end(), v.begin(), v.end());
        collected->chunk_frames.push_back(chunk.frames);
    }
    std::shared_ptr<Collected> collected;
    std::function<void(std::size_t)> each_chunk;
    std::size_t count = 0;
};

// Bounds short enough for tests; the ones a test is about are set by the test.
inline CaptureTimeouts quick_timeouts() {
    CaptureTimeouts t;
    t.open_timeout = std::chrono::seconds(5);
    t.close_timeout = std::chrono::seconds(5);
    t.delivery_exit_timeout = std::chrono::milliseconds(500);
    t.no_audio_bound = std::chrono::seconds(30);
    t.stall_bound = std::chrono::seconds(30);
    t.delivery_stall_bound = std::chrono::seconds(30);
    t.stop_flush_bound = std::chrono::seconds(2);
    t.stop_timeout = std::chrono::seconds(5);
    t.tick_interval = std::chrono::milliseconds(2);
    return t;
}

// Pushes `block` frames of `channels` channels every millisecond; sample values come from `value`
// (frame number, channel).
class LiveMicrophone {
public:
    LiveMicrophone(FakeBackend & backend, std::size_t block, std::uint16_t channels,
                   std::function<float(std::uint64_t, std::uint16_t)> value)
        : backend_(backend), block_(block), channels_(channels), value_(std::move(value)),
          thread_([this] { run(); }) {}
    ~LiveMicrophone() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t frames_pushed() const { return pushed_.load(); }
    // Pausing waits until the thread is between blocks, so frames_pushed() then stays put.
    void pause(bool p) {
        paused_ = p;
        while (p && !parked_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    void run() {
        std::vector<float> samples(block_ * channels_);
        while (running_) {
            parked_ = paused_.load();
            if (!parked_) {
                const std::uint64_t at = pushed_.load();
                for (std::size_t f = 0; f < block_; ++f)
                    for (std::uint16_t c = 0; c < channels_; ++c)
                        samples[f * channels_ + c] = value_(at + f, c);
                if (backend_.push(samples))
                    pushed_ += block_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    FakeBackend & backend_;
    std::size_t block_;
    std::uint16_t channels_;
    std::function<float(std::uint64_t, std::uint16_t)> value_;
    std::atomic<bool> running_{true};
    std::atomic<bool> paused_{false};
    std::atomic<bool> parked_{false};
    std::atomic<std::uint64_t> pushed_{0};
    std::thread thread_;
};

} // namespace recorder::testing
