#pragma once
// One keyboard or pasteboard action handed to the main thread, with the caller blocking until it has
// answered.

#include "input/main_dispatch.h"

#include <expected>
#include <functional>
#include <string>

namespace sonvera::clipboard {

using Result = std::expected<void, std::string>;

// The closure's result; "Failed to run input on the main thread: {}" when the dispatch is refused, and
// "Main thread dropped the input request" when the closure is destroyed without having run. No time
// limit. Never call it on the main thread itself.
Result run_input_on_main_thread(const input::MainDispatch & dispatch, std::function<Result()> work);

} // namespace sonvera::clipboard
