#pragma once
// Runs work on the application's main thread and waits for its result; at once when already there.

#include <desktop/app.h>

#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace sonvera::shortcut {

template <class Work> auto run_on_main(desktop::App & app, Work work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    if (app.on_main_thread())
        return work();
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    app.post_to_main([promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<Result>) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    return future.get();
}

// Takes a lock that another thread may hold while it waits for the main thread (through run_on_main):
// on the main thread the main thread's work goes on meanwhile.
std::unique_lock<std::mutex> lock_beside_main(desktop::App & app, std::mutex & mutex);

} // namespace sonvera::shortcut
