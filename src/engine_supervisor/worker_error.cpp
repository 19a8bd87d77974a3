/*
 * Turns a WorkerError into text for logs and callers: std::visit picks the overload for the
 * alternative held. An alternative added to the variant without an overload here does not compile.
 * Message text passes through without a prefix, so its producer must make it understandable alone.
 */
#include "engine_supervisor/worker_error.h"

#include "engine_supervisor/duration_text.h"

#include <fmt/format.h>

namespace sonvera::engine_supervisor {

std::string to_string(const WorkerError & error) {
    struct Text {
        std::string operator()(const WorkerError::Spawn & e) const {
            return fmt::format("failed to start transcription worker: {}", e.error);
        }
        std::string operator()(const WorkerError::Message & e) const { return e.text; }
        std::string operator()(const WorkerError::Crashed & e) const {
            return fmt::format("transcription worker crashed ({})", e.description);
        }
        std::string operator()(const WorkerError::Timeout & e) const {
            return fmt::format("transcription worker did not respond within {}", duration_text(e.after));
        }
        std::string operator()(const WorkerError::Cancelled &) const { return "cancelled"; }
    };
    return std::visit(Text{}, error.kind);
}

} // namespace sonvera::engine_supervisor
