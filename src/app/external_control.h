#pragma once
// Driving a running application from outside: a second launch of the executable and the user signals
// SIGUSR1 and SIGUSR2 both end up as presses of the transcription bindings at the coordinator.

#include "transcription_coordinator/coordinator.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::app {

// What a press from outside reaches; each is looked up or called when it happens.
struct ExternalControl {
    std::function<std::shared_ptr<transcription_coordinator::TranscriptionCoordinator>()> coordinator;
    std::function<void()> cancel_current_operation;
    std::function<void()> recreate_tray_icon;
    std::function<void()> show_main_window;
    // Ends the main loop in order (SIGTERM, SIGINT, SIGHUP).
    std::function<void()> quit;
};

// One external toggle press of `binding_id` labelled `label`, or the warning that no coordinator is there.
void send_transcription_input(const ExternalControl & control, std::string_view binding_id,
                              std::string_view label);

// A second launch's whole argument list (the program path first): the first of "--toggle-transcription",
// "--toggle-post-process" and "--cancel" found decides, in that precedence; none brings the window up.
void on_second_instance(const ExternalControl & control, const std::vector<std::string> & args);

// WebKit's JavaScript engine suspends threads for its collector with SIGUSR1 unless told otherwise; the
// user signals are the toggles, so the collector gets SIGPWR in this process (web processes get no user
// signals and keep theirs). A user's own choice of another signal is kept. Call before any WebKit code
// runs.
void move_webkit_collector_signal();

// The user signals, and the requests to end, as flags set in signal context, with a self-pipe that
// wakes the signal thread.
// One source per process: its handlers and pipe are the process's.
class SignalSource {
public:
    // Installs the handlers for SIGUSR1, SIGUSR2, SIGTERM, SIGINT and SIGHUP. Fails when the pipe or a
    // handler cannot be set up.
    static std::expected<std::unique_ptr<SignalSource>, std::string> create();
    ~SignalSource();
    SignalSource(const SignalSource &) = delete;
    SignalSource & operator=(const SignalSource &) = delete;

    // Makes the signal thread end; any thread.
    void close();
    bool closed() const;
    // The next pending signal at or above `from` (cleared as it is taken), or 0.
    int take_next(int from);
    // Reads whatever is in the pipe without waiting.
    void drain();
    // Waits for a byte; false when waiting failed for another reason than an interruption.
    bool wait();

private:
    SignalSource() = default;
    int read_end_ = -1;
    int write_end_ = -1;
};

// The signal thread's body: each taken signal becomes a press; returns once the source is closed.
void run_signal_thread(std::unique_ptr<SignalSource> source, ExternalControl control);

} // namespace sonvera::app
