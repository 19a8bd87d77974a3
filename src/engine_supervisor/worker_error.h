#pragma once

// How starting a worker or one exchange with it failed.

#include <chrono>
#include <string>
#include <variant>

namespace sonvera::engine_supervisor {

struct WorkerError {
    struct Spawn {
        std::string error; // the system's text
    };
    struct Message {
        std::string text;
    };
    struct Crashed {
        std::string description;
    };
    struct Timeout {
        std::chrono::nanoseconds after;
    };
    struct Cancelled {};
    std::variant<Spawn, Message, Crashed, Timeout, Cancelled> kind;

    // A crash or a hang: the worker itself failed.
    bool is_worker_failure() const {
        return std::holds_alternative<Crashed>(kind) || std::holds_alternative<Timeout>(kind);
    }
    template <typename Kind> bool is() const { return std::holds_alternative<Kind>(kind); }
};

std::string to_string(const WorkerError & error);

} // namespace sonvera::engine_supervisor
