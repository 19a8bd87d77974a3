#pragma once

// A lock-free single-producer single-consumer ring of float samples. The positions only grow; their
// difference is the filled count. Each end caches the other's position and rereads it (acquire) only
// when the cache shows too little room or data; it publishes its own with a release store.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace recorder {

struct RingSlices {
    std::span<float> first;
    std::span<float> second;
    std::size_t size() const { return first.size() + second.size(); }
};

class AudioRing {
public:
    explicit AudioRing(std::size_t capacity) : capacity_(capacity), buffer_(new float[capacity]()) {}
    std::size_t capacity() const { return capacity_; }

private:
    friend class RingProducer;
    friend class RingConsumer;

    RingSlices slices(std::uint64_t position, std::size_t n) {
        const std::size_t at = static_cast<std::size_t>(position % capacity_);
        const std::size_t first = std::min(n, capacity_ - at);
        return {{buffer_.get() + at, first}, {buffer_.get(), n - first}};
    }

    alignas(128) std::atomic<std::uint64_t> read_position_{0};
    alignas(128) std::atomic<std::uint64_t> write_position_{0};
    alignas(128) const std::size_t capacity_;
    std::unique_ptr<float[]> buffer_;
};

class RingProducer {
public:
    RingProducer() = default;
    explicit RingProducer(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}

    // Free slots, from a fresh read of the consumer's position.
    std::size_t slots() {
        cached_read_ = ring_->read_position_.load(std::memory_order_acquire);
        return free_from_cache();
    }
    // Up to two runs that add up to n slots, or nothing when fewer than n are free.
    bool write_chunk(std::size_t n, RingSlices & out) {
        if (free_from_cache() < n) {
            cached_read_ = ring_->read_position_.load(std::memory_order_acquire);
            if (free_from_cache() < n)
                return false;
        }
        out = ring_->slices(position_, n);
        return true;
    }
    void commit(std::size_t n) {
        position_ += n;
        ring_->write_position_.store(position_, std::memory_order_release);
    }
    std::size_t capacity() const { return ring_->capacity(); }

private:
    std::size_t free_from_cache() const {
        return ring_->capacity_ - static_cast<std::size_t>(position_ - cached_read_);
    }
    std::shared_ptr<AudioRing> ring_;
    std::uint64_t cached_read_ = 0;
    std::uint64_t position_ = 0;
};

class RingConsumer {
public:
    RingConsumer() = default;
    explicit RingConsumer(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}

    // Filled slots, from a fresh read of the producer's position.
    std::size_t slots() {
        cached_write_ = ring_->write_position_.load(std::memory_order_acquire);
        return static_cast<std::size_t>(cached_write_ - position_);
    }
    bool read_chunk(std::size_t n, RingSlices & out) {
        if (static_cast<std::size_t>(cached_write_ - position_) < n) {
            cached_write_ = ring_->write_position_.load(std::memory_order_acquire);
            if (static_cast<std::size_t>(cached_write_ - position_) < n)
                return false;
        }
        out = ring_->slices(position_, n);
        return true;
    }
    void commit(std::size_t n) {
        position_ += n;
        ring_->read_position_.store(position_, std::memory_order_release);
    }
    std::size_t capacity() const { return ring_->capacity(); }

private:
    std::shared_ptr<AudioRing> ring_;
    std::uint64_t position_ = 0;
    std::uint64_t cached_write_ = 0;
};

// A ring of `capacity` slots, every slot written once, empty, and both ends at the same position.
std::pair<RingProducer, RingConsumer> make_audio_ring(std::size_t capacity);

} // namespace recorder
