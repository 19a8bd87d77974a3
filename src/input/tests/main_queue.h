/*
 * Runs closures one at a time on a single worker thread, first in, first out, so tests can tell
 * work done on the "main" thread from work done elsewhere. One mutex guards the queue and the
 * three flags; it is free while a closure runs, so a closure may dispatch further work.
 */
#pragma once
// A stand-in main thread for tests: one thread running queued closures in order. Dropping it runs
// nothing more; closures still queued are destroyed unrun.

#include "input/main_dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sonvera::input::testing {

class MainQueue {
public:
    MainQueue() : thread_([this] { run(); }) {}
    MainQueue(const MainQueue &) = delete;
    MainQueue & operator=(const MainQueue &) = delete;
    ~MainQueue() {
        {
            // Set under the mutex so that the worker cannot miss it between testing its condition
            // and going to sleep.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    MainDispatch dispatch() {
        // Captures `this`, so the queue must outlive every copy of the dispatcher. Refusal is
        // tested before dropping; a dropped closure is still reported as success.
        return [this](std::function<void()> work) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            if (refuse_)
                return std::unexpected(std::string("event loop closed"));
            if (drop_)
                return {}; // destroyed unrun below, outside any lock of the caller
            queue_.push_back(std::move(work));
            wake_.notify_all();
            return {};
        };
    }
    void refuse() {
        std::lock_guard lock(mutex_);
        refuse_ = true;
    }
    void drop_everything() {
        std::lock_guard lock(mutex_);
        drop_ = true;
    }
    bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Waits until everything queued so far has run.
    void drain() {
        std::mutex done_mutex;
        std::condition_variable done;
        bool ran = false;
        {
            std::lock_guard lock(mutex_);
            // Goes straight into the queue, past refuse_ and drop_, so draining works in those
            // modes too. Calling it from the worker would wait forever.
            queue_.push_back([&] {
                // Held through the notification, so drain() cannot return and destroy `done` while
                // it is still in use.
                std::lock_guard inner(done_mutex);
                ran = true;
                done.notify_all();
            });
        }
        wake_.notify_all();
        std::unique_lock lock(done_mutex);
        done.wait(lock, [&] { return ran; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    bool refuse_ = false;
    bool drop_ = false;
    // Declared last: the thread starts in the constructor and uses the members above at once.
    std::thread thread_;

    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Reached with an empty queue only when stopping, so closures already queued run
                // before the thread ends.
                if (queue_.empty())
                    return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }
};

} // namespace sonvera::input::testing
