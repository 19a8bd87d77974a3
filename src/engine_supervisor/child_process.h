#pragma once

// The worker child as the operating system sees it: started with its three standard streams on pipes and
// nothing else, waited for without blocking, and killed only while it has not been reaped, so that a
// process id the system may have handed on is never signalled.

#include "engine_supervisor/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::engine_supervisor {

// The child's record: its pid and, once reaped, its wait status. Guarded by its owner's mutex.
struct ChildRecord {
    pid_t pid = -1;
    std::optional<int> status;
};

struct StartedChild {
    ChildRecord record;
    UniqueFd stdin_write;
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

// Starts `program` with `arguments` (after argv[0]) and exactly `environment`. Every descriptor the
// child inherits is closed except its three pipes; its signal dispositions and mask start at the
// defaults. The error is the system's text.
std::expected<StartedChild, std::string> start_child(const std::string & program,
                                                     const std::vector<std::string> & arguments,
                                                     const std::vector<std::string> & environment);

// The wait status if the child ends within `limit`, polling every 5 ms; nothing when it does not or its
// status cannot be read.
std::optional<int> wait_for_child_exit(ChildRecord & child, std::chrono::milliseconds limit);

// Blocks until the child has ended (unless it was reaped already); nothing if the wait fails.
std::optional<int> wait_for_child_blocking(ChildRecord & child);

// SIGKILL unless the child was reaped; failures are ignored.
void kill_child(const ChildRecord & child);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int status);

// The running executable's path as the system reports it now.
std::expected<std::string, std::string> running_executable_path();

// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int error);

} // namespace sonvera::engine_supervisor
