/*
 * Turns signals and a second launch's arguments into calls on the ExternalControl functions. The
 * signal handler sets a flag for its number, then writes a byte to a socket pair; the signal
 * thread wakes on the byte, empties the pair and scans the flags. The flags carry the information
 * and the bytes only wake, so a flag must be set before its byte is written, and the pair emptied
 * before the flags are scanned. This state is process-wide because a handler has no object to
 * reach it through.
 */
#include "app/external_control.h"

#include "app/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

// JavaScriptCore's switch for the signal that stops its threads while it collects garbage (SIGUSR1 by
// default, which here presses a binding). Exported without a header; it answers false once WebKit runs.
extern "C" bool JSConfigureSignalForGC(int signal);

namespace sonvera::app {

namespace {

constexpr int max_signal = 128;

// Signal context may touch only these: lock-free atomics and a descriptor.
std::array<std::atomic<bool>, max_signal> pending_signals{};
std::atomic<int> wake_fd{-1};
std::atomic<bool> source_closed{false};

// Asked to end: the loop stops in order, so that what the process holds (the tray's icon folder) goes.
constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};

bool is_ending_signal(int number) {
    return std::ranges::find(ending_signals, number) != std::end(ending_signals);
}

extern "C" void record_signal(int number) {
    // The write below may change errno, which the interrupted code might be about to read.
    const int saved = errno;
    if (number > 0 && number < max_signal)
        pending_signals[number].store(true);
    // A second request ends the process at once, should the orderly end hang.
    if (is_ending_signal(number)) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(number, &fallback, nullptr);
    }
    const int fd = wake_fd.load();
    // Minus one means there is no source to wake. The descriptor does not block, so a full buffer
    // loses only this byte, and those already waiting wake the thread just as well.
    if (fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

bool has_argument(const std::vector<std::string> & args, std::string_view wanted) {
    return std::ranges::find(args, wanted) != args.end();
}

} // namespace

void send_transcription_input(const ExternalControl & control, std::string_view binding_id,
                              std::string_view label) {
    auto coordinator = control.coordinator ? control.coordinator() : nullptr;
    if (!coordinator) {
        signal_log().warn("TranscriptionCoordinator not initialized");
        return;
    }
    coordinator->send_input(binding_id, label, true, settings::ShortcutActivation::toggle,
                            std::chrono::nanoseconds(0), true);
}

// Arguments must match whole: "--cancel --toggle-transcription" toggles and cancels nothing, while
// "--cancel=1" matches no option and brings the window up.
void on_second_instance(const ExternalControl & control, const std::vector<std::string> & args) {
    if (has_argument(args, "--toggle-transcription"))
        send_transcription_input(control, "transcribe", "CLI");
    else if (has_argument(args, "--toggle-post-process"))
        send_transcription_input(control, "transcribe_with_post_process", "CLI");
    else if (has_argument(args, "--cancel")) {
        if (control.cancel_current_operation)
            control.cancel_current_operation();
    } else {
        if (control.recreate_tray_icon)
            control.recreate_tray_icon();
        if (control.show_main_window)
            control.show_main_window();
    }
}

void move_webkit_collector_signal() {
    // Told through the environment instead, every WebKit process would also read the variable as one of
    // its script engine's options, refuse it and print "invalid option".
    constexpr const char * variable = "JSC_SIGNAL_FOR_GC";
    if (const char * chosen = std::getenv(variable)) {
        // atoi gives 0 for text that is not a number, so such a value is removed like a choice of
        // either toggle signal, and SIGPWR is set below.
        const int number = std::atoi(chosen);
        if (number != 0 && number != SIGUSR1 && number != SIGUSR2)
            return;
        ::unsetenv(variable);
    }
    if (!JSConfigureSignalForGC(SIGPWR))
        spdlog::warn("WebKit started before its collector could leave SIGUSR1");
}

std::expected<std::unique_ptr<SignalSource>, std::string> SignalSource::create() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    std::unique_ptr<SignalSource> source(new SignalSource());
    source->read_end_ = ends[0];
    source->write_end_ = ends[1];
    // Mark and descriptor are in place before the first handler, since a signal may arrive right
    // after its sigaction. If a later one fails, the source's destructor undoes the handlers and
    // closes both ends.
    source_closed.store(false);
    wake_fd.store(source->write_end_);
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP})
        if (::sigaction(number, &action, nullptr) != 0)
            return std::unexpected(std::string(std::strerror(errno)));
    return source;
}

SignalSource::~SignalSource() {
    // Handlers go first, then the shared descriptor, then the ends: otherwise a handler could
    // write to a number the system has already given to another file.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
    wake_fd.store(-1);
    ::close(read_end_);
    ::close(write_end_);
    for (auto & flag : pending_signals)
        flag.store(false);
}

void SignalSource::close() {
    source_closed.store(true);
    const char byte = 0;
    (void)!::write(write_end_, &byte, 1);
}

bool SignalSource::closed() const {
    return source_closed.load();
}

int SignalSource::take_next(int from) {
    // The exchange reads and clears in one step, so no arrival is lost in between. Several
    // arrivals of one signal before it is taken count as one.
    for (int number = std::max(from, 1); number < max_signal; ++number)
        if (pending_signals[number].exchange(false))
            return number;
    return 0;
}

void SignalSource::drain() {
    char buffer[64];
    while (::read(read_end_, buffer, sizeof buffer) > 0) {
    }
}

bool SignalSource::wait() {
    pollfd readable{read_end_, POLLIN, 0};
    for (;;) {
        if (::poll(&readable, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void run_signal_thread(std::unique_ptr<SignalSource> source, ExternalControl control) {
    source->drain();
    int cursor = 0;
    while (!source->closed()) {
        if (const int number = source->take_next(cursor)) {
            // The scan goes on from the number just taken. With SIGUSR1 as 10 and SIGUSR2 as 12, a
            // new 10 arriving after 12 was taken is passed over; its byte then ends the next wait
            // at once, and the scan restarts from the bottom.
            cursor = number;
            if (is_ending_signal(number)) {
                signal_log().info("Received signal {}; quitting", number);
                if (control.quit)
                    control.quit();
                // Quitting does not leave the loop, only close() does, so signals are still taken
                // during the orderly end.
                continue;
            }
            const bool post_process = number == SIGUSR1;
            if (!post_process && number != SIGUSR2)
                continue;
            const char * label = post_process ? "SIGUSR1" : "SIGUSR2";
            signal_log().debug("Received {}", label);
            send_transcription_input(control, post_process ? "transcribe_with_post_process" : "transcribe",
                                     label);
            continue;
        }
        if (source->closed())
            break;
        if (!source->wait()) {
            signal_log().error("Waiting for signals failed: {}", std::strerror(errno));
            std::_Exit(1);
        }
        source->drain();
        cursor = 0;
    }
}

} // namespace sonvera::app
