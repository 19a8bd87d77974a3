#include "convert_child/convert_worker.h"

#include "convert_child/child_arguments.h"
#include "convert_child/child_messages.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace sonvera::convert_child {
namespace {

// Writes the reports on a descriptor of their own: standard output itself goes to the error stream, so
// that nothing a library prints can be taken for a report.
class Reporter {
public:
    Reporter() {
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            return;
        fd_ = fd;
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    Reporter(const Reporter &) = delete;
    Reporter & operator=(const Reporter &) = delete;

    void operator()(const ChildMessage & message) {
        const std::string line = encode_message(message);
        std::lock_guard lock(mutex_);
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::write(fd_, line.data() + sent, line.size() - sent);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(3); // the parent is gone
            sent += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = STDOUT_FILENO;
    std::mutex mutex_;
};

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    return ::setrlimit(resource, &limit) == 0;
}

std::expected<void, std::string> apply_limits(const ConversionLimits & limits) {
    const auto cpu = static_cast<rlim_t>(limits.cpu.count());
    // SIGXCPU at the soft limit ends the process; the hard limit's SIGKILL is the backstop.
    if (!set_limit(RLIMIT_AS, limits.address_space, limits.address_space) ||
        !set_limit(RLIMIT_CPU, cpu, cpu + 2) ||
        !set_limit(RLIMIT_FSIZE, limits.file_size, limits.file_size) || !set_limit(RLIMIT_CORE, 0, 0))
        return std::unexpected(fmt::format("its limits could not be set: {}", std::strerror(errno)));
    return {};
}

// Ends the process when the parent closes our standard input or goes away.
void watch_parent() {
    std::thread([] {
        pthread_setname_np(pthread_self(), "convert-in");
        char byte;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(3);
        }
    }).detach();
}

std::expected<void, std::string> convert(const ChildJob & job, Reporter & report) {
    try {
        return model_convert::convert_checkpoint(
            job.request,
            [&](const model_convert::ConvertProgress & step) {
                report(ProgressMessage{step.tensors_done, step.tensors_total});
            },
            {});
    } catch (const std::bad_alloc &) {
        return std::unexpected(fmt::format("the converter needs more than the {} MB of memory allowed",
                                           job.limits.address_space >> 20));
    } catch (const std::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace

namespace {

int run(int argc, char ** argv) {
    Reporter report;
    auto job =
        parse_child_arguments(std::span<const char * const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (!job) {
        report(ErrorMessage{job.error()});
        return 2;
    }
    // Before the limits, so that a tight memory bound cannot keep it from starting.
    watch_parent();
    if (auto bounded = apply_limits(job->limits); !bounded) {
        report(ErrorMessage{bounded.error()});
        return 2;
    }
    auto converted = convert(*job, report);
    if (!converted) {
        report(ErrorMessage{converted.error()});
        return 1;
    }
    report(DoneMessage{});
    return 0;
}

} // namespace

int run_convert_worker(int argc, char ** argv) {
    // The reports are written unbuffered; leaving at once skips the libraries' exit handlers, which
    // under a tight memory limit can wait long for their threads.
    std::_Exit(run(argc, argv));
}

} // namespace sonvera::convert_child
