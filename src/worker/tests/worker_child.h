#pragma once

// A worker child process on three pipes, as the application will run it.

#include "worker_protocol/frame.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sonvera::worker::testing {

class WorkerChild {
public:
    // Starts `program` with `args` (argv[0] excluded) and `env` added to the test's environment.
    WorkerChild(const std::string & program, const std::vector<std::string> & args,
                const std::vector<std::string> & env = {});
    ~WorkerChild();
    WorkerChild(const WorkerChild &) = delete;
    WorkerChild & operator=(const WorkerChild &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(const worker_protocol::Request & request, std::span<const float> samples = {});
    void send_bytes(std::string_view bytes);
    // The next response; nothing when the worker's output ended or a frame was malformed.
    std::optional<worker_protocol::Response> receive();
    // Sends the request and returns the answer.
    std::optional<worker_protocol::Response> ask(const worker_protocol::Request & request,
                                                 std::span<const float> samples = {});
    // The text of an Error answer ("" for any other answer).
    std::string ask_error(const worker_protocol::Request & request, std::span<const float> samples = {});

    void close_input();
    // Stops reading the worker's responses: its next write fails.
    void close_output();
    // The exit status, or -1 when the child did not end normally within the time.
    int wait_exit(int timeout_ms = 10'000);
    // Everything the child wrote on standard error so far (complete after wait_exit).
    std::string stderr_text();
    // The log lines: "LEVEL\ttarget\tmessage" for each line that began with 0x01.
    std::vector<std::string> log_lines();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::unique_ptr<worker_protocol::FrameReader> reader_;
    std::thread stderr_thread_;
    std::mutex stderr_lock_;
    std::string stderr_;
    std::optional<int> exit_status_;
};

} // namespace sonvera::worker::testing
