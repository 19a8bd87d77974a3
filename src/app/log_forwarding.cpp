#include "app/log_forwarding.h"

#include "logging/install.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

namespace sonvera::app {

namespace {

// Records wait here for one drain on the task pool at a time, which keeps their order. The logger's
// thread only queues: sending on it could run the main loop's queued work inside the logger's lock.
// The page shows the newest thousand lines; a stalled pool must not grow the queue without end.
constexpr std::size_t max_pending_records = 4096;

struct PendingRecords {
    std::mutex mutex;
    std::deque<logging::ForwardedRecord> records;
    bool draining = false;
};

void drain(const std::weak_ptr<desktop::App> & weak, const std::shared_ptr<PendingRecords> & pending) {
    for (;;) {
        logging::ForwardedRecord record;
        {
            std::lock_guard lock(pending->mutex);
            if (pending->records.empty()) {
                pending->draining = false;
                return;
            }
            record = std::move(pending->records.front());
            pending->records.pop_front();
        }
        auto alive = weak.lock();
        if (!alive)
            continue;
        // A record may carry bytes that are not UTF-8; they are replaced rather than thrown on.
        nlohmann::json payload{{"message", record.message}, {"level", record.level}};
        alive->emit("log://log", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

} // namespace

void forward_log_to_pages(const std::shared_ptr<desktop::App> & app) {
    auto sink = logging::front_end_sink();
    if (!sink)
        return;
    auto pending = std::make_shared<PendingRecords>();
    sink->set_emitter(
        [weak = std::weak_ptr<desktop::App>(app), pending](const logging::ForwardedRecord & record) {
            auto alive = weak.lock();
            if (!alive)
                return;
            {
                std::lock_guard lock(pending->mutex);
                if (pending->records.size() == max_pending_records)
                    pending->records.pop_front();
                pending->records.push_back(record);
                if (pending->draining)
                    return;
                pending->draining = true;
            }
            alive->spawn([weak, pending] { drain(weak, pending); });
        });
}

} // namespace sonvera::app
