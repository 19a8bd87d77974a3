/*
 * Talks to a child process over two pipes: commands go out as single lines, and a reader thread
 * appends each JSON line that comes back to a shared list. Callers wait on that list through a
 * mutex and a condition variable. A query first notes the length of the list, then sends its
 * command, then looks only at reports from that position on, so an old answer is never taken for
 * the new one. The free function at the end runs one command to completion and shares no state
 * with the class.
 */
#pragma once
// Drives text_entry_client.py from a C++ test: starts it, waits for its entry to have the focus, and
// collects what it reports. Stops it when dropped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char ** environ;

namespace test_desktop {

class EntryClient {
public:
    explicit EntryClient(std::vector<std::string> options = {})
        : EntryClient(TEXT_ENTRY_CLIENT, std::move(options)) {}
    // Another script that speaks the same line protocol (the portal double).
    EntryClient(const std::string & script, std::vector<std::string> options) {
        // With O_CLOEXEC the child keeps only the two ends duplicated onto its standard input and
        // output. If it also inherited the writing end of its own input, closing input_ would
        // never give it an end of file.
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        // Debian's own interpreter: the GTK bindings are its packages.
        std::vector<std::string> args{"/usr/bin/python3", script};
        args.insert(args.end(), options.begin(), options.end());
        // The pointers lead into the strings of args, so args must be complete before they are
        // taken and must outlive the spawn call.
        std::vector<char *> argv;
        for (auto & arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its copies of the child's ends. While it held the writing end of
        // from_child, the reader would never see an end of file. After a failed spawn no writer is
        // left, so the reader ends at once and waiting calls return empty.
        close(to_child[0]);
        close(from_child[1]);
        input_ = to_child[1];
        reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
    }
    // The reader thread captures this, so the object must stay where it was built.
    EntryClient(const EntryClient &) = delete;
    EntryClient & operator=(const EntryClient &) = delete;
    // The order matters: the reader returns only at the end of the child's output, so the child is
    // stopped and reaped before the join. The checks also cover an object whose constructor
    // returned early.
    ~EntryClient() {
        if (input_ >= 0)
            close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
    }

    // The first report that satisfies `wanted`, seen from report number `from` on.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json &)> & wanted,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20),
                                           std::size_t from = 0) {
        // The predicate runs with the mutex held, so `wanted` must not call report_count or
        // reports, which take the same mutex. Reports already collected are searched before ended_
        // is looked at, so a match is found even after the client has gone. A timeout returns
        // nothing.
        std::unique_lock lock(mutex_);
        std::optional<nlohmann::json> found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < reports_.size(); ++i)
                if (wanted(reports_[i])) {
                    found = reports_[i];
                    return true;
                }
            return ended_;
        });
        return found;
    }

    bool wait_focused() {
        return wait_for([](const nlohmann::json & r) { return r.contains("focus"); }).has_value();
    }

    std::size_t report_count() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    std::vector<nlohmann::json> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    std::string text() {
        const auto from = report_count();
        send("text");
        auto answer = wait_for([](const nlohmann::json & r) { return r.contains("text"); },
                               std::chrono::seconds(20), from);
        return answer ? (*answer)["text"].get<std::string>() : std::string("<no answer>");
    }

    // The entry's text once it has stayed the same for `quiet`.
    std::string settled_text(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        // Two equal answers with `quiet` between them count as settled. After 100 rounds, at least
        // 30 seconds with the default, the latest text is returned even if it is still changing.
        auto last = text();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(quiet);
            auto now = text();
            if (now == last)
                return now;
            last = now;
        }
        return last;
    }

    void clear() {
        const auto from = report_count();
        send("clear");
        wait_for([](const nlohmann::json & r) { return r.contains("cleared"); }, std::chrono::seconds(20),
                 from);
    }

    // One line to the client's standard input.
    void send(const std::string & line) {
        const std::string data = line + "\n";
        (void)!write(input_, data.data(), data.size());
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> reports_;
    bool ended_ = false;

    void read_lines(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const auto n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, std::size_t(n));
            // One read may bring several lines or part of one; an unfinished tail stays in pending
            // until its newline arrives.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                // With exceptions turned off, a line that is not JSON gives a discarded value,
                // which is then left out of the reports.
                auto report = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                std::lock_guard lock(mutex_);
                if (!report.is_discarded())
                    reports_.push_back(std::move(report));
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard lock(mutex_);
        // Wakes the waiting callers when the output ends, so that they need not sit out their full
        // time limit.
        ended_ = true;
        changed_.notify_all();
    }
};

// Runs a command (no shell) and returns its standard output; nothing when it cannot run or fails. A
// command that leaves a daemon behind (xclip -i) must run with `capture` false.
inline std::optional<std::string> command_output(std::vector<std::string> args,
                                                 const std::string & input = {}, bool capture = true) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // The read loop below ends when the last writer closes the pipe. A daemon that inherited it
    // would keep it open, so without capture the output goes to /dev/null and the loop ends at
    // once.
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!capture)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (auto & arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (failed != 0) {
        close(in[1]);
        close(out[0]);
        return std::nullopt;
    }
    (void)!write(in[1], input.data(), input.size());
    // Closing the writing end gives the command its end of file; one that reads all its input
    // would otherwise not finish.
    close(in[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal counts as failure too, not just a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

} // namespace test_desktop
