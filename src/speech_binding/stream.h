/*
 * Declares a move-only handle for a running stream and the functions that drive it. stream_begin
 * yields the handle, stream_feed takes audio as often as needed, stream_finalize closes the input,
 * and stream_reset or the destructor ends the stream in the library.
 */
#pragma once

// Live streams on a session. While a stream may still produce text it holds the model's stream flag, so
// runs on the same model are refused instead of disturbing it.

#include "speech_binding/binding_error.h"
#include "speech_binding/model.h"
#include "worker_protocol/records.h"

#include <expected>
#include <span>

namespace sonvera::murmex_cpp {

class Stream {
public:
    ~Stream();
    // The source is left without a session, so only the new object resets the stream and gives
    // back the flag.
    Stream(Stream && other) noexcept : session_(other.session_), owns_stream_flag_(other.owns_stream_flag_) {
        other.session_ = nullptr;
        other.owns_stream_flag_ = false;
    }
    // Two copies would each reset the same native stream when destroyed.
    Stream(const Stream &) = delete;
    Stream & operator=(const Stream &) = delete;
    Stream & operator=(Stream &&) = delete;

    // Not to be called on a stream that has been moved from, whose pointer is null.
    const Session & session() const { return *session_; }
    bool owns_stream_flag() const { return owns_stream_flag_; }

private:
    // Leaves the flag unowned; stream_begin sets it once the library has accepted the stream.
    explicit Stream(const Session & session) : session_(&session) {}

    friend std::expected<Stream, BindingError> stream_begin(const Session &,
                                                            const worker_protocol::RunOptions &,
                                                            const worker_protocol::StreamOptions &);
    friend std::expected<worker_protocol::StreamUpdate, BindingError> stream_feed(Stream &,
                                                                                  std::span<const float>);
    friend std::expected<worker_protocol::StreamUpdate, BindingError> stream_finalize(Stream &);
    friend void stream_reset(Stream &);

    // Not owned: the session must outlive the stream and stay at its address, because the
    // destructor still uses it.
    const Session * session_;
    // True while the model's stream_active is this stream's to clear.
    bool owns_stream_flag_ = false;
};

std::expected<Stream, BindingError> stream_begin(const Session & session,
                                                 const worker_protocol::RunOptions & run,
                                                 const worker_protocol::StreamOptions & options);
std::expected<worker_protocol::StreamUpdate, BindingError> stream_feed(Stream & stream,
                                                                       std::span<const float> samples);
// Gives the model's flag back even when it returns an error.
std::expected<worker_protocol::StreamUpdate, BindingError> stream_finalize(Stream & stream);
// Also what dropping a stream does.
void stream_reset(Stream & stream);
worker_protocol::StreamText stream_text(const Session & session);

} // namespace sonvera::murmex_cpp
