/*
 * Locks a mutex from any thread; the main thread polls for it and runs pending GLib work between
 * tries, because the holder may be waiting for that work.
 */
#include "shortcut/main_thread.h"

#include <glib.h>

#include <chrono>
#include <thread>

namespace sonvera::shortcut {

std::unique_lock<std::mutex> lock_beside_main(desktop::App & app, std::mutex & mutex) {
    std::unique_lock lock(mutex, std::defer_lock);
    if (!app.on_main_thread()) {
        lock.lock();
        return lock;
    }
    while (!lock.try_lock()) {
        // Other main-loop callbacks can run in here, so a caller must not assume that main-thread
        // state is unchanged once it has the lock.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lock;
}

} // namespace sonvera::shortcut
