/*
 * Sets up descriptors, logging and backends, then answers requests until the serving loop ends. A
 * detached thread moves frames from standard input into a shared queue, which the main thread
 * serves. The order of the setup matters: the response descriptor is claimed first, and the logger
 * is installed before the reader thread and the native log callback that depend on it.
 */
#include "worker/worker.h"

#include "speech_binding/backends.h"
#include "speech_binding/logging.h"
#include "worker/worker_log.h"
#include "worker/worker_state.h"

#include <murmex.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace sonvera::worker {
namespace {

void worker_log_error(std::string_view message) {
    murmex_cpp::log_record(worker_log_target, spdlog::level::err, message);
}

// Body of "transcribe-worker-in": it alone reads standard input, and ends the whole process when the
// input ends or cannot be read, whatever the main thread is doing.
void run_request_reader(std::shared_ptr<RequestQueue> queue) {
    // "transcribe-worker-in", cut to the 15 bytes Linux keeps.
    pthread_setname_np(pthread_self(), "transcribe-work");
    worker_protocol::FrameReader reader(STDIN_FILENO);
    for (;;) {
        auto frame = worker_protocol::read_request_frame(reader);
        if (!frame) {
            worker_log_error("Protocol read failed: " + frame.error());
            worker_exit(1);
        }
        if (!frame->has_value())
            worker_exit(0);
        // A refused frame means that the main loop has closed its end, so nobody is left to answer
        // it.
        if (!queue->send(std::move(**frame)))
            worker_exit(1);
    }
}

bool has_argument(int argc, char ** argv, std::string_view wanted) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && wanted == argv[i])
            return true;
    }
    return false;
}

} // namespace

int run_transcribe_worker(int argc, char ** argv) {
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    // A closed response pipe must fail the write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    WorkerState state;
    // Asking for a descriptor of 3 or above keeps the copy clear of the three standard ones. The
    // dup2 below then points standard output at standard error, so a stray print from a library
    // cannot land between response frames.
    state.response_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (state.response_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // Written directly, because the logger is not installed yet.
        const std::string text =
            fmt::format("transcribe worker: failed to claim stdout: {}\n", std::strerror(errno));
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        return 2;
    }

    const spdlog::level::level_enum level = parse_log_level(std::getenv(log_level_variable));
    install_worker_logger(level);

    // Shared ownership, because the detached reader can still be using the queue after this
    // function has returned.
    auto queue = std::make_shared<RequestQueue>();
    try {
        std::thread(run_request_reader, queue).detach();
    } catch (const std::system_error & e) {
        worker_log_error(fmt::format("Failed to start the request reader: {}", e.what()));
        ::close(state.response_fd);
        return 2;
    }

    murmex_log_set(&murmex_cpp::forward_native_log, nullptr);

    const bool cpu_only = has_argument(argc, argv, "--cpu-only");
    auto initialised =
        murmex_cpp::init_backends(cpu_only ? std::optional(murmex_cpp::cpu_backend_mask) : std::nullopt);
    // Not fatal: the worker goes on to serve requests, with the message kept in the state.
    if (!initialised)
        state.backend_init_error = "Failed to initialize murmex backends: " + initialised.error().to_string();

    if (level <= spdlog::level::debug)
        murmex_cpp::log_record(worker_log_target, spdlog::level::debug,
                               fmt::format("murmex allowed backends: {:#x}", murmex_allowed_backends()));

    const LoopEnd end = serve_requests(state, *queue);
    // From here on the reader's send returns false.
    queue->close_receiver();
    state.loaded.reset();
    ::close(state.response_fd);
    return end == LoopEnd::write_failed ? 1 : 0;
}

} // namespace sonvera::worker
