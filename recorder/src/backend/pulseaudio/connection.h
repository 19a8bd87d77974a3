#pragma once

// One connection to the PulseAudio server: a threaded main loop and a context. Every call into
// libpulse happens under the loop's lock (PulseLock); callbacks run on the loop's thread with the lock
// held. Synchronous queries are bounded: a server that does not answer gives an error, never a hang.

#include "recorder/config.h"
#include "recorder/errors.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

inline constexpr auto pulse_call_timeout = std::chrono::seconds(5);

struct SourceFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool is_monitor = false;
    std::uint32_t card = PA_INVALID_INDEX;
};

struct CardInfo {
    std::string name;
    bool bluetooth = false;
    std::vector<std::pair<std::string, bool>> profiles; // name, available
    std::string active_profile;
};

class PulseConnection {
public:
    static std::expected<std::shared_ptr<PulseConnection>, PlatformError> connect();
    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection & operator=(const PulseConnection &) = delete;

    pa_threaded_mainloop * loop() const { return loop_; }
    pa_context * context() const { return context_; }
    // The context is connected and usable (lock held or not).
    bool alive() const;
    // The server's text for the context's last error.
    std::string last_error() const;

    // These take the lock themselves.
    std::expected<std::vector<SourceFacts>, PlatformError> sources();
    std::expected<std::optional<SourceFacts>, PlatformError> source(const std::string & name);
    std::expected<std::optional<SourceFacts>, PlatformError> source(std::uint32_t index);
    // The server's default source; empty when it has none.
    std::expected<std::string, PlatformError> default_source();
    std::expected<std::optional<CardInfo>, PlatformError> card(std::uint32_t index);
    std::expected<void, PlatformError> set_card_profile(const std::string & card,
                                                        const std::string & profile);

    // With the lock held: waits until `done` is set, the context fails or `timeout` passes; cancels and
    // releases `op` either way. False when `done` was not set.
    bool await(pa_operation * op, const bool & done, Duration timeout = pulse_call_timeout);
    // With the lock held: waits for `ready()` on every signal of the loop, bounded like await.
    template <typename Ready> bool wait_until(Ready ready, Duration timeout = pulse_call_timeout);

    PlatformError error(StreamErrorCategory category, const std::string & what) const;

private:
    PulseConnection() = default;
    bool wait_with_timer(bool (*ready)(void *), void * arg, Duration timeout);

    pa_threaded_mainloop * loop_ = nullptr;
    pa_context * context_ = nullptr;
    bool started_ = false;
};

// Holds the loop's lock for a scope; a no-op on the loop's own thread, where the lock is already held.
class PulseLock {
public:
    explicit PulseLock(pa_threaded_mainloop * loop);
    ~PulseLock();
    PulseLock(const PulseLock &) = delete;
    PulseLock & operator=(const PulseLock &) = delete;

private:
    pa_threaded_mainloop * loop_;
    bool locked_;
};

template <typename Ready> bool PulseConnection::wait_until(Ready ready, Duration timeout) {
    return wait_with_timer([](void * r) { return (*static_cast<Ready *>(r))(); }, &ready, timeout);
}

} // namespace recorder
