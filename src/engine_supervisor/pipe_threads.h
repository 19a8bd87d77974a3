#pragma once

// The three threads that own a worker's standard streams. The owner of the worker meets them only
// through channels; each ends on its own when its pipe or channel ends, and nobody joins them.

#include "engine_supervisor/channel.h"
#include "engine_supervisor/native_output.h"
#include "engine_supervisor/unique_fd.h"
#include "worker_protocol/messages.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::engine_supervisor {

using EncodedFrame = std::vector<std::byte>;

struct ResponseFrame {
    worker_protocol::Response response;
    std::vector<float> samples;
};

struct StderrClosed {};

// Each starts a detached, named thread, or gives the system's text when it cannot.
std::expected<void, std::string> start_stdin_writer(Channel<EncodedFrame>::Receiver requests, UniqueFd input);
std::expected<void, std::string> start_stdout_reader(Channel<ResponseFrame>::Sender responses,
                                                     UniqueFd output);
std::expected<void, std::string> start_stderr_capture(Channel<StderrClosed>::Sender closed,
                                                      std::shared_ptr<NativeOutput> captured,
                                                      UniqueFd errors);

// A line of the worker's standard error longer than this is cut, marked, and the rest of it dropped: a
// worker that never ends a line cannot grow the capture's buffer without bound.
inline constexpr std::size_t max_stderr_line_bytes = 16 * 1024;
inline constexpr std::string_view stderr_line_cut_marker = " [line cut]";

// What the capture does with one line of the worker's standard error (the line feed removed).
void handle_worker_stderr_line(std::string_view raw_line, NativeOutput & captured);

} // namespace sonvera::engine_supervisor
