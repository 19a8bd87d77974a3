/*
 * Starts a program with its three standard streams on pipes and lets a test talk to it in frames.
 * Requests go out through its standard input and answers come back through a frame reader on its
 * standard output, one at a time in the calling thread. Standard error is collected by a thread of
 * its own into a string under a lock, from which the log lines are later picked. Closing the input
 * is the way to ask the worker to leave; waiting for the exit also joins that thread, so the
 * collected text is complete only afterwards.
 */
#include "worker/tests/worker_child.h"

#include "engine_supervisor/compute_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace sonvera::worker::testing {

WorkerChild::WorkerChild(const std::string & program, const std::vector<std::string> & args,
                         const std::vector<std::string> & env) {
    // A worker that died must show as a failed write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC keeps the pipe ends themselves out of the child, while the copies made by dup2 on
    // 0, 1 and 2 stay open there. If the child kept a write end of its own input, closing ours
    // would not give it an end of input.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    // The pointers lead into these strings, so the vector must be complete before they are taken
    // and must live until the spawn returns.
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto & a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The worker starts with the environment the engine gives it, so that it computes as in the app.
    std::vector<std::string> env_text = env;
    for (char ** e = environ; *e != nullptr; ++e)
        env_text.emplace_back(*e);
    env_text = engine_supervisor::with_compute_wait(std::move(env_text));
    std::vector<char *> envp;
    for (auto & e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    // The child's ends are closed here as well: while this process held a write end, reads from
    // the worker's output or standard error could not reach their end. This also lets the thread
    // finish when the spawn failed.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    reader_ = std::make_unique<worker_protocol::FrameReader>(stdout_fd_);
    // Reading all the time keeps a talkative worker from blocking on a full pipe while the test
    // waits for an answer. The thread owns this descriptor and closes it.
    stderr_thread_ = std::thread([this, fd = err[0]] {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            // The lock is taken after the read, so stderr_text() need not wait for the child to
            // write.
            std::lock_guard lock(stderr_lock_);
            stderr_.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    });
}

// The order matters: the end of input lets the worker leave by itself, the kill comes after five
// seconds without an exit, and the join comes last because the thread runs until standard error
// ends.
WorkerChild::~WorkerChild() {
    close_input();
    if (pid_ > 0 && !exit_status_ && wait_exit(5'000) == -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_thread_.joinable())
        stderr_thread_.join();
    if (stdout_fd_ >= 0)
        ::close(stdout_fd_);
}

// A failed assertion returns from this method only, so ask() still goes on to receive().
void WorkerChild::send(const worker_protocol::Request & request, std::span<const float> samples) {
    auto frame = worker_protocol::encode_request_frame(request, samples);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_TRUE(worker_protocol::write_all(stdin_fd_, *frame));
}

void WorkerChild::send_bytes(std::string_view bytes) {
    ASSERT_TRUE(worker_protocol::write_all(stdin_fd_, std::as_bytes(std::span(bytes.data(), bytes.size()))));
}

std::optional<worker_protocol::Response> WorkerChild::receive() {
    auto frame = worker_protocol::read_response_frame(*reader_);
    if (!frame || !frame->has_value())
        return std::nullopt;
    EXPECT_TRUE((*frame)->samples.empty());
    return std::move((*frame)->message);
}

std::optional<worker_protocol::Response> WorkerChild::ask(const worker_protocol::Request & request,
                                                          std::span<const float> samples) {
    send(request, samples);
    return receive();
}

std::string WorkerChild::ask_error(const worker_protocol::Request & request, std::span<const float> samples) {
    auto answer = ask(request, samples);
    if (!answer)
        return "(no answer)";
    if (const auto * error = std::get_if<worker_protocol::response::Error>(&*answer))
        return error->message;
    return "";
}

// The -1 makes a second call harmless, such as the one from the destructor, by which time the
// number may belong to another file.
void WorkerChild::close_input() {
    if (stdin_fd_ >= 0)
        ::close(stdin_fd_);
    stdin_fd_ = -1;
}

// The frame reader was made on this descriptor, so receive() must not be called afterwards.
void WorkerChild::close_output() {
    if (stdout_fd_ >= 0)
        ::close(stdout_fd_);
    stdout_fd_ = -1;
}

// A child can be reaped only once, so the status is stored and later calls return it. Until then
// waitpid is polled every 5 ms, which is what makes the time limit possible.
int WorkerChild::wait_exit(int timeout_ms) {
    if (exit_status_)
        return *exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (stderr_thread_.joinable())
                stderr_thread_.join();
            return *exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

std::string WorkerChild::stderr_text() {
    std::lock_guard lock(stderr_lock_);
    return stderr_;
}

// For "\x01A\nB" the first line ends at 2 and gives "A" without its mark; "B" has no mark and is
// passed over. A last line without a newline ends with the text.
std::vector<std::string> WorkerChild::log_lines() {
    std::vector<std::string> lines;
    const std::string text = stderr_text();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text[start] == '\x01')
            lines.push_back(text.substr(start + 1, end - start - 1));
        start = end + 1;
    }
    return lines;
}

} // namespace sonvera::worker::testing
