#pragma once
// The hand-over of work to the main thread: queues the closure there and returns at once, with the
// framework's error when it refuses. A queued closure that never runs is destroyed unrun.

#include <expected>
#include <functional>
#include <string>

namespace sonvera::input {

using MainDispatch = std::function<std::expected<void, std::string>(std::function<void()>)>;

} // namespace sonvera::input
